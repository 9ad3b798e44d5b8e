// Shared set-up of the editor benchmark and demo: a temporary store with one user and one
// PostgreSQL connection record on a fresh database, and the loopback server with the editor's
// routes. Needs the QUORVEL_TEST_PG_* variables of tests/servers.sh.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/crypto.h"
#include "dbdrivers/driver.h"
#include "http_client.h"
#include "sqlsession/sqlsession.h"
#include "sqltext/sqltext.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/records.h"

namespace quorvel::bench {

// Passing a null pointer to std::string is undefined, so an unset variable is turned into an empty
// string; setup() then treats unset and empty alike.
inline std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct PgEnv {
    dbdrivers::ConnInfo admin;
    core::Config cfg;
    std::filesystem::path dir;
    store::User user;
    store::Connection conn;
    std::string db;

    // Returns false before anything is created when the server variables are missing, so the
    // caller can leave without teardown(). After that the order counts: configuration, store path
    // and schema upgrade come before the unit of work that saves the two records.
    bool setup() {
        admin.engine = "postgresql";
        admin.host = env_or_empty("QUORVEL_TEST_PG_HOST");
        std::string port = env_or_empty("QUORVEL_TEST_PG_PORT");
        admin.username = env_or_empty("QUORVEL_TEST_PG_USER");
        admin.password = env_or_empty("QUORVEL_TEST_PG_PASSWORD");
        // The password is not among the tested values, so a server that needs none can be used.
        if (admin.host.empty() || port.empty() || admin.username.empty()) {
            std::fprintf(
                stderr, "QUORVEL_TEST_PG_* not set (tests/servers.sh start DIR; source DIR/env)\n");
            return false;
        }
        // Parsed after the check above because std::stoi throws on an empty string.
        admin.port = std::stoi(port);
        cfg.FERNET_KEY = core::fernet_new_key();
        cfg.SECRET_KEY = "bench-secret";
        cfg.QUERY_TIMEOUT_SEC = 60;
        cfg.MAX_ROWS = 1000;
        core::set_app_config(cfg);
        std::mt19937_64 rng{std::random_device{}()};
        char suffix[20];
        // The mask keeps 32 bits, which %08llx prints as exactly eight digits: 0x2a becomes
        // 0000002a. The same suffix names the directory and the database, so runs side by side do
        // not share either.
        std::snprintf(suffix, sizeof suffix, "%08llx",
                      static_cast<unsigned long long>(rng() & 0xffffffffULL));
        dir = std::filesystem::temp_directory_path() / (std::string("qv_sqlbench_") + suffix);
        std::filesystem::create_directories(dir);
        store::Db::set_path(dir / "store.sqlite");
        store::upgrade();
        db = std::string("qv_bench_") + suffix;
        dbdrivers::driver_for(admin)->create_database(db);
        store::UnitOfWork uow;
        user.username = "bench";
        user.set_password("bench-password");
        user.save();
        conn.name = "bench pg";
        conn.engine = "postgresql";
        conn.host = admin.host;
        conn.port = admin.port;
        conn.username = admin.username;
        conn.set_password(admin.password);
        conn.default_db = db;
        conn.save();
        uow.commit();
        return true;
    }

    // Runs all statements on one connection and commits at the end; a statement that throws leaves
    // the function before the commit.
    void exec(const std::string& sql) {
        auto d = dbdrivers::driver_for(admin);
        auto c = d->connect(dbdrivers::DbChoice(db));
        auto cur = c->cursor();
        for (const auto& st : sqltext::split(sql, admin.engine)) cur->execute(st);
        cur->close();
        c->commit();
    }

    // Editor sessions go first, because PostgreSQL refuses to drop a database that still has
    // connections. A failed drop is swallowed so that the directory is still removed.
    void teardown() {
        sqlsession::drop_all();
        try {
            dbdrivers::driver_for(admin)->drop_database(db);
        } catch (...) {
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Sorts its own copy, so the caller's order is kept. An even count gives the upper middle value:
// 1, 2, 3, 4 yields 3. An empty list yields 0.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace quorvel::bench
