// The job runner: one thread per job, a counting semaphore of MAX_PARALLEL_JOBS permits, the
// tables of running children, cancel requests and typed passwords, child programs with progress
// and cancellation, the start-up repair and the staging clean-up loop.
//
// Invariants: the one table mutex is held only for a single lookup, insert or removal and for
// the (non-waiting) kill in cancel(); never while waiting for a child, sleeping or talking to
// the store. The shared state is allocated once and never freed, because detached job threads
// may still use it while the process exits.
#include <cxxabi.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>

#include "backup/internal.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "store/db.h"

namespace quorvel::backup {

namespace fs = std::filesystem;
using detail::JobRun;

namespace {

// Applies to the job's message only; the log keeps the longer text.
constexpr std::size_t kMessageLimit = 255;
// Also the longest time a running child's end or a cancel waits between two checks of the set in
// proc().
constexpr auto kPollInterval = std::chrono::milliseconds(500);
// In seconds. With a poll every 0.5 seconds, about every fourth round writes progress to the
// store.
constexpr double kProgressInterval = 2.0;
constexpr int kCleanupIntervalSec = 600;

// Counts free permits. Waiting has no timeout and does not react to a cancel; a cancelled job is
// noticed once it has its permit.
class Semaphore {
  public:
    explicit Semaphore(long permits) : free_(permits) {}
    void acquire() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return free_ > 0; });
        --free_;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            ++free_;
        }
        // One returned permit can serve one waiter, and the waiters are interchangeable, so waking
        // a single one is enough.
        cv_.notify_one();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    long free_;
};

// Each group of fields has its own mutex, and no function here holds two of them at once; keep it
// that way to rule out deadlocks.
struct State {
    std::mutex mu;  // guards procs, cancels, passwords
    // Shared ownership lets cancel() reach a child that proc() is waiting for on another thread.
    std::map<std::int64_t, std::shared_ptr<core::Child>> procs;
    // An id stays here until its job ends, so each later check sees the request again. It may
    // arrive while the job is still queued.
    std::set<std::int64_t> cancels;
    std::map<std::int64_t, std::string> passwords;

    std::mutex sem_lock;
    Semaphore* sem = nullptr;

    std::mutex idle_mu;
    std::condition_variable idle_cv;
    // Jobs between start() and the end of run_job, including those still waiting for a permit.
    std::size_t active = 0;

    std::mutex clock_mu;
    std::function<core::Timestamp()> clock;
};

State& state() {
    static State* s = new State;
    return *s;
}

// Created on first use and fixed from then on: a later change of the setting has no effect in this
// process. The lock keeps two first jobs from making two semaphores. With zero permits every job
// would wait forever, hence the floor of 1.
Semaphore& job_semaphore() {
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.sem_lock);
    if (!s.sem) {
        long n = core::app_config().MAX_PARALLEL_JOBS;
        if (n < 1) {
            // start_maintenance refuses this in a serving process; elsewhere run one at a time.
            core::log_error("QUORVEL_MAX_PARALLEL_JOBS is {}; running one job at a time", n);
            n = 1;
        }
        s.sem = new Semaphore(n);
    }
    return *s.sem;
}

bool in_cancel_set(std::int64_t id) {
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.cancels.count(id) != 0;
}

// The demangler returns memory from malloc, so it is copied into the string first and then given
// to free. When demangling fails, the raw name is used, and freeing null is harmless.
std::string type_name(const std::exception& e) {
    int status = 0;
    const char* raw = typeid(e).name();
    char* dem = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string out = (status == 0 && dem) ? dem : raw;
    std::free(dem);
    return out;
}

// Reads the whole error file from its start (the last 8 MiB of a larger one: the procedures
// use only its end).
std::string read_error_file(int fd) {
    // 8 << 20 is 8,388,608 bytes. For a file of 10,485,760 bytes reading starts at 2,097,152.
    constexpr off_t kMax = 8 << 20;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "";
    off_t start = st.st_size > kMax ? st.st_size - kMax : 0;
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size - start));
    std::size_t done = 0;
    while (done < out.size()) {
        // pread leaves the file position alone, which the child shares through its descriptor. An
        // interrupted call is repeated; an error or an early end stops the loop, and the string is
        // cut to what was read.
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, start + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

// Linux refuses thread names longer than 15 characters, so longer ones are cut; "staging-cleanup"
// just fits.
void name_thread(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// Steps 2-7 of a job, on its thread, with the permit held.
// `took` becomes true once the job was found queued and is this thread's to end.
void run_holding_permit(std::int64_t id, bool& took) {
    auto found = store::Job::find(id);
    // The row is read only now, with the permit held, because its state may have changed during
    // the wait. Returning with took still false tells run_job to leave the entries alone.
    if (!found || found->status != "queued") return;
    took = true;
    JobRun run(std::move(*found));
    auto& job = run.job;
    auto& s = state();

    // Remembered in a flag so that the store is written after the table mutex has been released.
    bool cancelled_early = false;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (s.cancels.erase(id)) {
            s.passwords.erase(id);
            cancelled_early = true;
        }
    }
    if (cancelled_early) {
        job.status = "cancelled";
        job.message = "Cancelled before starting";
        job.finished_at = store::now();
        run.commit();
        return;
    }

    job.status = "running";
    job.started_at = store::now();
    // Saved before the work begins, so that a process dying in the middle leaves a "running" row
    // for recover_after_restart to find.
    run.commit();

    // Two levels: the inner handlers turn a failure into status, message and log, and the outer
    // one covers a failure in those handlers. On success the procedure has set the final status
    // itself.
    try {
        try {
            if (job.kind == "backup") {
                detail::do_backup(run);
            } else {
                detail::do_restore(run);
            }
        } catch (const JobCancelled& e) {
            // The note is filled when something had to be repaired after the cancel, such as MySQL
            // contents put back from the safety dump.
            job.status = "cancelled";
            job.message = core::utf8_prefix(
                e.note().empty() ? "Cancelled" : "Cancelled. " + e.note(), kMessageLimit);
            job.append_log("Cancelled by user.");
            if (!e.note().empty()) job.append_log(e.note());
        } catch (const JobError& e) {
            job.status = "error";
            job.message = core::utf8_prefix(e.what(), kMessageLimit);
            job.append_log(std::string("FAILED: ") + e.what());
        } catch (const dbdrivers::DriverError& e) {
            job.status = "error";
            job.message = core::utf8_prefix(e.what(), kMessageLimit);
            job.append_log(std::string("FAILED: ") + e.what());
        } catch (const std::exception& e) {
            // Failures outside the two expected kinds also go to the server log with their type
            // name, since their text alone may say little.
            std::string text = dbdrivers::error_text(e);
            core::log_error("job {} failed: {}: {}", id, type_name(e), text);
            job.status = "error";
            job.message = core::utf8_prefix("Unexpected error: " + text, kMessageLimit);
            job.append_log("FAILED (unexpected): " + type_name(e) + ": " + text);
        }
    } catch (...) {
        // Building the failure's record failed (out of memory): still end the job below.
        job.status = "error";
        job.message = "Unexpected error";
    }

    // The job's partial files go before it reads as finished: whoever sees the final state (the
    // page, the next job, a disk check) must not find them still there.
    std::error_code ec;
    // The path is built by hand because work_dir() would create the folder again. It must match
    // the name used there. A failed removal does not change the job's result.
    fs::remove_all(core::app_config().DATA_DIR / "work" / ("job" + std::to_string(id)), ec);
    job.finished_at = store::now();
    try {
        run.commit();
    } catch (const std::exception& e) {
        // The row then keeps its last saved state, and the next start-up repair ends it if that
        // was "running".
        core::log_error("job {}: the final state could not be saved: {}", id, e.what());
    }
}

// Body of a detached thread. Failures of the job are caught here because an exception leaving a
// thread ends the whole process, and the permit and the active count would not be given back.
void run_job(std::int64_t id) {
    name_thread("job-" + std::to_string(id));
    auto& s = state();
    Semaphore& sem = job_semaphore();
    // Jobs beyond the limit wait here, still "queued" in the store.
    sem.acquire();
    bool took = false;
    try {
        run_holding_permit(id, took);
    } catch (const std::exception& e) {
        // Only the store can fail here (loading the job, the first commits).
        core::log_error("job {} failed: {}", id, e.what());
    } catch (...) {
        core::log_error("job {} failed", id);
    }
    // A job that was gone or no longer queued is someone else's: its entries stay.
    if (took) {
        {
            std::lock_guard<std::mutex> lk(s.mu);
            s.procs.erase(id);
            s.cancels.erase(id);
            s.passwords.erase(id);
        }
        // Normally gone already; this covers a job whose store failed before its final state.
        std::error_code ec;
        fs::remove_all(core::app_config().DATA_DIR / "work" / ("job" + std::to_string(id)), ec);
    }
    // The permit goes back before the active count drops, so once wait_idle() reports idle, these
    // jobs hold no permits any more.
    sem.release();
    {
        std::lock_guard<std::mutex> lk(s.idle_mu);
        --s.active;
    }
    s.idle_cv.notify_all();
}

}  // namespace

// ---- Public operations ------------------------------------------------------------------------

void start(std::int64_t job_id, const std::string& password) {
    auto& s = state();
    if (!password.empty()) remember_password(job_id, password);
    {
        std::lock_guard<std::mutex> lk(s.idle_mu);
        ++s.active;
    }
    try {
        std::thread(run_job, job_id).detach();
    } catch (...) {
        {
            std::lock_guard<std::mutex> lk(s.idle_mu);
            --s.active;
        }
        s.idle_cv.notify_all();
        throw;
    }
}

// A later call replaces an earlier password. The entry lives until the job ends, is cancelled
// before starting, or forget_password() is called.
void remember_password(std::int64_t job_id, const std::string& password) {
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.passwords[job_id] = password;
}

void forget_password(std::int64_t job_id) {
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.passwords.erase(job_id);
}

// Insert and kill share one lock with the registration in proc(). Either the child is already in
// the table and is killed here, or proc() finds the id at its next check. A job without a child
// stops at its next check_cancel().
void cancel(std::int64_t job_id) {
    try {
        auto& s = state();
        std::lock_guard<std::mutex> lk(s.mu);
        s.cancels.insert(job_id);
        auto it = s.procs.find(job_id);
        if (it != s.procs.end() && it->second) it->second->kill();
    } catch (...) {
    }
}

// Made absolute so that the result does not depend on the working directory of whoever uses it;
// the folder exists on return.
fs::path data_dir(const std::string& sub) {
    fs::path base = core::app_config().DATA_DIR;
    std::error_code ec;
    fs::path abs = fs::absolute(base, ec);
    if (!ec) base = abs;
    fs::path p = base / sub;
    core::ensure_dir(p);
    return p;
}

// Each run of other characters becomes one dash, then dots and dashes are stripped from both ends.
// "../etc" turns into "..-etc" and then "etc"; text with nothing usable gives "x". The result is
// plain ASCII, so the final cut to the limit cannot split a character, though it may leave a dash
// or dot at the end.
std::string safe_name(std::string_view text, std::size_t limit) {
    auto ok = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    };
    std::string out;
    bool in_run = false;
    for (char c : text) {
        if (ok(c)) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '-';
            in_run = true;
        }
    }
    auto b = out.find_first_not_of("-.");
    if (b == std::string::npos) {
        out.clear();
    } else {
        out = out.substr(b, out.find_last_not_of("-.") - b + 1);
    }
    if (out.empty()) out = "x";
    if (out.size() > limit) out.resize(limit);
    return out;
}

// Returns 64 lower-case hex digits and reads in pieces of 1 MiB, so a large dump does not have to
// fit in memory.
std::string sha256_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw JobError("Cannot read " + p.string() + ".");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and marks the stream as failed, yet its bytes still
        // count; gcount tells how many there are.
        auto n = in.gcount();
        if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    // Reaching the end also stops the loop, so only bad() shows a real read error; without this
    // test a partial file would get a hash.
    if (in.bad()) throw JobError("Cannot read " + p.string() + ".");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xA7 gives "a7".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Must run before jobs are started: it takes each queued or running row as left behind by a dead
// process and deletes the whole work folder.
void recover_after_restart() {
    std::vector<std::int64_t> ids;
    {
        // The ids are collected first and the statement closed by the block, so no query is open
        // on the table while its rows are changed.
        auto st = store::Db::current().prepare(
            "SELECT id FROM jobs WHERE status IN ('queued', 'running') ORDER BY id");
        while (st.step()) ids.push_back(st.i64(0));
    }
    store::UnitOfWork uow;
    for (auto id : ids) {
        auto job = store::Job::find(id);
        if (!job) continue;
        // A queued restore without a file path has not received its source yet and stays queued;
        // it can still go on after a restart.
        bool waits_for_agent = job->kind == "restore" && job->status == "queued" &&
                               (!job->file_path || job->file_path->empty());
        if (waits_for_agent) continue;
        job->status = "error";
        job->message = "Stopped because the server was restarted";
        job->finished_at = store::now();
        job->save();
    }
    uow.commit();
    std::error_code ec;
    fs::remove_all(core::app_config().DATA_DIR / "work", ec);
}

// Deletes regular files at the top of both folders whose last change is older than the keep time.
// A file changed exactly at the cutoff stays.
void cleanup() {
    auto hours = core::app_config().STAGING_KEEP_HOURS;
    auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(hours);
    for (const char* sub : {"staging", "uploads"}) {
        fs::path dir = data_dir(sub);
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            // Errors of a single file go into their own variable: the loop runs on ec, and a file
            // that vanishes meanwhile must not end the pass.
            std::error_code fe;
            // The link itself is examined, not its target, so symbolic links and folders are left
            // alone.
            auto st = it->symlink_status(fe);
            if (fe || !fs::is_regular_file(st)) continue;
            auto mtime = fs::last_write_time(it->path(), fe);
            if (fe || mtime >= cutoff) continue;
            fs::remove(it->path(), fe);
        }
    }
}

void start_maintenance() {
    // Checked before the repair, so a process with a wrong setting stops without having changed
    // any job.
    long n = core::app_config().MAX_PARALLEL_JOBS;
    if (n < 1) {
        throw core::CoreError("QUORVEL_MAX_PARALLEL_JOBS must be at least 1 (it is " +
                              std::to_string(n) + ").");
    }
    recover_after_restart();
    // One clean-up loop per process, however often the application is assembled.
    static std::atomic<bool> started{false};
    // exchange sets the flag and reads its old value in one step, so of two simultaneous callers
    // only one starts the loop.
    if (started.exchange(true)) return;
    std::thread([] {
        name_thread("staging-cleanup");
        // The first pass runs at once, later ones ten minutes after the previous one ended. A
        // failed pass is logged and the loop goes on.
        for (;;) {
            try {
                cleanup();
            } catch (const std::exception& e) {
                core::log_error("staging cleanup failed: {}: {}", type_name(e), e.what());
            } catch (...) {
                core::log_error("staging cleanup failed");
            }
            std::this_thread::sleep_for(std::chrono::seconds(kCleanupIntervalSec));
        }
    }).detach();
}

std::size_t active_job_count() {
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.idle_mu);
    return s.active;
}

// Job threads are detached and cannot be joined, so waiting for them means waiting for the count
// to reach zero. Returns false when the time ran out first.
bool wait_idle(std::chrono::milliseconds timeout) {
    auto& s = state();
    std::unique_lock<std::mutex> lk(s.idle_mu);
    return s.idle_cv.wait_for(lk, timeout, [&] { return s.active == 0; });
}

// The ellipsis comes on top of n: "abcdef" with 4 gives the ellipsis followed by "cdef". Text that
// fits is returned unchanged.
std::string tail(const std::string& text, std::size_t n) {
    std::string end = core::utf8_suffix(text, n);
    return end.size() < text.size() ? "\u2026" + end : text;
}

// Takes the first run of digits in the output, so "pg_dump (PostgreSQL) 16.2" gives 16. Zero means
// that the program did not start or printed no digit.
int tool_major(const std::string& program) {
    core::RunOptions opt;
    opt.argv = {program, "--version"};
    opt.timeout = std::chrono::hours(24);  // no practical limit, as for any client program run
    auto res = core::run(opt);
    if (!res.started) return 0;
    const std::string& out = res.out;
    auto b = out.find_first_of("0123456789");
    if (b == std::string::npos) return 0;
    long v = 0;
    for (auto i = b; i < out.size() && out[i] >= '0' && out[i] <= '9'; ++i) {
        v = v * 10 + (out[i] - '0');
        if (v > 1'000'000'000) break;
    }
    return static_cast<int>(v);
}

// The function is copied out and called without the lock, so a clock that itself calls
// set_job_clock cannot deadlock. With none set, the real time is used.
core::Timestamp job_clock() {
    auto& s = state();
    std::function<core::Timestamp()> f;
    {
        std::lock_guard<std::mutex> lk(s.clock_mu);
        f = s.clock;
    }
    return f ? f() : core::now();
}

void set_job_clock(std::function<core::Timestamp()> clock) {
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.clock_mu);
    s.clock = std::move(clock);
}

// ---- The job context --------------------------------------------------------------------------

namespace detail {

void JobRun::commit() {
    store::UnitOfWork uow;
    job.save();
    uow.commit();
}

// Saves the whole job at once, so other readers of the store see the new step while the job is
// still running.
void JobRun::say(const std::string& message) {
    job.message = core::utf8_prefix(message, kMessageLimit);
    commit();
}

bool JobRun::cancel_requested() const {
    return in_cancel_set(job.id);
}

// Does not clear the request, so later checks throw as well until the job has ended.
void JobRun::check_cancel() const {
    if (cancel_requested()) throw JobCancelled();
}

// The folder name is repeated in run_holding_permit and run_job, which delete it; change all three
// together.
fs::path JobRun::work_dir() const {
    fs::path p = data_dir("work") / ("job" + std::to_string(job.id));
    core::ensure_dir(p);
    return p;
}

// Runs one client program to its end and returns its exit code and error text; judging the code is
// left to the caller. Error output goes to a file, not a pipe, so the child cannot block on a full
// pipe while this thread only polls.
ProcResult JobRun::proc(const dbdrivers::ChildCommand& cmd, const std::optional<fs::path>& watch,
                        const std::optional<fs::path>& stdin_path, bool cancellable) {
    auto& s = state();
    // An anonymous temporary file: gone from the folder from the start, freed when closed.
    std::unique_ptr<FILE, decltype(&std::fclose)> errf(std::tmpfile(), std::fclose);
    if (!errf) throw core::ProcessError("cannot create a temporary file for error output");
    int err_fd = ::fileno(errf.get());
    int in_fd = -1;
    // Holds a reference, so it closes the descriptor opened further down, also when starting the
    // child throws.
    struct InGuard {
        int& fd;
        ~InGuard() {
            if (fd >= 0) ::close(fd);
        }
    } in_guard{in_fd};
    if (stdin_path) {
        // O_CLOEXEC keeps this descriptor out of programs that other job threads start at the same
        // moment.
        in_fd = ::open(stdin_path->c_str(), O_RDONLY | O_CLOEXEC);
        if (in_fd < 0) {
            throw core::ProcessError("cannot open " + stdin_path->string() + ": " +
                                     std::strerror(errno));
        }
    }

    core::SpawnOptions so;
    so.argv = cmd.argv;
    so.env = cmd.env;
    so.stdin_fd = in_fd;
    so.stderr_fd = err_fd;
    auto child = std::make_shared<core::Child>(so);
    std::int64_t id = job.id;
    // In place before the child is registered, so no exit path leaves a stale entry. Erasing an id
    // that was not inserted does nothing, which covers the child that must not be interrupted.
    struct ProcGuard {
        State& s;
        std::int64_t id;
        ~ProcGuard() {
            std::lock_guard<std::mutex> lk(s.mu);
            s.procs.erase(id);
        }
    } proc_guard{s, id};
    // A child that must not be interrupted stays out of the table, so cancel() cannot kill it.
    if (cancellable) {
        std::lock_guard<std::mutex> lk(s.mu);
        s.procs[id] = child;
    }

    // Far in the past, so the first round that finds the child still running reports at once.
    double last_report = -1e18;
    for (;;) {
        bool ended = child->wait(kPollInterval).has_value();
        // Tested before the end of the child is acted on: a child killed by cancel() has ended
        // with a failure code, which would otherwise be reported as an error of the tool.
        if (cancellable && in_cancel_set(id)) {
            child->kill();
            // Waits for the killed child to be gone before throwing, because callers then delete
            // the files it was writing.
            child->wait();
            throw JobCancelled();
        }
        if (ended) break;
        double t = core::monotonic_seconds();
        if (t - last_report >= kProgressInterval) {
            last_report = t;
            try {
                std::error_code ec;
                if (watch && fs::exists(*watch, ec)) {
                    auto size = fs::file_size(*watch, ec);
                    if (!ec) job.progress_bytes = static_cast<std::int64_t>(size);
                } else if (in_fd >= 0) {
                    // The child reads through the same open file, so its reads move the position
                    // seen here: the bytes consumed so far. This is why in_fd stays open while the
                    // child runs.
                    off_t pos = ::lseek(in_fd, 0, SEEK_CUR);
                    if (pos >= 0) job.progress_bytes = pos;
                }
                commit();
            } catch (const store::StoreError& e) {
                // A store that is briefly unavailable costs one progress update, not the backup or
                // restore under way.
                core::log_error("job {}: progress not saved: {}", id, e.what());
            }
        }
    }
    ProcResult r;
    r.code = *child->wait();
    // The cut to the last 8 MiB can fall inside a character, so the text is made valid UTF-8
    // before it goes into messages and the log.
    r.err = core::trim(core::valid_utf8(read_error_file(err_fd)));
    return r;
}

// Returns a copy, since the entry may be replaced or erased as soon as the lock is released.
std::optional<std::string> password_for(std::int64_t job_id) {
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.passwords.find(job_id);
    if (it == s.passwords.end()) return std::nullopt;
    return it->second;
}

// Built anew for each command, so a change to the tool_dirs setting applies from the next program
// run on.
tools::ToolConfig tool_config() {
    const auto& cfg = core::app_config();
    tools::ToolConfig tc;
    tc.tools_dir = cfg.TOOLS_DIR;
    tc.pg_bin_dir = cfg.PG_BIN_DIR;
    tc.mysql_bin_dir = cfg.MYSQL_BIN_DIR;
    tc.tool_dirs = store::Setting::get("tool_dirs").value_or("");
    return tc;
}

// f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1,000,000 blocks of
// 4096 bytes give 4,096,000,000. No value means unknown, not full.
std::optional<std::uint64_t> free_space(const fs::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Fields run from year to second and are padded with zeros, so sorting the names as text sorts
// them by time.
std::string stamp_seconds(core::Timestamp t) {
    auto c = core::civil(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    return buf;
}

// Always 13 characters for a four-digit year, which the length of the kept database's name in
// pg_overwrite counts on.
std::string stamp_minutes(core::Timestamp t) {
    auto c = core::civil(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d", c.year, c.month, c.day, c.hour,
                  c.minute);
    return buf;
}

// A missing file is no error, and other failures are dropped, because callers are destructors and
// handlers already dealing with a first failure.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace detail
}  // namespace quorvel::backup
