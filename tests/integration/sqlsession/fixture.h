// Test fixture for the editor engine against the throw-away servers of tests/servers.sh: a
// temporary store with one user and one connection record pointing at a database of its own on
// the engine under test, and helpers to run batches and read the audit log back.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../dbdrivers/testenv.h"
#include "common/test_servers.h"
#include "core/config.h"
#include "core/crypto.h"
#include "dbdrivers/driver.h"
#include "sqlsession/sqlsession.h"
#include "sqltext/sqltext.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/records.h"

namespace quorvel::sqlsession::test {

using dbdrivers::ConnInfo;

// The login of the test server for the engine, or nothing when the variables are unset.
inline std::optional<ConnInfo> server(const std::string& engine) {
    return dbdrivers::testenv::server(engine == "postgresql" ? "PG" : "MY", engine);
}

using testing::random_suffix;

// Everything one test needs; `engine` is "postgresql" or "mysql".
class Env {
  public:
    bool setup(const std::string& engine) {
        engine_ = engine;
        auto ci = server(engine);
        if (!ci) return false;
        admin_ = *ci;
        core::Config cfg;
        cfg.FERNET_KEY = core::fernet_new_key();
        cfg.SECRET_KEY = "test-secret-key";
        cfg.QUERY_TIMEOUT_SEC = 20;
        cfg.MAX_ROWS = 1000;
        cfg.TXN_IDLE_TIMEOUT_SEC = 120;
        config(cfg);

        dir_ = std::filesystem::temp_directory_path() / ("qv_sqlsession_" + random_suffix());
        std::filesystem::create_directories(dir_);
        store::Db::set_path(dir_ / "store.sqlite");
        store::upgrade();
        store::UnitOfWork uow;
        store::User u;
        u.username = "tester";
        u.set_password("secret-password");
        u.save();
        user = u;
        db = "qv_ss_" + random_suffix();
        dbdrivers::driver_for(admin_)->create_database(db);
        store::Connection c;
        c.name = "conn " + engine;
        c.engine = engine;
        c.host = admin_.host;
        c.port = admin_.port;
        c.username = admin_.username;
        c.set_password(admin_.password);
        c.default_db = db;
        c.save();
        conn = c;
        uow.commit();
        return true;
    }

    void teardown() {
        drop_all();
        set_test_timing(0, 0);
        if (!db.empty()) {
            try {
                dbdrivers::driver_for(admin_)->drop_database(db);
            } catch (...) {
            }
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // Replaces the running configuration, keeping the key.
    void config(core::Config cfg) {
        cfg_ = cfg;
        core::set_app_config(cfg_);
    }
    core::Config& cfg() { return cfg_; }
    void apply() { core::set_app_config(cfg_); }

    bool pg() const { return engine_ == "postgresql"; }
    const std::string& engine() const { return engine_; }

    // Runs statements on a connection of its own to the test database and commits.
    void exec(const std::string& sql) {
        ConnInfo ci = admin_;
        ci.default_db = db;
        auto d = dbdrivers::driver_for(ci);
        auto c = d->connect(dbdrivers::DbChoice(db));
        auto cur = c->cursor();
        for (const auto& st : sqltext::split(sql, engine_)) cur->execute(st);
        cur->close();
        c->commit();
        c->close();
    }
    // First column of the first row of a query, as text, on a fresh connection.
    std::string scalar(const std::string& sql) {
        ConnInfo ci = admin_;
        auto d = dbdrivers::driver_for(ci);
        auto c = d->connect(dbdrivers::DbChoice(db));
        auto cur = c->cursor();
        cur->execute(sql);
        auto row = cur->fetch_one();
        std::string out = row && !row->empty() ? jsonable_text((*row)[0]) : "";
        cur->close();
        c->rollback();
        c->close();
        return out;
    }

    // The tab's session, opened on the test database.
    SessionPtr session(const std::string& tab) { return open_session(user.id, tab, conn, db); }

    // check + open + run, the way the run endpoint does it.
    Json run_sql(const std::string& tab, const std::string& sql) {
        auto stmts = sqltext::split(sql, engine_);
        auto checked = check(stmts, engine_);
        return run(*session(tab), stmts, checked.kinds);
    }

    // Every audit record of the user, oldest first.
    std::vector<store::QueryLog> audit() {
        auto v = store::QueryLog::latest_for_user(user.id, 1000);
        std::reverse(v.begin(), v.end());
        return v;
    }
    // (sql, status) of the audit records after the first `skip`.
    std::vector<std::pair<std::string, std::string>> audit_pairs(size_t skip = 0) {
        std::vector<std::pair<std::string, std::string>> out;
        auto v = audit();
        for (size_t i = skip; i < v.size(); ++i) out.emplace_back(v[i].sql, v[i].status);
        return out;
    }

    store::User user;
    store::Connection conn;
    std::string db;
    ConnInfo admin_;

  private:
    std::string engine_;
    core::Config cfg_;
    std::filesystem::path dir_;
};

// Parameterised over the two engines.
class EngineTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (!env.setup(GetParam())) GTEST_SKIP() << "test servers not configured (QUORVEL_TEST_*)";
    }
    void TearDown() override { env.teardown(); }
    Env env;
};

inline std::string engine_name(const ::testing::TestParamInfo<std::string>& p) {
    return p.param == "postgresql" ? "pg" : "my";
}

#define QV_ENGINES                                                      \
    ::testing::Values(std::string("postgresql"), std::string("mysql")), \
        ::quorvel::sqlsession::test::engine_name

// Waits until `pred` holds, up to `seconds`.
template <typename P>
bool wait_for(P pred, double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace quorvel::sqlsession::test
