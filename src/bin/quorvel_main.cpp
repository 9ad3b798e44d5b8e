// The quorvel program: the plain multi-threaded server and the administrative commands.
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "core/config.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "dbdrivers/driver.h"
#include "store/db.h"
#include "store/migrate.h"
#include "views/views.h"
#ifdef QUORVEL_HAVE_ARCHIVE
#include "archive/cli.h"
#endif

using namespace quorvel;

namespace {

// SIGINT and SIGTERM are taken by a thread of their own (sigwait), because stopping the server
// is not safe from inside a signal handler.
sigset_t block_stop_signals() {
    // Must run before other threads start: a thread created earlier would keep its own mask and
    // could still be ended by the signal's default action.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started later
    return set;
}

// Waits in a detached thread for one of the blocked signals and then asks the server to stop,
// which lets listen_after_bind return in cmd_serve. The thread handles a single signal; later ones
// stay blocked and do not interrupt the orderly stop. It holds a bare pointer and does not own the
// app.
void stop_on_signal(web::App* app, sigset_t set) {
    std::thread([app, set] {
        int sig = 0;
        sigwait(&set, &sig);
        core::log_info("signal {} received, stopping", sig);
        app->stop();
    }).detach();
}

// Runs the server until it is stopped and returns the exit code. A flag wins over the setting, and
// the TLS paths are taken by value because the environment may fill them in below.
int cmd_serve(const std::string& host_flag, int port_flag, int threads_flag, std::string tls_cert,
              std::string tls_key) {
    // This process serves: the assembly starts background work only when this is set.
    setenv("QUORVEL_SERVING", "1", 1);
    sigset_t stop_signals = block_stop_signals();
    const core::Config& cfg = core::config();
    std::string host = host_flag.empty() ? cfg.HOST : host_flag;
    // Zero is a real request for a free port, so only a negative value means that the flag was not
    // given.
    int port = port_flag >= 0 ? port_flag : static_cast<int>(cfg.PORT);
    // Here zero means not given, since a server needs at least one worker.
    int threads = threads_flag > 0 ? threads_flag : static_cast<int>(cfg.THREADS);
    views::check_secret_key(cfg);
    // Only a warning: the server still starts without this key, unlike the TLS errors below, which
    // end the command.
    if (cfg.FERNET_KEY.empty())
        std::fprintf(stderr,
                     "Warning: QUORVEL_FERNET_KEY is not set: connection passwords cannot be "
                     "saved or read until it is set (32 url-safe base64 bytes, in the "
                     "environment or .env) and the server is restarted.\n");
    views::prepare_store(cfg);
    // .env has been read into the environment by now, so its TLS settings count as well.
    if (tls_cert.empty() && std::getenv("QUORVEL_TLS_CERT"))
        tls_cert = std::getenv("QUORVEL_TLS_CERT");
    if (tls_key.empty() && std::getenv("QUORVEL_TLS_KEY")) tls_key = std::getenv("QUORVEL_TLS_KEY");
    // True when exactly one of the two is set. Both empty means plain HTTP, so below this point a
    // certificate implies a key.
    if (tls_cert.empty() != tls_key.empty()) {
        std::fprintf(stderr,
                     "HTTPS needs both a certificate and its key (--tls-cert and --tls-key, or "
                     "QUORVEL_TLS_CERT and QUORVEL_TLS_KEY).\n");
        return 1;
    }
    auto app = views::create_app(cfg);
    app->set_threads(threads);
    if (!tls_cert.empty()) {
        try {
            app->set_tls(tls_cert, tls_key);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    // Returns the port really bound, which differs from the requested one when that was 0; the
    // start message therefore prints this value.
    int bound = app->bind(host, port);
    if (bound < 0) {
        std::fprintf(stderr, "Cannot listen on %s:%d (address in use or not available).\n",
                     host.c_str(), port);
        return 1;
    }
    // A stop signal that came during start-up has stayed pending and is picked up as soon as this
    // thread waits.
    stop_on_signal(app.get(), stop_signals);
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" is
    // shown as "[::1]".
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::printf("Quorvel %s serving on %s://%s:%d/ with %d threads\n", core::VERSION,
                app->tls() ? "https" : "http", shown.c_str(), bound, threads);
    // Output to a pipe or file is buffered, and the next call blocks, so without this the address
    // would not appear while the server runs.
    std::fflush(stdout);
    app->listen_after_bind();
    core::log_info("stopped");
    return 0;
}

// Applies the pending store migrations without starting the server. The settings are published and
// the folder is made before the store is attached, because the default SQLite file lies in that
// folder and SQLite does not create missing folders.
int cmd_db_upgrade() {
    const core::Config& cfg = core::config();
    core::set_app_config(cfg);
    core::ensure_private_dir(cfg.INSTANCE_DIR);
    views::attach_store(cfg);
    auto applied = store::upgrade();
    if (applied.empty()) {
        std::printf("Store is up to date (%s).\n", store::Db::path().c_str());
    } else {
        for (auto& v : applied) std::printf("Applied migration %s\n", v.c_str());
        std::printf("Store upgraded (%s).\n", store::Db::path().c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Settings (with .env) are read first; then the target clients lose what the server
    // account's environment would otherwise hand them.
    try {
        core::config();
    } catch (const std::exception&) {
        // reported again by the command that needs the settings
    }
    dbdrivers::isolate_client_environment();
    CLI::App cli{"Quorvel: database administration for PostgreSQL and MySQL/MariaDB"};
    cli.require_subcommand(1);

    auto* serve =
        cli.add_subcommand("serve", "Serve the web application (one process, many threads)");
    std::string host;
    // These start values lie outside what a user would ask for, so cmd_serve can tell that a flag
    // was not given.
    int port = -1, threads = 0;
    std::string tls_cert, tls_key;
    serve->add_option("--host", host, "Address to listen on (default QUORVEL_HOST or 127.0.0.1)");
    serve->add_option("--port", port,
                      "Port to listen on; 0 picks a free port (default QUORVEL_PORT or 8080)");
    serve->add_option("--threads", threads, "Worker threads (default QUORVEL_THREADS or 32)");
    serve->add_option(
        "--tls-cert", tls_cert,
        "PEM certificate (chain) for HTTPS (default QUORVEL_TLS_CERT; none = plain HTTP)");
    serve->add_option("--tls-key", tls_key,
                      "PEM private key of the certificate (default QUORVEL_TLS_KEY)");
    // The command callbacks run inside cli.parse and return nothing, so they leave their exit code
    // here.
    int rc = 0;
    serve->callback([&] { rc = cmd_serve(host, port, threads, tls_cert, tls_key); });

    auto* db = cli.add_subcommand("db", "Internal store maintenance");
    db->require_subcommand(1);
    auto* upgrade = db->add_subcommand("upgrade", "Bring the store's schema up to date");
    upgrade->callback([&] { rc = cmd_db_upgrade(); });

    views::register_user_commands(cli);
#ifdef QUORVEL_HAVE_ARCHIVE
    archive::register_archive_commands(cli);
#endif

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A request for help also arrives as a ParseError; exit prints the right text and returns
        // 0 for help, nonzero for real errors.
        return cli.exit(e);
    } catch (const std::exception& e) {
        // Catches what the commands themselves throw too, since they run during parsing, including
        // the settings error passed over at the start.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return rc;
}
