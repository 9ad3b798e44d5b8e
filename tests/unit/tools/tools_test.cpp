// Tool discovery with fake client programs (small shell scripts printing a version) in temporary
// folders: folder order and de-duplication, version probes and their cache, and the choice rules.
#include "tools/tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "dbdrivers/mysql.h"

namespace fs = std::filesystem;
namespace qt = quorvel::tools;

namespace {

// Builds small trees of fake client programs under a root of its own for each test and checks
// which copies are found, in what order, and which one is picked. A test fills in cfg, writes
// scripts with fake, then passes the config to the search and choice functions. SetUp creates root
// and points path_env at an empty folder before that. Versions come from really running the
// scripts, so results depend on their output and modification time.
class ToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("qv_tools_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "empty_path");
        cfg.path_env = (root / "empty_path").string();  // keep the machine's programs out
    }
    void TearDown() override { fs::remove_all(root); }

    // Writes an executable script at root/rel that prints `text` on stdout (or stderr).
    std::string fake(const std::string& rel, const std::string& text, bool on_stderr = false) {
        fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::trunc);
        // The text goes between single quotes in the shell line, so it must not contain one
        // itself.
        f << "#!/bin/sh\necho '" << text << "'" << (on_stderr ? " >&2" : "") << "\n";
        // The script has to be closed before it is run: its text may still sit in the stream's
        // buffer, and Linux refuses to execute a file that is open for writing.
        f.close();
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }

    fs::path root;
    qt::ToolConfig cfg;
};

}  // namespace

TEST(ToolText, MajorAndNumber) {
    // The first dotted number in the text counts: the MariaDB line gives 10.19, not the later
    // 10.11.6. A lone 7 has no dot, so the major is 0 and number falls back to the whole text.
    struct {
        const char* text;
        int major;
        const char* number;
    } cases[] = {
        {"pg_dump (PostgreSQL) 16.2", 16, "16.2"},
        {"pg_dump (PostgreSQL) 18.1 (Debian 18.1-1)", 18, "18.1"},
        {"mysqldump  Ver 10.19 Distrib 10.11.6-MariaDB, for debian-linux-gnu", 10, "10.19"},
        {"mysqldump  Ver 8.0.36 for Linux on x86_64", 8, "8.0.36"},
        {"no digits here", 0, "no digits here"},
        {"version 7", 0, "version 7"},
        {"", 0, ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(qt::major_of(c.text), c.major) << c.text;
        qt::Tool t;
        t.version = c.text;
        EXPECT_EQ(t.number(), c.number) << c.text;
    }
    qt::Tool t;
    t.path = "/opt/pg16/bin/pg_dump";
    EXPECT_EQ(t.folder(), "/opt/pg16/bin");
}

TEST(ToolText, ErrorMessage) {
    EXPECT_STREQ(qt::ToolError("pg_dump").what(),
                 "Program 'pg_dump' not found. Copy the PostgreSQL/MySQL client bin folder into "
                 "tools\\<name> next to the application, or add its folder under Backup & Restore "
                 "> Backup programs.");
}

TEST_F(ToolsTest, SearchFoldersOrderLabelsAndDuplicates) {
    fs::create_directories(root / "tools" / "pg18");
    fs::create_directories(root / "tools" / "mariadb");
    std::ofstream(root / "tools" / "a_file");  // files are not folders
    fs::create_directories(root / "extra");
    fs::create_symlink(root / "tools" / "pg18", root / "link18");
    cfg.tools_dir = (root / "tools").string();
    // The setting names a tools sub-folder again (through a link) and a missing folder.
    cfg.tool_dirs = "  " + (root / "link18").string() + "  \n\n" + (root / "missing").string() +
                    "\r\n" + (root / "extra").string() + "\n";
    cfg.pg_bin_dir = (root / "extra").string();
    cfg.mysql_bin_dir = (root / "mysqlbin").string();

    // extra_dirs just splits the setting into lines, trims them and drops empty ones; existence
    // and duplicates are left to search_folders.
    EXPECT_EQ(qt::extra_dirs(cfg),
              (std::vector<std::string>{(root / "link18").string(), (root / "missing").string(),
                                        (root / "extra").string()}));
    auto folders = qt::search_folders(cfg);
    std::vector<std::string> got;
    for (auto& f : folders) {
        got.push_back(fs::path(f.path).lexically_relative(root).string() + "|" + f.source + "|" +
                      (f.exists ? "yes" : "no"));
    }
    // Sub-folders of tools come first in name order, mariadb before pg18 although it was made
    // later, then tools itself, the folder setting and the configured bin folders. link18 is
    // absent because it resolves to tools/pg18, already listed; extra appears once, under the
    // label of its first mention. Missing folders stay in the list, marked no.
    EXPECT_EQ(got, (std::vector<std::string>{"tools/mariadb|tools|yes", "tools/pg18|tools|yes",
                                             "tools|tools|yes", "missing|folder setting|no",
                                             "extra|folder setting|yes", "mysqlbin|.env|no"}));

    // A TOOLS_DIR that does not exist contributes nothing; the rest still works.
    cfg.tools_dir = (root / "nope").string();
    // With the tools folders gone, link18 is no longer a duplicate and leads the list.
    EXPECT_EQ(qt::search_folders(cfg).front().source, "folder setting");
}

TEST_F(ToolsTest, PgToolChoosesByServerMajor) {
    cfg.tools_dir = (root / "tools").string();
    auto p16 = fake("tools/pg16/pg_dump", "pg_dump (PostgreSQL) 16.2");
    auto p18 = fake("tools/pg18/pg_dump", "pg_dump (PostgreSQL) 18.1");
    fake("tools/pg16/pg_restore", "pg_restore (PostgreSQL) 16.2");
    auto r18 = fake("tools/pg18/pg_restore", "pg_restore (PostgreSQL) 18.1");
    // The lowest major not below the server's wins, or the highest one when none reaches it: with
    // 16 and 18 at hand, server 17 gets 18, 15 gets 16 and 19 gets 18. No server version, or 0,
    // also gives the highest. pg_dump refuses a server with a newer major than its own, so an
    // older copy is the last resort.
    struct {
        std::optional<int> server;
        std::string want;
    } cases[] = {{17, p18}, {16, p16}, {15, p16}, {19, p18}, {std::nullopt, p18}, {0, p18}};
    for (auto& c : cases) {
        EXPECT_EQ(qt::pg_tool(cfg, "pg_dump", c.server).path, c.want)
            << (c.server ? *c.server : -1);
    }
    auto t = qt::pg_tool(cfg, "pg_restore");
    EXPECT_EQ(t.path, r18);
    EXPECT_EQ(t.major, 18);
    EXPECT_EQ(t.source, "tools");
    EXPECT_EQ(t.version, "pg_restore (PostgreSQL) 18.1");
    EXPECT_THROW(qt::pg_tool(cfg, "pg_nothing"), qt::ToolError);
}

TEST_F(ToolsTest, EqualMajorsFirstFolderWinsAndStderrOnlyIsIgnored) {
    cfg.tools_dir = (root / "tools").string();
    auto a = fake("tools/pg18a/pg_dump", "pg_dump (PostgreSQL) 18.0");
    fake("tools/pg18b/pg_dump", "pg_dump (PostgreSQL) 18.3");
    // If stderr were read, this copy's 19.0 would be the highest major and win the last call
    // below.
    fake("tools/pg17/pg_dump", "pg_dump (PostgreSQL) 19.0", /*on_stderr=*/true);
    auto found = qt::find(cfg, "pg_dump");
    EXPECT_EQ(found.size(), 2u);  // the stderr-only copy is left out
    // The majors are equal and the minor does not count: 18.0 in pg18a wins over 18.3 in pg18b
    // because its folder is listed first.
    EXPECT_EQ(qt::pg_tool(cfg, "pg_dump", 18).path, a);
    EXPECT_EQ(qt::pg_tool(cfg, "pg_dump").path, a);
}

TEST_F(ToolsTest, SameFolderTwiceIsSearchedOnceAndPathCopyAdded) {
    cfg.tools_dir = (root / "tools").string();
    auto in_tools = fake("tools/pg16/pg_dump", "pg_dump (PostgreSQL) 16.2");
    // The trailing slash makes a different string for the same folder, so comparing the plain text
    // would not find this duplicate.
    cfg.tool_dirs = (root / "tools" / "pg16").string() + "/";
    auto on_path = fake("bin/pg_dump", "pg_dump (PostgreSQL) 15.1");
    cfg.path_env = (root / "bin").string();
    auto found = qt::find(cfg, "pg_dump");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, in_tools);
    EXPECT_EQ(found[0].source, "tools");
    EXPECT_EQ(found[1].path, on_path);
    EXPECT_EQ(found[1].source, "PATH");
    // The PATH copy that is the same file as a folder copy is not listed twice.
    cfg.path_env = (root / "tools" / "pg16").string();
    EXPECT_EQ(qt::find(cfg, "pg_dump").size(), 1u);
}

TEST_F(ToolsTest, MysqlToolTakesFirstNameFound) {
    cfg.tools_dir = (root / "tools").string();
    auto md = fake("tools/mariadb/mariadb-dump", "mariadb-dump Ver 10.19 Distrib 10.11.6-MariaDB");
    EXPECT_EQ(qt::mysql_tool(cfg, {"mysqldump", "mariadb-dump"}).path, md);
    // mysqldump anywhere (even PATH) wins over mariadb-dump in a folder of higher priority.
    auto mp = fake("bin/mysqldump", "mysqldump Ver 8.0.36 for Linux");
    cfg.path_env = (root / "bin").string();
    EXPECT_EQ(qt::mysql_tool(cfg, {"mysqldump", "mariadb-dump"}).path, mp);
    try {
        qt::mysql_tool(cfg, {"mysql", "mariadb"});
        FAIL();
    } catch (const qt::ToolError& e) {
        // rfind with position 0 is a starts-with test. The error names the first program asked
        // for, mysql, not the last.
        EXPECT_EQ(std::string(e.what()).rfind("Program 'mysql' not found.", 0), 0u);
    }
}

TEST_F(ToolsTest, ReplacedProgramIsProbedAgain) {
    cfg.pg_bin_dir = (root / "pgbin").string();
    auto p = fake("pgbin/pg_restore", "pg_restore (PostgreSQL) 16.2");
    EXPECT_EQ(qt::pg_tool(cfg, "pg_restore").major, 16);
    // Replaced by a newer version: another modification time, so it is probed again.
    fake("pgbin/pg_restore", "pg_restore (PostgreSQL) 17.0");
    // UTIME_OMIT leaves the access time alone. The fixed modification time differs from that of
    // the first probed file, and using it again after the next rewrite hides that change from the
    // cache.
    struct timespec when[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), when, 0);
    EXPECT_EQ(qt::pg_tool(cfg, "pg_restore").major, 17);
    // Changed again but with the same modification time: the cached answer stands.
    fake("pgbin/pg_restore", "pg_restore (PostgreSQL) 18.0");
    ::utimensat(AT_FDCWD, p.c_str(), when, 0);
    // The script now prints 18.0, yet 17 is expected. Both texts are equally long, so this says
    // nothing about whether the file size counts too.
    EXPECT_EQ(qt::pg_tool(cfg, "pg_restore").major, 17);
    EXPECT_EQ(qt::pg_tool(cfg, "pg_restore").source, ".env");
}

TEST_F(ToolsTest, FailedProbeIsCachedUntilTheFileChanges) {
    cfg.pg_bin_dir = (root / "pgbin").string();
    // The script runs, but its output holds no version number, so the copy is left out of the
    // result.
    auto p = fake("pgbin/pg_dump", "no version here");
    EXPECT_TRUE(qt::find(cfg, "pg_dump").empty());
    fake("pgbin/pg_dump", "pg_dump (PostgreSQL) 16.2");
    // An explicit time makes the change certain; two quick writes could otherwise fall on the same
    // clock tick of the file system.
    struct timespec t[2] = {{0, UTIME_OMIT}, {1000000000, 5}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    EXPECT_EQ(qt::find(cfg, "pg_dump").size(), 1u);
}

TEST_F(ToolsTest, InventoryListsAllNamesInOrder) {
    cfg.tools_dir = (root / "tools").string();
    fake("tools/x/mariadb", "mariadb Ver 15.1 Distrib 10.11.6-MariaDB");
    fake("tools/x/pg_restore", "pg_restore (PostgreSQL) 16.2");
    fake("tools/x/pg_dump", "pg_dump (PostgreSQL) 16.2");
    cfg.tool_dirs = (root / "gone").string();
    auto inv = qt::inventory(cfg);
    std::vector<std::string> names;
    for (auto& t : inv.tools) names.push_back(t.name);
    // The scripts were written in the reverse order, and mariadb would sort first by name, so the
    // expected order is the inventory's own.
    EXPECT_EQ(names, (std::vector<std::string>{"pg_dump", "pg_restore", "mariadb"}));
    ASSERT_EQ(inv.folders.size(), 3u);
    EXPECT_FALSE(inv.folders[2].exists);
    EXPECT_EQ(inv.folders[2].source, "folder setting");
}

// What the drivers ask for (dump_program / restore_program) resolved in the folders: the copy's
// path, the asked options its --help lists, and the discovery message as a DriverError.
TEST_F(ToolsTest, DriverRequestsAreResolvedWithTheOptionsTheCopyKnows) {
    using quorvel::dbdrivers::ProgramRequest;
    using Family = ProgramRequest::Family;
    cfg.tools_dir = (root / "tools").string();
    fake("tools/pg16/pg_dump", "pg_dump (PostgreSQL) 16.2");
    auto p18 = fake("tools/pg18/pg_dump", "pg_dump (PostgreSQL) 18.1");
    // A client that answers --version and --help like MariaDB's (sandbox mode, no system-command).
    fs::path mariadb = root / "tools" / "mariadb" / "mariadb";
    fs::create_directories(mariadb.parent_path());
    // A script from fake answers the same to any argument, so this one is written out. Its help
    // lists an option that merely begins with system-command, which must not be taken for
    // system-command itself.
    std::ofstream(mariadb) << "#!/bin/sh\n"
                              "case \"$1\" in\n"
                              "  --version) echo 'mariadb from 11.4.2-MariaDB' ;;\n"
                              "  --help) echo '  --sandbox  Disallow commands that access the "
                              "file system'; echo '  --system-commands-are-off' ;;\n"
                              "esac\n";
    fs::permissions(mariadb, fs::perms::owner_all);
    struct Case {
        const char* name;
        ProgramRequest request;
        std::string path;
        std::vector<std::string> options;  // empty path: DriverError starting with `options[0]`
    } cases[] = {
        {"pg_dump for server 17", {Family::postgresql, {"pg_dump"}, 17, {}}, p18, {}},
        {"mysql client, safety options asked",
         {Family::mysql, {"mysql", "mariadb"}, std::nullopt, {"sandbox", "system-command"}},
         mariadb.string(),
         {"sandbox"}},
        {"no mysqldump copy",
         {Family::mysql, {"mysqldump", "mariadb-dump"}, std::nullopt, {}},
         "",
         {"Program 'mysqldump' not found."}},
        {"no pg_restore copy",
         {Family::postgresql, {"pg_restore"}, std::nullopt, {}},
         "",
         {"Program 'pg_restore' not found."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path.empty()) {
            try {
                qt::find_program(cfg, c.request);
                ADD_FAILURE() << "no DriverError";
            } catch (const quorvel::dbdrivers::DriverError& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.options.at(0), 0), 0u) << e.what();
            }
            continue;
        }
        auto found = qt::find_program(cfg, c.request);
        EXPECT_EQ(found.path, c.path);
        // Options come back without dashes and limited to those the help lists: of the two asked
        // for, sandbox stays.
        EXPECT_EQ(found.options, c.options);
    }

    // The MySQL driver's restore line starts the found copy with the option it knows.
    quorvel::dbdrivers::ConnInfo info;
    info.engine = "mysql";
    info.host = "127.0.0.1";
    info.port = 1;
    info.username = "nobody";
    quorvel::dbdrivers::MysqlDriver driver(info);
    auto cmd = qt::restore_command(driver, "db", "in.sql", false, cfg);
    // restore_command may leave an option file behind, and its caller removes it.
    if (cmd.option_file) fs::remove(*cmd.option_file);
    ASSERT_FALSE(cmd.argv.empty());
    EXPECT_EQ(cmd.argv[0], mariadb.string());
    EXPECT_NE(std::find(cmd.argv.begin(), cmd.argv.end(), "--sandbox"), cmd.argv.end());
    // The MySQL and MariaDB clients stop at an option they do not know, so the switch has to be
    // left out for a copy whose help lacks it.
    EXPECT_EQ(std::find(cmd.argv.begin(), cmd.argv.end(), "--system-command=OFF"), cmd.argv.end());
}
