// Connection management for administrators: the list of target-database connections, the form
// that adds or edits one, a test of the typed details before they are saved, and deletion. The
// stored password is never sent back to the browser: the form's password field always starts
// empty and an empty field keeps what is stored, so a password typed once stays on the server.
// The test endpoint reads the same fields as the form, either form-encoded or as a JSON object
// (the page script sends JSON).
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "dbdrivers/driver.h"
#include "store/db.h"
#include "store/records.h"
#include "views/views.h"

namespace quorvel::views {

namespace {

using store::Connection;
using web::Json;

constexpr int PG_DEFAULT_PORT = 5432;
constexpr int MY_DEFAULT_PORT = 3306;

int default_port(const std::string& engine) {
    return engine == "mysql" ? MY_DEFAULT_PORT : PG_DEFAULT_PORT;
}

bool is_key(const std::vector<std::pair<std::string, std::string>>& table, const std::string& key) {
    for (const auto& [k, label] : table)
        if (k == key) return true;
    return false;
}

// A whole decimal number with optional blanks and sign around it that fits an int; anything
// else is treated as "not a number" so the caller falls back to its default.
std::optional<int> whole_int(const std::string& text) {
    auto v = core::parse_whole_number(text);
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<int>(*v);
}

// The posted fields of the form page: form-encoded (form posts) or a JSON object (the page
// script). A JSON number counts as its decimal text; null, booleans and nested values count as
// absent, so a script cannot smuggle a different kind of value past the text rules.
class Fields {
  public:
    explicit Fields(const web::Ctx& ctx) : ctx_(ctx), json_(ctx.json_body()) {
        std::string type = ctx.req.get_header_value("Content-Type");
        use_json_ = type.find("json") != std::string::npos;
    }

    std::optional<std::string> get(const std::string& name) const {
        if (!use_json_) {
            if (!ctx_.has_form(name)) return std::nullopt;
            return ctx_.form(name);
        }
        auto it = json_.find(name);
        if (it == json_.end()) return std::nullopt;
        if (it->is_string()) return it->get<std::string>();
        if (it->is_number_integer()) return it->dump();
        return std::nullopt;
    }
    std::string text(const std::string& name) const { return get(name).value_or(""); }

  private:
    const web::Ctx& ctx_;
    Json json_;
    bool use_json_ = false;
};

// Copies the posted fields into the record, field by field (shared by save and test). Only a
// non-empty password replaces the stored one; a stored password cannot be cleared here.
void fill(Connection& c, const Fields& f, bool with_password = true) {
    c.name = core::trim(f.text("name"));
    c.engine = f.text("engine");
    if (c.engine.empty()) c.engine = "postgresql";
    c.host = core::trim(f.text("host"));
    auto port = whole_int(f.text("port"));
    c.port = port ? *port : default_port(c.engine);
    c.username = core::trim(f.text("username"));
    c.default_db = core::trim(f.text("default_db"));
    c.environment = f.text("environment");
    if (c.environment.empty()) c.environment = "produksi";
    c.note = core::trim(f.text("note"));
    std::string password = f.text("password");
    if (with_password && !password.empty()) c.set_password(password);
}

// Stored passwords are encrypted with QUORVEL_FERNET_KEY: a form that brings a password while
// the key is missing (or unusable) is refused with what to set, instead of failing the save.
std::optional<std::string> key_problem(const Fields& f) {
    if (f.text("password").empty()) return std::nullopt;
    if (core::app_config().FERNET_KEY.empty())
        return "Set QUORVEL_FERNET_KEY in the server's environment or .env file and restart the "
               "server: connection passwords are stored encrypted with it.";
    try {
        core::encrypt(std::string("key check"));
    } catch (const core::CoreError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// A stored password belongs to the server and login it was saved for: sent anywhere else it
// would hand the secret to whoever runs that host.
const char* const PASSWORD_AGAIN =
    "The host, port, database type or username changed: type the password again. The stored "
    "password is only used with the details it was saved for.";

bool same_target(const Connection& a, const Connection& b) {
    return a.engine == b.engine && a.host == b.host && a.port == b.port && a.username == b.username;
}

bool has_stored_password(const Connection& c) {
    return c.password_enc.has_value() && !c.password_enc->empty();
}

// The first rule the filled record breaks, as the message to flash; nothing when it is valid.
std::optional<std::string> validate(const Connection& c) {
    if (c.name.empty() || c.host.empty() || c.username.empty())
        return "Name, host, and username are required.";
    if (!is_key(store::ENGINES, c.engine)) return "Unknown database type.";
    if (!is_key(store::ENVIRONMENTS, c.environment)) return "Unknown environment.";
    if (auto other = Connection::find_by_name(c.name); other && other->id != c.id)
        return "Connection name is already in use.";
    return std::nullopt;
}

Json table_json(const std::vector<std::pair<std::string, std::string>>& table,
                const std::string& selected) {
    Json out = Json::array();
    for (const auto& [key, label] : table)
        out.push_back(Json{{"key", key}, {"label", label}, {"selected", key == selected}});
    return out;
}

Json default_ports_json() {
    return Json{{"postgresql", PG_DEFAULT_PORT}, {"mysql", MY_DEFAULT_PORT}};
}

// What the pages show of a record. The encrypted password stays out; only whether one is
// stored is said.
Json conn_json(const Connection& c) {
    return Json{{"id", c.id},
                {"is_new", c.id == 0},
                {"name", c.name},
                {"engine", c.engine},
                {"engine_label", c.engine_label()},
                {"is_postgresql", c.engine == "postgresql"},
                {"is_mysql", c.engine == "mysql"},
                {"host", c.host},
                {"port", c.port},
                {"username", c.username},
                {"has_password", c.password_enc.has_value() && !c.password_enc->empty()},
                {"default_db", c.default_db},
                {"environment", c.environment},
                {"env_label", c.env_label()},
                {"is_production", c.environment == "produksi"},
                {"note", c.note},
                // The template engine counts an empty text as true, so sections test these.
                {"has_note", !c.note.empty()},
                {"has_default_db", !c.default_db.empty()},
                {"created_at", core::format_timestamp(c.created_at)}};
}

// The record named by the route's id, or a 404 answer.
std::optional<Connection> load_target(web::Ctx& ctx) {
    // The route admits digits only; an id too long to be a number matches no record either.
    auto id = core::parse_id(ctx.match(1));
    std::optional<Connection> c = id ? Connection::find(*id) : std::nullopt;
    if (!c) ctx.status_page(404, "Not Found");
    return c;
}

void render_form(web::Ctx& ctx, const Connection& c) {
    std::string title = c.id == 0 ? "New connection" : "Edit connection " + c.name;
    Json ports = default_ports_json();
    ctx.render("connections/form.html", {{"title", title},
                                         {"nav", "connections"},
                                         {"conn", conn_json(c)},
                                         {"engines", table_json(store::ENGINES, c.engine)},
                                         {"envs", table_json(store::ENVIRONMENTS, c.environment)},
                                         {"default_ports", ports},
                                         {"default_ports_text", ports.dump()}});
}

void list_view(web::Ctx& ctx) {
    Json conns = Json::array();
    int production = 0;
    auto all = Connection::all_by_name();
    for (const auto& c : all) {
        conns.push_back(conn_json(c));
        if (c.environment == "produksi") ++production;
    }
    ctx.render("connections/index.html", {{"title", "Connections"},
                                          {"nav", "connections"},
                                          {"conns", conns},
                                          {"conn_count", static_cast<std::int64_t>(all.size())},
                                          {"production_count", production},
                                          {"has_production", production > 0},
                                          {"has_conns", !all.empty()}});
}

// The shared body of /koneksi/baru (a record with id 0) and /koneksi/<id>.
void form_view(web::Ctx& ctx, Connection record) {
    if (ctx.req.method != "POST") return render_form(ctx, record);
    // One writing unit around the uniqueness query and the write: it begins IMMEDIATE, so a
    // second administrator saving the same name waits for this one instead of racing past the
    // check. The typed values live only in `edited` until it is saved.
    Fields fields(ctx);
    if (auto problem = key_problem(fields)) {
        ctx.flash("error", *problem);
        // Like any refusal: a new record keeps what was typed (never the password).
        Connection typed = record;
        if (record.id == 0) fill(typed, fields, false);
        return render_form(ctx, typed);
    }
    store::UnitOfWork uow;
    Connection edited = record;
    fill(edited, fields);
    std::optional<std::string> problem = validate(edited);
    if (!problem && record.id != 0 && fields.text("password").empty() &&
        has_stored_password(record) && !same_target(record, edited))
        problem = PASSWORD_AGAIN;
    if (problem) {
        uow.rollback();
        ctx.flash("error", *problem);
        // A stored record is shown as stored, a new one keeps what was typed (never a password).
        return render_form(ctx, record.id == 0 ? edited : record);
    }
    edited.save();
    uow.commit();
    core::log_info("Connection {} (id {}) saved by {}", edited.name, edited.id, ctx.user->username);
    ctx.flash("ok", "Connection saved.");
    ctx.redirect("/koneksi/");
}

void new_view(web::Ctx& ctx) {
    Connection fresh;
    fresh.engine = "postgresql";
    fresh.port = PG_DEFAULT_PORT;
    fresh.environment = "";
    form_view(ctx, fresh);
}

void edit_view(web::Ctx& ctx) {
    auto c = load_target(ctx);
    if (!c) return;
    form_view(ctx, *c);
}

void test_view(web::Ctx& ctx) {
    Fields f(ctx);
    std::optional<Connection> saved;
    if (auto id = core::parse_id_trimmed(f.text("id"))) saved = Connection::find(*id);

    if (auto problem = key_problem(f)) return ctx.json_error(*problem);
    // A throw-away record: it is never saved, and no validation is applied.
    Connection probe;
    fill(probe, f);
    if (f.text("password").empty() && saved) {
        if (has_stored_password(*saved) && !same_target(*saved, probe))
            return ctx.json_error(PASSWORD_AGAIN, 400, {{"password_required", true}});
        probe.password_enc = saved->password_enc;
    }

    try {
        auto driver = dbdrivers::driver_for(dbdrivers::conn_info(probe));
        std::string version = driver->test();
        ctx.json(Json{{"ok", true}, {"version", version}});
    } catch (const dbdrivers::DriverError& e) {
        ctx.json_error(e);
    } catch (const std::exception& e) {
        // Anything else is named by its kind ("TargetError: ..."), as the page has always shown.
        ctx.json_error(std::string(core::type_name_of(e)) + ": " + dbdrivers::error_text(e), 400,
                       core::codes::target_error);
    }
}

void delete_view(web::Ctx& ctx) {
    auto c = load_target(ctx);
    if (!c) return;
    store::UnitOfWork uow;
    c->remove();
    uow.commit();
    core::log_info("Connection {} (id {}) deleted by {}", c->name, c->id, ctx.user->username);
    ctx.flash("ok", "Connection " + c->name + " deleted.");
    ctx.redirect("/koneksi/");
}

}  // namespace

void register_connections(web::App& app) {
    app.get("/koneksi", web::Guard::admin, [](web::Ctx& ctx) { ctx.redirect("/koneksi/"); });
    app.get("/koneksi/", web::Guard::admin, list_view);
    app.route("/koneksi/baru", web::Guard::admin, new_view);
    app.post("/koneksi/tes", web::Guard::admin, test_view);
    app.route(R"(/koneksi/(\d+))", web::Guard::admin, edit_view);
    app.post(R"(/koneksi/(\d+)/hapus)", web::Guard::admin, delete_view);
}

}  // namespace quorvel::views
