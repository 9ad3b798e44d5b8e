// The application window: the browser in application mode on the loopback URL, with a profile
// of its own per data folder, and the wait that tells when that window has been closed.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/platform.h"

namespace quorvel::launcher {

// Set by every request that reaches the server; read by the window wait. Can only be set.
class PageSignal {
  public:
    void set() { flag_.store(true, std::memory_order_release); }
    bool is_set() const { return flag_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> flag_{false};
};

// First 10 lowercase hex digits of SHA-1 over the lower-cased path text (UTF-8).
std::string profile_tag(const std::string& data_path);
// `edge-<tag>` in the platform's profile base, or in the data folder when there is none.
std::filesystem::path browser_profile(const std::filesystem::path& data);
// Writes Default/Preferences ({"download": {"prompt_for_download": true}}) when it is missing;
// returns true when it wrote it. An existing file is never changed.
bool write_preferences(const std::filesystem::path& profile);
// The browser's command line in application mode.
std::vector<std::string> browser_command(const std::filesystem::path& browser,
                                         const std::string& url,
                                         const std::filesystem::path& profile);

// Opens the window: the browser in application mode with the folder's profile, or, when no
// browser is found, the default browser (then nullptr). Throws when the browser cannot start.
std::unique_ptr<platform::Process> open_window(const std::string& url,
                                               const std::filesystem::path& data);

// What the window wait needs from its surroundings; tests give a fake clock and browser.
struct WindowHooks {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Opens the window again (the process it gives is not watched).
    std::function<void(const std::string& url, const std::filesystem::path& data)> reopen;
    std::function<bool(const std::filesystem::path& profile)> profile_in_use;
    std::function<void(std::string_view)> log;
    // True when the wait must end at once (a stop signal).
    std::function<bool()> stop_requested;
};
// The real clock, browser, profile lock and stop signals, logging through `log`.
WindowHooks default_window_hooks(std::function<void(std::string_view)> log);

// Returns once the window counts as closed: two checks in a row, a second apart, that find the
// profile free and the first process ended. A window whose page was never requested is opened
// again after more than 10 s, at most twice. Returns early when stop_requested() says so.
void wait_window(platform::Process* first, const std::string& url,
                 const std::filesystem::path& data, const PageSignal& signal,
                 const WindowHooks& hooks);

}  // namespace quorvel::launcher
