// split() against the engines' own clients, which nobody here wrote: psql 15 in single-step mode
// (each statement is shown, then cancelled, so nothing runs) and the mariadb client (statements
// read back from the server's general log, run in a scratch database). Both sides are compared
// after comment removal, blank folding and without final semicolons, so only the cuts count.
// Skipped when the throw-away servers' variables are unset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_servers.h"
#include "core/process.h"
#include "sqltext/sqltext.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using Strings = std::vector<std::string>;

// An unopened file yields an empty string and no error, so output that was never written surfaces
// later, when the collected statements are found to be empty.
std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Brings a statement from either side to one form, so that only the cut positions can differ. The
// limit of 2^30 handed to short_form is far beyond the length of these statements. The loop takes
// semicolons and blanks off the end in whatever order they come: "SELECT 1 ; ;" ends as "SELECT
// 1". A piece made of comments alone becomes empty.
std::string fold(std::string_view statement, const sqltext::Dialect& d) {
    std::string s = sqltext::short_form(sqltext::remove_comments(statement, d), 1u << 30);
    while (!s.empty() && (s.back() == ';' || s.back() == ' ')) s.pop_back();
    return s;
}

// Pieces that fold to nothing are dropped. The clients' lists drop them by the same test, so the
// two vectors can be compared element by element.
Strings ours(const std::string& text, const sqltext::Dialect& d) {
    Strings out;
    for (const auto& st : sqltext::split(text, d))
        if (auto f = fold(st, d); !f.empty()) out.push_back(f);
    return out;
}

class Scratch {
  public:
    Scratch() {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("qv_cuts_" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    ~Scratch() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path operator/(const std::string& name) const { return dir_ / name; }

  private:
    fs::path dir_;
};

// Runs argv with standard input from `in`, returning standard output.
std::string run_with_input(const std::vector<std::string>& argv, const core::EnvOverrides& e,
                           const fs::path& in, const fs::path& out) {
    core::SpawnOptions o;
    o.argv = argv;
    o.env = e;
    o.stdin_path = in.string();
    o.stdout_path = out.string();
    core::Child child(o);
    // ADD_FAILURE records the timeout without leaving the function, so after the kill whatever the
    // client had written is still read and returned.
    if (!child.wait(std::chrono::seconds(120))) {
        child.kill();
        ADD_FAILURE() << argv[0] << " did not finish";
    }
    return read(out);
}

// With `standard` false psql's connection has standard_conforming_strings off; the rules file
// is then left out, because its backslashes outside strings are psql commands there.
void compare_with_psql(bool standard) {
    // GTEST_SKIP returns from this helper only; that is enough because the tests do nothing after
    // calling it.
    const auto pg = quorvel::testing::server_login("PG");
    if (!pg) GTEST_SKIP() << "no test PostgreSQL";
    if (!core::which("psql")) GTEST_SKIP() << "psql not installed";
    // libpq reads these from the environment. PGOPTIONS sets the string mode as the session
    // starts, and it has to agree with the Dialect built from the same flag below, or the two
    // sides would read backslashes differently.
    const core::EnvOverrides e = {
        {"PGHOST", pg->host},
        {"PGPORT", std::to_string(pg->port)},
        {"PGUSER", pg->user},
        {"PGPASSWORD", pg->password},
        {"PGDATABASE", "postgres"},
        {"PGOPTIONS", standard ? "" : "-c standard_conforming_strings=off"}};
    std::vector<fs::path> files;
    if (standard) files.push_back(fs::path(QV_SQLTEXT_DATA) / "postgresql.sql");
    // PostgreSQL's own scripts, where installed: catalog views, functions, the schema.
    for (const char* name : {"information_schema.sql", "system_views.sql", "system_functions.sql",
                             "snowball_create.sql"}) {
        const fs::path p = fs::path("/usr/share/postgresql/15") / name;
        if (fs::exists(p)) files.push_back(p);
    }
    const sqltext::Dialect d = sqltext::Dialect::postgresql(standard);
    Scratch tmp;
    std::size_t total = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        // psql's own backslash commands are no SQL.
        std::string text, line;
        // The filtered text is both what psql runs and what split() gets. Lines whose first
        // non-blank character is a backslash are left out, blank lines stay, and a last line
        // without a newline gains one.
        std::istringstream in(read(file));
        while (std::getline(in, line))
            if (line.find_first_not_of(" \t") == std::string::npos ||
                line[line.find_first_not_of(" \t")] != '\\')
                text += line + "\n";
        write(tmp / "script.sql", text);
        std::string cancels;
        // One "x" answers one prompt, and an empty answer would let the statement run, so there
        // must be enough of them. A statement takes at least two characters, one of its own and a
        // semicolon: 100 characters allow 50 prompts, and 66 answers are written.
        for (std::size_t i = 0; i < text.size() / 2 + 16; ++i) cancels += "x\n";
        write(tmp / "cancel.txt", cancels);
        // The script goes in through -f because standard input is taken by the cancel answers. -X
        // keeps a personal psqlrc from changing the session.
        const std::string shown =
            run_with_input({"psql", "-X", "-q", "-s", "-f", (tmp / "script.sql").string()}, e,
                           tmp / "cancel.txt", tmp / "out.txt");
        // Both banners are matched byte for byte. A psql with other wording, or one running in
        // another language, gives no pieces and fails the emptiness check below.
        const std::string start =
            "***(Single step mode: verify command)*******************************************\n";
        const std::string end =
            "\n***(press return to proceed or enter x and return to cancel)********************\n";
        Strings theirs;
        for (std::size_t a = shown.find(start); a != std::string::npos;
             a = shown.find(start, a + 1)) {
            const std::size_t b = shown.find(end, a);
            ASSERT_NE(b, std::string::npos);
            // Our cut of psql's piece, joined: one statement unless ours cuts it further.
            std::string joined;
            // If our splitter cuts psql's piece into A and B, the piece is stored as the single
            // entry "A B", while the cut of the whole text has A and B apart, so the comparison
            // fails as it should.
            for (const auto& f : ours(shown.substr(a + start.size(), b - a - start.size()), d))
                joined += (joined.empty() ? "" : " ") + f;
            if (!joined.empty()) theirs.push_back(joined);
        }
        EXPECT_FALSE(theirs.empty()) << "psql showed nothing";
        EXPECT_EQ(ours(text, d), theirs);
        total += theirs.size();
    }
    // Without standard strings the list holds just the installed PostgreSQL scripts. Where none
    // are installed the total is 0 and the test fails here instead of passing with nothing
    // compared.
    EXPECT_GT(total, 40u);
}

TEST(ClientCutsTest, PsqlCutsPostgresqlScriptsTheSame) {
    compare_with_psql(true);
}

TEST(ClientCutsTest, PsqlCutsTheSameWithoutStandardStrings) {
    compare_with_psql(false);
}

// With `no_backslash` the script first turns NO_BACKSLASH_ESCAPES on for the client's session.
void compare_with_mariadb(bool no_backslash) {
    const auto my = quorvel::testing::server_login("MY");
    if (!my) GTEST_SKIP() << "no test MariaDB";
    if (!core::which("mariadb")) GTEST_SKIP() << "mariadb client not installed";
    // Forcing TCP matters for the host name localhost, which the client would otherwise take as
    // the local socket, leaving the port unused.
    const std::vector<std::string> base = {"mariadb", "--protocol=TCP",         "-h", my->host,
                                           "-P",      std::to_string(my->port), "-u", my->user};
    const core::EnvOverrides e = {{"MYSQL_PWD", my->password}};
    // -N and -B leave bare rows without headings or borders, which the log reader below depends
    // on. The exit code is checked with EXPECT because ASSERT cannot be used in a lambda that
    // returns a value.
    const auto query = [&](const std::string& sql) {
        core::RunOptions o;
        o.argv = base;
        for (const char* a : {"-N", "-B", "-e"}) o.argv.push_back(a);
        o.argv.push_back(sql);
        o.env = e;
        o.timeout = std::chrono::seconds(60);
        o.capture_stderr = true;
        const core::RunResult r = core::run(o);
        EXPECT_EQ(r.exit_code, 0) << sql << ": " << r.err;
        return r.out;
    };
    std::random_device rd;
    const std::string db = "qv_cuts_" + std::to_string(rd() % 1000000000);
    const std::string marker = "qv-marker-" + db;
    // The log has to be on, and kept as a table, before the script runs, because the statements
    // are read back with SQL.
    query("CREATE DATABASE " + db + "; CREATE TABLE " + db +
          ".qv_t (a int); SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = ON");
    const std::string text = read(fs::path(QV_SQLTEXT_DATA) / "mysql.sql");
    Scratch tmp;
    const std::string mode = "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES';\n";
    write(tmp / "script.sql", "SELECT '" + marker + "';\n" + (no_backslash ? mode : "") + text);
    // --force makes the client go on after a statement the server rejects; otherwise the rest of
    // the script would never be sent.
    std::vector<std::string> argv = base;
    for (const char* a : {"--force", "-D"}) argv.push_back(a);
    argv.push_back(db);
    run_with_input(argv, e, tmp / "script.sql", tmp / "out.txt");
    // The marker statement identifies the script's session, and its thread id then selects that
    // session's rows among those of other connections. HEX keeps line breaks inside a statement
    // from splitting its row.
    const std::string log = query(
        "SET GLOBAL general_log = OFF; SELECT HEX(argument) FROM mysql.general_log WHERE "
        "command_type = 'Query' AND thread_id = (SELECT thread_id FROM mysql.general_log WHERE "
        "argument = 'SELECT ''" +
        marker + "''' LIMIT 1) ORDER BY event_time");
    query("DROP DATABASE " + db);

    const sqltext::Dialect d = sqltext::Dialect::mysql(no_backslash);
    Strings theirs;
    std::istringstream rows(log);
    std::string hex;
    int skip = no_backslash ? 2 : 1;  // the marker and the mode
    while (std::getline(rows, hex)) {
        std::string sent;
        // Two hex digits make one byte: "53" becomes 'S'.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            sent.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        // The leading rows were added by this test and are not in `text`, so they are dropped by
        // count before the comparison.
        if (skip > 0) {
            --skip;
            continue;
        }
        if (auto f = fold(sent, d); !f.empty()) theirs.push_back(f);
    }
    EXPECT_GT(theirs.size(), 10u);
    EXPECT_EQ(ours(text, d), theirs);
}

TEST(ClientCutsTest, MariadbClientCutsMysqlScriptsTheSame) {
    compare_with_mariadb(false);
}

TEST(ClientCutsTest, MariadbClientCutsTheSameWithNoBackslashEscapes) {
    compare_with_mariadb(true);
}

}  // namespace
