// The rules of the agent API: pairing and its throttle, the bearer-token check, the schedule
// state of a poll (due, active job, mode), the inventory report, backup requests with their
// reuse rule, delivery acknowledgements and the return of stored files for a restore. The views
// under /api/agent only translate HTTP to these calls and back.
//
// Every function here that changes the store runs its own unit of work on the calling thread's
// store connection and commits it before it returns (a job is handed to the job runner only
// after its row is committed). Failures meant for the agent are thrown as AgentError, carrying
// the HTTP status and the one-line message; anything else is a server fault. All functions are
// safe to call from any number of HTTP worker threads at once.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "store/records.h"

namespace quorvel::agentsvc {

using Json = nlohmann::json;
using core::Timestamp;

inline constexpr int POLL_SEC = 20;
inline constexpr int ON_TIME_MIN = 15;
inline constexpr int RETRY_MIN = 10;
inline constexpr std::size_t INVENTORY_MAX = 5000;
// Failed pairing codes allowed from one client address within PAIR_WINDOW_SEC.
inline constexpr int PAIR_MAX_FAILURES = 10;
inline constexpr int PAIR_WINDOW_SEC = 300;

inline constexpr const char* UNKNOWN_AGENT = "Unknown agent, or the agent has been re-paired.";

// A refused agent request; status() is the HTTP status of its answer.
class AgentError : public core::Error {
  public:
    AgentError(int status, const std::string& message)
        : core::Error(message, core::code_for_status(status), status) {}
    const char* type_name() const noexcept override { return "AgentError"; }
};

// The time the agent rules work with: store::now(), unless a test clock is set. Setting an
// empty function goes back to the real clock. Not for production use.
Timestamp now();
void set_clock_for_tests(std::function<Timestamp()> clock);
// Forgets every recorded pairing failure (tests).
void reset_pair_throttle();

// Code as typed -> the stored form: trimmed, upper case, a hyphen after the third of exactly
// six characters.
std::string normalise_code(const std::string& typed);

struct Paired {
    std::string token;  // in clear, handed out once
    std::int64_t agent_id = 0;
    std::string name;
};
// Exchanges a pairing code for a token. `client` is the peer address, for the throttle.
// Throws AgentError 400 for an empty, unknown, expired or used code and 429 while the address
// has PAIR_MAX_FAILURES failures within the last PAIR_WINDOW_SEC seconds.
Paired pair(const Json& body, const std::string& client);

// The agent whose token is in the Authorization header value ("Bearer <token>", exactly);
// saves last_seen_at. Throws AgentError 401 UNKNOWN_AGENT otherwise, changing nothing.
store::Agent authenticate(const std::string& authorization);

// The state of one schedule at the instant `at` (members id ... last_error).
Json schedule_state(const store::BackupTarget& target, Timestamp at);
// The configuration answer for the agent; stores a non-empty version header (cut to 20).
Json config(store::Agent& agent, const std::string& version_header);
// Replaces the agent's inventory; returns the number of entries kept.
int inventory(store::Agent& agent, const Json& body);

struct BackupStarted {
    std::int64_t job_id = 0;
    bool reused = false;
};
// Reuses the schedule's unfinished (or finished, undelivered and still staged) job, or creates
// and starts a new one. Two requests for one schedule at the same moment get one job. Throws
// AgentError 404 for a schedule that is missing or belongs to another agent.
BackupStarted request_backup(const store::Agent& agent, const Json& body);

// The agent's own job as JSON; AgentError 404 "Job not found." otherwise.
Json job_status(const store::Agent& agent, std::int64_t job_id);

struct Download {
    std::filesystem::path file;
    std::string name;
};
// The staged archive of the agent's own finished backup; AgentError 404 "File is not ready yet
// or has been deleted." otherwise.
Download archive(const store::Agent& agent, std::int64_t job_id);

// Records the delivery when `sha256` matches the job's digest and deletes the staged archive;
// AgentError 404 for a job that is not the agent's own, 409 on a missing or wrong digest (the
// archive stays and the job log says so).
void acknowledge(const store::Agent& agent, std::int64_t job_id, const Json& body);

// File return. begin_upload checks the request (404 "File request not found.", 409 "This
// restore has been cancelled." which also ends the request) and either records a failure the
// agent reports (`error` not empty; returns nullopt) or returns the path the file is to be
// received into (its final name; the caller writes `<path>.part`). `expected_size` (from
// X-File-Size or the body length, when known) is checked against the free disk space: 507
// when it would not fit, the request staying pending.
std::optional<std::filesystem::path> begin_upload(const store::Agent& agent,
                                                  std::int64_t request_id, const std::string& error,
                                                  std::optional<std::uint64_t> expected_size);
// After the body is in `<dest>.part` (`received` bytes): checks the size against X-File-Size
// (400 "File was truncated during transfer, try again.", the .part removed, the request
// pending), renames the file, records it and starts the restore job.
void finish_upload(const store::Agent& agent, std::int64_t request_id,
                   const std::filesystem::path& dest, std::uint64_t received,
                   const std::string& size_header);

// Stored name of a returned file: "%Y%m%d_%H%M%S" of `at`, "_agent<id>_", and the last path
// component of `file` (separators / and \) cleaned for a file name (at most 120 characters).
std::string upload_name(Timestamp at, std::int64_t agent_id, const std::string& file);

}  // namespace quorvel::agentsvc
