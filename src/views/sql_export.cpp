// The export endpoint: checks the request, writes the audit record, then streams the result as
// CSV or builds an XLSX workbook and sends it.
//
// A CSV answer is a chunked stream whose provider pulls row batches on the worker thread, so rows
// are read only as fast as the client takes them; when the client goes away the provider's write
// fails, the response releaser destroys the row source, and the target connection ends with it.
#include <fstream>
#include <memory>

#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "dbdrivers/driver.h"
#include "sqlsession/export.h"
#include "sqlsession/export_run.h"
#include "sqltext/sqltext.h"
#include "store/db.h"
#include "store/records.h"
#include "views/sql_extra.h"

namespace quorvel::views {

namespace fs = std::filesystem;
using sqlsession::ExportRun;
using sqlsession::failure_text;
using sqlsession::within_limit;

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
    run->set_state("sending");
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

void answer_xlsx(web::Ctx& ctx, sqlsession::RowSource& rows, const std::string& name,
                 std::shared_ptr<ExportRun> run) {
    auto file = sqlsession::build_xlsx(sqlsession::staging_dir(ctx.config()), rows, *run);
    if (!file)
        return ctx.json_error("Export failed: " + run->status_json()["error"].get<std::string>(),
                              500);
    run->set_state("sending");
    answer_file(ctx, *file, name, run);  // the answer's releaser removes the file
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
    if (!key.empty() && key.size() <= 64) sqlsession::remember_run(ctx.user->id, key, run);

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
        sqlsession::start_xlsx_build(sqlsession::staging_dir(ctx.config()), rows, name, run);
        ctx.json(web::Json{{"ok", true}, {"background", true}});
    } else if (format == "xlsx") {
        answer_xlsx(ctx, *rows, name, run);
    } else {
        answer_csv(ctx, rows, name, run);
    }
}

// How the page's export with this key is going, or how it ended.
void export_status_view(web::Ctx& ctx) {
    auto run = sqlsession::find_run(ctx.user->id, ctx.query("key"));
    if (!run) return ctx.json_error("Unknown export.", 404);
    ctx.json(run->status_json());
}

// The workbook of a background build, once ready; sent once, then removed.
void export_file_view(web::Ctx& ctx) {
    auto run = sqlsession::find_run(ctx.user->id, ctx.query("key"));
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
