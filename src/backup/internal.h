// Pieces the runner shares with the backup and restore procedures: the running job's context
// (its record, checkpoints, child programs) and small helpers. Not part of the module's contract.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "backup/jobs.h"
#include "dbdrivers/driver.h"
#include "store/records.h"
#include "tools/tools.h"

namespace quorvel::backup::detail {

// Exit code and decoded, trimmed error output of one child program.
struct ProcResult {
    int code = -1;
    std::string err;
};

// The job being run, owned by its thread. Only that thread writes the record while the job
// runs; `commit` saves the whole record in a unit of work of its own.
class JobRun {
  public:
    explicit JobRun(store::Job job) : job(std::move(job)) {}
    store::Job job;

    void commit();
    void log(const std::string& line) { job.append_log(line); }
    // Sets the message (cut to 255 characters) and commits.
    void say(const std::string& message);
    // Throws JobCancelled when a cancel was requested for the job.
    void check_cancel() const;
    bool cancel_requested() const;
    // work/job<id>, created when missing.
    std::filesystem::path work_dir() const;

    // Runs one child program (see the runner): error output to an anonymous temporary file,
    // standard input from `stdin_path` or the null device, progress every 2 s from the size of
    // `watch` or the shared input position, committed; a cancel kills the child's process group
    // within 0.5 s and throws JobCancelled, unless `cancellable` is false (putting a database
    // back must not be interrupted). Throws core::ProcessError when the child cannot start.
    ProcResult proc(const dbdrivers::ChildCommand& cmd,
                    const std::optional<std::filesystem::path>& watch = std::nullopt,
                    const std::optional<std::filesystem::path>& stdin_path = std::nullopt,
                    bool cancellable = true);
};

// The procedures; they return with the final status set or throw.
void do_backup(JobRun& run);
void do_restore(JobRun& run);

// The typed password for the job, if any (under the runner's mutex).
std::optional<std::string> password_for(std::int64_t job_id);

// Folders to look for client programs in, read afresh.
tools::ToolConfig tool_config();
using dbdrivers::conn_info;

// Bytes free for an unprivileged writer on the file system holding `dir`; nothing when unknown.
std::optional<std::uint64_t> free_space(const std::filesystem::path& dir);
// "%Y%m%d_%H%M%S"-style stamps of a timestamp.
std::string stamp_seconds(core::Timestamp t);
std::string stamp_minutes(core::Timestamp t);
// Deletes a file, ignoring failures (option files, partial outputs).
void remove_quietly(const std::filesystem::path& p);

// Recovery of a PostgreSQL swap that failed after its first rename: when `live` is gone and
// `keep_as` exists, renames `keep_as` back to `live`. Returns a log line saying what was found
// and done, or nothing when the target was never renamed.
std::optional<std::string> undo_half_swap(dbdrivers::BaseDriver& driver, const std::string& live,
                                          const std::string& keep_as, bool& target_restored);

}  // namespace quorvel::backup::detail
