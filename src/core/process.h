// Child processes without a shell: a short run that captures standard output with a time-out
// (version probes and similar), and a long-running child with redirected streams, a wait with a
// time-out and a kill of its whole process group (dump and restore programs). Descriptors of this
// process never leak into children: every descriptor above 2 is closed in the child.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"

namespace quorvel::core {

// A child could not be started (program missing, not executable, no resources).
class ProcessError : public Error {
  public:
    explicit ProcessError(const std::string& message) : Error(message, codes::internal, 500) {}
    const char* type_name() const noexcept override { return "ProcessError"; }
};

// Environment overrides: each name is set to its value on top of the process environment.
using EnvOverrides = std::map<std::string, std::string>;

struct RunOptions {
    std::vector<std::string> argv;  // program path (or a name found on PATH) first
    EnvOverrides env;
    std::optional<std::string> cwd;
    std::chrono::milliseconds timeout{15000};
    bool capture_stderr = false;           // else standard error goes to /dev/null
    size_t max_output = 16 * 1024 * 1024;  // bytes kept per stream; the rest is read and dropped
};

struct RunResult {
    bool started = false;    // false: could not start (error holds why)
    bool timed_out = false;  // killed at the time limit
    int exit_code = -1;      // exit status, or -1 when killed by a signal
    int signal = 0;          // the signal that ended it, 0 if none
    std::string out;
    std::string err;
    std::string error;
};

// Runs a program to its end (or the time limit, at which its process group is killed) with
// standard input from /dev/null, capturing standard output. Never throws for a program that
// cannot be started: `started` is false. Thread-safe.
RunResult run(const RunOptions& opt);

// Full path of the first executable regular file `name` in the folders of `path_env` (the
// process's PATH when absent); a name holding a slash is checked as it is. Thread-safe.
std::optional<std::string> which(const std::string& name,
                                 const std::optional<std::string>& path_env = std::nullopt);

struct SpawnOptions {
    std::vector<std::string> argv;
    EnvOverrides env;
    std::optional<std::string> cwd;
    std::optional<std::string> stdin_path;   // else /dev/null (or stdin_fd)
    std::optional<std::string> stdout_path;  // created/truncated (0600); else see stdout_pipe
    bool stdout_pipe = false;                // read it with stdout_fd(); else /dev/null
    size_t stderr_keep = 64 * 1024;          // standard error is captured, its last part kept
    // Descriptors the caller owns and keeps open (the child shares their file position):
    // standard input when no stdin_path is given, and standard error instead of the captured
    // pipe (stderr_tail() is then empty). -1: not used.
    int stdin_fd = -1;
    int stderr_fd = -1;
};

// A running child in a process group of its own. Standard error is drained by a thread of this
// object. Destroying a Child that still runs kills its group and reaps it. One thread uses a
// Child at a time, except kill(), which any thread may call.
class Child {
  public:
    // Starts the program; throws ProcessError when it cannot be started.
    explicit Child(const SpawnOptions& opt);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Read end of the standard-output pipe (stdout_pipe), -1 otherwise. Owned by the Child;
    // close_stdout() closes it early.
    int stdout_fd() const { return out_fd_; }
    void close_stdout();

    // Exit status once it ended (-1 for a signal), without waiting; nothing while it runs.
    std::optional<int> poll();
    // Waits up to `timeout` (forever when absent); the status as for poll().
    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // SIGKILL to the whole process group; harmless after the end. Thread-safe.
    void kill() noexcept;

    // The kept end of standard error so far (complete once wait() returned a status).
    std::string stderr_tail();
    int term_signal() const { return signal_; }

  private:
    void reap(int status);
    bool collect(bool block);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::optional<int> status_;
    int signal_ = 0;
    std::mutex mu_;  // guards err_buf_ and the reaped flag for kill()
    bool reaped_ = false;
    std::string err_buf_;
    size_t err_keep_;
    std::atomic<bool> err_done_{false};
    std::thread err_thread_;
};

}  // namespace quorvel::core
