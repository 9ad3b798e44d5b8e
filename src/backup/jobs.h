// The job runner: backups and restores run as `Job` records (store/records.h) on threads of their
// own, at most MAX_PARALLEL_JOBS at a time, with their dump and restore programs as child
// processes that report progress and can be cancelled. It also owns the data sub-folders under
// DATA_DIR (work, staging, uploads, pengaman), the repair of jobs a previous run left unfinished,
// and the periodic deletion of stale staging archives and uploads.
//
// Views create a `queued` job, commit it and call `start`; everything after that happens on the
// job's thread `job-<id>`, which writes the record through its own store connection. Failures of
// a job never leave its thread: they become the job's final status and message (at most 255
// characters; the whole text goes into the job log). Typed archive passwords live only in this
// process's memory and are never written to the store, a job log or the application log.
//
// Every function here is safe to call from any thread. Configuration comes from
// core::app_config().
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/timeutil.h"

namespace quorvel::backup {

// A job failed for a reason explained to the user; what() becomes the job's message.
class JobError : public core::Error {
  public:
    explicit JobError(const std::string& message)
        : core::Error(message, core::codes::internal, 500) {}
    const char* type_name() const noexcept override { return "JobError"; }
};

// The job stopped because a cancel was requested. `note` is empty, or a sentence the job's
// message adds after "Cancelled" (what happened to the target on the way out).
class JobCancelled : public core::Error {
  public:
    explicit JobCancelled(std::string note = "")
        : core::Error("Cancelled", core::codes::internal, 500), note_(std::move(note)) {}
    const std::string& note() const { return note_; }
    const char* type_name() const noexcept override { return "JobCancelled"; }

  private:
    std::string note_;
};

// Starts job `job_id` (a committed `queued` Job row) on its own thread `job-<id>`; a non-empty
// password goes into the in-memory password table first. Returns at once. The thread waits for
// one of the MAX_PARALLEL_JOBS permits with the job still `queued`, and leaves alone a job that
// is gone or no longer `queued` by then.
void start(std::int64_t job_id, const std::string& password = "");
// Keeps a typed archive password for a job that is started later (a restore waiting for its
// file); the entry goes when the job ends or by forget_password.
void remember_password(std::int64_t job_id, const std::string& password);
// Removes the job's password entry: for paths that end a job which never ran.
void forget_password(std::int64_t job_id);
// Adds to the cancel set and kills the job's running child process group, if any. Never throws.
// A job without a running child notices the request at its next checkpoint (before it starts,
// between the steps of its procedure, within 0.5 s while a child runs).
void cancel(std::int64_t job_id);
// DATA_DIR/<sub> as an absolute path, created (with parents) when missing. Throws
// core::CoreError naming the folder when it cannot be created.
std::filesystem::path data_dir(const std::string& sub);
// A file-name-safe form of `text`: runs of characters outside A-Z a-z 0-9 . _ - become one '-',
// '-' and '.' are trimmed from both ends, an empty result becomes "x", and the result is cut
// to `limit` characters last.
std::string safe_name(std::string_view text, std::size_t limit = 40);
// SHA-256 of a file as 64 lower-case hex digits, read in 1 MiB pieces. Throws JobError when
// the file cannot be read.
std::string sha256_file(const std::filesystem::path& p);
// Start-up repair of a serving process: every `queued` or `running` job gets `error` "Stopped
// because the server was restarted", except queued restores without a file (they wait for an
// agent); then the whole work folder is deleted. Throws only store failures.
void recover_after_restart();
// One round of the clean-up: regular files in staging and uploads last modified more than
// STAGING_KEEP_HOURS ago are deleted; folders, work and pengaman are not touched; files that
// cannot be examined or deleted are skipped. Never throws for a single file.
void cleanup();
// For a serving assembly: checks MAX_PARALLEL_JOBS (core::CoreError naming
// QUORVEL_MAX_PARALLEL_JOBS when below 1), runs recover_after_restart on the calling thread,
// then starts the daemon thread `staging-cleanup` that runs cleanup every 600 s (first round at
// once), logging failures and going on.
void start_maintenance();
// Jobs of this process that are queued or running right now (the desktop quit prompt).
std::size_t active_job_count();
// Blocks until no job thread of this process is queued or running (or the timeout passes);
// returns true when none is left.
bool wait_idle(std::chrono::milliseconds timeout);

// ---- Helpers shared with the procedures (and their tests) -------------------------------------

// A text of at most n characters unchanged, a longer one as "…" followed by its last n
// characters (counted in UTF-8 code points).
std::string tail(const std::string& text, std::size_t n = 1500);
// The major version a client program prints for --version (first run of digits of its
// standard output), 0 when it prints none or cannot be run.
int tool_major(const std::string& program);
// The local wall-clock time the procedures take their stamps from. Tests may replace it (an
// empty function restores the clock); not meant to change while jobs run.
core::Timestamp job_clock();
void set_job_clock(std::function<core::Timestamp()> clock);

}  // namespace quorvel::backup
