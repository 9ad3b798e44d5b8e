// The export runs' table, their audit ending and the XLSX build (see export_run.h).
#include "sqlsession/export_run.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "core/crypto.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "dbdrivers/driver.h"
#include "store/records.h"

namespace quorvel::sqlsession {

namespace fs = std::filesystem;

// Tracks exports in a process-wide table and builds XLSX workbooks for them. A run is put in the
// table with remember_run and looked up again with find_run, while status_json reports its
// progress under the run's own mutex. start_xlsx_build runs build_xlsx on a detached thread, which
// pulls batches from the row source, cuts them with within_limit and writes them to a .part file.
// Success turns the run "ready"; a failure goes through failure_text into finish, which settles
// the state and the audit row together.
ExportRun::ExportRun() : started(core::monotonic_seconds()) {}

void ExportRun::finish(bool ok, const std::string& reason) {
    {
        std::lock_guard<std::mutex> g(mu);
        // The first ending wins: a later call, even with another result, changes neither the state
        // nor the audit row.
        if (audited) return;
        audited = true;
        state = ok ? "done" : "error";
        error = reason;
    }
    auto ms = static_cast<std::int64_t>((core::monotonic_seconds() - started) * 1000);
    try {
        store::QueryLog::close_export(audit_id, format, ok, rows, limit_reached, limit, ms, reason);
    } catch (const std::exception& e) {
        core::log_error("Export audit row {} could not be ended: {}", audit_id, e.what());
    }
}

Json ExportRun::status_json() {
    std::lock_guard<std::mutex> g(mu);
    return Json{{"ok", true},     {"state", state},
                {"rows", rows},   {"limit_reached", limit_reached},
                {"limit", limit}, {"error", error}};
}

void ExportRun::set_state(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    state = s;
}

namespace {

// Guards g_runs. remember_run takes a run's mu while holding this one, so code holding a run's mu
// must not take this mutex, or the two could deadlock.
std::mutex g_runs_mu;
std::map<std::string, std::pair<double, std::shared_ptr<ExportRun>>> g_runs;

// User 7 with key "a:b" gives "7:a:b"; the number holds no colon, so two users never share an
// entry.
std::string run_key(std::int64_t uid, const std::string& key) {
    return std::to_string(uid) + ":" + key;
}

}  // namespace

void remember_run(std::int64_t user_id, const std::string& key, std::shared_ptr<ExportRun> run) {
    std::lock_guard<std::mutex> g(g_runs_mu);
    double now = core::monotonic_seconds();
    for (auto it = g_runs.begin(); it != g_runs.end();) {
        if (now - it->second.first <= 3600) {
            ++it;
            continue;
        }
        // A workbook nobody fetched within the hour goes too.
        auto& r = *it->second.second;
        // The path is copied out so that r.mu is free again before r.finish, which locks the same
        // non-recursive mutex.
        fs::path unfetched;
        {
            std::lock_guard<std::mutex> rg(r.mu);
            if (r.state == "ready") unfetched = r.file;
        }
        if (!unfetched.empty()) {
            std::error_code ec;
            fs::remove(unfetched, ec);
            r.finish(false, "the file was not fetched within an hour.");
        }
        it = g_runs.erase(it);
    }
    // The sweep above runs first, so expired runs free their places before the cap is tested. With
    // the table still full, the new run is simply not kept.
    if (g_runs.size() < 10000) g_runs[run_key(user_id, key)] = {now, std::move(run)};
}

std::shared_ptr<ExportRun> find_run(std::int64_t user_id, const std::string& key) {
    std::lock_guard<std::mutex> g(g_runs_mu);
    auto it = g_runs.find(run_key(user_id, key));
    return it == g_runs.end() ? nullptr : it->second.second;
}

std::string failure_text(const std::exception& e, const fs::path& dir) {
    std::error_code ec;
    auto space = fs::space(dir, ec);
    if (!ec && space.available < (4u << 20)) return "the server's disk is full.";
    if (auto* t = dynamic_cast<const dbdrivers::TargetError*>(&e)) return dbdrivers::error_text(*t);
    return e.what();
}

// With a limit of 5000 and a source allowed 5001 rows, batches of 2000, 2000 and 1001 give 2000,
// 2000 and 1000; the last one sets limit_reached.
size_t within_limit(ExportRun& run, const std::vector<dbdrivers::Row>& batch) {
    std::lock_guard<std::mutex> g(run.mu);
    auto room = static_cast<size_t>(std::max<std::int64_t>(0, run.limit - run.rows));
    if (batch.size() > room) run.limit_reached = true;
    size_t n = std::min(batch.size(), room);
    run.rows += static_cast<std::int64_t>(n);
    return n;
}

fs::path staging_dir(const core::Config& cfg) {
    fs::path dir = cfg.DATA_DIR.empty() ? fs::temp_directory_path() : cfg.DATA_DIR / "staging";
    fs::create_directories(dir);
    return dir;
}

std::optional<fs::path> build_xlsx(const fs::path& dir, RowSource& rows, ExportRun& run) {
    fs::path file = dir / ("export_" + core::hex(core::random_bytes(8)) + ".xlsx.part");
    try {
        {
            XlsxWriter xw(file, dir);
            xw.header(rows.columns());
            std::vector<dbdrivers::Row> batch;
            while (rows.next(batch)) {
                size_t n = within_limit(run, batch);
                for (size_t i = 0; i < n; ++i) xw.row(batch[i]);
                if (n < batch.size()) break;
            }
            // Leaving at the limit can leave the read unfinished; ending it here frees the target
            // connection before the workbook is completed.
            rows.finish();
            xw.close();
        }
        return file;
    } catch (const std::exception& e) {
        rows.finish();
        std::error_code ec;
        fs::remove(file, ec);
        run.finish(false, failure_text(e, dir));
        return std::nullopt;
    }
}

void start_xlsx_build(const fs::path& dir, std::shared_ptr<RowSource> rows, const std::string& name,
                      std::shared_ptr<ExportRun> run) {
    std::thread([dir, rows, name, run] {
        pthread_setname_np(pthread_self(), "xlsx-export");
        auto file = build_xlsx(dir, *rows, *run);
        if (!file) return;
        // File, name and state change under one lock, so whoever sees "ready" under the mutex also
        // finds the file.
        std::lock_guard<std::mutex> g(run->mu);
        run->file = *file;
        run->name = name;
        run->state = "ready";
    }).detach();
}

}  // namespace quorvel::sqlsession
