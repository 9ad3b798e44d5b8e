// The route groups of the web interface and the administrative commands, and the application
// assembly that puts them together.
#pragma once
#include <CLI/CLI.hpp>
#include <memory>

#include "core/config.h"
#include "web/http.h"

namespace quorvel::views {

// Assembles the web application from a configuration, in this order: instance folder, secret
// key check, store, login handling, anti-forgery, user loader, route groups, agent exemption,
// page helpers, and, in a serving process only, the background work. Throws core::CoreError
// "QUORVEL_SECRET_KEY is not set. ..." when the key is missing.
std::unique_ptr<web::App> create_app(const core::Config& cfg = core::config());

// Throws core::CoreError "QUORVEL_SECRET_KEY is not set. ..." when the key is missing or empty.
void check_secret_key(const core::Config& cfg);

// Points the store at the configured database and checks that its schema is current; throws
// core::CoreError naming `quorvel db upgrade` when migrations are pending. For commands.
void prepare_store(const core::Config& cfg = core::config());
// Points the store at the configured database without checking the schema.
void attach_store(const core::Config& cfg);

// Route groups, registered by create_app in this order.
void register_auth(web::App& app);
void register_main(web::App& app);
void register_connections(web::App& app);
void register_sql(web::App& app);
void register_backup(web::App& app);
void register_users(web::App& app);
void register_agent_api(web::App& app);

// Administrative commands.
void register_user_commands(CLI::App& cli);

// Background work of a serving assembly.
void start_reaper();
void start_maintenance();

}  // namespace quorvel::views
