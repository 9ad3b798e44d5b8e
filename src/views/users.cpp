// User administration for administrators: the list, the form for a new or an existing user, and
// disabling (accounts are never deleted, so audit rows keep their author). System accounts are
// reserved to other system accounts: a customer administrator can neither open nor change them,
// nor grant the role.
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/password.h"
#include "core/timeutil.h"
#include "store/db.h"
#include "store/records.h"
#include "views/auth_rules.h"
#include "views/views.h"

namespace quorvel::views {

namespace {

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
                     {"can_manage", !u.is_system || me.is_system},
                     {"created_at", core::format_timestamp(u.created_at)},
                     {"last_login_at", ts_or_null(u.last_login_at)}};
}

// The id of /users/<id>: digits only (the route guarantees that), and small enough for int64.
std::optional<std::int64_t> parse_id(const std::string& text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// Loads the user of the route, answering 404 or 403 itself when it may not be opened.
std::optional<store::User> load_target(web::Ctx& ctx) {
    auto id = parse_id(ctx.match(1));
    std::optional<store::User> u = id ? store::User::find(*id) : std::nullopt;
    if (!u) {
        ctx.status_page(404, "Not Found");
        return std::nullopt;
    }
    if (u->is_system && !ctx.user->is_system) {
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
    const bool is_new = record.id == 0;
    const bool is_self = !is_new && record.id == me.id;

    std::string username = auth::trim(ctx.form("username"));
    std::string full_name = auth::trim(ctx.form("full_name"));
    std::string password = ctx.form("password");
    bool is_admin = ctx.checkbox("is_admin");
    bool active = ctx.checkbox("active");
    bool is_system = ctx.checkbox("is_system");

    // The form is rendered again from the stored record, so nothing typed is echoed back.
    auto refuse = [&](const std::string& message) {
        ctx.flash("error", message);
        render_form(ctx, record);
    };
    if (username.empty()) return refuse("Username is required.");
    if (auto other = store::User::find_by_username(username); other && other->id != record.id)
        return refuse("Username is already taken.");
    // A new account needs a password; an edit keeps the stored one when the field is empty.
    if ((is_new || !password.empty()) && !store::User::password_long_enough(password))
        return refuse(store::User::password_rule_text());
    if (is_self && !is_admin)
        return refuse("You cannot remove admin rights from your own account.");
    if (is_self && !active) return refuse("You cannot disable your own account.");

    store::User u = record;
    u.username = username;
    u.full_name = full_name;
    u.is_admin = is_admin;
    u.active = active;
    if (me.is_system) u.is_system = is_system;
    if (!password.empty()) u.set_password(password);
    try {
        store::UnitOfWork uow;
        u.save();
        // A disabled account or a password set by an administrator ends the user's sign-ins
        // (one's own current one stays, see refresh_login below).
        if (u.id != 0 && (!u.active || !password.empty()))
            store::UserSession::end_all_for_user(u.id, is_self ? ctx.sign_in_id : 0);
        uow.commit();
    } catch (const store::StoreError& e) {
        // A concurrent save of the same name slipped between the check and the write.
        if (!e.is_constraint()) throw;
        return refuse("Username is already taken.");
    }
    core::log_info("User {} saved by {}", u.username, me.username);
    // Changing one's own password here ends one's other sessions, but not this one.
    if (is_self && !password.empty()) ctx.refresh_login(u);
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
    if (u->id == ctx.user->id) {
        ctx.flash("error", "You cannot delete your own account.");
    } else {
        store::UnitOfWork uow;
        u->active = false;
        u->save();
        store::UserSession::end_all_for_user(u->id);
        uow.commit();
        core::log_info("User {} disabled by {}", u->username, ctx.user->username);
        ctx.flash("ok", "User " + u->username + " disabled.");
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
