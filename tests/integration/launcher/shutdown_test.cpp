// Shutdown rolls back the editor's held transactions: the lifecycle runs in this process (the
// configuration is read once per process, so this file holds one test), an editor session holds
// an INSERT on the throw-away PostgreSQL server, and the stop file ends the instance. After run()
// returns the session's backend must be gone, although this process still lives; without the
// shutdown's drop_all it would stay "idle in transaction".
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "../dbdrivers/testenv.h"
#include "desktop_fixture.h"
#include "launcher/launcher.h"
#include "sqlsession/sqlsession.h"
#include "store/db.h"
#include "store/records.h"

namespace quorvel::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// First column of the first row, as text, on a fresh connection to the test server.
std::string pg_scalar(const dbdrivers::ConnInfo& ci, const std::string& sql) {
    auto c = dbdrivers::driver_for(ci)->connect(dbdrivers::DbChoice("postgres"));
    auto cur = c->cursor();
    cur->execute(sql);
    auto row = cur->fetch_one();
    std::string out = row && !row->empty() ? sqlsession::jsonable((*row)[0]).dump() : "";
    cur->close();
    c->rollback();
    c->close();
    return out;
}

void pg_exec(const dbdrivers::ConnInfo& ci, const std::string& sql) {
    auto c = dbdrivers::driver_for(ci)->connect(dbdrivers::DbChoice("postgres"));
    auto cur = c->cursor();
    cur->execute("SET lock_timeout = '5s'");  // a transaction left open must not hang the test
    cur->execute(sql);
    cur->close();
    c->commit();
    c->close();
}

TEST(Shutdown, OpenEditorTransactionIsRolledBack) {
    auto ci = dbdrivers::testenv::server("PG", "postgresql");
    if (!ci) GTEST_SKIP() << "QUORVEL_TEST_PG_* not set (tests/servers.sh)";
    test::TempDir root(LAUNCHER_TEST_WORK);
    fs::path prog = root.path() / "prog";
    fs::create_directories(prog);
    setenv("XDG_DATA_HOME", (root.path() / "xdg").c_str(), 1);
    setenv("QUORVEL_HEADLESS", "1", 1);
    fs::path data = prog / "data";

    Options opt;
    opt.program_dir = prog;
    opt.redirect_streams = false;
    int rc = -1;
    std::thread life([&] { rc = run(opt); });
    bool serving = test::eventually([&] { return fs::exists(data / "running.json"); }, 30s);
    if (!serving) {
        std::ofstream(data / "stop");
        life.join();
        FAIL() << test::slurp(data / "quorvel.log");
    }

    std::string table = "qv_launcher_" + std::to_string(getpid());
    pg_exec(*ci, "CREATE TABLE " + table + " (id integer)");
    // The launcher's store, reached from this thread's own session.
    store::User user;
    store::Connection conn;
    {
        store::UnitOfWork uow;
        user.username = "desk";
        user.set_password("a-long-password");
        user.save();
        conn.name = "pg";
        conn.engine = "postgresql";
        conn.host = ci->host;
        conn.port = ci->port;
        conn.username = ci->username;
        conn.set_password(ci->password);
        conn.default_db = "postgres";
        conn.save();
        uow.commit();
    }
    auto s = sqlsession::open_session(user.id, "tab-1", conn, "postgres");
    auto res = sqlsession::run(*s, {"INSERT INTO " + table + " VALUES (1)"}, {"write"});
    EXPECT_EQ(res["in_txn"], true) << res.dump();
    s.reset();
    std::string held =
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in transaction' "
        "AND query LIKE 'INSERT INTO " +
        table + "%'";
    EXPECT_EQ(pg_scalar(*ci, held), "1");

    std::ofstream(data / "stop");
    life.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sqlsession::session_count(), 0u);
    EXPECT_TRUE(test::eventually([&] { return pg_scalar(*ci, held) == "0"; }, 5s));
    EXPECT_EQ(pg_scalar(*ci, "SELECT count(*) FROM " + table), "0");
    pg_exec(*ci, "DROP TABLE " + table);
}

}  // namespace
}  // namespace quorvel::launcher
