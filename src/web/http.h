// The HTTP layer (on web::Server, see server.h): routing with guards, the signed cookie session,
// anti-forgery tokens, flash messages, page rendering, JSON answers and file responses. Views
// register short handlers that receive a Ctx; business rules stay in the engine folders.
#pragma once
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/errors.h"
#include "store/records.h"
#include "web/server.h"
#include "web/templates.h"

namespace quorvel::web {

using Json = nlohmann::json;

inline constexpr const char* SESSION_COOKIE = "quorvel_session";

enum class Guard { none, login, admin };

// Thrown by request helpers for a request that cannot be served as sent (a JSON body nested too
// deeply); the dispatcher answers it with `status` and the message, JSON or page as the path asks.
class BadRequest : public core::Error {
  public:
    explicit BadRequest(const std::string& message, int status = 400)
        : core::Error(message, core::code_for_status(status), status) {}
    const char* type_name() const noexcept override { return "BadRequest"; }
};

class App;

// Everything a handler needs for one request. Lives on the worker thread for the request only.
class Ctx {
  public:
    Ctx(App& app, const httplib::Request& req, httplib::Response& res);

    App& app;
    const httplib::Request& req;
    httplib::Response& res;
    std::optional<store::User> user;  // the signed-in, active user, if any

    const core::Config& config() const;

    // Request data. form() reads url-encoded and multipart fields; query() only the URL query.
    std::string form(const std::string& name) const;
    bool has_form(const std::string& name) const;
    bool checkbox(const std::string& name) const { return !form(name).empty(); }
    std::string query(const std::string& name) const;
    std::string match(size_t i) const;  // regex group i of the route pattern
    // The request's JSON object: parsed only for application/json or application/*+json;
    // an empty object for anything else (absent, other type, unparsable, not an object).
    // Throws BadRequest (answered with 400) for a body nested deeper than core::JSON_MAX_DEPTH.
    Json json_body() const;
    // Peer address of the connection (IPv4-mapped IPv6 written as IPv4). Never a header.
    std::string remote_addr() const;

    // Answers.
    void flash(const std::string& category, const std::string& message);
    void redirect(const std::string& location);
    // Renders templates/<name> inside the layout with the common values added to `context`.
    void render(const std::string& name, Json context = Json::object(), int status = 200);
    void json(const Json& body, int status = 200);
    // The same answer as json() for a body already written as JSON text.
    void json_text(std::string body, int status = 200);
    // {"ok": false, "error": message, "code": code, ...extra} with the given status. Without a
    // code, the one of the status (core::code_for_status): "bad_request" for 400 and so on.
    void json_error(const std::string& message, int status = 400,
                    const Json& extra = Json::object());
    void json_error(const std::string& message, int status, const char* code,
                    const Json& extra = Json::object());
    // A project error's status, message and code as a JSON error answer.
    void json_error(const core::Error& e, const Json& extra = Json::object());
    // A project error answered as it stands: json_error on JSON paths, the error page otherwise.
    void error(const core::Error& e);
    // The error page, or on JSON paths json_error with `code` (default: the status's code).
    void status_page(int status, const std::string& message, const char* code = nullptr);
    // Sends a file honouring Range, If-Range, If-None-Match and If-Modified-Since. With a
    // download name, the answer is an attachment.
    void send_file(const std::filesystem::path& file, const std::string& content_type,
                   const std::string& download_name = "");

    // Session.
    // Re-issues the session (no fixation) with a new server-side sign-in record.
    void login(const store::User& u);
    void logout();  // ends the sign-in record and clears the whole session
    // Re-binds the session to the user's current password hash (after a password change, so
    // this session stays signed in while the user's other sign-ins end).
    void refresh_login(const store::User& u);
    // Id of this request's sign-in record (0 when not signed in).
    std::int64_t sign_in_id = 0;
    const std::string& csrf_token();
    std::string session_value(const std::string& key) const;
    void set_session_value(const std::string& key, const std::string& value);

    // Internal: used by the App.
    Json session;
    bool session_dirty = false;
    bool load_session();
    void save_session();
    bool sign_in_alive(std::int64_t uid);
    void end_sign_in();
    void clear_flashes_after_render() { flashes_taken = true; }
    bool flashes_taken = false;
};

using Handler = std::function<void(Ctx&)>;
using UploadHandler = std::function<void(Ctx&, const httplib::ContentReader&)>;

class App {
  public:
    // Every answer carries the security headers (a content policy without inline scripts or
    // foreign frames, nosniff, same-origin referrers), and GET /static/<file> serves the
    // browser assets; both are set up here, before any route of the views.
    explicit App(const core::Config& cfg);
    ~App();

    const core::Config& config() const { return cfg_; }
    Templates& templates() { return *templates_; }
    Server& server() { return server_; }

    void get(const std::string& pattern, Guard guard, Handler h);
    void post(const std::string& pattern, Guard guard, Handler h);
    // GET and POST on one route.
    void route(const std::string& pattern, Guard guard, Handler h);
    // A POST whose body the handler reads itself (streamed uploads). The guard runs before any
    // body byte is read; the anti-forgery token must come in the X-CSRFToken header.
    void post_upload(const std::string& pattern, Guard guard, UploadHandler h);
    // The same for a PUT whose body is the file itself (the agent's file return). No session
    // guard or anti-forgery check: the handler authenticates before it reads the body.
    void put_upload(const std::string& pattern, UploadHandler h);
    // Routes under this prefix are exempt from the anti-forgery check (the agent API).
    void exempt_csrf_prefix(const std::string& prefix) { csrf_exempt_.push_back(prefix); }

    // Binds (port 0 = any free port) and returns the bound port, or -1.
    int bind(const std::string& host, int port);
    // Serves until stop(); blocks.
    bool listen_after_bind();
    void stop();
    void set_threads(int n);
    // Upper bound on a request body outside upload routes (default 64 MiB; 0 = unlimited).
    void set_payload_limit(size_t bytes);
    // Header, deadline and keep-alive limits of the server (see web::Limits).
    void set_limits(const Limits& l) { server_.set_limits(l); }
    // Serves HTTPS with these PEM files (call before listening); session cookies then carry
    // Secure. Throws std::runtime_error when the files do not make a usable certificate.
    void set_tls(const std::string& cert_file, const std::string& key_file) {
        server_.set_tls(cert_file, key_file);
    }
    bool tls() const { return server_.tls(); }
    // Routes whose work may take long (statement runs, exports, large downloads) run on the
    // long pool; upload routes always do.
    void long_route(const std::string& pattern) { server_.mark_long(pattern); }
    // Routes that run a statement on a target database: each user may have at most
    // `statement_limit` of them running at once (default 16); past it the request gets 429.
    void statement_route(const std::string& pattern);
    void set_statement_limit(int n) { statement_limit_ = n > 0 ? n : 1; }
    // On for a server reached over HTTPS (set by set_tls, or by hand behind a TLS proxy): the
    // session cookie then carries Secure, so a browser never sends it over plain HTTP.
    void set_secure_cookies(bool on) { secure_cookies_ = on; }
    bool secure_cookies() const { return secure_cookies_ || tls(); }

    // Hooks for the desktop launcher and tests. on_page_request runs first for every request
    // that reaches the server (pages, JSON, static files and uploads alike), before any guard.
    std::function<void(const httplib::Request&)> on_page_request;

    // Internal.
    bool csrf_exempt(const std::string& path) const;
    void dispatch(const httplib::Request& req, httplib::Response& res, Guard guard,
                  const Handler& h);

  private:
    struct UploadRoute {
        PathPattern pattern;
        Guard guard;
    };
    void add_security_headers();  // static_files.cpp
    void add_static_routes();     // static_files.cpp
    bool guard_upload(const httplib::Request& req, httplib::Response& res);
    bool body_refused(const httplib::Request& req, httplib::Response& res) const;
    size_t payload_limit_ = 64u << 20;
    bool secure_cookies_ = false;
    core::Config cfg_;
    std::unique_ptr<Templates> templates_;
    Server server_;
    std::vector<std::string> csrf_exempt_;
    std::vector<PathPattern> statement_routes_;
    int statement_limit_ = 16;
    std::mutex running_mu_;
    std::map<std::int64_t, int> running_;  // user id -> statement requests running now
    std::vector<UploadRoute> upload_routes_;
    int threads_ = 32;
};

// True for paths whose errors are answered in JSON.
bool is_json_path(const std::string& path);

// Writes a request body streamed by `reader` into `file`, 1 MiB at a time; refuses bodies over
// `max_bytes` (0 = no limit). Returns the byte count, or nullopt when the body was cut off or too
// large (the partial file is removed). Handles plain bodies; for multipart bodies the file part
// named `field` is written and the other fields are collected into `fields`.
std::optional<std::uint64_t> receive_to_file(
    const httplib::Request& req, const httplib::ContentReader& reader,
    const std::filesystem::path& file, std::uint64_t max_bytes, const std::string& field = "file",
    std::map<std::string, std::string>* fields = nullptr, std::string* filename = nullptr);

}  // namespace quorvel::web
