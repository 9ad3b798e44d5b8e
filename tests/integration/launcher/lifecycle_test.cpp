// The desktop lifecycle end to end through the real program: first start, hand-off to a running
// instance, a stale running.json, the stop file, the per-user folder, a broken keys.json, the
// environment it ignores, and the windowed wait on a fake browser window.
#include <httplib.h>
#include <signal.h>

#include <regex>

#include "desktop_fixture.h"
#include "launcher/platform.h"
#include "launcher/window.h"

namespace quorvel::launcher {
namespace {

using test::Desktop;
using test::eventually;
using test::slurp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

int http_status(const std::string& url, const std::string& path) {
    std::smatch m;
    std::regex_match(url, m, std::regex(R"((http://[^/]+)/)"));
    httplib::Client c(m[1].str());
    c.set_connection_timeout(5, 0);
    auto r = c.Get(path);
    return r ? r->status : -1;
}

TEST(Lifecycle, FirstStartServesAndASecondStartHandsOff) {
    Desktop d;
    fs::path elsewhere = d.home / "elsewhere.sqlite";
    d.env["QUORVEL_DATABASE_URL"] = "sqlite:///" + elsewhere.string();
    auto first = d.start();
    auto running = d.wait_running(d.data(), first->pid());
    ASSERT_TRUE(running) << d.log(d.data());
    std::string url = (*running)["url"];
    EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:[0-9]+/)"))) << url;
    EXPECT_EQ(slurp(d.data() / "running.json"),
              R"({"url": ")" + url + R"(", "pid": )" + std::to_string(first->pid()) + "}");

    std::string keys = slurp(d.data() / "keys.json");
    EXPECT_TRUE(std::regex_match(
        keys, std::regex("\\{\n  \"secret_key\": \"[A-Za-z0-9_-]{64}\",\n  \"fernet_key\": "
                         "\"[A-Za-z0-9_-]{43}=\"\n\\}")))
        << keys;
    // The store of a fresh instance: the login page sends the visitor to the setup page.
    EXPECT_EQ(http_status(url, "/login"), 302);
    EXPECT_EQ(http_status(url, "/setup"), 200);
    // QUORVEL_DATABASE_URL from the environment has no effect.
    EXPECT_TRUE(fs::exists(d.data() / "quorvel.sqlite"));
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_FALSE(fs::exists(d.per_user()));
    std::string log = d.log(d.data());
    EXPECT_TRUE(std::regex_search(
        log, std::regex("^\n=== [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} start " +
                        std::regex_replace(d.prog.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                           R"(\$&)") +
                        "\n")))
        << log;
    EXPECT_NE(log.find("\nserving " + url + "\n"), std::string::npos) << log;

    // The second start only opens a window on the running instance.
    auto second = d.start();
    EXPECT_EQ(Desktop::exit_status(*second), 0);
    std::string browser = slurp(d.browser_log);
    EXPECT_NE(browser.find("--app=" + url + "\n"), std::string::npos) << browser;
    fs::path profile = d.per_user() / ("edge-" + profile_tag(d.data().string()));
    EXPECT_NE(browser.find("--user-data-dir=" + profile.string() + "\n"), std::string::npos)
        << browser;
    EXPECT_TRUE(fs::exists(profile / "Default" / "Preferences"));
    EXPECT_EQ(slurp(d.data() / "keys.json"), keys);
    log = d.log(d.data());
    EXPECT_EQ(count(log, " start " + d.prog.string() + "\n"), 2) << log;
    EXPECT_EQ(count(log, "\nserving "), 1) << log;
    EXPECT_FALSE(first->poll()) << "the first instance still serves";

    // The stop file ends the headless instance.
    std::ofstream(d.data() / "stop");
    EXPECT_EQ(Desktop::exit_status(*first), 0);
    EXPECT_FALSE(fs::exists(d.data() / "stop"));
    EXPECT_FALSE(fs::exists(d.data() / "running.json"));
    log = d.log(d.data());
    EXPECT_TRUE(log.size() >= 8 && log.compare(log.size() - 8, 8, "stopped\n") == 0) << log;
}

TEST(Lifecycle, StaleRunningFileIsReplaced) {
    Desktop d;
    fs::create_directories(d.data());
    int closed = test::closed_port();
    std::string stale = "http://127.0.0.1:" + std::to_string(closed) + "/";
    std::ofstream(d.data() / "running.json") << R"({"url": ")" << stale << R"(", "pid": 999999})";
    auto c = d.start();
    auto running = d.wait_running(d.data(), c->pid());
    ASSERT_TRUE(running) << d.log(d.data());
    EXPECT_NE((*running)["url"], stale);
    EXPECT_FALSE(fs::exists(d.browser_log)) << "no hand-off to the stale address";
    std::ofstream(d.data() / "stop");
    EXPECT_EQ(Desktop::exit_status(*c), 0);
}

TEST(Lifecycle, StopFilePresentAtStartEndsRightAfterServing) {
    Desktop d;
    fs::create_directories(d.data());
    std::ofstream(d.data() / "stop");
    auto c = d.start();
    EXPECT_EQ(Desktop::exit_status(*c), 0);
    std::string log = d.log(d.data());
    EXPECT_NE(log.find("\nserving http://127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("\nstopped\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(d.data() / "stop"));
    EXPECT_FALSE(fs::exists(d.data() / "running.json"));
}

TEST(Lifecycle, SigintAndSigtermStopHeadlessInOrder) {
    for (int sig : {SIGINT, SIGTERM}) {
        Desktop d;
        auto c = d.start();
        ASSERT_TRUE(d.wait_running(d.data(), c->pid())) << d.log(d.data());
        ::kill(c->pid(), sig);
        EXPECT_EQ(Desktop::exit_status(*c), 0) << sig;
        EXPECT_FALSE(fs::exists(d.data() / "running.json")) << sig;
        std::string log = d.log(d.data());
        EXPECT_TRUE(log.size() >= 8 && log.compare(log.size() - 8, 8, "stopped\n") == 0) << log;
    }
}

TEST(Lifecycle, InstalledOrUnwritableProgramFolderUsesThePerUserFolder) {
    for (std::string how : {"installed.flag", "unwritable"}) {
        Desktop d;
        if (how == "installed.flag") {
            std::ofstream(d.prog / "installed.flag");
        } else if (geteuid() == 0) {
            // Root may write anywhere: a file named `data` makes the folder impossible instead.
            std::ofstream(d.prog / "data") << "x";
        } else {
            fs::permissions(d.prog, fs::perms::owner_read | fs::perms::owner_exec);
        }
        fs::create_directories(d.per_user());
        std::ofstream(d.per_user() / "stop");
        auto c = d.start();
        EXPECT_EQ(Desktop::exit_status(*c), 0) << how;
        fs::permissions(d.prog, fs::perms::owner_all);
        EXPECT_TRUE(fs::exists(d.per_user() / "keys.json")) << how;
        EXPECT_TRUE(fs::exists(d.per_user() / "quorvel.sqlite")) << how;
        EXPECT_NE(d.log(d.per_user()).find("\nstopped\n"), std::string::npos) << how;
        if (how == "installed.flag") {
            EXPECT_FALSE(fs::exists(d.data())) << how;
        }
    }
}

TEST(Lifecycle, BrokenKeysFileFailsTheStartAndStays) {
    Desktop d;
    fs::create_directories(d.data());
    std::ofstream(d.data() / "keys.json") << R"({"secret_key": "only one")";
    auto c = d.start();
    EXPECT_EQ(Desktop::exit_status(*c), 1);
    EXPECT_EQ(slurp(d.data() / "keys.json"), R"({"secret_key": "only one")");
    std::string log = d.log(d.data());
    EXPECT_NE(log.find("The application failed to start:\n\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("serving"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(d.data() / "running.json"));
    EXPECT_FALSE(fs::exists(d.data() / "quorvel.sqlite"));
}

// Windowed: the fake browser stays open while `hold` exists.
struct Windowed : Desktop {
    Windowed() {
        env["QUORVEL_HEADLESS"] = "0";
        env["FAKE_BROWSER_HOLD"] = hold.string();
        std::ofstream(hold) << "";
    }
};

TEST(Windowed, ClosingTheWindowStops) {
    Windowed d;
    auto c = d.start();
    auto running = d.wait_running(d.data(), c->pid());
    ASSERT_TRUE(running) << d.log(d.data());
    ASSERT_TRUE(eventually([&] { return fs::exists(d.browser_log); }));
    EXPECT_NE(slurp(d.browser_log).find("--app=" + std::string((*running)["url"]) + "\n"),
              std::string::npos);
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(c->poll()) << "the window is still open";
    fs::remove(d.hold);  // the window closes
    EXPECT_EQ(Desktop::exit_status(*c, 10s), 0);
    EXPECT_NE(d.log(d.data()).find("\nstopped\n"), std::string::npos);
}

// Without a browser for application mode: the default browser gets the address and a message
// box (a fake zenity here) keeps the instance alive until OK; a failed start shows the error box.
struct NoBrowser : Desktop {
    NoBrowser() {
        fs::remove(bin / "microsoft-edge");
        box_open = bin / "box-open";
        for (const char* tool : {"xdg-open", "zenity"}) {
            std::ofstream(bin / tool)
                << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                   // One write per call: xdg-open and the message box run at the same
                   // time, and line by line their records would interleave.
                   "printf '%s\\n' \"$@\" --- >> \"$FAKE_BROWSER_LOG\"\n"
                   "sleep 0.3\n"
                   "while [ -e \""
                << box_open.string() << "\" ]; do sleep 0.1; done\n";
            fs::permissions(bin / tool, fs::perms::owner_all);
        }
        env["PATH"] = bin.string();  // no chromium from /usr/bin either
        env["DISPLAY"] = ":99";
        env["QUORVEL_HEADLESS"] = "0";
    }
    fs::path box_open;
};

TEST(Windowed, DefaultBrowserAndMessageBoxKeepItRunning) {
    NoBrowser d;
    std::ofstream(d.box_open) << "";
    auto c = d.start();
    auto running = d.wait_running(d.data(), c->pid());
    ASSERT_TRUE(running) << d.log(d.data());
    std::string url = (*running)["url"];
    std::string box =
        "--info\n--title=Quorvel\n--no-markup\n--text=Quorvel is running in your browser:\n" + url +
        "\n\nClick OK to stop the application.\n---\n";
    ASSERT_TRUE(eventually([&] { return slurp(d.browser_log).find(box) != std::string::npos; }))
        << slurp(d.browser_log);
    // xdg-open and the box run at the same time, so either may write its record first.
    std::string calls = slurp(d.browser_log);
    EXPECT_TRUE(calls.rfind(url + "\n---\n", 0) == 0 ||
                calls.find("---\n" + url + "\n---\n") != std::string::npos)
        << "xdg-open got the address: " << calls;
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(c->poll()) << "the box keeps it running";
    fs::remove(d.box_open);  // OK
    EXPECT_EQ(Desktop::exit_status(*c, 10s), 0);
    EXPECT_NE(d.log(d.data()).find("\nstopped\n"), std::string::npos);
}

TEST(Windowed, FailedStartShowsTheErrorBox) {
    NoBrowser d;
    fs::create_directories(d.data());
    std::ofstream(d.data() / "keys.json") << "[]";
    auto c = d.start();
    EXPECT_EQ(Desktop::exit_status(*c), 1);
    std::string calls = slurp(d.browser_log);
    EXPECT_EQ(
        calls.rfind(
            "--error\n--title=Quorvel\n--no-markup\n--text=The application failed to start:\n\n",
            0),
        0u)
        << calls;
}

// Real Chromium in application mode on a virtual display (skipped without Xvfb and chromium):
// it requests the page, holds its profile lock while open, and closing it stops the instance.
TEST(Windowed, RealChromiumWindow) {
    auto xvfb = core::which("Xvfb");
    auto chromium = core::which("chromium");
    if (!xvfb || !chromium) GTEST_SKIP() << "needs Xvfb and chromium for a real window";
    int display = 90 + getpid() % 400;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(display))) ++display;
    core::SpawnOptions xo;
    xo.argv = {*xvfb,        ":" + std::to_string(display), "-nolisten", "tcp", "-screen", "0",
               "1400x900x24"};
    core::Child x(xo);
    ASSERT_TRUE(
        eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 15s));

    Desktop d;
    fs::remove(d.bin / "microsoft-edge");
    // Chromium refuses to run as root without --no-sandbox; the wrapper adds it then.
    std::ofstream(d.bin / "chromium")
        << "#!/bin/sh\n"
           "if [ \"$(id -u)\" = 0 ]; then exec "
        << *chromium << " --no-sandbox \"$@\"; fi\nexec " << *chromium << " \"$@\"\n";
    fs::permissions(d.bin / "chromium", fs::perms::owner_all);
    d.env["DISPLAY"] = ":" + std::to_string(display);
    d.env["QUORVEL_HEADLESS"] = "0";
    auto c = d.start();
    auto running = d.wait_running(d.data(), c->pid());
    ASSERT_TRUE(running) << d.log(d.data());
    // The window asks for the page (the store has no users: the setup page).
    EXPECT_TRUE(eventually(
        [&] { return d.log(d.data()).find(" HTTP GET /setup 200") != std::string::npos; }, 30s))
        << d.log(d.data());
    fs::path lock = d.per_user() / ("edge-" + profile_tag(d.data().string())) / "SingletonLock";
    std::error_code ec;
    ASSERT_TRUE(eventually([&] { return fs::is_symlink(fs::symlink_status(lock, ec)); }, 30s));
    EXPECT_TRUE(platform::profile_in_use(lock.parent_path()));
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(c->poll()) << "the window is open";
    // Close the window: end the browser process that holds the profile.
    std::string target = fs::read_symlink(lock, ec).string();
    pid_t browser = static_cast<pid_t>(std::stol(target.substr(target.rfind('-') + 1)));
    ::kill(browser, SIGTERM);
    EXPECT_EQ(Desktop::exit_status(*c, 30s), 0) << d.log(d.data());
    EXPECT_EQ(d.log(d.data()).find("window has not requested the page"), std::string::npos);
    x.kill();
}

}  // namespace
}  // namespace quorvel::launcher
