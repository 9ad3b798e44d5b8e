// Saved queries (JSON for the editor page) and the query history page.
//
// The rules live on the records: who sees and who may change a saved query (store::SavedQuery),
// and how the audit log is read page by page (store::QueryLog::page). The handlers read the
// request, ask the store once and shape the answer.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "sqltext/sqltext.h"
#include "store/db.h"
#include "store/records.h"
#include "views/sql_extra.h"

namespace quorvel::views {

namespace {

constexpr int PAGE_SIZE = 100;
constexpr size_t SQL_PREVIEW_CHARS = 160;

// A member read as text: absent and null give "", other non-texts their JSON text.
std::string member_text(const web::Json& body, const char* key) {
    // The contains test comes first because reading an absent key of a const JSON object is not
    // allowed; a body that is no object at all also ends here. A name sent as the number 42
    // becomes the text "42".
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
    // Text counts by its length alone, so "0" and "false" are true.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// The saved query an `id` member names, when it is a positive whole number (or its text).
std::optional<std::int64_t> id_of(const web::Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
        long long id = v.get<long long>();
        // An unsigned number too large for long long turns negative in the conversion above, so
        // the test for a positive id turns it away too.
        return id > 0 ? std::optional<std::int64_t>(id) : std::nullopt;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The range is tested before the cast, since casting a double that long long cannot hold
        // is undefined. 7.0 gives 7, while 7.5 is cut to 7, no longer equals itself and names no
        // query.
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

void list_saved(web::Ctx& ctx) {
    web::Json items = web::Json::array();
    // The "mine" flag tells authorship, not permission: what a user may change is decided by
    // may_change when saving or deleting.
    for (const auto& [q, owner] : store::SavedQuery::visible_to(ctx.user->id)) {
        items.push_back(web::Json{{"id", q.id},
                                  {"name", q.name},
                                  {"sql", q.sql},
                                  {"shared", q.shared},
                                  {"owner", owner},
                                  {"mine", q.user_id == ctx.user->id}});
    }
    ctx.json(web::Json{{"ok", true}, {"items", items}});
}

void save_saved(web::Ctx& ctx) {
    web::Json body = ctx.json_body();
    std::string name = core::trim(member_text(body, "name"));
    std::string sql = member_text(body, "sql");
    // SQL of nothing but blanks is refused, yet the text is stored untrimmed, as it was sent; the
    // name is stored trimmed.
    if (name.empty() || core::trim(sql).empty())
        return ctx.json_error("Name and SQL are required.");
    // Opened before the lookup, so that finding the record, checking the right to change it and
    // saving it share one unit of work. The 403 return leaves before anything is saved.
    store::UnitOfWork uow;
    std::optional<store::SavedQuery> q;
    // A missing id, null, 0 or "" asks for a new query. The text "0" passes this test, but id_of
    // refuses it, so it ends the same way.
    if (body.contains("id") && truthy(body["id"])) {
        if (auto id = id_of(body["id"])) q = store::SavedQuery::find(*id);
        if (q && !q->may_change(*ctx.user))
            return ctx.json_error("This query belongs to another user.", 403);
    }
    // An id whose record is not found also lands here, so the text is kept as a new query and the
    // caller must take over the id in the answer.
    if (!q) {
        q = store::SavedQuery{};
        // The owner is set on new records only; an administrator who edits another user's query
        // leaves it with its owner.
        q->user_id = ctx.user->id;
    }
    q->name = core::utf8_prefix(name, store::SavedQuery::NAME_MAX_CHARS);
    q->sql = sql;
    // Without this member the query is shared, on an update too, so a caller that wants it private
    // must send false with each save. An explicit null counts as false.
    q->shared = body.contains("shared") ? truthy(body["shared"]) : true;
    q->save();
    uow.commit();
    ctx.json(web::Json{{"ok", true}, {"id", q->id}});
}

void delete_saved(web::Ctx& ctx) {
    // The route admits digits only, but a number may still give no id; that case and an unknown id
    // share the 404 below.
    auto id = core::parse_id(ctx.match(1));
    std::optional<store::SavedQuery> q;
    store::UnitOfWork uow;
    if (id) q = store::SavedQuery::find(*id);
    if (!q) return ctx.json_error("Not found.", 404);
    if (!q->may_change(*ctx.user))
        return ctx.json_error("This query belongs to another user.", 403);
    q->remove();
    uow.commit();
    ctx.json(web::Json{{"ok", true}});
}

std::string url_encode(const std::string& s) {
    // This function belongs to httplib's internal detail namespace, which a library upgrade may
    // change without notice.
    return httplib::detail::encode_query_param(s);
}

web::Json opt_json(const std::optional<std::int64_t>& v) {
    // Null keeps an unknown value apart from a real 0, such as a statement that touched no rows.
    return v ? web::Json(*v) : web::Json(nullptr);
}

web::Json log_json(const store::QueryLog::Entry& e) {
    const store::QueryLog& l = e.log;
    // The full text is compared with this preview for "sql_cut", so the flag is set whenever
    // short_form changed the text in any way, not just when it shortened it.
    std::string preview = sqltext::short_form(l.sql, SQL_PREVIEW_CHARS);
    return web::Json{{"id", l.id},
                     {"user_id", l.user_id},
                     {"connection_id", opt_json(l.connection_id)},
                     {"connection_name", l.connection_name},
                     {"database", l.database},
                     {"has_database", !l.database.empty()},
                     {"sql", l.sql},
                     {"sql_short", preview},
                     {"sql_cut", preview != l.sql},
                     {"kind", l.kind},
                     {"status", l.status},
                     {"status_ok", l.status == "ok" || l.status == "commit"},
                     {"status_error", l.status == "error"},
                     {"rows", opt_json(l.rows)},
                     {"has_rows", l.rows.has_value()},
                     {"duration_ms", opt_json(l.duration_ms)},
                     {"has_duration", l.duration_ms.has_value()},
                     {"error", l.error ? web::Json(*l.error) : web::Json(nullptr)},
                     {"created_at", core::format_timestamp(l.created_at)},
                     {"user", web::Json{{"id", l.user_id},
                                        {"username", e.username},
                                        {"full_name", e.full_name},
                                        {"display_name", e.display_name()}}}};
}

void history_page(web::Ctx& ctx) {
    const auto& me = *ctx.user;
    store::QueryLog::Filter filter;
    filter.page_size = PAGE_SIZE;
    if (!me.is_admin) {
        // Users who are not administrators are held to their own entries, and their "user"
        // parameter is not even read. For administrators a missing, unreadable or zero value
        // leaves the filter open to all users.
        filter.user_id = me.id;
    } else if (auto u = core::parse_whole_number(ctx.query("user")); u && *u != 0) {
        filter.user_id = *u;
    }
    filter.connection_name = ctx.query("connection");
    filter.kind = ctx.query("kind");
    filter.text = core::trim(ctx.query("q"));
    // Zero, negative or unreadable pages leave the filter's default. The upper bound keeps later
    // arithmetic within 64 bits: 1000000000000 pages of 100 entries make 10^14.
    if (auto p = core::parse_whole_number(ctx.query("page")); p && *p > 1)
        filter.page = std::min<long long>(*p, 1000000000000LL);
    const long long page = filter.page;

    auto found = store::QueryLog::page(filter);
    web::Json logs = web::Json::array();
    for (const auto& e : found.entries) logs.push_back(log_json(e));

    web::Json users = web::Json::array();
    // For other users the list stays empty, so the page receives no account names to choose from.
    if (me.is_admin) {
        for (const auto& u : store::User::all_by_username()) {
            users.push_back(web::Json{
                {"id", u.id},
                {"username", u.username},
                {"full_name", u.full_name.empty() ? web::Json(nullptr) : web::Json(u.full_name)},
                {"display_name", u.display_name()},
                {"selected", filter.user_id && *filter.user_id == u.id}});
        }
    }
    web::Json conn_names = web::Json::array();
    for (auto& n : store::QueryLog::connection_names())
        conn_names.push_back(web::Json{{"name", n}, {"selected", n == filter.connection_name}});

    web::Json args = web::Json::object();
    std::string keep;  // the filters as a query string, for the page links
    // A parameter given twice appears twice in the links, while args holds only the value read
    // last.
    for (const auto& [k, v] : ctx.req.params) {
        args[k] = v;
        // page_url appends its own page number: from "kind=x&page=3" only "kind=x" is kept, and
        // the next link ends in "?kind=x&page=4".
        if (k == "page") continue;
        keep += (keep.empty() ? "" : "&") + url_encode(k) + "=" + url_encode(v);
    }
    auto page_url = [&](long long p) {
        return "/sql/riwayat?" + keep + (keep.empty() ? "" : "&") + "page=" + std::to_string(p);
    };
    web::Json kinds = web::Json::array();
    // A kind outside this list still goes into the filter; it merely leaves no choice selected.
    for (auto k : {sqltext::kRead, sqltext::kWrite, sqltext::kDdl, sqltext::kOther, sqltext::kTxn})
        kinds.push_back(web::Json{{"kind", std::string(k)}, {"selected", filter.kind == k}});

    // Both links are built on every page, so has_next and has_prev must decide which one is shown.
    // The user filter counts towards "filtered" for administrators alone, because other users have
    // it set on every request.
    web::Json context{
        {"title", "Query history"},
        {"nav", "history"},
        {"logs", logs},
        {"has_logs", !logs.empty()},
        {"has_next", found.has_next},
        {"has_prev", page > 1},
        {"page", page},
        {"next_url", page_url(page + 1)},
        {"prev_url", page_url(page - 1)},
        {"users", users},
        {"is_admin", me.is_admin},
        {"conn_names", conn_names},
        {"kinds", kinds},
        {"q", filter.text},
        {"args", args},
        // An empty first page without filters is a fresh log, not a miss.
        {"filtered", (me.is_admin && filter.user_id) || !filter.connection_name.empty() ||
                         !filter.kind.empty() || !filter.text.empty() || page > 1}};
    ctx.render("sql/history.html", context);
}

}  // namespace

void register_sql_history(web::App& app) {
    app.get("/sql/api/saved", web::Guard::login, list_saved);
    app.post("/sql/api/saved", web::Guard::login, save_saved);
    // The digits group is what delete_saved reads as match 1; another group placed before it would
    // shift that number.
    app.post(R"(/sql/api/saved/(\d+)/hapus)", web::Guard::login, delete_saved);
    app.get("/sql/riwayat", web::Guard::login, history_page);
}

}  // namespace quorvel::views
