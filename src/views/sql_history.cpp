// Saved queries (JSON for the editor page) and the query history page.
//
// Ownership decides changes and deletion: the owner, or an administrator, who never takes the
// record over. Visibility (shared, or one's own) decides only the list. The history reads the
// audit log newest first in pages of 100, fetching one row more to learn whether a next page
// exists instead of counting the matches.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/timeutil.h"
#include "sqltext/sqltext.h"
#include "store/db.h"
#include "store/records.h"
#include "views/sql_extra.h"

namespace quorvel::views {

namespace {

constexpr int PAGE_SIZE = 100;
constexpr size_t NAME_MAX_CHARS = 120;
constexpr size_t SQL_PREVIEW_CHARS = 160;

std::string trim_ws(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The first `n` characters of UTF-8 text, never cutting a character.
std::string first_chars(const std::string& s, size_t n) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == n) return s.substr(0, i);
            ++chars;
        }
    }
    return s;
}

// A member read as text: absent and null give "", other non-texts their JSON text.
std::string member_text(const web::Json& body, const char* key) {
    if (!body.contains(key) || body[key].is_null()) return "";
    const auto& v = body[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// The truth of a JSON value: false, null, 0, "", [] and {} are false.
bool truthy(const web::Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// The saved query an `id` member names, when it is a positive whole number (or its text).
std::optional<std::int64_t> id_of(const web::Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
        long long id = v.get<long long>();
        return id > 0 ? std::optional<std::int64_t>(id) : std::nullopt;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        return d >= 1 && d < 9e18 && d == static_cast<double>(static_cast<long long>(d))
                   ? std::optional<std::int64_t>(static_cast<long long>(d))
                   : std::nullopt;
    }
    if (v.is_string()) {
        auto n = core::parse_whole_number(v.get<std::string>());
        return n && *n > 0 ? std::optional<std::int64_t>(*n) : std::nullopt;
    }
    return std::nullopt;
}

std::string display_name(const std::string& username, const std::string& full_name) {
    return full_name.empty() ? username : full_name;
}

void list_saved(web::Ctx& ctx) {
    auto s = store::Db::current().prepare(
        "SELECT q.id, q.name, q.sql, q.shared, q.user_id, u.username, u.full_name "
        "FROM saved_queries q JOIN users u ON u.id = q.user_id "
        "WHERE q.shared OR q.user_id = ? ORDER BY q.name, q.id");
    s.bind(1, ctx.user->id);
    web::Json items = web::Json::array();
    while (s.step()) {
        items.push_back(web::Json{{"id", s.i64(0)},
                                  {"name", s.text(1)},
                                  {"sql", s.text(2)},
                                  {"shared", s.boolean(3)},
                                  {"owner", display_name(s.text(5), s.text(6))},
                                  {"mine", s.i64(4) == ctx.user->id}});
    }
    ctx.json(web::Json{{"ok", true}, {"items", items}});
}

void save_saved(web::Ctx& ctx) {
    web::Json body = ctx.json_body();
    std::string name = trim_ws(member_text(body, "name"));
    std::string sql = member_text(body, "sql");
    if (name.empty() || trim_ws(sql).empty()) return ctx.json_error("Name and SQL are required.");
    store::UnitOfWork uow;
    std::optional<store::SavedQuery> q;
    if (body.contains("id") && truthy(body["id"])) {
        if (auto id = id_of(body["id"])) q = store::SavedQuery::find(*id);
        if (q && q->user_id != ctx.user->id && !ctx.user->is_admin)
            return ctx.json_error("This query belongs to another user.", 403);
    }
    if (!q) {
        q = store::SavedQuery{};
        q->user_id = ctx.user->id;
    }
    q->name = first_chars(name, NAME_MAX_CHARS);
    q->sql = sql;
    q->shared = body.contains("shared") ? truthy(body["shared"]) : true;
    q->save();
    uow.commit();
    ctx.json(web::Json{{"ok", true}, {"id", q->id}});
}

void delete_saved(web::Ctx& ctx) {
    auto id = core::parse_whole_number(ctx.match(1));
    std::optional<store::SavedQuery> q;
    store::UnitOfWork uow;
    if (id) q = store::SavedQuery::find(*id);
    if (!q) return ctx.json_error("Not found.", 404);
    if (q->user_id != ctx.user->id && !ctx.user->is_admin)
        return ctx.json_error("This query belongs to another user.", 403);
    q->remove();
    uow.commit();
    ctx.json(web::Json{{"ok", true}});
}

// Every distinct connection name of the whole log, ascending. Walks the name index from one
// name to the next instead of reading every row, so the cost grows with the names, not the log.
std::vector<std::string> connection_names() {
    auto s = store::Db::current().prepare(
        "WITH RECURSIVE n(name) AS ("
        " SELECT MIN(connection_name) FROM query_logs"
        " UNION ALL"
        " SELECT (SELECT MIN(connection_name) FROM query_logs WHERE connection_name > n.name)"
        " FROM n WHERE n.name IS NOT NULL) "
        "SELECT name FROM n WHERE name IS NOT NULL");
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    return out;
}

std::string url_encode(const std::string& s) {
    return httplib::detail::encode_query_param(s);
}

void history_page(web::Ctx& ctx) {
    const auto& me = *ctx.user;
    std::string where = "1";
    std::vector<std::string> text_args;
    std::optional<std::int64_t> user_filter;
    if (!me.is_admin) {
        user_filter = me.id;
    } else if (auto u = core::parse_whole_number(ctx.query("user")); u && *u != 0) {
        user_filter = *u;
    }
    if (user_filter) where += " AND l.user_id = ?1";
    std::string connection = ctx.query("connection");
    std::string kind = ctx.query("kind");
    std::string q = trim_ws(ctx.query("q"));
    if (!connection.empty()) where += " AND l.connection_name = ?2";
    if (!kind.empty()) where += " AND l.kind = ?3";
    // Not escaped on purpose: % and _ typed by the user keep their wildcard meaning.
    if (!q.empty()) where += " AND l.sql LIKE '%' || ?4 || '%'";

    long long page = 1;
    if (auto p = core::parse_whole_number(ctx.query("page")); p && *p > 1)
        page = std::min<long long>(*p, 1000000000000LL);

    auto s = store::Db::current().prepare(
        "SELECT l.id, l.user_id, l.connection_id, l.connection_name, l.\"database\", l.sql, "
        "l.kind, "
        "l.status, l.\"rows\", l.duration_ms, l.error, l.created_at, u.username, u.full_name "
        "FROM query_logs l LEFT JOIN users u ON u.id = l.user_id WHERE " +
        where + " ORDER BY l.id DESC LIMIT ?5 OFFSET ?6");
    if (user_filter) s.bind(1, *user_filter);
    if (!connection.empty()) s.bind(2, connection);
    if (!kind.empty()) s.bind(3, kind);
    if (!q.empty()) s.bind(4, q);
    s.bind(5, PAGE_SIZE + 1);
    s.bind(6, static_cast<std::int64_t>((page - 1) * PAGE_SIZE));

    web::Json logs = web::Json::array();
    bool has_next = false;
    while (s.step()) {
        if (static_cast<int>(logs.size()) == PAGE_SIZE) {
            has_next = true;
            break;
        }
        std::string sql = s.text(5);
        std::string preview = sqltext::short_form(sql, SQL_PREVIEW_CHARS);
        web::Json rec{{"id", s.i64(0)},
                      {"user_id", s.i64(1)},
                      {"connection_id", s.is_null(2) ? web::Json(nullptr) : web::Json(s.i64(2))},
                      {"connection_name", s.text(3)},
                      {"database", s.text(4)},
                      {"has_database", !s.text(4).empty()},
                      {"sql", sql},
                      {"sql_short", preview},
                      {"sql_cut", preview != sql},
                      {"kind", s.text(6)},
                      {"status", s.text(7)},
                      {"status_ok", s.text(7) == "ok" || s.text(7) == "commit"},
                      {"status_error", s.text(7) == "error"},
                      {"rows", s.is_null(8) ? web::Json(nullptr) : web::Json(s.i64(8))},
                      {"has_rows", !s.is_null(8)},
                      {"duration_ms", s.is_null(9) ? web::Json(nullptr) : web::Json(s.i64(9))},
                      {"has_duration", !s.is_null(9)},
                      {"error", s.is_null(10) ? web::Json(nullptr) : web::Json(s.text(10))},
                      {"created_at", core::format_timestamp(s.ts(11))}};
        std::string username = s.is_null(12) ? "" : s.text(12);
        std::string full_name = s.is_null(13) ? "" : s.text(13);
        rec["user"] = web::Json{{"id", s.i64(1)},
                                {"username", username},
                                {"full_name", full_name},
                                {"display_name", display_name(username, full_name)}};
        logs.push_back(std::move(rec));
    }

    web::Json users = web::Json::array();
    if (me.is_admin) {
        auto us = store::Db::current().prepare(
            "SELECT id, username, full_name FROM users ORDER BY username");
        while (us.step()) {
            std::int64_t id = us.i64(0);
            users.push_back(web::Json{
                {"id", id},
                {"username", us.text(1)},
                {"full_name", us.text(2).empty() ? web::Json(nullptr) : web::Json(us.text(2))},
                {"display_name", display_name(us.text(1), us.text(2))},
                {"selected", user_filter && *user_filter == id}});
        }
    }
    web::Json conn_names = web::Json::array();
    for (auto& n : connection_names())
        conn_names.push_back(web::Json{{"name", n}, {"selected", n == connection}});

    web::Json args = web::Json::object();
    std::string keep;  // the filters as a query string, for the page links
    for (const auto& [k, v] : ctx.req.params) {
        args[k] = v;
        if (k == "page") continue;
        keep += (keep.empty() ? "" : "&") + url_encode(k) + "=" + url_encode(v);
    }
    auto page_url = [&](long long p) {
        return "/sql/riwayat?" + keep + (keep.empty() ? "" : "&") + "page=" + std::to_string(p);
    };
    web::Json kinds = web::Json::array();
    for (auto k : {sqltext::kRead, sqltext::kWrite, sqltext::kDdl, sqltext::kOther, sqltext::kTxn})
        kinds.push_back(web::Json{{"kind", std::string(k)}, {"selected", kind == k}});

    web::Json context{{"title", "Query history"},
                      {"nav", "history"},
                      {"logs", logs},
                      {"has_logs", !logs.empty()},
                      {"has_next", has_next},
                      {"has_prev", page > 1},
                      {"page", page},
                      {"next_url", page_url(page + 1)},
                      {"prev_url", page_url(page - 1)},
                      {"users", users},
                      {"is_admin", me.is_admin},
                      {"conn_names", conn_names},
                      {"kinds", kinds},
                      {"q", q},
                      {"args", args},
                      // An empty first page without filters is a fresh log, not a miss.
                      {"filtered", (me.is_admin && user_filter) || !connection.empty() ||
                                       !kind.empty() || !q.empty() || page > 1}};
    ctx.render("sql/history.html", context);
}

}  // namespace

void register_sql_history(web::App& app) {
    app.get("/sql/api/saved", web::Guard::login, list_saved);
    app.post("/sql/api/saved", web::Guard::login, save_saved);
    app.post(R"(/sql/api/saved/(\d+)/hapus)", web::Guard::login, delete_saved);
    app.get("/sql/riwayat", web::Guard::login, history_page);
}

}  // namespace quorvel::views
