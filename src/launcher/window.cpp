// The application window: profile folder and tag, preferences, command line, and the wait that
// tells when the window has been closed.
#include "launcher/window.h"

#include <fstream>
#include <thread>

#include "core/crypto.h"

namespace quorvel::launcher {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first 10 hex digits of the SHA-1 of the path. ASCII letters are lowered first, so `C:\Data`
// and `c:\data` share a profile; other bytes stay as they are, and any other difference in
// spelling gives another tag.
std::string profile_tag(const std::string& data_path) {
    std::string lower = data_path;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return core::hex(core::sha1(lower)).substr(0, 10);
}

// open_window() and wait_window() both get the folder here, so the wait watches the profile that
// the window was started with.
fs::path browser_profile(const fs::path& data) {
    fs::path base = platform::profile_base().value_or(data);
    return base / ("edge-" + profile_tag(data.string()));
}

bool write_preferences(const fs::path& profile) {
    fs::path file = profile / "Default" / "Preferences";
    std::error_code ec;
    // An existing file is kept, since the browser stores its own settings there. A failed check
    // also leaves it alone.
    if (fs::exists(file, ec) || ec) return false;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << R"({"download": {"prompt_for_download": true}})";
    // Closed before the test, because a write error may show only when the buffer is flushed.
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + file.string());
    return true;
}

std::vector<std::string> browser_command(const fs::path& browser, const std::string& url,
                                         const fs::path& profile) {
    // The separate user data folder keeps this window out of a browser the user already runs, so
    // its lock tells about this window alone.
    return {browser.string(),
            "--app=" + url,
            "--user-data-dir=" + profile.string(),
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-sync",
            "--edge-skip-compat-layer-relaunch",
            "--disable-features=Translate,msImplicitSignin,msEdgeImplicitSignIn",
            "--window-size=1400,900"};
}

std::unique_ptr<platform::Process> open_window(const std::string& url, const fs::path& data) {
    auto browser = platform::find_browser();
    if (!browser) {
        platform::open_default_browser(url);
        return nullptr;
    }
    fs::path profile = browser_profile(data);
    // Must come before the start, as the browser reads its preferences when it launches.
    write_preferences(profile);
    return platform::start_process(browser_command(*browser, url, profile));
}

WindowHooks default_window_hooks(std::function<void(std::string_view)> log) {
    WindowHooks h;
    h.now = [] { return std::chrono::steady_clock::now(); };
    h.sleep = [](std::chrono::milliseconds d) {
        // In short slices, so that a stop signal ends the wait promptly.
        auto until = std::chrono::steady_clock::now() + d;
        // Only a signal that arrives during this sleep cuts it short, within about 50 ms; earlier
        // ones do not.
        int signals = platform::stop_signal_count();
        while (std::chrono::steady_clock::now() < until && platform::stop_signal_count() == signals)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                50ms, until - std::chrono::steady_clock::now()));
    };
    // The new process object is dropped, so a reopened window is noticed only through its profile
    // lock.
    h.reopen = [](const std::string& url, const fs::path& data) { open_window(url, data); };
    h.profile_in_use = [](const fs::path& p) { return platform::profile_in_use(p); };
    h.log = std::move(log);
    h.stop_requested = [] { return platform::stop_signal_count() > 0; };
    return h;
}

void wait_window(platform::Process* first, const std::string& url, const fs::path& data,
                 const PageSignal& signal, const WindowHooks& hooks) {
    fs::path profile = browser_profile(data);
    auto opened = hooks.now();
    int reopens = 0, closed = 0;
    while (closed < 2) {
        if (hooks.stop_requested && hooks.stop_requested()) return;
        hooks.sleep(1000ms);
        // Asked again because a signal may have cut the sleep short; otherwise a window could be
        // reopened during shutdown.
        if (hooks.stop_requested && hooks.stop_requested()) return;
        // At most two reopens, each over 10 s after the last opening, and none once the page has
        // been requested.
        if (!signal.is_set() && reopens < 2 && hooks.now() - opened > 10s) {
            hooks.log("window has not requested the page, opening again");
            hooks.reopen(url, data);
            opened = hooks.now();
            ++reopens;
        }
        // The process first: that also reaps it once it ended.
        bool running = first && first->running();
        bool in_use = hooks.profile_in_use(profile) || running;
        // Two free looks in a row are needed, so a short gap does not end the wait: free, held,
        // free, free counts 1, 0, 1, 2.
        closed = in_use ? 0 : closed + 1;
    }
}

}  // namespace quorvel::launcher
