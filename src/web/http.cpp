// Request dispatch: session cookie, user loading, anti-forgery check, guards, answers.
//
// The session is a signed cookie: base64url(JSON) "." base64url(HMAC-SHA256(SECRET_KEY)). It holds
// the user id, a fingerprint of the user's password hash (so a password change ends the other
// sessions), the random id of its sign-in record in the store, the anti-forgery token and pending
// flash messages. A cookie whose signature does not verify is ignored, as if there were none; a
// signed-in cookie counts only while its sign-in record exists (sign-out deletes it, so a copied
// cookie dies with it) and is within its idle and absolute lifetimes.
#include "web/http.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "core/crypto.h"
#include "core/jsontext.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "store/db.h"

namespace quorvel::web {

namespace fs = std::filesystem;

bool is_json_path(const std::string& path) {
    return path.rfind("/api/", 0) == 0 || path.rfind("/sql/api/", 0) == 0;
}

namespace {

thread_local std::chrono::steady_clock::time_point t_request_start;

std::string status_text(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        default:
            return "Error";
    }
}

std::string fingerprint(const core::Config& cfg, const std::string& password_hash) {
    // Every signed-in request compares it; the last one computed on this thread is kept, keyed
    // by everything it depends on, so a new password or key still gives a new fingerprint.
    struct Last {
        std::string key, hash, fp;
    };
    thread_local Last last;
    if (!last.fp.empty() && last.hash == password_hash && last.key == cfg.SECRET_KEY)
        return last.fp;
    std::string fp =
        core::hex(core::hmac_sha256(cfg.SECRET_KEY, "fp|" + password_hash)).substr(0, 20);
    last = Last{cfg.SECRET_KEY, password_hash, fp};
    return fp;
}

// The session document of the last cookie whose signature verified on this thread, keyed by the
// exact cookie text and the key: the same bytes under the same key verify the same way, so a
// browser's repeated requests skip the HMAC, base64 and JSON work. Anything else is checked in
// full.
struct VerifiedCookie {
    std::string key, raw;
    Json session;
};
thread_local VerifiedCookie t_verified;

std::string cookie_value(const httplib::Request& req, const std::string& name) {
    std::string header = req.get_header_value("Cookie");
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string part = header.substr(pos, end - pos);
        pos = end + 1;
        size_t a = part.find_first_not_of(' ');
        if (a == std::string::npos) continue;
        part = part.substr(a);
        size_t eq = part.find('=');
        if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    }
    return "";
}

// The anti-forgery token a POST carries: the X-CSRFToken header, else the csrf_token field of
// its form body (url-encoded or multipart). Never the URL's query string, which ends up in
// logs, browser history and Referer headers.
std::string csrf_sent(const httplib::Request& req) {
    if (req.has_header("X-CSRFToken")) return req.get_header_value("X-CSRFToken");
    if (req.has_file("csrf_token")) return req.get_file_value("csrf_token").content;
    std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/x-www-form-urlencoded", 0) != 0) return "";
    httplib::Params fields;
    httplib::detail::parse_query_text(req.body, fields);
    auto it = fields.find("csrf_token");
    return it == fields.end() ? "" : it->second;
}

std::string http_date(time_t t) {
    char buf[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::optional<time_t> parse_http_date(const std::string& s) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end) return std::nullopt;
    return timegm(&tm);
}

// The one answer to an internal failure: logged with the request, and told to the client only as
// a generic 500 (JSON for JSON paths, plain text otherwise), never with the failure's own text.
void internal_error(const httplib::Request& req, httplib::Response& res, const std::string& what) {
    core::log_error("Unhandled failure in {} {}: {}", req.method, req.path, what);
    res = httplib::Response();
    res.status = 500;
    if (is_json_path(req.path)) {
        Json body{
            {"ok", false}, {"error", "Internal server error."}, {"code", core::codes::internal}};
        res.set_content(body.dump(), "application/json");
    } else {
        res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
    }
}

// What a handler's exception becomes: a refusal (a project error below 500) is answered with its
// status, message and code, wherever no view named it; a store failure (most often a full disk)
// with a clear 503, never a bare 500; anything else with the internal error. True for a refusal,
// whose session (flash messages, a new token) is kept as for any other answer.
bool answer_failure(Ctx& ctx, const std::exception& e) {
    const httplib::Request& req = ctx.req;
    if (auto* own = dynamic_cast<const core::Error*>(&e); own && own->refusal()) {
        ctx.res = httplib::Response();
        ctx.error(*own);
        return true;
    }
    if (auto* store_failure = dynamic_cast<const store::StoreError*>(&e)) {
        core::log_error("Store failure in {} {}: {}", req.method, req.path, e.what());
        ctx.res = httplib::Response();
        bool full = (store_failure->code() & 0xFF) == SQLITE_FULL;
        ctx.status_page(503, full ? "The server's store cannot be written (disk full). Nothing was "
                                    "saved; try again once space has been freed."
                                  : "The server's store cannot be used right now (" +
                                        std::string(e.what()) + "). Try again in a moment.");
        return false;
    }
    internal_error(req, ctx.res, e.what());
    return false;
}

}  // namespace

// ---------------------------------------------------------------- Ctx

Ctx::Ctx(App& a, const httplib::Request& rq, httplib::Response& rs) : app(a), req(rq), res(rs) {
    session = Json::object();
}

const core::Config& Ctx::config() const {
    return app.config();
}

std::string Ctx::form(const std::string& name) const {
    if (req.has_param(name.c_str())) return req.get_param_value(name.c_str());
    if (req.has_file(name.c_str())) return req.get_file_value(name.c_str()).content;
    return "";
}

bool Ctx::has_form(const std::string& name) const {
    return req.has_param(name.c_str()) || req.has_file(name.c_str());
}

std::string Ctx::query(const std::string& name) const {
    return req.has_param(name.c_str()) ? req.get_param_value(name.c_str()) : "";
}

std::string Ctx::match(size_t i) const {
    return i < req.matches.size() ? req.matches[i].str() : "";
}

Json Ctx::json_body() const {
    std::string type = req.get_header_value("Content-Type");
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool is_json =
        type == "application/json" || (type.rfind("application/", 0) == 0 && type.size() > 5 &&
                                       type.substr(type.size() - 5) == "+json");
    if (!is_json || req.body.empty()) return Json::object();
    Json j;
    if (core::parse_json_limited(req.body, j) == core::JsonParse::too_deep)
        throw BadRequest("The JSON body is nested too deeply.");
    if (j.is_discarded() || !j.is_object()) return Json::object();
    return j;
}

std::string Ctx::remote_addr() const {
    std::string a = req.remote_addr;
    if (a.rfind("::ffff:", 0) == 0 && a.find('.') != std::string::npos) a = a.substr(7);
    return a;
}

void Ctx::flash(const std::string& category, const std::string& message) {
    if (!session.contains("_flashes")) session["_flashes"] = Json::array();
    session["_flashes"].push_back(Json{{"category", category}, {"message", message}});
    session_dirty = true;
}

void Ctx::redirect(const std::string& location) {
    res.status = 302;
    res.set_header("Location", location);
}

void Ctx::render(const std::string& name, Json context, int status) {
    if (!context.is_object()) context = Json::object();
    Json common = Json::object();
    common["APP_VERSION"] = core::VERSION;
    common["csrf_token"] = csrf_token();
    common["desktop"] = config().DESKTOP;
    // The password forms show the one length rule the server checks.
    common["password_min_chars"] = store::User::PASSWORD_MIN_CHARS;
    if (user) {
        common["current_user"] = Json{{"id", user->id},
                                      {"username", user->username},
                                      {"display_name", user->display_name()},
                                      {"is_admin", user->is_admin},
                                      {"is_system", user->is_system}};
    } else {
        common["current_user"] = nullptr;
    }
    Json flashes = Json::array();
    if (session.contains("_flashes")) {
        for (auto& f : session["_flashes"]) {
            std::string cat = f.value("category", "message");
            flashes.push_back(Json{{"category", cat},
                                   {"message", f.value("message", "")},
                                   {"is_ok", cat == "ok"},
                                   {"is_error", cat == "error"},
                                   {"is_message", cat != "ok" && cat != "error"}});
        }
        session.erase("_flashes");
        session_dirty = true;
    }
    common["flashes"] = flashes;
    for (auto it = common.begin(); it != common.end(); ++it)
        if (!context.contains(it.key())) context[it.key()] = it.value();
    if (context.contains("nav") && context["nav"].is_string())
        context["nav_" + context["nav"].get<std::string>()] = true;
    std::string body = app.templates().render(name, context);
    Json layout = context;
    layout["content"] = body;
    std::string page =
        app.templates().has("layout.html") ? app.templates().render("layout.html", layout) : body;
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(page, "text/html; charset=utf-8");
}

void Ctx::json(const Json& body, int status) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void Ctx::json_text(std::string body, int status) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.body = std::move(body);  // moved, not copied as set_content would
    auto types = res.headers.equal_range("Content-Type");
    res.headers.erase(types.first, types.second);
    res.set_header("Content-Type", "application/json");
}

void Ctx::json_error(const std::string& message, int status, const Json& extra) {
    json_error(message, status, core::code_for_status(status), extra);
}

void Ctx::json_error(const std::string& message, int status, const char* code, const Json& extra) {
    Json body = Json{{"ok", false}, {"error", message}, {"code", code}};
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    json(body, status);
}

void Ctx::json_error(const core::Error& e, const Json& extra) {
    json_error(e.what(), e.status(), e.error_code(), extra);
}

void Ctx::error(const core::Error& e) {
    if (is_json_path(req.path))
        json_error(e);
    else
        status_page(e.status(), e.what());
}

void Ctx::status_page(int status, const std::string& message, const char* code) {
    if (is_json_path(req.path)) {
        json_error(message, status, code ? code : core::code_for_status(status));
        return;
    }
    res.status = status;
    std::string page;
    if (app.templates().has("error.html")) {
        try {
            Json c{{"status", status}, {"message", message}, {"title", message}};
            render("error.html", c, status);
            return;
        } catch (...) {
        }
    }
    res.set_content(std::to_string(status) + " " + message + "\n", "text/plain; charset=utf-8");
}

void Ctx::send_file(const fs::path& file, const std::string& content_type,
                    const std::string& download_name) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        status_page(404, "Not Found");
        return;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const time_t mtime = st.st_mtime;
    const std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(mtime) + "\"";
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", http_date(mtime));
    if (!download_name.empty()) {
        std::string ascii;
        for (char c : download_name)
            ascii += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? c : '_';
        res.set_header("Content-Disposition", "attachment; filename=\"" + ascii + "\"");
    }
    // The library re-applies ranges to provider answers and gets several cases wrong, so ranges
    // are handled here and its own list is cleared.
    auto& mutable_req = const_cast<httplib::Request&>(req);
    mutable_req.ranges.clear();

    std::string inm = req.get_header_value("If-None-Match");
    if (!inm.empty()) {
        if (inm == "*" || inm.find(etag) != std::string::npos) {
            res.status = 304;
            return;
        }
    } else if (req.has_header("If-Modified-Since")) {
        auto since = parse_http_date(req.get_header_value("If-Modified-Since"));
        if (since && mtime <= *since) {
            res.status = 304;
            return;
        }
    }

    std::uint64_t first = 0, last = size ? size - 1 : 0;
    bool partial = false;
    std::string range = req.get_header_value("Range");
    if (!range.empty() && req.has_header("If-Range")) {
        std::string ir = req.get_header_value("If-Range");
        bool matches = ir == etag;
        if (!matches) {
            auto d = parse_http_date(ir);
            matches = d && *d == mtime;
        }
        if (!matches) range.clear();
    }
    if (range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos) {
        std::string range_set = range.substr(6);
        size_t dash = range_set.find('-');
        bool valid = dash != std::string::npos;
        std::string a = valid ? range_set.substr(0, dash) : "",
                    b = valid ? range_set.substr(dash + 1) : "";
        auto digits = [](const std::string& s) {
            return !s.empty() && s.size() < 20 &&
                   s.find_first_not_of("0123456789") == std::string::npos;
        };
        if (valid && digits(a) && (b.empty() || digits(b))) {
            first = std::stoull(a);
            last = b.empty() ? size - 1 : std::min<std::uint64_t>(std::stoull(b), size - 1);
            if (first >= size || (!b.empty() && std::stoull(b) < first)) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            partial = true;
        } else if (valid && a.empty() && digits(b)) {
            std::uint64_t n = std::stoull(b);
            if (n == 0 || size == 0) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            first = n >= size ? 0 : size - n;
            last = size - 1;
            partial = true;
        }
        // Anything else is ignored and the whole file is sent.
    }
    std::uint64_t length = size == 0 ? 0 : last - first + 1;
    if (partial) {
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(last) + "/" + std::to_string(size));
    } else {
        res.status = 200;
    }
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    std::uint64_t base = first;
    res.set_content_provider(static_cast<size_t>(length), content_type,
                             [in, base](size_t offset, size_t len, httplib::DataSink& sink) {
                                 static constexpr size_t kChunk = 1 << 20;
                                 std::string buf(std::min(len, kChunk), '\0');
                                 in->seekg(static_cast<std::streamoff>(base + offset));
                                 in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                 std::streamsize got = in->gcount();
                                 if (got <= 0) return false;
                                 return sink.write(buf.data(), static_cast<size_t>(got));
                             });
}

void Ctx::login(const store::User& u) {
    // A new session: nothing from before the sign-in survives, and the sign-in it replaces (if
    // any) ends on the server too.
    end_sign_in();
    store::Timestamp t = store::now();
    store::UserSession::end_expired(t.plus(-3600 * config().SESSION_IDLE_HOURS),
                                    t.plus(-86400 * config().SESSION_MAX_DAYS));
    session = Json::object();
    session["uid"] = std::to_string(u.id);
    session["fp"] = fingerprint(config(), u.password_hash);
    session["csrf"] = core::hex(core::random_bytes(20));
    session["sid"] =
        store::UserSession::open(u.id, remote_addr(), req.get_header_value("User-Agent"));
    if (auto rec = store::UserSession::find_by_token(session_value("sid"))) sign_in_id = rec->id;
    session_dirty = true;
    user = u;
}

void Ctx::refresh_login(const store::User& u) {
    // Every other sign-in of the user ends; this one stays.
    store::UserSession::end_all_for_user(u.id, sign_in_id);
    session["fp"] = fingerprint(config(), u.password_hash);
    session_dirty = true;
    user = u;
}

void Ctx::end_sign_in() {
    std::string sid = session_value("sid");
    if (sid.empty()) return;
    if (auto rec = store::UserSession::find_by_token(sid)) store::UserSession::end(rec->id);
    sign_in_id = 0;
}

void Ctx::logout() {
    end_sign_in();
    session = Json::object();
    session_dirty = true;
    user.reset();
}

const std::string& Ctx::csrf_token() {
    if (!session.contains("csrf") || !session["csrf"].is_string()) {
        session["csrf"] = core::hex(core::random_bytes(20));
        session_dirty = true;
    }
    return session["csrf"].get_ref<const std::string&>();
}

std::string Ctx::session_value(const std::string& key) const {
    if (session.contains(key) && session[key].is_string()) return session[key].get<std::string>();
    return "";
}

void Ctx::set_session_value(const std::string& key, const std::string& value) {
    session[key] = value;
    session_dirty = true;
}

bool Ctx::load_session() {
    std::string raw = cookie_value(req, SESSION_COOKIE);
    size_t dot = raw.find('.');
    if (raw.empty() || dot == std::string::npos) return false;
    const std::string& secret = config().SECRET_KEY;
    // Constant time: the kept cookie is another browser's credential when threads are shared.
    if (!t_verified.raw.empty() && t_verified.key == secret &&
        core::equal_constant_time(t_verified.raw, raw)) {
        session = t_verified.session;
    } else {
        std::string payload = raw.substr(0, dot);
        auto sig = core::base64_decode(raw.substr(dot + 1));
        if (!sig || !core::equal_constant_time(
                        *sig, core::hmac_sha256(secret, "quorvel_session." + payload)))
            return false;
        auto body = core::base64_decode(payload);
        if (!body) return false;
        Json j = Json::parse(*body, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return false;
        session = j;
        t_verified = VerifiedCookie{secret, raw, std::move(j)};
    }
    // The user loader: the id as text back to an integer; missing, disabled or re-passworded
    // users count as signed out.
    if (auto uid = core::parse_id(session_value("uid"))) {
        auto u = store::User::find(*uid);
        if (u && u->is_active() && session_value("fp") == fingerprint(config(), u->password_hash) &&
            sign_in_alive(u->id))
            user = u;
    }
    return true;
}

bool Ctx::sign_in_alive(std::int64_t uid) {
    // The server-side record of this sign-in must still exist, belong to the user, and be
    // within its idle and absolute lifetimes; one that has run out is removed.
    auto rec = store::UserSession::find_by_token(session_value("sid"));
    if (!rec || rec->user_id != uid) return false;
    store::Timestamp t = store::now();
    if (t.wall - rec->last_seen_at.wall > 3600 * config().SESSION_IDLE_HOURS ||
        t.wall - rec->created_at.wall > 86400 * config().SESSION_MAX_DAYS) {
        store::UserSession::end(rec->id);
        return false;
    }
    // Written at most once a minute, so the editor's frequent polls cost one read each.
    if (t.wall - rec->last_seen_at.wall >= 60) {
        try {
            store::UserSession::touch(rec->id, t);
        } catch (const store::StoreError& e) {
            // A store that cannot be written (a full disk) must not sign anyone out.
            core::log_error("Sign-in {} could not be marked as seen: {}", rec->id, e.what());
        }
    }
    sign_in_id = rec->id;
    return true;
}

void Ctx::save_session() {
    if (!session_dirty) return;
    std::string cookie;
    if (session.empty()) {
        cookie = std::string(SESSION_COOKIE) + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
    } else {
        std::string payload = core::base64_encode(session.dump(), true, false);
        std::string sig = core::base64_encode(
            core::hmac_sha256(config().SECRET_KEY, "quorvel_session." + payload), true, false);
        cookie = std::string(SESSION_COOKIE) + "=" + payload + "." + sig +
                 "; Path=/; HttpOnly; SameSite=Lax";
    }
    if (app.secure_cookies()) cookie += "; Secure";
    res.set_header("Set-Cookie", cookie);
}

// ---------------------------------------------------------------- App

App::App(const core::Config& cfg) : cfg_(cfg), templates_(std::make_unique<Templates>()) {
    server_.set_payload_max_length(payload_limit_);
    add_security_headers();
    add_static_routes();
    // Statement runs and exports wait on target databases: they get the long pool, so they
    // never keep sign-in, pages, state polls or Cancel waiting.
    long_route("/sql/api/run");
    long_route("/sql/api/export(/.*)?");
    statement_route("/sql/api/run");
    statement_route("/sql/api/export(/.*)?");
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        t_request_start = std::chrono::steady_clock::now();
        // Any request counts: the desktop window only has to show that it reached the server.
        if (on_page_request) on_page_request(req);
        if (req.method == "POST" && guard_upload(req, res)) return Server::HandlerResponse::Handled;
        if (body_refused(req, res)) return Server::HandlerResponse::Handled;
        return Server::HandlerResponse::Unhandled;
    });
    server_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                            t_request_start)
                      .count();
        // Only method, path and status: query strings and bodies may hold secrets.
        core::log_line("HTTP",
                       fmt::format("{} {} {} {:.1f}ms", req.method, req.path, res.status, ms));
    });
    server_.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "unknown exception";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            internal_error(req, res, what);
        });
    server_.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || res.has_header("Content-Length")) return;
        if (is_json_path(req.path)) {
            Json j{{"ok", false},
                   {"error", status_text(res.status)},
                   {"code", core::code_for_status(res.status)}};
            res.set_content(j.dump(), "application/json");
        } else {
            res.set_content(std::to_string(res.status) + " " + status_text(res.status) + "\n",
                            "text/plain; charset=utf-8");
        }
    });
}

App::~App() = default;

bool App::csrf_exempt(const std::string& path) const {
    // A prefix covers itself and what lies below it, never a sibling such as "/api/agentx".
    for (auto& p : csrf_exempt_) {
        if (path.rfind(p, 0) != 0) continue;
        if (path.size() == p.size() || p.back() == '/' || path[p.size()] == '/') return true;
    }
    return false;
}

void App::dispatch(const httplib::Request& req, httplib::Response& res, Guard guard,
                   const Handler& h) {
    Ctx ctx(*this, req, res);
    try {
        ctx.load_session();
        if (req.method == "POST" && !csrf_exempt(req.path)) {
            std::string sent = csrf_sent(req);
            std::string want = ctx.session_value("csrf");
            if (sent.empty() || want.empty() || !core::equal_constant_time(sent, want)) {
                ctx.status_page(
                    400, sent.empty() ? "The CSRF token is missing." : "The CSRF token is invalid.",
                    core::codes::csrf);
                ctx.save_session();
                return;
            }
        }
        if (guard != Guard::none && !ctx.user) {
            ctx.flash("message", "Please log in first.");
            // The page as requested, query included and in its own order; an absolute-form
            // target keeps only its path, so `next` always names a page of this site.
            std::string next = !req.target.empty() && req.target[0] == '/' ? req.target : req.path;
            ctx.redirect("/login?next=" + httplib::detail::encode_query_param(next));
            ctx.save_session();
            return;
        }
        if (guard == Guard::admin && !ctx.user->is_admin) {
            ctx.status_page(403, "Forbidden");
            ctx.save_session();
            return;
        }
        // Each user's concurrently running statements are bounded, so one account cannot fill
        // the long pool and keep everyone else's statements waiting.
        std::optional<std::int64_t> counted;
        if (ctx.user) {
            for (auto& p : statement_routes_) {
                if (!p.matches(req.path)) continue;
                std::lock_guard lk(running_mu_);
                int& n = running_[ctx.user->id];
                if (n >= statement_limit_) {
                    if (n == 0) running_.erase(ctx.user->id);
                    ctx.json_error("Too many statements are running for your account", 429,
                                   core::codes::too_many_statements);
                    ctx.save_session();
                    return;
                }
                ++n;
                counted = ctx.user->id;
                break;
            }
        }
        struct Release {
            App& app;
            std::optional<std::int64_t> id;
            ~Release() {
                if (!id) return;
                std::lock_guard lk(app.running_mu_);
                if (--app.running_[*id] <= 0) app.running_.erase(*id);
            }
        } release{*this, counted};
        h(ctx);
    } catch (const std::exception& e) {
        if (!answer_failure(ctx, e)) return;
    }
    ctx.save_session();
}

void App::get(const std::string& pattern, Guard guard, Handler h) {
    server_.Get(pattern, [this, guard, h](const httplib::Request& req, httplib::Response& res) {
        dispatch(req, res, guard, h);
    });
}

void App::post(const std::string& pattern, Guard guard, Handler h) {
    server_.Post(pattern, [this, guard, h](const httplib::Request& req, httplib::Response& res) {
        dispatch(req, res, guard, h);
    });
}

void App::route(const std::string& pattern, Guard guard, Handler h) {
    get(pattern, guard, h);
    post(pattern, guard, h);
}

bool App::guard_upload(const httplib::Request& req, httplib::Response& res) {
    for (auto& r : upload_routes_) {
        if (!r.pattern.matches(req.path)) continue;
        Ctx ctx(*this, req, res);
        ctx.load_session();
        // The body is not read yet: the header is the only place for the token.
        std::string sent = req.get_header_value("X-CSRFToken");
        std::string want = ctx.session_value("csrf");
        if (!csrf_exempt(req.path) &&
            (sent.empty() || want.empty() || !core::equal_constant_time(sent, want))) {
            ctx.status_page(400, "The CSRF token is missing.", core::codes::csrf);
            res.set_header("Connection", "close");
            return true;
        }
        if (r.guard != Guard::none && !ctx.user) {
            ctx.status_page(401, "Please log in first.");
            res.set_header("Connection", "close");
            return true;
        }
        if (r.guard == Guard::admin && !ctx.user->is_admin) {
            ctx.status_page(403, "Forbidden");
            res.set_header("Connection", "close");
            return true;
        }
        return false;
    }
    return false;
}

void App::post_upload(const std::string& pattern, Guard guard, UploadHandler h) {
    upload_routes_.push_back({PathPattern(pattern), guard});
    server_.Post(pattern, [this, h](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
        Ctx ctx(*this, req, res);
        try {
            ctx.load_session();
            h(ctx, reader);
        } catch (const std::exception& e) {
            if (!answer_failure(ctx, e)) return;
        }
        ctx.save_session();
    });
}

void App::put_upload(const std::string& pattern, UploadHandler h) {
    // Listed with the upload routes so that the body limit of ordinary routes leaves it alone.
    upload_routes_.push_back({PathPattern(pattern), Guard::none});
    server_.Put(pattern, [this, h](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
        Ctx ctx(*this, req, res);
        try {
            h(ctx, reader);
        } catch (const std::exception& e) {
            answer_failure(ctx, e);
        }
    });
}

int App::bind(const std::string& host, int port) {
    if (port == 0) return server_.bind_to_any_port(host);
    return server_.bind_to_port(host, port) ? port : -1;
}

bool App::listen_after_bind() {
    return server_.listen_after_bind();
}
void App::stop() {
    server_.stop();
}
void App::set_threads(int n) {
    threads_ = n > 0 ? n : 1;
    server_.set_threads(threads_);
}
void App::set_payload_limit(size_t bytes) {
    payload_limit_ = bytes;
    server_.set_payload_max_length(bytes);
}
void App::statement_route(const std::string& pattern) {
    statement_routes_.emplace_back(pattern);
}

bool App::body_refused(const httplib::Request& req, httplib::Response& res) const {
    // Upload routes count their own bytes; every other route's body is held in memory, so a
    // declared length over the limit is refused before any of it is read (a chunked body is
    // cut off by the server once it passes the limit).
    for (auto& r : upload_routes_)
        if (r.pattern.matches(req.path)) return false;
    std::string len = req.get_header_value("Content-Length");
    bool too_long = !len.empty() && payload_limit_ &&
                    (len.size() > 18 || std::strtoull(len.c_str(), nullptr, 10) > payload_limit_);
    if (!too_long) return false;
    res.status = 413;
    res.set_header("Connection", "close");
    res.set_content("413 Payload Too Large\n", "text/plain; charset=utf-8");
    return true;
}

std::optional<std::uint64_t> receive_to_file(const httplib::Request& req,
                                             const httplib::ContentReader& reader,
                                             const fs::path& file, std::uint64_t max_bytes,
                                             const std::string& field,
                                             std::map<std::string, std::string>* fields,
                                             std::string* filename) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return std::nullopt;
    std::uint64_t total = 0;
    bool too_big = false;
    bool ok;
    if (req.is_multipart_form_data()) {
        std::string current;
        bool in_file = false;
        ok = reader(
            [&](const httplib::MultipartFormData& part) {
                current = part.name;
                in_file = part.name == field;
                if (in_file && filename) *filename = part.filename;
                return true;
            },
            [&](const char* data, size_t len) {
                if (in_file) {
                    total += len;
                    if (max_bytes && total > max_bytes) {
                        too_big = true;
                        return false;
                    }
                    out.write(data, static_cast<std::streamsize>(len));
                    return static_cast<bool>(out);
                }
                if (fields) {
                    std::string& v = (*fields)[current];
                    if (v.size() + len > 65536) return false;
                    v.append(data, len);
                }
                return true;
            });
    } else {
        ok = reader([&](const char* data, size_t len) {
            total += len;
            if (max_bytes && total > max_bytes) {
                too_big = true;
                return false;
            }
            out.write(data, static_cast<std::streamsize>(len));
            return static_cast<bool>(out);
        });
    }
    out.close();
    if (!ok || too_big || !out) {
        std::error_code ec;
        fs::remove(file, ec);
        return std::nullopt;
    }
    return total;
}

}  // namespace quorvel::web
