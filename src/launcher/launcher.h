// The desktop launcher: picks the data folder, opens the log, hands off to an instance that
// already serves from the same folder, creates the keys once, sets the configuration variables,
// upgrades the store, assembles and serves the application on a random loopback port, waits for
// the window to close (or, headless, for a `stop` file) and shuts down in a fixed order.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace quorvel::launcher {

// A start-up failure of the launcher itself (keys file, data folder, server).
class LauncherError : public core::Error {
  public:
    explicit LauncherError(const std::string& message)
        : core::Error(message, core::codes::internal, 500) {}
    const char* type_name() const noexcept override { return "LauncherError"; }
};

// The launcher log `quorvel.log`: opened for appending, each line written whole and flushed
// at once. Thread-safe. Lines go nowhere while no file is open.
class Log {
  public:
    ~Log();
    // Throws LauncherError when the file cannot be opened.
    void open(const std::filesystem::path& file);
    void line(std::string_view text);
    const std::filesystem::path& path() const { return path_; }

  private:
    std::mutex mu_;
    std::FILE* f_ = nullptr;
    std::filesystem::path path_;
};

// "=== 2024-03-05 14:07:09 start /opt/quorvel" for the given local time and program folder.
std::string start_banner(const std::string& local_time, const std::filesystem::path& program_dir);

// The three-step writability test: create the folder (with parents), write "ok" to .write-test
// in it, delete that file. Any file-system error means not writable; a folder made stays.
bool writable(const std::filesystem::path& dir);

// The data folder: `data` beside the program unless `installed.flag` lies there or that folder
// is not writable; otherwise `per_user` (created with its parents).
std::filesystem::path choose_data_dir(const std::filesystem::path& program_dir,
                                      const std::filesystem::path& per_user);
// The same with the platform's per-user folder.
std::filesystem::path data_dir(const std::filesystem::path& program_dir);

struct Keys {
    std::string secret_key;  // 48 random bytes, URL-safe base64 without padding (64 characters)
    std::string fernet_key;  // a Fernet key (44 characters)
};
// The exact text of keys.json: two-blank indent, no line break after the closing brace.
std::string keys_json(const Keys& k);
// Reads keys.json from the data folder, or creates it when it does not exist. An existing file
// is never rewritten; one that does not parse or lacks a member throws LauncherError.
Keys load_keys(const std::filesystem::path& data);

// `{"url": "http://127.0.0.1:PORT/", "pid": PID}` on one line.
std::string running_json(const std::string& url, long long pid);
// The URL of a live instance of this data folder: running.json's url answers GET url + "login"
// with status 200 within 2 s (redirects followed). Nothing for every other outcome.
std::optional<std::string> running_url(const std::filesystem::path& data);

// The PostgreSQL client library folder among tools/pgNN (NN digits only, holding libpq.dll),
// the highest number winning; nothing when there is none.
std::optional<std::filesystem::path> client_library_dir(const std::filesystem::path& tools);
// Prepends that folder to the library search path, unless this build carries its own libpq.
void arrange_client_library(const std::filesystem::path& tools);

// Backup and restore jobs of this process that are queued or running: the job runner's own count,
// so that a restore left queued for an agent's file (no thread behind it) holds nobody up.
std::size_t busy_jobs();

// The texts of the launcher's message boxes.
std::string browser_box_text(const std::string& url);
std::string quit_prompt_text();

struct Options {
    // The program folder; empty: the folder of the running program file (links resolved).
    std::filesystem::path program_dir;
    // Send standard output and standard error to the log (the shipped program does).
    bool redirect_streams = true;
    // How often the headless wait and the quit prompt's Yes loop look again.
    std::chrono::milliseconds stop_poll{500};
    std::chrono::milliseconds jobs_poll{2000};
    // Counts the jobs for the quit prompt; empty: busy_jobs().
    std::function<std::size_t()> count_jobs;
};

// The whole lifecycle; returns the exit status (0 after a stop or a hand-off, 1 after a failure).
// The configuration is read once per process, so a process runs this once.
int run(const Options& opt = {});

}  // namespace quorvel::launcher
