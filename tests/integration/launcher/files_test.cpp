// The launcher's files and probes: the data folder choice, keys.json, running.json and the
// liveness probe, the PostgreSQL client library folder, and the texts of its boxes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <thread>

#include "core/crypto.h"
#include "launcher/launcher.h"
#include "tempdir.h"

namespace quorvel::launcher {
namespace {

namespace fs = std::filesystem;

// The cases share `per_user`, so their order matters: the first asserts that this folder does not
// exist yet, and the installed case then creates it. Each case checks the returned path, and most
// also check what was or wasn't created on disk.
TEST(DataDir, PortableUnlessInstalledOrNotWritable) {
    test::TempDir dir;
    fs::path per_user = dir.path() / "home" / ".local" / "share" / "quorvel";

    fs::path plain = dir.path() / "plain";
    fs::create_directories(plain);
    EXPECT_EQ(choose_data_dir(plain, per_user), plain / "data");
    EXPECT_TRUE(fs::is_directory(plain / "data"));
    // Trying out the folder must leave no test file behind, and the per-user folder must not
    // appear when it isn't chosen.
    EXPECT_FALSE(fs::exists(plain / "data" / ".write-test"));
    EXPECT_FALSE(fs::exists(per_user));

    // installed.flag: no test is made, so no data folder appears beside the program.
    fs::path installed = dir.path() / "installed";
    fs::create_directories(installed);
    // The temporary stream closes at the end of the statement, so the empty flag file is on disk
    // before the next call.
    std::ofstream(installed / "installed.flag");
    EXPECT_EQ(choose_data_dir(installed, per_user), per_user);
    EXPECT_FALSE(fs::exists(installed / "data"));
    EXPECT_TRUE(fs::is_directory(per_user));

    // A program folder where `data` cannot be made (a file of that name stands in the way; for
    // a non-root user also a folder without write permission).
    fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked);
    std::ofstream(blocked / "data") << "x";
    EXPECT_FALSE(writable(blocked / "data"));
    EXPECT_EQ(choose_data_dir(blocked, per_user), per_user);
    // Root bypasses permission bits, so a read-only folder would still be writable and the check
    // would fail.
    if (geteuid() != 0) {
        fs::path ro = dir.path() / "readonly";
        fs::create_directories(ro);
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(choose_data_dir(ro, per_user), per_user);
        fs::permissions(ro, fs::perms::owner_all);
    }
}

TEST(Keys, CreatedOnceInTheExactForm) {
    test::TempDir dir;
    Keys k = load_keys(dir.path());
    std::string text = test::slurp(dir.path() / "keys.json");
    // The whole text is compared: two-space indent, `secret_key` first, no newline at the end.
    EXPECT_EQ(text, "{\n  \"secret_key\": \"" + k.secret_key + "\",\n  \"fernet_key\": \"" +
                        k.fernet_key + "\"\n}");
    // 48 bytes fill 16 groups of 3, giving 64 characters without padding. For the other key, 32
    // bytes are 10 groups plus 2 bytes: 43 characters and one `=`.
    EXPECT_TRUE(std::regex_match(k.secret_key, std::regex("[A-Za-z0-9_-]{64}")));
    EXPECT_EQ(core::base64_decode(k.secret_key)->size(), 48u);
    EXPECT_TRUE(std::regex_match(k.fernet_key, std::regex("[A-Za-z0-9_-]{43}=")));
    EXPECT_EQ(core::base64_decode(k.fernet_key)->size(), 32u);
    // Counting the entries catches a leftover temporary file under whatever name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "only keys.json is left";

    // A second load has to return the stored keys and leave the file byte for byte as it was.
    Keys again = load_keys(dir.path());
    EXPECT_EQ(again.secret_key, k.secret_key);
    EXPECT_EQ(again.fernet_key, k.fernet_key);
    EXPECT_EQ(test::slurp(dir.path() / "keys.json"), text);
}

// Covers a syntax error, an empty file, a wrong top-level type, either key missing and a key that
// isn't text. Each must throw and keep the content, since replacing the file would lose whatever
// keys it held.
TEST(Keys, ABrokenFileStopsTheStartAndStays) {
    for (std::string bad :
         {"{not json", "", "[]", R"({"secret_key": "abc"})", R"({"fernet_key": "abc"})",
          R"({"secret_key": 1, "fernet_key": "x"})"}) {
        test::TempDir dir;
        std::ofstream(dir.path() / "keys.json", std::ios::binary) << bad;
        EXPECT_THROW(load_keys(dir.path()), LauncherError) << bad;
        EXPECT_EQ(test::slurp(dir.path() / "keys.json"), bad);
    }
    // An existing file is read as it is, without checking the keys themselves.
    test::TempDir dir;
    // The reversed order and the extra member `x` show that neither matters when reading.
    std::ofstream(dir.path() / "keys.json") << R"({"fernet_key": "f", "secret_key": "s", "x": 1})";
    Keys k = load_keys(dir.path());
    EXPECT_EQ(k.secret_key, "s");
    EXPECT_EQ(k.fernet_key, "f");
}

TEST(RunningFile, OneLineForm) {
    EXPECT_EQ(running_json("http://127.0.0.1:5123/", 4242),
              R"({"url": "http://127.0.0.1:5123/", "pid": 4242})");
    EXPECT_EQ(start_banner("2024-03-05 14:07:09", "/opt/quorvel"),
              "=== 2024-03-05 14:07:09 start /opt/quorvel");
}

// A small server on a free loopback port for the probe.
struct ProbeServer {
    httplib::Server srv;
    std::thread th;
    int port = 0;
    // The port is bound before the thread starts, so `port` is set once the constructor returns.
    // The thread captures `this`, so the object must stay where it is.
    ProbeServer() {
        srv.Get("/login", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/setup");
        });
        srv.Get("/setup", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("setup", "text/plain");
        });
        srv.Get("/broken/login",
                [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
        // Sleeps 3000 ms, longer than the 2900 ms each probe is allowed below.
        srv.Get("/slow/login", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            res.set_content("late", "text/plain");
        });
        port = srv.bind_to_any_port("127.0.0.1");
        th = std::thread([this] { srv.listen_after_bind(); });
    }
    // `stop()` makes the listening call return, so that the join can finish; destroying a thread
    // that is still joinable would end the process.
    ~ProbeServer() {
        srv.stop();
        th.join();
    }
    // Ends in a slash so that a case can append a folder: `broken/` gives the base whose login
    // page is the handler at `/broken/login`.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

TEST(RunningUrl, OnlyAnAnswerOf200AfterRedirectsCounts) {
    ProbeServer server;
    int closed = test::closed_port();
    struct Case {
        const char* what;
        std::optional<std::string> content;  // nothing: no running.json
        bool live;
    };
    std::vector<Case> cases = {
        {"no file", std::nullopt, false},
        {"not JSON", "{url", false},
        {"no url", R"({"pid": 1})", false},
        {"url not text", R"({"url": 5})", false},
        {"refused", R"({"url": "http://127.0.0.1:)" + std::to_string(closed) + R"(/", "pid": 1})",
         false},
        {"status 500", R"({"url": ")" + server.base() + R"(broken/", "pid": 1})", false},
        {"404", R"({"url": ")" + server.base() + R"(nothing/", "pid": 1})", false},
        {"time-out", R"({"url": ")" + server.base() + R"(slow/", "pid": 1})", false},
        {"redirect to setup", running_json(server.base(), 1), true},
    };
    for (auto& c : cases) {
        test::TempDir dir;
        // An empty optional writes no file at all, unlike a file with bad content.
        if (c.content) std::ofstream(dir.path() / "running.json") << *c.content;
        auto start = std::chrono::steady_clock::now();
        auto url = running_url(dir.path());
        EXPECT_EQ(url.has_value(), c.live) << c.what;
        if (c.live) {
            // The result is the address from the file, not the `/setup` page the redirect led to.
            EXPECT_EQ(*url, server.base());
        }
        // Staying under 2900 ms shows that the probe gave up by itself rather than waiting for the
        // slow answer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900))
            << c.what;
    }
}

TEST(ClientLibrary, HighestPgFolderWithLibpqByNumber) {
    test::TempDir dir;
    fs::path tools = dir.path() / "tools";
    // Also creates `tools` itself, so the check without that folder has to run before the first
    // call. An empty `libpq.dll` is enough to count.
    auto make = [&](const std::string& name, bool lib) {
        fs::create_directories(tools / name);
        if (lib) std::ofstream(tools / name / "libpq.dll") << "";
    };
    EXPECT_FALSE(client_library_dir(tools).has_value()) << "no tools folder";
    // None of these four qualifies: three have the library but no plain number after `pg`, and
    // `pg99` has the number but no library.
    make("pg", true);
    make("pgadmin", true);
    make("pg17x", true);
    make("pg99", false);
    EXPECT_FALSE(client_library_dir(tools).has_value());
    make("pg9", true);
    EXPECT_EQ(client_library_dir(tools), tools / "pg9");
    // Compared as text, `pg9` would beat `pg18`; as numbers 18 is higher than 16 and 9. `pg99` is
    // still there and still doesn't count.
    make("pg16", true);
    make("pg18", true);
    EXPECT_EQ(client_library_dir(tools), tools / "pg18");
    std::ofstream(tools / "pg20") << "a file, not a folder";
    EXPECT_EQ(client_library_dir(tools), tools / "pg18");
}

// The lifecycle and quit prompt tests look for these same texts in the log and in the dialog's
// arguments, so a change of wording affects them too.
TEST(Texts, BoxesAsWritten) {
    EXPECT_EQ(browser_box_text("http://127.0.0.1:5/"),
              "Quorvel is running in your browser:\nhttp://127.0.0.1:5/\n\nClick OK to stop the "
              "application.");
    EXPECT_EQ(quit_prompt_text(),
              "A backup or restore is still running.\n\nYes = wait until it finishes, then "
              "close.\nNo = stop it now.");
}

}  // namespace
}  // namespace quorvel::launcher
