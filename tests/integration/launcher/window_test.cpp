// The application window: profile tag and preferences, the command line, Chromium's profile lock,
// and the window wait on a fake clock with a fake browser process.
#include "launcher/window.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "launcher/platform.h"
#include "tempdir.h"

namespace quorvel::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProfileTag, LowerCasedSha1OfThePath) {
    // sha1("c:\apps\dbtool\data") begins 736f276139.
    EXPECT_EQ(profile_tag("C:\\Apps\\DbTool\\data"), "736f276139");
    EXPECT_EQ(profile_tag("c:\\apps\\dbtool\\data"), "736f276139");
    EXPECT_NE(profile_tag("/home/a/quorvel/data"), profile_tag("/home/b/quorvel/data"));
    EXPECT_EQ(profile_tag("/x").size(), 10u);
}

TEST(Preferences, WrittenOnceAndNeverChanged) {
    test::TempDir dir;
    fs::path profile = dir.path() / "edge-1234567890";
    EXPECT_TRUE(write_preferences(profile));
    fs::path file = profile / "Default" / "Preferences";
    EXPECT_EQ(test::slurp(file), R"({"download": {"prompt_for_download": true}})");
    std::ofstream(file, std::ios::trunc) << R"({"changed": "by the user"})";
    EXPECT_FALSE(write_preferences(profile));
    EXPECT_EQ(test::slurp(file), R"({"changed": "by the user"})");
}

TEST(BrowserCommand, ApplicationModeArguments) {
    auto cmd = browser_command("/usr/bin/chromium", "http://127.0.0.1:5000/", "/p/edge-abc");
    std::vector<std::string> want = {
        "/usr/bin/chromium",
        "--app=http://127.0.0.1:5000/",
        "--user-data-dir=/p/edge-abc",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-sync",
        "--edge-skip-compat-layer-relaunch",
        "--disable-features=Translate,msImplicitSignin,msEdgeImplicitSignIn",
        "--window-size=1400,900"};
    EXPECT_EQ(cmd, want);
}

std::string host_name() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

TEST(ProfileLock, SingletonLockNamingALiveProcess) {
    test::TempDir dir;
    fs::path p = dir.path();
    fs::path lock = p / "SingletonLock";
    struct Case {
        const char* what;
        std::string target;  // empty: no link
        bool in_use;
    };
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    // A browser that ended but was not reaped yet still answers kill(pid, 0).
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<Case> cases = {
        {"no lock", "", false},
        {"this process", host_name() + "-" + std::to_string(getpid()), true},
        {"ended process", host_name() + "-" + std::to_string(dead), false},
        {"other host", "some-other-host.example-" + std::to_string(dead), true},
        {"ended, not reaped", host_name() + "-" + std::to_string(zombie), false},
    };
    for (auto& c : cases) {
        fs::remove(lock);
        if (!c.target.empty()) fs::create_symlink(c.target, lock);
        EXPECT_EQ(platform::profile_in_use(p), c.in_use) << c.what;
    }
    waitpid(zombie, nullptr, 0);
    fs::remove(lock);
    std::ofstream(lock) << "not a link";
    EXPECT_FALSE(platform::profile_in_use(p)) << "regular file";
}

// A browser process that runs until the fake clock reaches `until`.
struct FakeProcess : platform::Process {
    std::chrono::steady_clock::time_point* clock;
    std::chrono::steady_clock::time_point until;
    bool running() override { return *clock < until; }
};

// A fake clock that sleep() advances, and a record of what the wait did.
struct Rig {
    std::chrono::steady_clock::time_point t0{}, now{};
    std::vector<double> reopened_at;  // seconds since start
    std::vector<std::string> log;
    std::function<bool(double)> in_use = [](double) { return false; };
    int checks = 0;
    int sleeps = 0;

    double seconds() const { return std::chrono::duration<double>(now - t0).count(); }
    WindowHooks hooks() {
        WindowHooks h;
        h.now = [this] { return now; };
        h.sleep = [this](std::chrono::milliseconds d) {
            ++sleeps;
            now += d;
        };
        h.reopen = [this](const std::string&, const fs::path&) {
            reopened_at.push_back(seconds());
        };
        h.profile_in_use = [this](const fs::path&) {
            ++checks;
            return in_use(seconds());
        };
        h.log = [this](std::string_view t) { log.emplace_back(t); };
        h.stop_requested = [] { return false; };
        return h;
    }
};

TEST(WaitWindow, ReopensAfterTenSecondsAtMostTwice) {
    Rig r;
    FakeProcess first;
    first.clock = &r.now;
    first.until = r.t0 + 40s;  // the window stays for 40 s and its page is never requested
    PageSignal sig;
    wait_window(&first, "http://127.0.0.1:1/", "/data", sig, r.hooks());
    // The first check after more than 10 s is at 11 s; the second reopen 11 s after that.
    EXPECT_EQ(r.reopened_at, (std::vector<double>{11, 22}));
    EXPECT_EQ(r.log,
              (std::vector<std::string>(2, "window has not requested the page, opening again")));
    EXPECT_EQ(r.seconds(), 41);  // closed after the checks at 40 s and 41 s
}

TEST(WaitWindow, RequestedPageIsNotReopened) {
    Rig r;
    FakeProcess first;
    first.clock = &r.now;
    first.until = r.t0 + 30s;
    PageSignal sig;
    sig.set();
    wait_window(&first, "http://127.0.0.1:1/", "/data", sig, r.hooks());
    EXPECT_TRUE(r.reopened_at.empty());
    EXPECT_EQ(r.seconds(), 31);
}

TEST(WaitWindow, TwoFreeChecksInARowEndIt) {
    Rig r;
    PageSignal sig;
    sig.set();
    // No process to watch; the profile lock is held for 3 s and again at 5 s: the free checks at 4
    // s and 6 s do not end the wait, the pair at 6 s and 7 s does.
    r.in_use = [](double s) { return s == 1 || s == 2 || s == 3 || s == 5; };
    wait_window(nullptr, "u", "/data", sig, r.hooks());
    EXPECT_EQ(r.seconds(), 7);
    EXPECT_EQ(r.checks, 7);
}

TEST(WaitWindow, HeldChromiumLockKeepsTheWaitGoing) {
    // The real lock test: the profile's SingletonLock names this (live) process until 5 s.
    test::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path profile = browser_profile(data);
    fs::create_directories(profile);
    fs::create_symlink(host_name() + "-" + std::to_string(getpid()), profile / "SingletonLock");
    Rig r;
    auto hooks = r.hooks();
    hooks.profile_in_use = [&](const fs::path& p) {
        EXPECT_EQ(p, profile);
        if (r.seconds() >= 5) fs::remove(profile / "SingletonLock");
        return platform::profile_in_use(p);
    };
    PageSignal sig;
    sig.set();
    wait_window(nullptr, "u", data, sig, hooks);
    EXPECT_EQ(r.seconds(), 6);  // free at 5 s and 6 s
}

TEST(WaitWindow, StopSignalEndsTheWait) {
    Rig r;
    FakeProcess first;
    first.clock = &r.now;
    first.until = r.t0 + 1000s;
    auto hooks = r.hooks();
    hooks.stop_requested = [&] { return r.seconds() >= 3; };
    PageSignal sig;
    sig.set();
    wait_window(&first, "u", "/data", sig, hooks);
    EXPECT_EQ(r.seconds(), 3);
}

}  // namespace
}  // namespace quorvel::launcher
