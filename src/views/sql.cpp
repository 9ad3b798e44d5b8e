// The SQL editor's page and JSON endpoints under /sql: database list, schema tree, running a
// batch, saving grid edits, Commit, Rollback, Cancel, the state poll and the tab-close call.
// Handlers only read the request, call the editor engine (sqlsession) or a driver and wrap the
// answer; a statement's own failure travels inside the run result with status 200. The engine's
// refusals (SqlError, DriverError) are answered by the HTTP layer with their message and code.
#include <cmath>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "dbdrivers/driver.h"
#include "sqlsession/sqlsession.h"
#include "sqltext/sqltext.h"
#include "store/records.h"
#include "views/sql_extra.h"
#include "views/views.h"

namespace quorvel::views {

namespace {

using dbdrivers::DriverError;
using sqlsession::SqlError;
using web::Json;

constexpr size_t TAB_MAX_CHARS = 64;

// Any JSON value as text, the way the page's tab ids arrive: numbers as decimal text; missing,
// null, empty, zero and false as empty text.
std::string value_as_text(const Json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "";
    if (v.is_number_integer() || v.is_number_unsigned()) return v == 0 ? "" : v.dump();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (d == 0.0) return "";
        return v.dump();
    }
    if (v.empty()) return "";
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string member_text(const Json& body, const char* name) {
    return body.contains(name) ? value_as_text(body[name]) : std::string();
}

bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

std::string tab_of(const Json& body) {
    return core::utf8_prefix(member_text(body, "tab"), TAB_MAX_CHARS);
}

// The tab of the POST endpoints that also accept a form field.
std::string tab_or_form(web::Ctx& ctx, const Json& body) {
    if (body.contains("tab") && !body["tab"].is_null()) return tab_of(body);
    return core::utf8_prefix(ctx.form("tab"), TAB_MAX_CHARS);
}

std::optional<std::int64_t> id_of(const Json& v) {
    if (v.is_number_unsigned() || v.is_number_integer()) {
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::floor(d) == d && std::fabs(d) < 1e15) return static_cast<std::int64_t>(d);
        return std::nullopt;
    }
    if (v.is_string()) return core::parse_id(v.get<std::string>());
    return std::nullopt;
}

// The connection record, or the 404 answer already sent.
std::optional<store::Connection> conn_or_404(web::Ctx& ctx, std::optional<std::int64_t> id) {
    std::optional<store::Connection> c;
    if (id && *id != 0) c = store::Connection::find(*id);
    if (!c) ctx.json_error("Connection not found.", 404);
    return c;
}

std::string database_of(const Json& body, const store::Connection& c) {
    std::string db = member_text(body, "database");
    if (!body.contains("database") || !body["database"].is_string()) db = "";
    return db.empty() ? c.default_db : db;
}

// A tab whose connection record was deleted (or replaced by another record under the same id):
// its held changes are rolled back (audited) and the session ends, so it cannot keep writing
// audit rows for a record that no longer exists, nor run on a server that record no longer names.
// `known` is the record the request itself just read, if any.
void end_orphaned(std::int64_t user_id, const std::string& tab,
                  const std::optional<store::Connection>& known) {
    auto s = sqlsession::get(user_id, tab);
    if (!s) return;
    auto still =
        known && known->id == s->connection_id ? known : store::Connection::find(s->connection_id);
    if (still && still->created_at == s->connection_created) return;
    // rollback waits for a running batch, so changes that batch leaves held are undone too.
    try {
        sqlsession::rollback(*s);
    } catch (const SqlError&) {
    }
    sqlsession::drop(user_id, tab);
}

void editor_page(web::Ctx& ctx) {
    Json conns = Json::array();
    for (const auto& c : store::Connection::all_by_name()) conns.push_back(c.to_public());
    const auto& cfg = core::app_config();
    ctx.render("sql/editor.html", Json{{"title", "SQL editor"},
                                       {"nav", "sql"},
                                       {"conns", conns},
                                       {"txn_timeout", cfg.TXN_IDLE_TIMEOUT_SEC},
                                       {"max_rows", cfg.MAX_ROWS}});
}

void databases_api(web::Ctx& ctx) {
    auto c = conn_or_404(ctx, core::parse_id(ctx.query("connection_id")));
    if (!c) return;
    auto d = dbdrivers::driver_for(sqlsession::conn_info(*c));
    Json names = Json::array();
    for (auto& n : d->list_databases()) names.push_back(core::valid_utf8(n));
    ctx.json(Json{{"ok", true}, {"databases", names}, {"default", c->default_db}});
}

void schema_api(web::Ctx& ctx) {
    auto c = conn_or_404(ctx, core::parse_id(ctx.query("connection_id")));
    if (!c) return;
    std::string db = ctx.query("database");
    if (db.empty()) db = c->default_db;
    try {
        auto d = dbdrivers::driver_for(sqlsession::conn_info(*c));
        Json tables = Json::array();
        for (const auto& t : d->schema(db)) {
            Json cols = Json::array();
            for (const auto& col : t.columns)
                cols.push_back(
                    Json{{"name", col.name}, {"type", col.type}, {"nullable", col.nullable}});
            tables.push_back(
                Json{{"schema", t.schema}, {"name", t.name}, {"type", t.type}, {"columns", cols}});
        }
        ctx.json(Json{{"ok", true}, {"tables", tables}});
    } catch (const DriverError&) {
        throw;  // a refusal, answered as it stands
    } catch (const std::exception& e) {
        ctx.json_error("Failed to read schema: " + dbdrivers::error_text(e), 400,
                       core::codes::target_error);
    }
}

void run_api(web::Ctx& ctx) {
    Json body = ctx.json_body();
    std::string tab = tab_of(body);
    if (tab.empty()) return ctx.json_error("Unknown tab.");
    const std::int64_t uid = ctx.user->id;
    auto c = conn_or_404(
        ctx, body.contains("connection_id") ? id_of(body["connection_id"]) : std::nullopt);
    end_orphaned(uid, tab, c);
    if (!c) return;
    std::string db = database_of(body, *c);
    std::string sql =
        body.contains("sql") && body["sql"].is_string() ? body["sql"].get<std::string>() : "";
    const bool confirmed = body.contains("confirmed") && truthy(body["confirmed"]);
    std::vector<std::string> statements;
    sqlsession::CheckResult checked;
    const auto ask = [&] {
        Json w = Json::array();
        for (const auto& x : checked.warnings)
            w.push_back(Json{{"sql", x.sql}, {"warning", x.warning}});
        ctx.json(Json{{"ok", true}, {"need_confirm", true}, {"warnings", w}});
    };
    // Cuts and checks the text by the rules of `dialect`; false once a refusal is answered.
    const auto prepare = [&](const sqltext::Dialect& dialect) {
        statements = sqltext::split(sql, dialect);
        if (statements.empty()) {
            ctx.json_error("No SQL to run.");
            return false;
        }
        checked = sqlsession::check(statements, dialect);
        // What the tab holds: MySQL statements that would commit it, PostgreSQL ones that
        // cannot run beside it.
        auto held = sqlsession::check_held(sqlsession::get(uid, tab).get(), c->id, db, statements,
                                           checked.kinds, c->engine);
        checked.warnings.insert(checked.warnings.end(), held.begin(), held.end());
        return true;
    };
    const sqltext::Dialect dialect = sqlsession::dialect_for(uid, tab, *c, db);
    if (!prepare(dialect)) return;
    if (!checked.warnings.empty() && !confirmed) return ask();
    auto s = sqlsession::open_session(uid, tab, *c, db);
    if (const sqltext::Dialect now = sqlsession::dialect(*s); now != dialect) {
        // A new connection whose server reads strings otherwise than the engine's default:
        // cut again by its rules; a confirmation of other warnings does not count.
        const auto before = std::move(checked.warnings);
        if (!prepare(now)) return;
        if (!checked.warnings.empty() && !(confirmed && checked.warnings == before)) return ask();
    }
    auto result = sqlsession::run_result(*s, statements, checked.kinds, sql);
    ctx.json_text(sqlsession::to_json_text(result, true));
}

void edit_api(web::Ctx& ctx) {
    Json body = ctx.json_body();
    std::string tab = tab_of(body);
    if (tab.empty()) return ctx.json_error("Unknown tab.");
    const std::int64_t uid = ctx.user->id;
    auto c = conn_or_404(
        ctx, body.contains("connection_id") ? id_of(body["connection_id"]) : std::nullopt);
    end_orphaned(uid, tab, c);
    if (!c) return;
    std::string db = database_of(body, *c);
    const Json changes = body.contains("changes") ? body["changes"] : Json();
    bool ok = changes.is_array() && !changes.empty();
    if (ok)
        for (const auto& ch : changes) ok = ok && ch.is_object();
    if (!ok) return ctx.json_error("No changes to save.");
    auto s = sqlsession::open_session(uid, tab, *c, db);
    Json result = sqlsession::apply_edits(*s, member_text(body, "schema"),
                                          member_text(body, "table"), changes);
    result["ok"] = true;
    ctx.json(result);
}

void commit_api(web::Ctx& ctx) {
    Json body = ctx.json_body();
    auto s = sqlsession::get(ctx.user->id, tab_or_form(ctx, body));
    if (!s)
        return ctx.json_error("No uncommitted changes to Commit.", 400, core::codes::no_changes);
    auto done = sqlsession::commit(*s);
    ctx.json(Json{{"ok", true}, {"committed", sqlsession::to_json(done)}});
}

void rollback_api(web::Ctx& ctx) {
    Json body = ctx.json_body();
    auto s = sqlsession::get(ctx.user->id, tab_or_form(ctx, body));
    if (!s)
        return ctx.json_error("No uncommitted changes to Roll back.", 400, core::codes::no_changes);
    auto done = sqlsession::rollback(*s);
    ctx.json(Json{{"ok", true}, {"rolled_back", sqlsession::to_json(done)}});
}

void cancel_api(web::Ctx& ctx) {
    Json body = ctx.json_body();
    auto s = sqlsession::get(ctx.user->id, tab_or_form(ctx, body));
    if (!s) return ctx.json(Json{{"ok", true}, {"cancelled", false}});
    bool sent = sqlsession::cancel(*s);
    ctx.json(Json{{"ok", true}, {"cancelled", sent}});
}

void state_api(web::Ctx& ctx) {
    Json body = ctx.json_body();
    auto s = sqlsession::get(ctx.user->id, tab_or_form(ctx, body));
    Json r = sqlsession::state(s.get(), body.contains("held") && truthy(body["held"]));
    r["ok"] = true;
    ctx.json(r);
}

void close_api(web::Ctx& ctx) {
    Json body = ctx.json_body();
    std::string tab = tab_or_form(ctx, body);
    auto s = sqlsession::get(ctx.user->id, tab);
    if (s) {
        // rollback waits for a running batch; with nothing held (or the reaper first) it
        // refuses, and the close goes on.
        try {
            sqlsession::rollback(*s);
        } catch (const SqlError&) {
        }
        sqlsession::drop(ctx.user->id, tab);
    }
    ctx.json(Json{{"ok", true}});
}

}  // namespace

void register_sql(web::App& app) {
    using web::Guard;
    app.get("/sql/", Guard::login, editor_page);
    app.get("/sql/api/databases", Guard::login, databases_api);
    app.get("/sql/api/schema", Guard::login, schema_api);
    app.post("/sql/api/run", Guard::login, run_api);
    app.post("/sql/api/edit", Guard::login, edit_api);
    app.post("/sql/api/commit", Guard::login, commit_api);
    app.post("/sql/api/rollback", Guard::login, rollback_api);
    app.post("/sql/api/cancel", Guard::login, cancel_api);
    app.post("/sql/api/state", Guard::login, state_api);
    app.post("/sql/api/close", Guard::login, close_api);
    register_sql_export(app);
    register_sql_history(app);
}

void start_reaper() {
    try {
        sqlsession::record_lost_held_changes();
    } catch (const std::exception& e) {
        core::log_error("Held changes of the previous run could not be recorded: {}", e.what());
    }
    sqlsession::start_reaper();
}

}  // namespace quorvel::views
