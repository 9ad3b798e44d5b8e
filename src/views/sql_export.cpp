// The export endpoint: checks the request, writes the audit record, then streams the result as
// CSV or builds an XLSX workbook and sends it.
//
// A CSV answer is a chunked stream whose provider pulls row batches on the worker thread, so rows
// are read only as fast as the client takes them; when the client goes away the provider's write
// fails, the response releaser destroys the row source, and the target connection ends with it.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "dbdrivers/driver.h"
#include "sqlsession/export.h"
#include "sqltext/sqltext.h"
#include "store/db.h"
#include "store/records.h"
#include "views/sql_extra.h"

namespace quorvel::views {

namespace fs = std::filesystem;

namespace {

const char* kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

std::optional<store::Connection> connection_of(const std::string& text) {
    auto id = core::parse_id_trimmed(text);
    if (!id || *id <= 0) return std::nullopt;
    return store::Connection::find(*id);
}

// 20240305_140709
std::string stamp(core::Timestamp t) {
    auto c = core::civil(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    return buf;
}

// The data folder's staging area: a crashed export leaves only a .part file there, which the
// periodic clean-up removes.
fs::path staging_dir(const core::Config& cfg) {
    fs::path dir = cfg.DATA_DIR.empty() ? fs::temp_directory_path() : cfg.DATA_DIR / "staging";
    fs::create_directories(dir);
    return dir;
}

// One export while it runs and for a while after: what the page polls for (rows written so far,
// how it ended) and what ends its audit row. Keyed by the user and a key the page makes up, so
// the page can ask while an XLSX file is still being built, before any byte of the answer.
struct ExportRun {
    std::int64_t audit_id = 0;
    std::string format;
    std::int64_t limit = 0;
    double started = core::monotonic_seconds();
    std::mutex mu;
    std::string state = "building";  // building, sending, done, error
    std::int64_t rows = 0;
    bool limit_reached = false;
    std::string error;
    bool audited = false;
    fs::path file;     // a background build's finished workbook, until it is fetched
    std::string name;  // its download name

    // Ends the audit row once: "ok" with the rows written, or "error" with the reason.
    void finish(bool ok, const std::string& reason = "") {
        {
            std::lock_guard<std::mutex> g(mu);
            if (audited) return;
            audited = true;
            state = ok ? "done" : "error";
            error = reason;
        }
        auto ms = static_cast<std::int64_t>((core::monotonic_seconds() - started) * 1000);
        try {
            store::QueryLog::close_export(audit_id, format, ok, rows, limit_reached, limit, ms,
                                          reason);
        } catch (const std::exception& e) {
            core::log_error("Export audit row {} could not be ended: {}", audit_id, e.what());
        }
    }
    web::Json json() {
        std::lock_guard<std::mutex> g(mu);
        return web::Json{{"ok", true},     {"state", state},
                         {"rows", rows},   {"limit_reached", limit_reached},
                         {"limit", limit}, {"error", error}};
    }
};

std::mutex g_runs_mu;
std::map<std::string, std::pair<double, std::shared_ptr<ExportRun>>> g_runs;

std::string run_key(std::int64_t uid, const std::string& key) {
    return std::to_string(uid) + ":" + key;
}

void remember_run(const std::string& key, std::shared_ptr<ExportRun> run) {
    std::lock_guard<std::mutex> g(g_runs_mu);
    double now = core::monotonic_seconds();
    for (auto it = g_runs.begin(); it != g_runs.end();) {
        if (now - it->second.first <= 3600) {
            ++it;
            continue;
        }
        // A workbook nobody fetched within the hour goes too.
        auto& r = *it->second.second;
        fs::path unfetched;
        {
            std::lock_guard<std::mutex> g(r.mu);
            if (r.state == "ready") unfetched = r.file;
        }
        if (!unfetched.empty()) {
            std::error_code ec;
            fs::remove(unfetched, ec);
            r.finish(false, "the file was not fetched within an hour.");
        }
        it = g_runs.erase(it);
    }
    if (g_runs.size() < 10000) g_runs[key] = {now, std::move(run)};
}

// The reason of a failure as the user reads it; a full disk is said as such.
std::string failure_text(const std::exception& e, const fs::path& dir) {
    std::error_code ec;
    auto space = fs::space(dir, ec);
    if (!ec && space.available < (4u << 20)) return "the server's disk is full.";
    if (auto* t = dynamic_cast<const dbdrivers::TargetError*>(&e)) return dbdrivers::error_text(*t);
    return e.what();
}

// Rows of this batch still inside the limit (the source reads one row past it, to know).
size_t within_limit(ExportRun& run, const std::vector<dbdrivers::Row>& batch) {
    std::lock_guard<std::mutex> g(run.mu);
    auto room = static_cast<size_t>(std::max<std::int64_t>(0, run.limit - run.rows));
    if (batch.size() > room) run.limit_reached = true;
    size_t n = std::min(batch.size(), room);
    run.rows += static_cast<std::int64_t>(n);
    return n;
}

void answer_csv(web::Ctx& ctx, std::shared_ptr<sqlsession::RowSource> rows, const std::string& name,
                std::shared_ptr<ExportRun> run) {
    // A compressing encoder on a multi-megabyte stream would cost more than the query; the file
    // is sent as it is, whatever the client offers to decode.
    const_cast<httplib::Request&>(ctx.req).headers.erase("Accept-Encoding");
    ctx.res.status = 200;
    ctx.res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    ctx.res.set_header("Cache-Control", "no-store");
    auto writer = std::make_shared<sqlsession::CsvWriter>();
    writer->header(rows->columns());
    auto batch = std::make_shared<std::vector<dbdrivers::Row>>();
    fs::path dir =
        ctx.config().DATA_DIR.empty() ? fs::temp_directory_path() : ctx.config().DATA_DIR;
    {
        std::lock_guard<std::mutex> g(run->mu);
        run->state = "sending";
    }
    ctx.res.set_chunked_content_provider(
        "text/csv; charset=utf-8",
        [rows, writer, batch, run, dir](size_t, httplib::DataSink& sink) {
            try {
                bool more = rows->next(*batch);
                size_t n = more ? within_limit(*run, *batch) : 0;
                if (!more || n == 0) {
                    rows->finish();
                    std::string rest = writer->take();
                    if (!rest.empty() && !sink.write(rest.data(), rest.size())) {
                        run->finish(false, "the download was stopped before it was complete.");
                        return false;
                    }
                    run->finish(true);
                    sink.done();
                    return true;
                }
                for (size_t i = 0; i < n; ++i) {
                    writer->row((*batch)[i]);
                    if (writer->chunk_ready()) {
                        std::string chunk = writer->take();
                        if (!sink.write(chunk.data(), chunk.size())) {
                            rows->finish();  // the client went away
                            run->finish(false, "the download was stopped before it was complete.");
                            return false;
                        }
                    }
                }
                return true;
            } catch (const std::exception& e) {
                core::log_error("Export stream failed: {}", e.what());
                rows->finish();
                // The download breaks off without its last chunk, so the browser sees it fail.
                run->finish(false, failure_text(e, dir));
                return false;
            }
        },
        [rows, run](bool) {
            rows->finish();
            run->finish(false, "the download was stopped before it was complete.");
        });
}

// Serves a finished file and removes it once the answer is over, however it ends.
void answer_file(web::Ctx& ctx, const fs::path& file, const std::string& name,
                 std::shared_ptr<ExportRun> run) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) throw std::runtime_error("export file vanished: " + ec.message());
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    ctx.res.status = 200;
    ctx.res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    ctx.res.set_header("Cache-Control", "no-store");
    ctx.res.set_content_provider(
        static_cast<size_t>(size), kXlsxType,
        [in, run, size](size_t offset, size_t len, httplib::DataSink& sink) {
            std::string buf(std::min<size_t>(len, 1 << 20), '\0');
            in->seekg(static_cast<std::streamoff>(offset));
            in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
            auto got = in->gcount();
            if (got <= 0) return false;
            if (!sink.write(buf.data(), static_cast<size_t>(got))) return false;
            if (offset + static_cast<size_t>(got) >= size) run->finish(true);
            return true;
        },
        [in, file, run](bool) {
            in->close();
            std::error_code e;
            fs::remove(file, e);
            run->finish(false, "the download was stopped before it was complete.");
        });
}

// Builds the workbook in the staging folder and returns it; on any failure every file it made is
// closed and removed, the run ends as an error, and nothing is returned (the reason is in the run).
std::optional<fs::path> build_xlsx(const core::Config& cfg, sqlsession::RowSource& rows,
                                   ExportRun& run) {
    fs::path dir = staging_dir(cfg);
    fs::path file = dir / ("export_" + core::hex(core::random_bytes(8)) + ".xlsx.part");
    try {
        {
            sqlsession::XlsxWriter xw(file, dir);
            xw.header(rows.columns());
            std::vector<dbdrivers::Row> batch;
            while (rows.next(batch)) {
                size_t n = within_limit(run, batch);
                for (size_t i = 0; i < n; ++i) xw.row(batch[i]);
                if (n < batch.size()) break;
            }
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

void answer_xlsx(web::Ctx& ctx, sqlsession::RowSource& rows, const std::string& name,
                 std::shared_ptr<ExportRun> run) {
    auto file = build_xlsx(ctx.config(), rows, *run);
    if (!file)
        return ctx.json_error("Export failed: " + run->json()["error"].get<std::string>(), 500);
    {
        std::lock_guard<std::mutex> g(run->mu);
        run->state = "sending";
    }
    answer_file(ctx, *file, name, run);  // the answer's releaser removes the file
}

// The page's way for large workbooks: the file is built on a thread of its own while the page
// polls the run (rows written so far), then fetched from /sql/api/export/file once it is ready,
// so no connection sits idle for the minutes a big workbook can take.
void start_xlsx_build(const core::Config& cfg, std::shared_ptr<sqlsession::RowSource> rows,
                      const std::string& name, std::shared_ptr<ExportRun> run) {
    std::thread([cfg, rows, name, run] {
        pthread_setname_np(pthread_self(), "xlsx-export");
        auto file = build_xlsx(cfg, *rows, *run);
        if (!file) return;
        std::lock_guard<std::mutex> g(run->mu);
        run->file = *file;
        run->name = name;
        run->state = "ready";
    }).detach();
}

void export_view(web::Ctx& ctx) {
    auto conn = connection_of(ctx.form("connection_id"));
    if (!conn) return ctx.json_error("Connection not found.", 404);
    std::string database = ctx.form("database");
    if (database.empty()) database = conn->default_db;
    std::string sql = ctx.form("sql");
    auto statements = sqltext::split(sql, conn->engine);
    if (statements.size() != 1)
        return ctx.json_error("Export works with a single SELECT query only.");
    const std::string& statement = statements[0];
    if (sqltext::classify(statement, conn->engine) != sqltext::kRead)
        return ctx.json_error("Export works only with queries that read data (SELECT).");
    std::string format = ctx.has_form("format") ? ctx.form("format") : "csv";

    auto run = std::make_shared<ExportRun>();
    run->format = format;
    run->limit = ctx.config().EXPORT_MAX_ROWS;
    {
        store::UnitOfWork uow;
        auto log = store::QueryLog::open_export(ctx.user->id, *conn, database, statement, format);
        uow.commit();
        run->audit_id = log.id;
    }
    std::string key = ctx.form("progress_key");
    if (!key.empty() && key.size() <= 64) remember_run(run_key(ctx.user->id, key), run);

    std::string name = "result_" + stamp(store::now()) + (format == "xlsx" ? ".xlsx" : ".csv");
    // One row past the limit is read, so the end can tell a cut result from one that fits.
    auto rows = std::make_shared<sqlsession::RowSource>(
        sqlsession::export_rows(*conn, database, statement, run->limit + 1));
    try {
        rows->columns();
    } catch (const std::exception& e) {
        // A refusal (the editor's or the driver's) is told as it stands, any other failure after
        // "Export failed: "; either way the audit row ends with the same text.
        auto* own = dynamic_cast<const core::Error*>(&e);
        const bool refusal = own && own->refusal();
        const bool target = dynamic_cast<const dbdrivers::TargetError*>(&e) != nullptr;
        std::string message =
            refusal ? e.what() : "Export failed: " + (target ? dbdrivers::error_text(e) : e.what());
        run->finish(false, message);
        return ctx.json_error(message, 400, own ? own->error_code() : core::codes::internal);
    }
    if (format == "xlsx" && ctx.form("background") == "1" && !key.empty()) {
        start_xlsx_build(ctx.config(), rows, name, run);
        ctx.json(web::Json{{"ok", true}, {"background", true}});
    } else if (format == "xlsx") {
        answer_xlsx(ctx, *rows, name, run);
    } else {
        answer_csv(ctx, rows, name, run);
    }
}

// How the page's export with this key is going, or how it ended.
void export_status_view(web::Ctx& ctx) {
    std::shared_ptr<ExportRun> run;
    {
        std::lock_guard<std::mutex> g(g_runs_mu);
        auto it = g_runs.find(run_key(ctx.user->id, ctx.query("key")));
        if (it != g_runs.end()) run = it->second.second;
    }
    if (!run) return ctx.json_error("Unknown export.", 404);
    ctx.json(run->json());
}

// The workbook of a background build, once ready; sent once, then removed.
void export_file_view(web::Ctx& ctx) {
    std::shared_ptr<ExportRun> run;
    {
        std::lock_guard<std::mutex> g(g_runs_mu);
        auto it = g_runs.find(run_key(ctx.user->id, ctx.query("key")));
        if (it != g_runs.end()) run = it->second.second;
    }
    if (!run) return ctx.json_error("Unknown export.", 404);
    fs::path file;
    std::string name;
    {
        std::lock_guard<std::mutex> g(run->mu);
        if (run->state != "ready") return ctx.json_error("The file is not ready.", 409);
        run->state = "sending";
        file = run->file;
        name = run->name;
    }
    answer_file(ctx, file, name, run);
}

}  // namespace

void register_sql_export(web::App& app) {
    app.post("/sql/api/export", web::Guard::login, export_view);
    app.get("/sql/api/export/status", web::Guard::login, export_status_view);
    app.get("/sql/api/export/file", web::Guard::login, export_file_view);
}

}  // namespace quorvel::views
