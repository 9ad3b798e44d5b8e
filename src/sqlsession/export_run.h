// The export runs: one record per export while it runs and for an hour after, what the page polls
// (rows written so far, how it ended) and what ends the export's audit row; the row limit; the
// XLSX workbook built in the staging folder, in the caller's thread or on a thread of its own.
//
// Runs are keyed by the user and a key the page makes up, so the page can ask while a workbook is
// still being built, before any byte of the answer. All functions are safe across threads; a
// run's own members are read and written under its mutex.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "dbdrivers/value.h"
#include "sqlsession/export.h"
#include "sqlsession/sqlsession.h"

namespace quorvel::sqlsession {

struct ExportRun {
    std::int64_t audit_id = 0;
    std::string format;
    std::int64_t limit = 0;
    double started = 0;
    std::mutex mu;
    std::string state = "building";  // building, ready, sending, done, error
    std::int64_t rows = 0;
    bool limit_reached = false;
    std::string error;
    bool audited = false;
    std::filesystem::path file;  // a background build's finished workbook, until it is fetched
    std::string name;            // its download name

    ExportRun();
    // Ends the audit row once: "ok" with the rows written, or "error" with the reason. A store
    // failure is logged, never thrown.
    void finish(bool ok, const std::string& reason = "");
    // {"ok": true, "state", "rows", "limit_reached", "limit", "error"}, what the page polls.
    Json status_json();
    void set_state(const std::string& s);
};

// Keeps `run` under (user, key) for an hour; runs older than that are forgotten, and a workbook
// nobody fetched is removed with its run ended as an error. At most 10,000 runs are kept.
void remember_run(std::int64_t user_id, const std::string& key, std::shared_ptr<ExportRun> run);
// The run kept under (user, key), or null.
std::shared_ptr<ExportRun> find_run(std::int64_t user_id, const std::string& key);

// The reason of a failure as the user reads it; a full disk (below 4 MiB free in `dir`) is said
// as such, a target's error in its readable form.
std::string failure_text(const std::exception& e, const std::filesystem::path& dir);
// How many rows of this batch are still inside the run's limit (the source reads one row past
// it, to know); counts them as written and marks the limit reached when the batch goes past it.
size_t within_limit(ExportRun& run, const std::vector<dbdrivers::Row>& batch);

// The data folder's staging area (created): a crashed export leaves only a .part file there,
// which the periodic clean-up removes.
std::filesystem::path staging_dir(const core::Config& cfg);
// Builds the workbook in `dir` and returns it. On any failure every file it made is closed and
// removed, the run ends as an error, and nothing is returned (the reason is in the run).
std::optional<std::filesystem::path> build_xlsx(const std::filesystem::path& dir, RowSource& rows,
                                                ExportRun& run);
// The same on a thread of its own ("xlsx-export"): the run turns "ready" with its file and
// download name once the workbook is complete, so the page can fetch it.
void start_xlsx_build(const std::filesystem::path& dir, std::shared_ptr<RowSource> rows,
                      const std::string& name, std::shared_ptr<ExportRun> run);

}  // namespace quorvel::sqlsession
