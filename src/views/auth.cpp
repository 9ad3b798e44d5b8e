// Sign-in and one's own account: the first-run setup of the administrator, sign-in with the
// failed-attempt throttle, sign-out and the change of one's own password. The session handling
// itself (re-issue at sign-in, password fingerprint) is the HTTP layer's; this file decides who
// may sign in and where they go next.
#include <string>

#include "core/log.h"
#include "core/password.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "store/db.h"
#include "store/records.h"
#include "views/auth_rules.h"
#include "views/views.h"

namespace quorvel::views {

namespace auth {

bool FailureTable::blocked(const std::string& key, double now) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = fails_.find(key);
    if (it == fails_.end()) return false;
    auto& times = it->second;
    while (!times.empty() && now - times.front() > WINDOW_SEC) times.pop_front();
    if (times.empty()) {
        fails_.erase(it);
        return false;
    }
    return times.size() >= MAX_FAILS;
}

bool FailureTable::try_begin(const std::string& key, double now) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& times = fails_[key];
    while (!times.empty() && now - times.front() > WINDOW_SEC) times.pop_front();
    if (times.size() >= MAX_FAILS) return false;
    add_locked(key, now);
    return true;
}

void FailureTable::record(const std::string& key, double now) {
    std::lock_guard<std::mutex> lock(mu_);
    add_locked(key, now);
}

void FailureTable::add_locked(const std::string& key, double now) {
    fails_[key].push_back(now);
    if (fails_.size() > kPurgeAbove) {
        for (auto it = fails_.begin(); it != fails_.end();) {
            if (it->second.empty() || now - it->second.back() > WINDOW_SEC)
                it = fails_.erase(it);
            else
                ++it;
        }
    }
}

void FailureTable::clear(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    fails_.erase(key);
}

std::size_t FailureTable::stored(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = fails_.find(key);
    return it == fails_.end() ? 0 : it->second.size();
}

std::size_t FailureTable::keys() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fails_.size();
}

FailureTable& failure_table() {
    static FailureTable table;
    return table;
}

std::string failure_key(const std::string& remote, const std::string& username) {
    std::string lower;
    lower.reserve(username.size());
    for (size_t i = 0; i < username.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(username[i]);
        if (c >= 'A' && c <= 'Z') {
            lower += static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < username.size()) {
            // U+00C0..U+00DE (except U+00D7) lower-case to the code point 0x20 higher, which in
            // UTF-8 keeps the lead byte C3 and adds 0x20 to the second byte.
            unsigned char d = static_cast<unsigned char>(username[i + 1]);
            lower += static_cast<char>(c);
            lower += static_cast<char>((d >= 0x80 && d <= 0x9E && d != 0x97) ? d + 0x20 : d);
            ++i;
        } else {
            lower += static_cast<char>(c);
        }
    }
    return remote + "|" + lower;
}

bool safe_next(std::string_view next) {
    if (next.empty() || next[0] != '/') return false;
    if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return false;
    for (char c : next)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

bool valid_setup_username(std::string_view name) {
    if (name.size() < 3 || name.size() > 40) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace auth

namespace {

bool setup_allowed(web::Ctx& ctx) {
    if (store::User::count() != 0) return false;
    if (ctx.config().DESKTOP) return true;
    std::string addr = ctx.remote_addr();
    return addr == "127.0.0.1" || addr == "::1";
}

// A hash to verify against when the name matches no user, so that an unknown name costs the
// same time as a wrong password and the answer time does not tell which names exist.
const std::string& dummy_hash() {
    static const std::string h = core::hash_password("not a password of anyone");
    return h;
}

void setup_view(web::Ctx& ctx) {
    if (!setup_allowed(ctx)) {
        ctx.redirect("/login");
        return;
    }
    if (ctx.req.method != "POST") {
        ctx.render("setup.html", {{"title", "First-time setup"}, {"form", web::Json::object()}});
        return;
    }
    std::string username = core::trim(ctx.form("username"));
    std::string full_name = core::trim(ctx.form("full_name"));
    std::string password = ctx.form("password");
    std::string password2 = ctx.form("password2");
    // Passwords are never sent back into the page.
    web::Json form{{"username", username}, {"full_name", full_name}};
    auto refuse = [&](const std::string& message) {
        ctx.flash("error", message);
        ctx.render("setup.html", {{"title", "First-time setup"}, {"form", form}});
    };
    if (!auth::valid_setup_username(username))
        return refuse("Username: 3-40 characters, letters/numbers/._- only.");
    if (!store::User::password_long_enough(password))
        return refuse(store::User::password_rule_text());
    if (password2 != password) return refuse("Passwords do not match.");

    store::User u;
    {
        store::UnitOfWork uow;
        // Checked again inside the write unit: two setup posts at once must not make two admins.
        if (store::User::count() != 0) {
            uow.rollback();
            ctx.redirect("/login");
            return;
        }
        u.username = username;
        u.full_name = full_name;
        u.is_admin = true;
        u.is_system = false;
        u.active = true;
        u.set_password(password);
        u.save();
        uow.commit();
    }
    core::log_info("Administrator {} created by first-run setup", u.username);
    ctx.login(u);
    ctx.flash("ok", "Admin account created. Next: add a database connection.");
    ctx.redirect("/koneksi/");
}

void login_view(web::Ctx& ctx) {
    if (ctx.user) {
        ctx.redirect("/dashboard");
        return;
    }
    if (setup_allowed(ctx)) {
        ctx.redirect("/setup");
        return;
    }
    if (ctx.req.method != "POST") {
        ctx.render("login.html", {{"title", "Sign in"}});
        return;
    }
    std::string username = core::trim(ctx.form("username"));
    std::string password = ctx.form("password");
    const std::string key = auth::failure_key(ctx.remote_addr(), username);
    auto& table = auth::failure_table();
    // The attempt counts as a failure before the password is examined (see try_begin).
    if (!table.try_begin(key, core::monotonic_seconds())) {
        ctx.flash("error", "Too many failed attempts. Try again in 5 minutes.");
        ctx.render("login.html", {{"title", "Sign in"}, {"username", username}}, 429);
        return;
    }
    auto u = store::User::find_by_username(username);
    bool ok = false;
    if (u) {
        ok = u->check_password(password) && u->is_active();
    } else {
        core::verify_password(dummy_hash(), password);
    }
    if (!ok) {
        ctx.flash("error", "Incorrect username or password.");
        ctx.render("login.html", {{"title", "Sign in"}, {"username", username}}, 401);
        return;
    }
    table.clear(key);
    {
        store::UnitOfWork uow;
        // An older hash form is replaced while the password is at hand; the session is bound
        // to the new hash below.
        if (core::password_needs_rehash(u->password_hash)) u->set_password(password);
        u->last_login_at = store::now();
        u->save();
        uow.commit();
    }
    ctx.login(*u);
    std::string next = ctx.query("next");
    ctx.redirect(auth::safe_next(next) ? next : "/dashboard");
}

void logout_view(web::Ctx& ctx) {
    ctx.logout();
    ctx.redirect("/login");
}

// "Chrome on Linux" from a User-Agent text: enough to tell one's own browsers apart; the page
// shows the full text on hover.
std::string browser_of(const std::string& agent) {
    auto has = [&](const char* s) { return agent.find(s) != std::string::npos; };
    if (agent.empty()) return "Unknown browser";
    std::string b = has("Firefox/")  ? "Firefox"
                    : has("Edg/")    ? "Edge"
                    : has("OPR/")    ? "Opera"
                    : has("Chrome/") ? "Chrome"
                    : has("Safari/") ? "Safari"
                                     : "A browser";
    std::string os = has("Android")                        ? "Android"
                     : has("iPhone") || has("iPad")        ? "iOS"
                     : has("Windows")                      ? "Windows"
                     : has("Mac OS X") || has("Macintosh") ? "macOS"
                     : has("Linux")                        ? "Linux"
                                                           : "";
    return os.empty() ? b : b + " on " + os;
}

// The account page: the change of one's own password and the list of one's open sign-ins.
web::Json account_page(web::Ctx& ctx) {
    web::Json sessions = web::Json::array();
    for (const auto& s : store::UserSession::for_user(ctx.user->id)) {
        sessions.push_back(web::Json{{"created_at", core::format_timestamp(s.created_at)},
                                     {"last_seen_at", core::format_timestamp(s.last_seen_at)},
                                     {"remote_addr", s.remote_addr},
                                     {"browser", browser_of(s.user_agent)},
                                     {"user_agent", s.user_agent},
                                     {"is_current", s.id == ctx.sign_in_id}});
    }
    return web::Json{{"title", "Change password"},
                     {"sessions", sessions},
                     {"session_count", static_cast<std::int64_t>(sessions.size())}};
}

void sign_out_everywhere_view(web::Ctx& ctx) {
    std::int64_t ended = store::UserSession::end_all_for_user(ctx.user->id);
    core::log_info("User {} signed out everywhere ({} session(s))", ctx.user->username, ended);
    ctx.logout();
    ctx.flash("ok", "Signed out everywhere.");
    ctx.redirect("/login");
}

void change_password_view(web::Ctx& ctx) {
    if (ctx.req.method != "POST") {
        ctx.render("change_password.html", account_page(ctx));
        return;
    }
    std::string old_password = ctx.form("old_password");
    std::string new_password = ctx.form("new_password");
    std::string new_password2 = ctx.form("new_password2");
    auto refuse = [&](const std::string& message) {
        ctx.flash("error", message);
        ctx.render("change_password.html", account_page(ctx));
    };
    if (!ctx.user->check_password(old_password)) return refuse("Current password is incorrect.");
    if (!store::User::password_long_enough(new_password))
        return refuse(store::User::password_rule_text("New password"));
    if (new_password2 != new_password) return refuse("New passwords do not match.");

    std::optional<store::User> u;
    {
        store::UnitOfWork uow;
        u = store::User::find(ctx.user->id);
        if (!u) return ctx.status_page(404, "Not Found");
        u->set_password(new_password);
        u->save();
        uow.commit();
    }
    // The stored hash changed, so every other session of this user no longer matches its
    // fingerprint; this one is re-bound and stays signed in.
    ctx.refresh_login(*u);
    ctx.flash("ok", "Password changed.");
    ctx.redirect("/dashboard");
}

}  // namespace

void register_auth(web::App& app) {
    app.route("/setup", web::Guard::none, setup_view);
    app.route("/login", web::Guard::none, login_view);
    app.post("/logout", web::Guard::login, logout_view);
    app.route("/akun/password", web::Guard::login, change_password_view);
    app.post("/akun/keluar-semua", web::Guard::login, sign_out_everywhere_view);
}

}  // namespace quorvel::views
