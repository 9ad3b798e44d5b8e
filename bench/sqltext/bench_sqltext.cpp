// Measures how fast a large SQL script is cut into statements and each statement classified,
// the work the editor does on every run, for each engine's rules. The scripts are generated here
// (deterministically) to look like each engine's dumps: comments, table definitions, long
// multi-row INSERTs with quoted text that holds semicolons and comment openers, and a sprinkling
// of reads and updates; PostgreSQL's with "names", E'' strings and functions in dollar quotes,
// MySQL's with `names`, backslash escapes, /*! */ executable comments and procedures and triggers
// between DELIMITER lines.
//
// Usage: bench_sqltext [megabytes (default 10)] [rounds (default 5)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "sqltext/sqltext.h"

namespace {

// The seed is fixed and numbers are taken by modulo, because the standard fixes the output of
// mt19937 but not that of its distributions. Text is added table by table until the wanted size is
// reached.
std::string make_script(std::size_t bytes, bool mysql) {
    std::mt19937 rng(12345);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // The words are pasted between single quotes as they stand, so they are already escaped for
    // their engine, as in O''Brien. Both lists need ten entries to match pick(10) below.
    const char* pg_words[] = {"alpha",  "beta",   "O''Brien",        "semi;colon",     "C:\\dir",
                              "Zürich", "日本語", "--not a comment", "/* nor this */", "# no"};
    // The fifth word reaches the script as back\'slash: the quote stays inside the string only
    // under rules that honour backslash escapes.
    const char* my_words[] = {"alpha",          "beta",   "O''Brien", "semi;colon",
                              "back\\'slash",   "Zürich", "日本語",   "--not a comment",
                              "/* nor this */", "# no"};
    const char** words = mysql ? my_words : pg_words;
    const auto name = [&](const std::string& n) { return mysql ? "`" + n + "`" : "\"" + n + "\""; };
    std::string s;
    s.reserve(bytes + 4096);
    if (mysql)
        s += "-- Dump of database shop\n/*!40101 SET NAMES utf8mb4 */;\n/*!40103 SET "
             "TIME_ZONE='+00:00' */;\n\n";
    else
        s += "--\n-- PostgreSQL database dump\n--\nSET standard_conforming_strings = on;\nSET "
             "search_path = public;\n\n";
    int table = 0;
    // The size is tested between tables, so the script ends with a complete table and runs
    // somewhat past the requested bytes.
    while (s.size() < bytes) {
        const std::string t = "t" + std::to_string(table++);
        s += "--\n-- Table structure for table " + t + "\n--\n\n";
        s += "DROP TABLE IF EXISTS " + name(t) + ";\n";
        s += "CREATE TABLE " + name(t) + " (\n  " + name("id") + " int NOT NULL,\n  " +
             name("name") + " varchar(80) DEFAULT NULL,\n  " + name("price") +
             " decimal(10,2),\n  " + name("note") + " text,\n  PRIMARY KEY (" + name("id") +
             ")\n)" + (mysql ? " ENGINE=InnoDB" : "") + ";\n\n";
        // Gives 20 to 39 INSERTs per table, each with 10 to 49 rows.
        const int inserts = 20 + pick(20);
        for (int i = 0; i < inserts; ++i) {
            s += "INSERT INTO " + name(t) + " VALUES ";
            const int rows = 10 + pick(40);
            for (int r = 0; r < rows; ++r) {
                if (r) s += ',';
                // Row numbers stay below 100 within an INSERT, so ids do not repeat in a table:
                // INSERT 3, row 7 gets 307. About one row in four ends in a string whose last
                // character is an escaped backslash; a splitter that took it as escaping the
                // closing quote would run on into the next row.
                s += '(' + std::to_string(i * 100 + r) + ",'" + words[pick(10)] + ' ' +
                     words[pick(10)] + "'," + std::to_string(pick(100000)) + ".50," +
                     (pick(4) ? "NULL"
                      : mysql ? "'x\\\\'"
                              : "E'x\\\\'") +
                     ')';
            }
            s += ";\n";
        }
        if (mysql) {
            // With ;; as the delimiter, the single semicolons in the trigger body do not end the
            // statement. The body also sits inside an executable comment, which has to be read as
            // code.
            s += "DELIMITER ;;\n/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`%`*/ /*!50003 TRIGGER " +
                 t + "_bi BEFORE INSERT ON `" + t +
                 "` FOR EACH ROW BEGIN\n  IF NEW.price < 0 THEN SET NEW.price = 0; END IF;\nEND "
                 "*/;;\n"
                 "DELIMITER ;\n";
            // IF, WHILE and CASE each bring an END of their own, and the body is full of
            // semicolons, so here the // line is what marks the end.
            s +=
                "DELIMITER //\nCREATE PROCEDURE p" + t +
                "(IN n INT)\nBEGIN\n  DECLARE i INT DEFAULT 0;\n  WHILE i < n DO\n    IF i % 2 = 0 "
                "THEN SET i = i + CASE WHEN n > 9 THEN 2 ELSE 1 END; ELSE SET i = i + 1; END IF;\n"
                "  END WHILE;\nEND //\nDELIMITER ;\n";
        } else {
            // Between the two $body$ tags, quotes, semicolons and comments are plain text to the
            // splitter; the statement ends at the semicolon after plpgsql.
            s +=
                "CREATE FUNCTION f" + t +
                "(a integer) RETURNS integer AS $body$\nBEGIN\n  -- count; carefully\n  RETURN a + "
                "(SELECT count(*) FROM " +
                t +
                " WHERE note = 'x;y' /* a /* nested */ comment */);\nEND;\n$body$ LANGUAGE "
                "plpgsql;\n";
            // This body has no quotes around it, so the splitter must follow BEGIN ATOMIC to its
            // END. The # is an operator in PostgreSQL, while MySQL's rules would start a comment
            // there.
            s += "CREATE PROCEDURE p" + t + "(n int) LANGUAGE sql BEGIN ATOMIC\n  UPDATE " + t +
                 " SET price = price # 1;\n"
                 "  DELETE FROM " +
                 t + " WHERE id < n;\nEND;\n";
        }
        s += "SELECT id, name FROM " + t + " WHERE price > 10 ORDER BY id;\n";
        // Ends in a SELECT but deletes rows, so neither its first word nor its last clause is
        // enough to classify it.
        s += "WITH d AS (DELETE FROM " + t + " WHERE id < 0 RETURNING *) SELECT count(*) FROM d;\n";
        s += "UPDATE " + t +
             " SET price = price * 1.1 /* raise; */ WHERE id = " + std::to_string(pick(1000)) +
             ";\n\n";
    }
    return s;
}

}  // namespace

// At least one round is run whatever the argument says, so the best time is a measured one when
// the speed is computed from it.
int main(int argc, char** argv) {
    const double mb = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    for (const bool mysql : {false, true}) {
        const quorvel::sqltext::Dialect dialect =
            mysql ? quorvel::sqltext::Dialect::mysql() : quorvel::sqltext::Dialect::postgresql();
        const std::string script = make_script(static_cast<std::size_t>(mb * 1024 * 1024), mysql);
        double best = 1e300;
        std::size_t statements = 0, reads = 0;
        for (int round = 0; round < rounds; ++round) {
            // Building the script stays outside the timed part. The time is read before the
            // statement list is destroyed, so freeing it is not counted either.
            const auto start = std::chrono::steady_clock::now();
            const auto parts = quorvel::sqltext::split(script, dialect);
            std::size_t r = 0;
            // Adds 1 for each statement classified as a read. The sum is printed later, so the
            // classification is work whose result is used.
            for (const auto& st : parts) r += quorvel::sqltext::classify(st, dialect) == "read";
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            // The fastest round is kept, since other load on the machine can only add time.
            best = std::min(best, took.count());
            statements = parts.size();
            reads = r;
        }
        // Uses the length actually generated, which is above the requested size.
        const double size_mb = static_cast<double>(script.size()) / (1024.0 * 1024.0);
        std::printf(
            "bench_sqltext: %s split+classify %.2f MB, %zu statements (%zu reads), best of %d: "
            "%.3f s, %.1f MB/s\n",
            mysql ? "mysql" : "postgresql", size_mb, statements, reads, rounds, best,
            size_mb / best);
    }
    return 0;
}
