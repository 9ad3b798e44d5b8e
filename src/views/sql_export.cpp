// The export endpoint: checks the request, writes the audit record, then streams the result as
// CSV or builds an XLSX workbook and sends it.
//
// A CSV answer is a chunked stream whose provider pulls row batches on the worker thread, so rows
// are read only as fast as the client takes them; when the client goes away the provider's write
// fails, the response releaser destroys the row source, and the target connection ends with it.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/config.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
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
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    long long id = std::strtoll(t.c_str(), nullptr, 10);
    if (id <= 0) return std::nullopt;
    return store::Connection::find(id);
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

void answer_csv(web::Ctx& ctx, std::shared_ptr<sqlsession::RowSource> rows,
                const std::string& name) {
    // A compressing encoder on a multi-megabyte stream would cost more than the query; the file
    // is sent as it is, whatever the client offers to decode.
    const_cast<httplib::Request&>(ctx.req).headers.erase("Accept-Encoding");
    ctx.res.status = 200;
    ctx.res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    ctx.res.set_header("Cache-Control", "no-store");
    auto writer = std::make_shared<sqlsession::CsvWriter>();
    writer->header(rows->columns());
    auto batch = std::make_shared<std::vector<dbdrivers::Row>>();
    ctx.res.set_chunked_content_provider(
        "text/csv; charset=utf-8",
        [rows, writer, batch](size_t, httplib::DataSink& sink) {
            try {
                if (!rows->next(*batch)) {
                    std::string rest = writer->take();
                    if (!rest.empty() && !sink.write(rest.data(), rest.size())) return false;
                    sink.done();
                    return true;
                }
                for (const auto& r : *batch) {
                    writer->row(r);
                    if (writer->chunk_ready()) {
                        std::string chunk = writer->take();
                        if (!sink.write(chunk.data(), chunk.size())) {
                            rows->finish();  // the client went away
                            return false;
                        }
                    }
                }
                return true;
            } catch (const std::exception& e) {
                core::log_error("Export stream failed: {}", e.what());
                rows->finish();
                return false;  // the download breaks off
            }
        },
        [rows](bool) { rows->finish(); });
}

// Serves a finished file and removes it once the answer is over, however it ends.
void answer_file(web::Ctx& ctx, const fs::path& file, const std::string& name) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) throw std::runtime_error("export file vanished: " + ec.message());
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    ctx.res.status = 200;
    ctx.res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    ctx.res.set_header("Cache-Control", "no-store");
    ctx.res.set_content_provider(
        static_cast<size_t>(size), kXlsxType,
        [in](size_t offset, size_t len, httplib::DataSink& sink) {
            std::string buf(std::min<size_t>(len, 1 << 20), '\0');
            in->seekg(static_cast<std::streamoff>(offset));
            in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
            auto got = in->gcount();
            if (got <= 0) return false;
            return sink.write(buf.data(), static_cast<size_t>(got));
        },
        [in, file](bool) {
            in->close();
            std::error_code e;
            fs::remove(file, e);
        });
}

void answer_xlsx(web::Ctx& ctx, sqlsession::RowSource& rows, const std::string& name) {
    fs::path dir = staging_dir(ctx.config());
    fs::path file = dir / ("export_" + core::hex(core::random_bytes(8)) + ".xlsx.part");
    struct Remove {
        fs::path f;
        bool keep = false;
        ~Remove() {
            if (!keep) {
                std::error_code e;
                fs::remove(f, e);
            }
        }
    } guard{file};
    {
        sqlsession::XlsxWriter xw(file, dir);
        xw.header(rows.columns());
        std::vector<dbdrivers::Row> batch;
        while (rows.next(batch))
            for (const auto& r : batch) xw.row(r);
        xw.close();
    }
    answer_file(ctx, file, name);
    guard.keep = true;  // the answer's releaser removes it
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

    {
        store::UnitOfWork uow;
        store::QueryLog log;
        log.user_id = ctx.user->id;
        log.connection_id = conn->id;
        log.connection_name = conn->name;
        log.database = database;
        log.sql = statement;
        log.kind = std::string(sqltext::kRead);
        log.status = "ok";
        log.error = "export " + format;
        log.save();
        uow.commit();
    }

    std::string name = "result_" + stamp(store::now()) + (format == "xlsx" ? ".xlsx" : ".csv");
    auto rows = std::make_shared<sqlsession::RowSource>(
        sqlsession::export_rows(*conn, database, statement, ctx.config().EXPORT_MAX_ROWS));
    try {
        rows->columns();
    } catch (const sqlsession::SqlError& e) {
        return ctx.json_error(e.what());
    } catch (const dbdrivers::DriverError& e) {
        return ctx.json_error(e.what());
    } catch (const dbdrivers::TargetError& e) {
        return ctx.json_error("Export failed: " + dbdrivers::error_text(e));
    } catch (const std::exception& e) {
        return ctx.json_error("Export failed: " + std::string(e.what()));
    }
    if (format == "xlsx") {
        answer_xlsx(ctx, *rows, name);
    } else {
        answer_csv(ctx, rows, name);
    }
}

}  // namespace

void register_sql_export(web::App& app) {
    app.post("/sql/api/export", web::Guard::login, export_view);
}

}  // namespace quorvel::views
