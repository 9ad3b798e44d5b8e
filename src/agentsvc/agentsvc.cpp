// The agent API's rules. Each call is one unit of work on the calling thread's store
// connection; writing units begin IMMEDIATE, which is also what makes the check-and-create of a
// backup request atomic: a second request for the same schedule waits for the first one's
// commit and then finds its job.
#include "agentsvc/agentsvc.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "backup/job_view.h"
#include "backup/jobs.h"
#include "core/config.h"
#include "core/format.h"
#include "core/log.h"
#include "core/text.h"
#include "store/db.h"

namespace quorvel::agentsvc {

namespace fs = std::filesystem;
using store::Agent;
using store::BackupTarget;
using store::Db;
using store::Job;
using store::UnitOfWork;
using store::UploadRequest;

namespace {

// Guards g_clock. now() calls the test clock while holding this mutex, so a test clock must not
// itself call now() or set_clock_for_tests(), or the thread would deadlock.
std::mutex g_clock_mu;
std::function<Timestamp()> g_clock;

// Reads a member leniently: a body that is no object, a missing key and null all give "", so
// callers cannot tell absent from empty. Other non-string values become their JSON text, e.g. 42
// gives "42" and true gives "true".
std::string text_member(const Json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || body[key].is_null()) return "";
    const Json& v = body[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string stamp(Timestamp t) {
    return core::format_timestamp(t);
}

Json opt_stamp(const std::optional<Timestamp>& t) {
    return t ? Json(stamp(*t)) : Json(nullptr);
}

// ---- Pairing throttle: failure times per client address ---------------------------------------
std::mutex g_pair_mu;
// Guarded by g_pair_mu. Each queue holds core::monotonic_seconds() values, with new failures
// appended at the back.
std::map<std::string, std::deque<double>> g_pair_failures;

// The caller must hold g_pair_mu, both for the call and for as long as it uses the returned
// reference.
std::deque<double>& recent_failures(const std::string& client, double at) {
    // Addresses whose failures have all aged out are forgotten now and then.
    if (g_pair_failures.size() > 4096) {
        for (auto it = g_pair_failures.begin(); it != g_pair_failures.end();) {
            // The last entry is taken as the newest failure: once it is outside the window, the
            // whole queue is.
            if (it->second.empty() || at - it->second.back() >= PAIR_WINDOW_SEC)
                it = g_pair_failures.erase(it);
            else
                ++it;
        }
    }
    // The lookup creates an empty queue for a new address. It comes after the sweep, which would
    // otherwise be able to erase the very entry being returned.
    auto& q = g_pair_failures[client];
    while (!q.empty() && at - q.front() >= PAIR_WINDOW_SEC) q.pop_front();
    return q;
}

// ---- Queries over a schedule's jobs -----------------------------------------------------------

// Newest backup job of the schedule that is queued, running or done without a delivery.
std::optional<Job> active_job(std::int64_t target_id) {
    // A done job counts as active until delivered_at is set, because its archive may still be
    // waiting for the agent to fetch it.
    auto s = Db::current().prepare(
        "SELECT id FROM jobs WHERE target_id = ? AND kind = 'backup' AND status IN "
        "('queued', 'running', 'done') AND delivered_at IS NULL ORDER BY id DESC LIMIT 1");
    s.bind(1, target_id);
    if (!s.step()) return std::nullopt;
    return Job::find(s.i64(0));
}

// Newest failed backup job of the schedule created at or after the slot.
std::optional<Job> slot_failure(std::int64_t target_id, Timestamp slot) {
    // Failures from before the slot are left out, so a new slot starts with no cool-down and no
    // old error text.
    auto s = Db::current().prepare(
        "SELECT id FROM jobs WHERE target_id = ? AND kind = 'backup' AND status = 'error' AND "
        "created_at >= ? ORDER BY id DESC LIMIT 1");
    s.bind(1, target_id);
    s.bind(2, slot);
    if (!s.step()) return std::nullopt;
    return Job::find(s.i64(0));
}

// A job of another agent, or one with no agent, gives the same empty result as a missing id, so
// callers answer all three alike.
std::optional<Job> own_job(const Agent& agent, std::int64_t job_id) {
    auto job = Job::find(job_id);
    if (!job || !job->agent_id || *job->agent_id != agent.id) return std::nullopt;
    return job;
}

// The error_code overload makes an unreadable path count as "no file" instead of throwing.
bool file_exists(const std::optional<std::string>& path) {
    std::error_code ec;
    return path && !path->empty() && fs::is_regular_file(*path, ec);
}

// Accepts JSON integers and strings that core::parse_id accepts. Floats, booleans, null and
// containers give nullopt, even a float such as 7.0.
std::optional<std::int64_t> whole_number(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_string()) {
        return core::parse_id(v.get<std::string>());
    }
    return std::nullopt;
}

}  // namespace

Timestamp now() {
    std::lock_guard lk(g_clock_mu);
    return g_clock ? g_clock() : store::now();
}

void set_clock_for_tests(std::function<Timestamp()> clock) {
    std::lock_guard lk(g_clock_mu);
    g_clock = std::move(clock);
}

void reset_pair_throttle() {
    std::lock_guard lk(g_pair_mu);
    g_pair_failures.clear();
}

// For example "abc123" has six characters and becomes "ABC-123", while "abc-123" has seven and is
// only upper-cased. Codes of other lengths pass through and simply match nothing unless stored
// that way.
std::string normalise_code(const std::string& typed) {
    std::string code = core::trim(typed);
    // The cast to unsigned char is needed because toupper is undefined for negative char values,
    // which non-ASCII bytes can be.
    for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (code.size() == 6) code.insert(3, "-");
    return code;
}

Paired pair(const Json& body, const std::string& client) {
    // Taken once, so the throttle check and a recorded failure use the same instant. The throttle
    // does not go through now(), so a test clock does not move its window.
    const double t = core::monotonic_seconds();
    {
        std::lock_guard lk(g_pair_mu);
        // With ten failures in the last 300 seconds the next attempt stops here, before the store
        // is touched. A refused attempt is not recorded, so retrying does not lengthen the wait.
        if (static_cast<int>(recent_failures(client, t).size()) >= PAIR_MAX_FAILURES)
            throw AgentError(429,
                             "Too many wrong pairing codes from this address. Wait 5 minutes, "
                             "then type the code again.");
    }
    const std::string code = normalise_code(text_member(body, "code"));
    UnitOfWork uow;
    std::optional<Agent> agent;
    // An empty code skips the query and ends in the same 400 branch as an unknown one, counting as
    // a failure too.
    if (!code.empty()) {
        auto s = Db::current().prepare("SELECT id FROM agents WHERE pair_code = ?");
        s.bind(1, code);
        if (s.step()) agent = Agent::find(s.i64(0));
    }
    // The code still counts during the very second of its expiry time.
    if (!agent || !agent->pair_expires_at || *agent->pair_expires_at < now()) {
        // The store transaction ends before the throttle mutex is taken, so this function never
        // holds both at once.
        uow.rollback();
        std::lock_guard lk(g_pair_mu);
        // Looked up again because the earlier reference was only valid under the lock released
        // above. A later successful pairing does not clear these entries; they only age out.
        recent_failures(client, t).push_back(t);
        throw AgentError(400,
                         "Invalid or expired pairing code. Create a new code in the Backup menu.");
    }
    Paired out;
    out.token = agent->issue_token();
    // Members missing from the body are stored as empty text, replacing the values of an earlier
    // pairing.
    agent->hostname = core::utf8_prefix(text_member(body, "hostname"), 120);
    agent->version = core::utf8_prefix(text_member(body, "version"), 20);
    agent->folder = core::utf8_prefix(text_member(body, "folder"), 500);
    agent->last_seen_at = now();
    agent->save();
    uow.commit();
    out.agent_id = agent->id;
    out.name = agent->name;
    return out;
}

Agent authenticate(const std::string& authorization) {
    static const std::string prefix = "Bearer ";
    // The match is exact and case-sensitive: "bearer x" is refused before any query runs.
    if (authorization.rfind(prefix, 0) != 0) throw AgentError(401, UNKNOWN_AGENT);
    // The agent is looked up by the token's hash, so the clear token never becomes a query
    // parameter.
    const std::string hash = store::hash_token(authorization.substr(prefix.size()));
    UnitOfWork uow;
    auto s = Db::current().prepare("SELECT id FROM agents WHERE token_hash = ?");
    s.bind(1, hash);
    std::optional<Agent> agent;
    if (s.step()) agent = Agent::find(s.i64(0));
    if (!agent) throw AgentError(401, UNKNOWN_AGENT);
    agent->last_seen_at = now();
    Db::current()
        .prepare("UPDATE agents SET last_seen_at = ? WHERE id = ?")
        .bind_all(*agent->last_seen_at, agent->id)
        .run();
    uow.commit();
    return *agent;
}

// Combines the latest slot, the last success, any active job and the slot's newest failure. The
// mode is null when nothing is due, a job is active or a recent failure is cooling down; otherwise
// it is "auto" or "ask" by how late the poll is.
Json schedule_state(const BackupTarget& target, Timestamp at) {
    const Timestamp slot = target.last_slot(at);
    const auto success = target.last_success();
    // A success at exactly the slot time settles the slot, since the comparison is strict.
    const bool due = !success || *success < slot;
    const auto active = active_job(target.id);
    const auto failure = slot_failure(target.id, slot);
    Json mode = nullptr;
    if (due && !active) {
        // If a run failed at 02:04, polls before 02:14 get no mode; at 02:14 the difference is
        // 600, which is not below 10 * 60, and the backup may be tried again. A failure without
        // finished_at causes no cool-down.
        const bool cooling = failure && failure->finished_at &&
                             at.wall - failure->finished_at->wall < RETRY_MIN * 60;
        // For a 02:00 slot, a poll at 02:15 is 900 seconds late and still gives "auto"; one second
        // later it gives "ask".
        if (!cooling) mode = at.wall - slot.wall <= ON_TIME_MIN * 60 ? "auto" : "ask";
    }
    std::string connection;
    // If the connection no longer exists, the schedule is still reported, with an empty connection
    // name.
    if (auto c = store::Connection::find(target.connection_id)) connection = c->name;
    return Json{{"id", target.id},
                {"connection", connection},
                {"database", target.database},
                {"time_of_day", target.time_of_day},
                {"keep_count", target.keep_count},
                {"slot", stamp(slot)},
                {"last_success", opt_stamp(success)},
                {"due", due},
                {"active_job_id", active ? Json(active->id) : Json(nullptr)},
                {"mode", mode},
                {"last_error", failure ? Json(failure->message) : Json(nullptr)}};
}

Json config(Agent& agent, const std::string& version_header) {
    UnitOfWork uow;
    if (!version_header.empty()) {
        agent.version = core::utf8_prefix(version_header, 20);
        // The agent object may have been loaded in an earlier unit of work. Updating this one
        // column, rather than saving the whole record, leaves the others as they now stand in the
        // store.
        Db::current()
            .prepare("UPDATE agents SET version = ? WHERE id = ?")
            .bind_all(agent.version, agent.id)
            .run();
    }
    // One instant serves all schedules and server_time, so the answer is consistent within itself.
    const Timestamp at = now();
    Json targets = Json::array();
    {
        auto s = Db::current().prepare(
            "SELECT id FROM backup_targets WHERE agent_id = ? AND enabled ORDER BY time_of_day, "
            "id");
        s.bind(1, agent.id);
        // The ids are collected first so that this query has run to its end before schedule_state
        // issues its own.
        std::vector<std::int64_t> ids;
        while (s.step()) ids.push_back(s.i64(0));
        for (auto id : ids)
            if (auto t = BackupTarget::find(id)) targets.push_back(schedule_state(*t, at));
    }
    Json uploads = Json::array();
    {
        // Requests leave this list once they end as done or error. One refused for lack of disk
        // space or for a truncated body stays pending and is therefore offered again on the next
        // poll.
        auto s = Db::current().prepare(
            "SELECT id, file, job_id FROM upload_requests WHERE agent_id = ? AND status = "
            "'pending' "
            "ORDER BY id");
        s.bind(1, agent.id);
        while (s.step())
            uploads.push_back({{"id", s.i64(0)}, {"file", s.text(1)}, {"job_id", s.i64(2)}});
    }
    uow.commit();
    return Json{{"ok", true},
                {"agent", agent.name},
                {"server_time", stamp(at)},
                {"server_version", core::VERSION},
                {"poll_sec", POLL_SEC},
                {"targets", targets},
                {"uploads", uploads}};
}

int inventory(Agent& agent, const Json& body) {
    // A body without a "files" array leaves this empty, and the stored inventory is then replaced
    // by an empty list.
    Json kept = Json::array();
    if (body.is_object() && body.contains("files") && body["files"].is_array()) {
        const Json& files = body["files"];
        // The cap applies to the entries sent, before filtering: of 5001 entries the last is
        // ignored even if earlier ones are dropped.
        const std::size_t n = std::min(files.size(), INVENTORY_MAX);
        for (std::size_t i = 0; i < n; ++i) {
            const Json& e = files[i];
            // Entries that are not objects carry no path: dropped like an empty path.
            if (!e.is_object()) continue;
            const std::string path = text_member(e, "path");
            if (path.empty()) continue;
            bool parent = false;
            std::size_t start = 0;
            // Walks the path's components, splitting at both separators. "a/../b" yields "a",
            // "..", "b" and is dropped, while "a..b" is one component of four characters and is
            // kept. At the last component end equals the size, so start passes it and the loop
            // stops.
            while (start <= path.size()) {
                std::size_t end = path.find_first_of("/\\", start);
                if (end == std::string::npos) end = path.size();
                if (path.compare(start, end - start, "..") == 0 && end - start == 2) parent = true;
                start = end + 1;
            }
            if (parent) continue;
            // A missing, null or unusable size stays 0 and the entry is still kept; a float loses
            // its fraction, so 12.9 becomes 12.
            std::int64_t size = 0;
            if (e.contains("size")) {
                const Json& sz = e["size"];
                if (sz.is_number_integer())
                    size = sz.get<std::int64_t>();
                else if (sz.is_number_unsigned())
                    size = static_cast<std::int64_t>(sz.get<std::uint64_t>());
                else if (sz.is_number_float())
                    size = static_cast<std::int64_t>(sz.get<double>());
                else if (auto w = whole_number(sz))
                    size = *w;  // "123"; any other text counts as 0
            }
            kept.push_back({{"path", path}, {"size", size}, {"mtime", text_member(e, "mtime")}});
        }
    }
    // Opened only after the list has been built, so the write lock is not held while a large body
    // is parsed.
    UnitOfWork uow;
    agent.inventory = kept;
    agent.inventory_at = now();
    const std::string folder = text_member(body, "folder");
    // Unlike in pair(), an absent or empty folder keeps the one already known.
    if (!folder.empty()) agent.folder = core::utf8_prefix(folder, 500);
    Db::current()
        .prepare("UPDATE agents SET inventory = ?, inventory_at = ?, folder = ? WHERE id = ?")
        .bind_all(agent.inventory.dump(), *agent.inventory_at, agent.folder, agent.id)
        .run();
    uow.commit();
    return static_cast<int>(kept.size());
}

BackupStarted request_backup(const Agent& agent, const Json& body) {
    std::optional<std::int64_t> target_id;
    // A target_id that is absent or not a whole number leaves this empty and leads to the same 404
    // as an unknown schedule.
    if (body.is_object() && body.contains("target_id")) target_id = whole_number(body["target_id"]);
    UnitOfWork uow;
    std::optional<BackupTarget> target;
    if (target_id) target = BackupTarget::find(*target_id);
    if (!target || target->agent_id != agent.id)
        throw AgentError(404, "Backup schedule not found for this agent.");
    if (auto job = active_job(target->id)) {
        // Queued and running jobs are reused whether or not they have a file yet. A done job is
        // reused only while its archive is on disk; otherwise the code falls through and creates a
        // new job.
        if (job->status == "queued" || job->status == "running" || file_exists(job->file_path)) {
            uow.commit();
            return {job->id, true};
        }
    }
    std::string trigger = text_member(body, "trigger");
    // A missing or unknown trigger is recorded as "schedule" instead of failing the request.
    if (trigger != "schedule" && trigger != "missed" && trigger != "agent_manual")
        trigger = "schedule";
    Job job;
    job.kind = "backup";
    job.connection_id = target->connection_id;
    if (auto c = store::Connection::find(target->connection_id)) job.connection_name = c->name;
    job.database = target->database;
    job.trigger = trigger;
    job.target_id = target->id;
    job.agent_id = agent.id;
    job.message = "Waiting in queue";
    job.created_at = now();
    job.save();
    uow.commit();
    backup::start(job.id);
    return {job.id, false};
}

Json job_status(const Agent& agent, std::int64_t job_id) {
    // Nothing is written, so the unit is opened with false and ends without a commit.
    UnitOfWork uow(false);
    auto job = own_job(agent, job_id);
    if (!job) throw AgentError(404, "Job not found.");
    return backup::job_json(*job, backup::JobNames::for_jobs({*job}));
}

Download archive(const Agent& agent, std::int64_t job_id) {
    UnitOfWork uow(false);
    auto job = own_job(agent, job_id);
    // An unfinished job, a deleted file and another agent's job all get the same answer. Fetching
    // records nothing: the archive stays downloadable until acknowledge() removes it.
    if (!job || job->status != "done" || !file_exists(job->file_path))
        throw AgentError(404, "File is not ready yet or has been deleted.");
    // The name offered to the agent falls back to the stored file's own name when the job has none
    // or an empty one.
    std::string name = job->file_name && !job->file_name->empty()
                           ? *job->file_name
                           : fs::path(*job->file_path).filename().string();
    return {fs::path(*job->file_path), name};
}

void acknowledge(const Agent& agent, std::int64_t job_id, const Json& body) {
    UnitOfWork uow;
    auto job = own_job(agent, job_id);
    if (!job) throw AgentError(404, "Job not found.");
    const bool has_sha = body.is_object() && body.contains("sha256") && body["sha256"].is_string();
    // Only a finished backup can be delivered: a restore job's file is its source, still needed.
    const bool deliverable = job->kind == "backup" && job->status == "done";
    // has_sha must be tested first, because reading a missing key of a const Json is undefined.
    // The digests are compared as exact text, so differing letter case counts as a mismatch.
    if (!has_sha || !deliverable || !job->sha256 ||
        body["sha256"].get<std::string>() != *job->sha256) {
        job->append_log("Agent reported a checksum mismatch; the file will be downloaded again.");
        job->save();
        // Committed before the throw, so that the log line survives the refusal.
        uow.commit();
        throw AgentError(409, "Checksum mismatch, download again.");
    }
    const std::string saved_to = text_member(body, "saved_to");
    // Once this is set, active_job() no longer finds the job, and the next backup request for the
    // schedule creates a new one.
    job->delivered_at = now();
    job->delivered_to = agent.name + ": " + core::utf8_prefix(saved_to, 400);
    job->message = core::utf8_prefix("Saved on " + agent.name, 255);
    job->append_log("Received by agent " + agent.name + ": " + saved_to);
    job->save();
    if (job->file_path) {
        std::error_code ec;
        // With the error_code overload, a file that is already gone or cannot be deleted does not
        // turn the delivery into an error.
        fs::remove(*job->file_path, ec);
    }
    uow.commit();
}

std::string upload_name(Timestamp at, std::int64_t agent_id, const std::string& file) {
    const core::CivilTime c = core::civil(at);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    // Both separators are searched because the path comes from the agent's machine:
    // "D:\dumps\shop.7z" and "/srv/shop.7z" both give "shop.7z". Without a separator the whole
    // text is used.
    const auto slash = file.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? file : file.substr(slash + 1);
    return std::string(buf) + "_agent" + std::to_string(agent_id) + "_" +
           backup::safe_name(last, 120);
}

std::optional<fs::path> begin_upload(const Agent& agent, std::int64_t request_id,
                                     const std::string& error,
                                     std::optional<std::uint64_t> expected_size) {
    UnitOfWork uow;
    std::optional<UploadRequest> req = UploadRequest::find(request_id);
    if (!req || req->agent_id != agent.id || req->status != "pending")
        throw AgentError(404, "File request not found.");
    auto job = Job::find(req->job_id);
    // The restore job must still be queued, waiting for its file. Otherwise the request is ended
    // and committed before the throw, so config() stops offering it.
    if (!job || job->status != "queued") {
        req->status = "error";
        req->save();
        uow.commit();
        throw AgentError(409, "This restore has been cancelled.");
    }
    if (!error.empty()) {
        // The request and its job end in the same commit, so neither is left waiting for the
        // other.
        req->status = "error";
        req->save();
        job->status = "error";
        // The inner cut bounds the agent's text: 31 characters of introduction plus 200 stay below
        // the 255 limit.
        job->message = core::utf8_prefix(
            "Agent failed to send the file: " + core::utf8_prefix(error, 200), 255);
        job->finished_at = now();
        job->save();
        uow.commit();
        backup::forget_password(job->id);
        return std::nullopt;
    }
    const fs::path dir = backup::data_dir("uploads");
    if (expected_size) {
        std::error_code ec;
        auto space = fs::space(dir, ec);
        // A file exactly as large as the free space passes. If the free space cannot be read, or
        // no size was given, the check is skipped.
        if (!ec && space.available < *expected_size)
            throw AgentError(507,
                             "Not enough free disk space on the server for this file (" +
                                 core::group_thousands(static_cast<std::int64_t>(*expected_size)) +
                                 " bytes). Free some space, then the agent sends it again.");
    }
    // Only the path is chosen here. The request stays pending until finish_upload() records the
    // file.
    const fs::path dest = dir / upload_name(now(), agent.id, req->file);
    uow.commit();
    return dest;
}

void finish_upload(const Agent& agent, std::int64_t request_id, const fs::path& dest,
                   std::uint64_t received, const std::string& size_header) {
    fs::path part = dest;
    // += appends to the file name itself, so "x.7z" becomes "x.7z.part" in the same folder. It
    // must match the name the caller wrote to.
    part += ".part";
    std::error_code ec;
    // The limit of 19 digits keeps std::stoull from overflowing, as the largest 64-bit value has
    // 20. An absent or non-numeric header skips the size check.
    const bool whole = !size_header.empty() && size_header.size() <= 19 &&
                       std::all_of(size_header.begin(), size_header.end(), ::isdigit);
    // With a header of "1000" and 990 bytes received, the partial file is removed before any unit
    // of work opens, so the request is left as it was.
    if (whole && std::stoull(size_header) != received) {
        fs::remove(part, ec);
        throw AgentError(400, "File was truncated during transfer, try again.");
    }
    UnitOfWork uow;
    auto req = UploadRequest::find(request_id);
    // Both records are read afresh, since begin_upload() ended its own unit of work before the
    // transfer. A missing request also leaves job empty.
    auto job = req ? Job::find(req->job_id) : std::nullopt;
    // The user may have cancelled while the body travelled: keep nothing for a job that moved on.
    if (!req || req->agent_id != agent.id || req->status != "pending" || !job ||
        job->status != "queued") {
        fs::remove(part, ec);
        if (req && req->status == "pending") {
            req->status = "error";
            req->save();
            uow.commit();
            throw AgentError(409, "This restore has been cancelled.");
        }
        throw AgentError(404, "File request not found.");
    }
    // Source and target share a folder, so the file takes its final name in one step, and before
    // any record points to it.
    fs::rename(part, dest, ec);
    if (ec) {
        fs::remove(part, ec);
        // Thrown without a commit, so the request stays pending and the agent can send the file
        // again.
        throw AgentError(500, "The received file could not be stored: " + ec.message());
    }
    req->status = "done";
    req->save();
    job->file_path = dest.string();
    job->file_size = static_cast<std::int64_t>(received);
    job->message = "File received from agent, waiting in queue";
    job->append_log("File received from " + agent.name + ": " + req->file + " (" +
                    core::group_thousands(static_cast<std::int64_t>(received)) + " bytes)");
    job->save();
    uow.commit();
    // The job was queued all along, waiting for this file. It is started only now that its
    // file_path is committed.
    backup::start(job->id);
}

}  // namespace quorvel::agentsvc
