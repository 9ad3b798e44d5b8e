// Application assembly: builds the web application from the configuration.
#include <filesystem>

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
        throw core::CoreError(
            "QUORVEL_DATABASE_URL must be an sqlite:/// URL; other stores are not supported.");
    if (file.has_parent_path()) core::ensure_dir(file.parent_path());
    store::Db::set_path(file);
}

void check_secret_key(const core::Config& cfg) {
    if (cfg.SECRET_KEY.empty())
        throw core::CoreError(
            "QUORVEL_SECRET_KEY is not set. Generate one (for example `openssl rand -hex 32`) and "
            "add "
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

std::unique_ptr<web::App> create_app(const core::Config& cfg) {
    // 1-2. The application with its configuration, and the instance folder.
    core::set_app_config(cfg);
    core::ensure_private_dir(cfg.INSTANCE_DIR);
    // 3. The secret key is required before anything else is attached.
    check_secret_key(cfg);
    // 4. The store (SQLite with WAL, foreign keys and a 30 s busy time-out on every connection).
    attach_store(cfg);
    // 5-7. Login handling, anti-forgery protection, the user loader, the security headers and
    // the static files live in the HTTP layer.
    auto app = std::make_unique<web::App>(cfg);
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
