// Whole-file helpers and the asset lookup.
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/assets.h"
#include "core/config.h"
#include "core/errors.h"

namespace fs = std::filesystem;
using namespace quorvel::core;

namespace {

// Runs the whole-file helpers, folder creation and the asset lookup against real files. The
// fixture makes a temporary folder before each test and deletes it afterwards. It also restores a
// default configuration, because the lookup depends on that shared state: with ASSETS_DIR set,
// assets come from that folder, and with a default Config the migrations are still found.
class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quorvel_files_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The configuration is shared by the whole process, so ASSETS_DIR would otherwise keep
        // pointing at the folder deleted on the next line.
        set_app_config(Config{});
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoPartFile) {
    fs::path f = dir_ / "running.json";
    write_file_atomic(f, "first");
    EXPECT_EQ(read_file(f), "first");
    // The length of 7 is needed: built from the bare literal, the string would end at the zero
    // byte and hold just "sec".
    write_file_atomic(f, std::string("sec\0ond", 7), 0600);
    EXPECT_EQ(read_file(f), std::string("sec\0ond", 7));
    EXPECT_FALSE(fs::exists(dir_ / "running.json.part"));
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    write_file_atomic(dir_ / "keys.json", "k", 0600);
    ASSERT_EQ(::stat((dir_ / "keys.json").c_str(), &st), 0);
    // st_mode also carries the file type, so it is masked down to the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    write_file_atomic(dir_ / "empty", "");
    EXPECT_EQ(read_file(dir_ / "empty"), "");
}

TEST_F(FilesTest, FailuresThrowAndCleanUp) {
    // Missing parent folders are not created; callers need ensure_dir first.
    EXPECT_THROW(write_file_atomic(dir_ / "missing" / "x.json", "x"), CoreError);
    // The target is a folder: the rename fails and the .part file is removed.
    fs::create_directories(dir_ / "taken" / "inner");
    EXPECT_THROW(write_file_atomic(dir_ / "taken", "x"), CoreError);
    EXPECT_FALSE(fs::exists(dir_ / "taken.part"));
    // A missing file gives nullopt, while the empty file in the test above gives "", so callers
    // can tell them apart.
    EXPECT_EQ(read_file(dir_ / "nope"), std::nullopt);
}

TEST_F(FilesTest, EnsureDir) {
    ensure_dir(dir_ / "a" / "b" / "c");
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
    ensure_dir(dir_ / "a" / "b" / "c");  // already there
    std::ofstream(dir_ / "file") << "x";
    try {
        ensure_dir(dir_ / "file" / "sub");
        ADD_FAILURE() << "created a folder under a file";
    } catch (const CoreError& e) {
        EXPECT_NE(std::string(e.what()).find((dir_ / "file" / "sub").string()), std::string::npos)
            << e.what();
    }
}

TEST_F(FilesTest, AssetsFromAFolderStayInsideIt) {
    fs::create_directories(dir_ / "assets" / "templates" / "users");
    fs::create_directories(dir_ / "assets" / "migrations");
    std::ofstream(dir_ / "assets" / "templates" / "b.html") << "B";
    std::ofstream(dir_ / "assets" / "templates" / "users" / "a.html") << "A";
    std::ofstream(dir_ / "assets" / "migrations" / "0001_x.sql") << "SQL";
    // This file really exists, so the lookups that climb out of the folder are refused by rule and
    // not because nothing is there.
    std::ofstream(dir_ / "outside.txt") << "secret";
    Config cfg;
    cfg.ASSETS_DIR = (dir_ / "assets").string();
    set_app_config(cfg);
    EXPECT_EQ(asset("templates/b.html"), "B");
    EXPECT_EQ(asset("templates/users/a.html"), "A");
    // The listing goes into subfolders and returns sorted names that keep the prefix, ready to be
    // passed to asset().
    EXPECT_EQ(asset_list("templates/"),
              (std::vector<std::string>{"templates/b.html", "templates/users/a.html"}));
    EXPECT_EQ(asset_list("migrations/"), (std::vector<std::string>{"migrations/0001_x.sql"}));
    // The spelling of the name counts, not just where it leads: "./templates/b.html" points at a
    // file that exists and is still refused. Folders and the empty name give nullopt too.
    for (const char* bad :
         {"../outside.txt", "templates/../../outside.txt", "/etc/passwd", "templates\\b.html",
          "./templates/b.html", "", "templates/", "templates"})
        EXPECT_EQ(asset(bad), std::nullopt) << bad;
    EXPECT_GT(asset_mtime("templates/b.html"), 0);
}

TEST_F(FilesTest, EmbeddedAssetsCarryTheMigrations) {
    set_app_config(Config{});
    auto list = asset_list("migrations/");
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), "migrations/0001_initial.sql");
    auto sql = asset("migrations/0001_initial.sql");
    ASSERT_TRUE(sql);
    EXPECT_NE(sql->find("CREATE TABLE users"), std::string::npos);
    EXPECT_EQ(asset("../CMakeLists.txt"), std::nullopt);
}

}  // namespace
