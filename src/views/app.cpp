// Application assembly: builds the web application from the configuration.
#include <filesystem>

#include "core/assets.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "store/db.h"
#include "store/migrate.h"
#include "views/views.h"

namespace quorvel::views {

namespace fs = std::filesystem;

void attach_store(const core::Config& cfg) {
    fs::path file = cfg.sqlite_path();
    if (file.empty())
        throw core::CoreError("QUORVEL_DATABASE_URL must be an sqlite:/// URL; other stores are not supported.");
    if (file.has_parent_path()) core::ensure_dir(file.parent_path());
    store::Db::set_path(file);
}

void check_secret_key(const core::Config& cfg) {
    if (cfg.SECRET_KEY.empty())
        throw core::CoreError(
            "QUORVEL_SECRET_KEY is not set. Generate one (for example `openssl rand -hex 32`) and add "
            "QUORVEL_SECRET_KEY=<value> to .env in the server folder.");
}

void prepare_store(const core::Config& cfg) {
    core::set_app_config(cfg);
    core::ensure_private_dir(cfg.INSTANCE_DIR);
    attach_store(cfg);
    auto pending = store::pending_migrations();
    if (!pending.empty())
        throw core::CoreError("The store's schema is behind (" + std::to_string(pending.size()) +
                              " migration(s) pending). Run `quorvel db upgrade` first.");
}

namespace {

std::string content_type_for(const std::string& path) {
    auto ends = [&](const char* s) {
        std::string e(s);
        return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".woff")) return "font/woff";
    if (ends(".map") || ends(".json")) return "application/json";
    if (ends(".html")) return "text/html; charset=utf-8";
    return "application/octet-stream";
}

void register_static(web::App& app) {
    app.server().Get(R"(/static/(.+))", [](const httplib::Request& req, httplib::Response& res) {
        std::string rel = "static/" + req.matches[1].str();
        auto body = core::asset(rel);
        if (!body) {
            res.status = 404;
            res.set_content("404 Not Found\n", "text/plain; charset=utf-8");
            return;
        }
        std::string etag = "\"" + std::to_string(core::asset_mtime(rel)) + "-" + std::to_string(body->size()) + "\"";
        res.set_header("ETag", etag);
        res.set_header("Cache-Control", "public, max-age=3600");
        if (req.get_header_value("If-None-Match") == etag) {
            res.status = 304;
            return;
        }
        res.set_content(*body, content_type_for(rel));
    });
}

}  // namespace

std::unique_ptr<web::App> create_app(const core::Config& cfg) {
    // 1-2. The application with its configuration, and the instance folder.
    core::set_app_config(cfg);
    core::ensure_private_dir(cfg.INSTANCE_DIR);
    // 3. The secret key is required before anything else is attached.
    check_secret_key(cfg);
    // 4. The store (SQLite with WAL, foreign keys and a 30 s busy time-out on every connection).
    attach_store(cfg);
    // 5-7. Login handling, anti-forgery protection and the user loader live in the HTTP layer.
    auto app = std::make_unique<web::App>(cfg);
    app->server().set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                       "object-src 'none'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "same-origin");
    });
    register_static(*app);
    // 8. Route groups in their order.
    register_auth(*app);
    register_main(*app);
    register_connections(*app);
    register_sql(*app);
    register_backup(*app);
    register_users(*app);
    register_agent_api(*app);
    // 9. Agents authenticate with their bearer token instead.
    app->exempt_csrf_prefix("/api/agent");
    // 10-12. Commands are registered by the command line; APP_VERSION and the filters are part
    // of every render.
    // 13. Background work, only in a serving process.
    if (cfg.START_BACKGROUND && core::is_serving_process()) {
        start_reaper();
        start_maintenance();
    }
    return app;
}

}  // namespace quorvel::views
