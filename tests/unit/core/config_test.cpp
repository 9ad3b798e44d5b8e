// Settings forms and defaults, and the `.env` reader.
#include "core/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using quorvel::core::Config;

namespace {

// Checks how settings are built from names and values, and how `.env` text turns into such pairs.
// The Config tests go through load(), which wraps a map as the lookup that Config::from_lookup
// asks for each name, so a case lists just the settings it cares about. A name absent from the map
// is answered with nullopt and falls back to a default. The DotEnv tests call parse_dotenv on text
// in memory, except the last, which writes a real file and applies it to the process environment.
Config load(const std::map<std::string, std::string>& env,
            const fs::path& server = "/srv/quorvel/server") {
    return Config::from_lookup(
        [&](const std::string& n) -> std::optional<std::string> {
            auto it = env.find(n);
            // Absent and empty are different answers: a name missing from the map gives nullopt,
            // while a name mapped to "" gives an empty string. The tables below pin what the empty
            // string does for each kind of setting.
            if (it == env.end()) return std::nullopt;
            return it->second;
        },
        server);
}

// Blanks around the value are dropped, then the whole remainder must be an optional sign and
// digits. Anything else gives the default 1000 instead of a partial number, so "12abc" is 1000 and
// not 12. Zero and negative values are accepted as they are.
TEST(ConfigWholeNumber, ValuesAndFallbacks) {
    struct Case {
        const char* value;
        long want;
    } cases[] = {
        {"abc", 1000}, {"", 1000},     {" 50 ", 50},  {"50", 50},      {"+7", 7},
        {"-3", -3},    {"\t12\n", 12}, {"2e3", 1000}, {"12abc", 1000}, {"1.5", 1000},
        {"- 5", 1000}, {"+", 1000},    {"0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("QUORVEL_MAX_ROWS='") + c.value + "'");
        EXPECT_EQ(load({{"QUORVEL_MAX_ROWS", c.value}}).MAX_ROWS, c.want);
    }
}

TEST(ConfigWholeNumber, EveryNumberSettingHasItsDefault) {
    Config c = load({});
    EXPECT_EQ(c.QUERY_TIMEOUT_SEC, 60);
    EXPECT_EQ(c.MAX_ROWS, 1000);
    EXPECT_EQ(c.EXPORT_MAX_ROWS, 1000000);
    EXPECT_EQ(c.TXN_IDLE_TIMEOUT_SEC, 120);
    EXPECT_EQ(c.STAGING_KEEP_HOURS, 24);
    EXPECT_EQ(c.MAX_PARALLEL_JOBS, 2);
    EXPECT_FALSE(c.DESKTOP);
    EXPECT_TRUE(c.START_BACKGROUND);
    // The five values all differ, so a setting wired to the wrong variable name shows up as a
    // wrong number. MAX_ROWS is left out because the table above already covers it.
    Config d = load({{"QUORVEL_QUERY_TIMEOUT_SEC", "5"},
                     {"QUORVEL_EXPORT_MAX_ROWS", "10"},
                     {"QUORVEL_TXN_IDLE_TIMEOUT_SEC", "7"},
                     {"QUORVEL_STAGING_KEEP_HOURS", "1"},
                     {"QUORVEL_MAX_PARALLEL_JOBS", "4"}});
    EXPECT_EQ(d.QUERY_TIMEOUT_SEC, 5);
    EXPECT_EQ(d.EXPORT_MAX_ROWS, 10);
    EXPECT_EQ(d.TXN_IDLE_TIMEOUT_SEC, 7);
    EXPECT_EQ(d.STAGING_KEEP_HOURS, 1);
    EXPECT_EQ(d.MAX_PARALLEL_JOBS, 4);
}

// Flags are compared without trimming, unlike the numbers: " 50 " is read as 50, but " 1" leaves
// the flag off.
TEST(ConfigFlag, OnlyExactlyOneTurnsItOn) {
    struct Case {
        const char* value;
        bool want;
    } cases[] = {{"1", true},   {"true", false}, {"yes", false}, {" 1", false},
                 {"1 ", false}, {"0", false},    {"", false},    {"01", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("QUORVEL_DESKTOP='") + c.value + "'");
        EXPECT_EQ(load({{"QUORVEL_DESKTOP", c.value}}).DESKTOP, c.want);
    }
}

TEST(ConfigPaths, DefaultsFollowTheInstanceFolder) {
    Config c = load({}, "/srv/quorvel/server");
    EXPECT_EQ(c.INSTANCE_DIR, fs::path("/srv/quorvel/server/instance"));
    EXPECT_EQ(c.DATABASE_URL, "sqlite:////srv/quorvel/server/instance/quorvel.sqlite");
    EXPECT_EQ(c.sqlite_path(), fs::path("/srv/quorvel/server/instance/quorvel.sqlite"));
    EXPECT_EQ(c.DATA_DIR, fs::path("/srv/quorvel/server/instance/data"));
    // The tools folder sits beside the server folder, not in it: /srv/quorvel/server leads to
    // /srv/quorvel/tools.
    EXPECT_EQ(fs::path(c.TOOLS_DIR), fs::path("/srv/quorvel/tools"));
    EXPECT_EQ(c.PG_BIN_DIR, "");
    EXPECT_EQ(c.MYSQL_BIN_DIR, "");

    // Moving the instance folder carries the database file and the data folder with it, since both
    // defaults are derived from it.
    Config d = load({{"QUORVEL_INSTANCE_DIR", "/var/lib/q"}});
    EXPECT_EQ(d.INSTANCE_DIR, fs::path("/var/lib/q"));
    EXPECT_EQ(d.DATABASE_URL, "sqlite:////var/lib/q/quorvel.sqlite");
    EXPECT_EQ(d.DATA_DIR, fs::path("/var/lib/q/data"));

    // An explicit URL or data folder beats the one derived from the instance folder, even when
    // that folder is set too.
    Config e = load({{"QUORVEL_INSTANCE_DIR", "/var/lib/q"},
                     {"QUORVEL_DATABASE_URL", "sqlite:////elsewhere/x.db"},
                     {"QUORVEL_DATA_DIR", "/big/disk"},
                     {"QUORVEL_SECRET_KEY", " k "},
                     {"QUORVEL_FERNET_KEY", "f"}});
    EXPECT_EQ(e.sqlite_path(), fs::path("/elsewhere/x.db"));
    EXPECT_EQ(e.DATA_DIR, fs::path("/big/disk"));
    EXPECT_EQ(e.SECRET_KEY, " k ");  // text settings are taken unchanged
    EXPECT_EQ(e.FERNET_KEY, "f");

    // A URL of another database kind has no file, which is reported as an empty path, so callers
    // must test for that before using it.
    EXPECT_TRUE(load({{"QUORVEL_DATABASE_URL", "postgresql://h/db"}}).sqlite_path().empty());
}

TEST(DotEnv, ParsesAssignmentsQuotesAndComments) {
    const char* text =
        "# a comment\n"
        "\n"
        "PLAIN=value\n"
        "  INDENTED=yes\n"
        "SPACED = around  \n"
        "DQ=\"with # hash and spaces \"\n"
        "SQ='single \\n kept'\n"
        "ESC=\"a\\\"b\\\\c\\nd\"\n"
        "EMPTY=\n"
        "EQUALS=a=b=c\n"
        "export EXPORTED=1\n"
        "   # indented comment=ignored\n"
        "no_equals_line\n"
        "1BAD=x\n"
        "BAD-NAME=x\n"
        "CRLF=win\r\n"
        "UNBALANCED=\"open\n"
        "ROWS=500   # rows per page\n"
        "HASH=a#b\n"
        "TABBED=7\t# after a tab\n"
        "DQC=\"x # y\" # trailing\n"
        "LAST=no newline";
    auto pairs = quorvel::core::parse_dotenv(text);
    // A map forgets the order of the pairs and hides a repeated name, so this test compares names
    // and values only; the next one checks order by index.
    std::map<std::string, std::string> got(pairs.begin(), pairs.end());
    std::map<std::string, std::string> want = {
        {"PLAIN", "value"},
        {"INDENTED", "yes"},
        {"SPACED", "around"},
        {"DQ", "with # hash and spaces "},
        {"SQ", "single \\n kept"},
        {"ESC", "a\"b\\c\nd"},
        {"EMPTY", ""},
        {"EQUALS", "a=b=c"},
        {"EXPORTED", "1"},
        {"CRLF", "win"},
        {"UNBALANCED", "\"open"},
        {"ROWS", "500"},  // a comment after a blank ends an unquoted value
        {"HASH", "a#b"},
        {"TABBED", "7"},
        {"DQC", "x # y"},
        {"LAST", "no newline"},
    };
    EXPECT_EQ(got, want);
}

TEST(DotEnv, ByteOrderMarkIsNotPartOfTheFirstName) {
    // The three bytes EF BB BF are the UTF-8 byte order mark. Left in place they would become part
    // of the first name, and a lookup of QUORVEL_SECRET_KEY would miss it.
    auto pairs =
        quorvel::core::parse_dotenv("\xEF\xBB\xBFQUORVEL_SECRET_KEY=abc\r\nQUORVEL_DESKTOP=1\r\n");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"QUORVEL_SECRET_KEY", "abc"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"QUORVEL_DESKTOP", "1"}));
}

TEST(DotEnv, EnvironmentWinsOverTheFile) {
    fs::path dir = fs::temp_directory_path() / ("quorvel_dotenv_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before the file is read below.
        std::ofstream(dir / ".env") << "QUORVEL_TEST_SET_BEFORE=from-file\n"
                                       "QUORVEL_TEST_ONLY_IN_FILE='from file'\n"
                                       "QUORVEL_TEST_EMPTY_BEFORE=filled\n";
    }
    ::setenv("QUORVEL_TEST_SET_BEFORE", "from-env", 1);
    ::setenv("QUORVEL_TEST_EMPTY_BEFORE", "", 1);
    ::unsetenv("QUORVEL_TEST_ONLY_IN_FILE");
    // The file offers three names: one set to text, one set to "" and one not set. Only the last
    // takes its value from the file, with the single quotes removed.
    quorvel::core::apply_dotenv_file(dir / ".env");
    EXPECT_STREQ(::getenv("QUORVEL_TEST_SET_BEFORE"), "from-env");
    ASSERT_NE(::getenv("QUORVEL_TEST_ONLY_IN_FILE"), nullptr);
    EXPECT_STREQ(::getenv("QUORVEL_TEST_ONLY_IN_FILE"), "from file");
    // Set but empty still counts as set.
    EXPECT_STREQ(::getenv("QUORVEL_TEST_EMPTY_BEFORE"), "");
    // A missing file changes nothing and does not fail.
    quorvel::core::apply_dotenv_file(dir / "missing.env");
    fs::remove_all(dir);
}

}  // namespace
