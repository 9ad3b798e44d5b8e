// User administration for administrators: the list, the form for a new or an existing user, and
// disabling (accounts are never deleted, so audit rows keep their author). Who may manage which
// account and what a form must hold are store::account_rules; the handlers read the form, ask
// the rules once and answer.
#include <optional>
#include <string>

#include "core/log.h"
#include "core/password.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "store/account_rules.h"
#include "store/db.h"
#include "store/records.h"
#include "views/auth_rules.h"
#include "views/views.h"

namespace quorvel::views {

namespace {

namespace rules = store::account_rules;

web::Json ts_or_null(const std::optional<core::Timestamp>& t) {
    return t ? web::Json(core::format_timestamp(*t)) : web::Json(nullptr);
}

web::Json user_json(const store::User& u, const store::User& me) {
    return web::Json{{"id", u.id},
                     {"username", u.username},
                     {"full_name", u.full_name},
                     {"has_full_name", !u.full_name.empty()},
                     {"display_name", u.display_name()},
                     {"is_admin", u.is_admin},
                     {"is_system", u.is_system},
                     {"active", u.active},
                     {"is_new", u.id == 0},
                     {"is_self", u.id != 0 && u.id == me.id},
                     {"can_manage", rules::may_manage(me, u)},
                     {"created_at", core::format_timestamp(u.created_at)},
                     {"last_login_at", ts_or_null(u.last_login_at)}};
}

// Loads the user of the route, answering 404 or 403 itself when it may not be opened.
std::optional<store::User> load_target(web::Ctx& ctx) {
    auto id = core::parse_id(ctx.match(1));
    std::optional<store::User> u = id ? store::User::find(*id) : std::nullopt;
    if (!u) {
        ctx.status_page(404, "Not Found");
        return std::nullopt;
    }
    if (!rules::may_manage(*ctx.user, *u)) {
        ctx.status_page(403, "Forbidden");
        return std::nullopt;
    }
    return u;
}

void render_form(web::Ctx& ctx, const store::User& u) {
    const store::User& me = *ctx.user;
    std::string title = u.id == 0 ? "New user" : "Edit user " + u.username;
    ctx.render("users/form.html", {{"title", title},
                                   {"nav", "users"},
                                   {"user", user_json(u, me)},
                                   {"can_set_system", me.is_system}});
}

void list_view(web::Ctx& ctx) {
    web::Json users = web::Json::array();
    int admins = 0, disabled = 0;
    auto all = store::User::all_ordered();
    for (const auto& u : all) {
        users.push_back(user_json(u, *ctx.user));
        if (u.is_admin) ++admins;
        if (!u.active) ++disabled;
    }
    ctx.render("users/index.html", {{"title", "Users"},
                                    {"nav", "users"},
                                    {"users", users},
                                    {"user_count", static_cast<std::int64_t>(all.size())},
                                    {"admin_count", admins},
                                    {"disabled_count", disabled},
                                    {"has_disabled", disabled > 0}});
}

// The shared body of /users/baru (record with id 0) and /users/<id>.
void form_view(web::Ctx& ctx, store::User record) {
    if (ctx.req.method != "POST") return render_form(ctx, record);
    const store::User& me = *ctx.user;
    rules::UserForm form{core::trim(ctx.form("username")),
                         core::trim(ctx.form("full_name")),
                         ctx.form("password"),
                         ctx.checkbox("is_admin"),
                         ctx.checkbox("active"),
                         ctx.checkbox("is_system")};
    store::User u;
    try {
        store::UnitOfWork uow;
        u = rules::save_user(record, form, me, ctx.sign_in_id);
        uow.commit();
    } catch (const rules::Refused& r) {
        // The form is rendered again from the stored record, so nothing typed is echoed back.
        ctx.flash("error", r.what());
        return render_form(ctx, record);
    }
    core::log_info("User {} saved by {}", u.username, me.username);
    // Changing one's own password here ends one's other sessions, but not this one.
    if (u.id == me.id && !form.password.empty()) ctx.refresh_login(u);
    ctx.flash("ok", "User saved.");
    ctx.redirect("/users/");
}

void new_view(web::Ctx& ctx) {
    store::User fresh;
    fresh.is_admin = false;
    fresh.is_system = false;
    fresh.active = true;
    form_view(ctx, fresh);
}

void edit_view(web::Ctx& ctx) {
    auto u = load_target(ctx);
    if (!u) return;
    form_view(ctx, *u);
}

void disable_view(web::Ctx& ctx) {
    auto u = load_target(ctx);
    if (!u) return;
    try {
        store::UnitOfWork uow;
        rules::disable_user(*u, *ctx.user);
        uow.commit();
        core::log_info("User {} disabled by {}", u->username, ctx.user->username);
        ctx.flash("ok", "User " + u->username + " disabled.");
    } catch (const rules::Refused& r) {
        ctx.flash("error", r.what());
    }
    ctx.redirect("/users/");
}

}  // namespace

void register_users(web::App& app) {
    app.get("/users/", web::Guard::admin, list_view);
    app.route("/users/baru", web::Guard::admin, new_view);
    app.route(R"(/users/(\d+))", web::Guard::admin, edit_view);
    app.post(R"(/users/(\d+)/hapus)", web::Guard::admin, disable_view);
}

}  // namespace quorvel::views
