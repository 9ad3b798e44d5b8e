// Measures how fast a large SQL script is cut into statements and each statement classified,
// the work the editor does on every run. The script is generated here (deterministically) to
// look like a database dump: comments and version comments, table definitions, long multi-row
// INSERTs with quoted text that holds semicolons, function bodies in dollar quotes, procedures
// with BEGIN … END blocks, and a sprinkling of reads and updates.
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

std::string make_script(std::size_t bytes) {
    std::mt19937 rng(12345);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* words[] = {"alpha",  "beta",   "O''Brien",        "semi;colon",     "back\\'slash",
                           "Zürich", "日本語", "--not a comment", "/* nor this */", "$$ plain $$"};
    std::string s;
    s.reserve(bytes + 4096);
    s += "-- Dump of database shop\n/*!40101 SET NAMES utf8mb4 */;\nSET search_path = public;\n\n";
    int table = 0;
    while (s.size() < bytes) {
        const int t = table++;
        s += "--\n-- Table structure for table `t" + std::to_string(t) + "`\n--\n\n";
        s += "DROP TABLE IF EXISTS `t" + std::to_string(t) + "`;\n";
        s += "CREATE TABLE `t" + std::to_string(t) +
             "` (\n  `id` int NOT NULL,\n  `name` varchar(80) DEFAULT NULL,\n  `price` "
             "decimal(10,2),\n  `note` text,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB;\n\n";
        const int inserts = 20 + pick(20);
        for (int i = 0; i < inserts; ++i) {
            s += "INSERT INTO `t" + std::to_string(t) + "` VALUES ";
            const int rows = 10 + pick(40);
            for (int r = 0; r < rows; ++r) {
                if (r) s += ',';
                s += '(' + std::to_string(i * 100 + r) + ",'" + words[pick(10)] + ' ' +
                     words[pick(10)] + "'," + std::to_string(pick(100000)) + ".50," +
                     (pick(4) ? "NULL" : "'x'") + ')';
            }
            s += ";\n";
        }
        s += "CREATE FUNCTION f" + std::to_string(t) +
             "(a integer) RETURNS integer AS $body$\nBEGIN\n  -- count; carefully\n  RETURN a + "
             "(SELECT count(*) FROM t" +
             std::to_string(t) + " WHERE note = 'x;y');\nEND;\n$body$ LANGUAGE plpgsql;\n";
        s += "CREATE PROCEDURE p" + std::to_string(t) +
             "(IN n INT)\nBEGIN\n  DECLARE i INT DEFAULT 0;\n  WHILE i < n DO\n    IF i % 2 = 0 "
             "THEN SET i = i + CASE WHEN n > 9 THEN 2 ELSE 1 END; ELSE SET i = i + 1; END IF;\n"
             "  END WHILE;\nEND;\n";
        s += "SELECT id, name FROM t" + std::to_string(t) + " WHERE price > 10 ORDER BY id;\n";
        s += "WITH d AS (DELETE FROM t" + std::to_string(t) +
             " WHERE id < 0 RETURNING *) SELECT count(*) FROM d;\n";
        s += "UPDATE t" + std::to_string(t) +
             " SET price = price * 1.1 /* raise; */ WHERE id = " + std::to_string(pick(1000)) +
             ";\n\n";
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const double mb = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string script = make_script(static_cast<std::size_t>(mb * 1024 * 1024));

    double best = 1e300;
    std::size_t statements = 0, reads = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const auto parts = quorvel::sqltext::split(script);
        std::size_t r = 0;
        for (const auto& st : parts) r += quorvel::sqltext::classify(st) == "read";
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        statements = parts.size();
        reads = r;
    }
    const double size_mb = static_cast<double>(script.size()) / (1024.0 * 1024.0);
    std::printf(
        "bench_sqltext: split+classify %.2f MB, %zu statements (%zu reads), best of %d: "
        "%.3f s, %.1f MB/s\n",
        size_mb, statements, reads, rounds, best, size_mb / best);
    return 0;
}
