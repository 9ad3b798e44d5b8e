// Runs the real quorvel-desktop program from a throw-away program folder (a hard link of the
// built program, so the folder it finds is the test's), with a fake browser script on PATH that
// records its arguments and, when asked, stays open like a window until a file appears.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "core/process.h"
#include "tempdir.h"

namespace quorvel::launcher::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits up to `limit` for `cond`, looking every 50 ms.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

class Desktop {
  public:
    Desktop() : root_(LAUNCHER_TEST_WORK) {
        prog = root_.path() / "Quorvel App";  // a blank in the path, as on Windows
        home = root_.path() / "home";
        xdg = root_.path() / "xdg";
        bin = root_.path() / "fakebin";
        browser_log = root_.path() / "browser.log";
        hold = root_.path() / "window-open";
        fs::create_directories(prog);
        fs::create_directories(home);
        fs::create_directories(bin);
        std::error_code ec;
        fs::create_hard_link(LAUNCHER_TEST_BIN, prog / "quorvel-desktop", ec);
        if (ec) fs::copy_file(LAUNCHER_TEST_BIN, prog / "quorvel-desktop");
        fs::path script = bin / "microsoft-edge";
        std::ofstream(script)
            << "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$FAKE_BROWSER_LOG\"\n"
               "echo --- >> \"$FAKE_BROWSER_LOG\"\n"
               "if [ -n \"$FAKE_BROWSER_HOLD\" ]; then\n"
               "  while [ -e \"$FAKE_BROWSER_HOLD\" ]; do sleep 0.1; done\n"
               "fi\n";
        fs::permissions(script,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        env = {{"HOME", home.string()},
               {"XDG_DATA_HOME", xdg.string()},
               {"PATH", bin.string() + ":/usr/bin:/bin"},
               {"DISPLAY", ""},
               {"WAYLAND_DISPLAY", ""},
               {"QUORVEL_HEADLESS", "1"},
               {"FAKE_BROWSER_LOG", browser_log.string()},
               {"FAKE_BROWSER_HOLD", ""}};
    }

    fs::path data() const { return prog / "data"; }
    fs::path per_user() const { return xdg / "quorvel"; }

    std::unique_ptr<core::Child> start() {
        core::SpawnOptions o;
        o.argv = {(prog / "quorvel-desktop").string()};
        o.env = env;
        o.cwd = root_.path().string();
        return std::make_unique<core::Child>(o);
    }

    // running.json's members once it names `pid`, or nothing after the limit.
    std::optional<nlohmann::json> wait_running(const fs::path& data, long long pid,
                                               std::chrono::milliseconds limit = 30s) {
        std::optional<nlohmann::json> got;
        eventually(
            [&] {
                auto j = nlohmann::json::parse(slurp(data / "running.json"), nullptr, false);
                if (!j.is_discarded() && j.is_object() && j.value("pid", 0LL) == pid) got = j;
                return got.has_value();
            },
            limit);
        return got;
    }

    std::string log(const fs::path& data) const { return slurp(data / "quorvel.log"); }

    // Exit status within the limit, or -100 when still running.
    static int exit_status(core::Child& c, std::chrono::milliseconds limit = 20s) {
        auto st = c.wait(limit);
        return st ? *st : -100;
    }

    core::EnvOverrides env;
    fs::path prog, home, xdg, bin, browser_log, hold;

  private:
    TempDir root_;
};

}  // namespace quorvel::launcher::test
