// The agent program's own rules: names from the server made safe, paths kept inside the folder,
// the file list it reports, and its owner-only configuration file.
#include "agent/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/quorvel-agent-unit-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& path() const { return dir_; }

  private:
    fs::path dir_;
};

// Creates missing parent folders first, so tests can name nested files directly.
void touch(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

TEST(AgentNames, ServerNamesBecomeOneSafePathComponent) {
    // Dots and dashes go from the front only, so inner ones stay: "..\\..\\boot.ini" keeps its
    // second pair. Replacement works on bytes, which is why the two-byte é gives two underscores.
    // A name with nothing left becomes "x", and the length stops at 120.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"shop_20240305_120000.7z", "shop_20240305_120000.7z"},
        {"pg main_shop", "pg_main_shop"},
        {"../etc/passwd", "_etc_passwd"},
        {"..\\..\\boot.ini", "_.._boot.ini"},
        {".hidden", "hidden"},
        {"-rf", "rf"},
        {"....", "x"},
        {"", "x"},
        {"caf\xc3\xa9", "caf__"},
        {std::string(200, 'a'), std::string(120, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.in;
}

TEST(AgentNames, RequestedFilesMustStayInsideTheFolder) {
    TempDir d;
    touch(d.path() / "shop" / "a.7z");
    fs::create_directories(d.path() / "elsewhere");
    TempDir outside;
    touch(outside.path() / "secret.7z");
    // The link lies inside the folder but leads out of it, so "link/secret.7z" has no ".." to
    // catch. It is refused only if links are resolved before the check.
    fs::create_directory_symlink(outside.path(), d.path() / "link");
    struct Case {
        std::string rel;
        bool ok;
    } cases[] = {
        {"shop/a.7z", true},       {"shop\\a.7z", true},
        {"./shop/a.7z", true},     {"../x.7z", false},
        {"shop/../../x", false},   {"shop\\..\\..\\x", false},
        {"/etc/passwd", false},    {"", false},
        {"link/secret.7z", false},
    };
    for (const auto& c : cases) {
        auto p = inside(d.path(), c.rel);
        EXPECT_EQ(p.has_value(), c.ok) << c.rel;
        if (p && c.ok) {
            // The accepted spellings, with a slash, a backslash or a leading "./", must all
            // resolve to the same file.
            EXPECT_EQ(*p, fs::weakly_canonical(d.path() / "shop" / "a.7z")) << c.rel;
        }
    }
}

TEST(AgentFiles, ListsArchivesButNotTheLedgerOrPartialDownloads) {
    TempDir d;
    // Created in the order b, a, yet expected as a, b: the list must come back sorted by path, not
    // in directory order.
    touch(d.path() / "pg_shop" / "b.7z", "12345");
    touch(d.path() / "pg_shop" / "a.7z", "1");
    touch(d.path() / "pg_shop" / "c.7z.part", "123");
    touch(d.path() / LEDGER_NAME, "{}");
    Json files = list_files(d.path());
    ASSERT_EQ(files.size(), 2u) << files.dump();
    EXPECT_EQ(files[0]["path"], "pg_shop/a.7z");
    EXPECT_EQ(files[1]["path"], "pg_shop/b.7z");
    EXPECT_EQ(files[1]["size"], 5);
    // The time depends on when the test runs, so just the length of its text is checked.
    EXPECT_EQ(files[1]["mtime"].get<std::string>().size(), 19u);
}

TEST(AgentSettings, SavedReadableOnlyByTheOwnerAndReadBack) {
    TempDir d;
    Settings s;
    s.server = "https://backup.example:8443";
    s.token = "tok";
    s.agent_id = 4;
    s.name = "PC-Warehouse";
    s.folder = "/srv/archives";
    // The "conf" folder does not exist yet; save() has to create it.
    const fs::path file = d.path() / "conf" / "agent.json";
    s.save(file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Settings back = Settings::load(file);
    EXPECT_EQ(back.server, s.server);
    EXPECT_EQ(back.token, "tok");
    EXPECT_EQ(back.agent_id, 4);
    EXPECT_EQ(back.folder, s.folder);
    // Overwrites the saved file with valid JSON that has a server and nothing else. Loading must
    // fail on the absent fields, just as it does on an absent file.
    std::ofstream(file) << R"({"server": "https://x"})";
    EXPECT_THROW(Settings::load(file), AgentFailure);
    EXPECT_THROW(Settings::load(d.path() / "missing.json"), AgentFailure);
}

}  // namespace
}  // namespace quorvel::agent
