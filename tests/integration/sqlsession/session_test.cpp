// Editor sessions against real servers: held transactions per tab, Commit/Rollback, failures in
// a batch, row limits and abandoned streams, cancel, time limits, the reaper, busy tabs and
// switching databases.
#include <atomic>
#include <future>

#include "fixture.h"

namespace quorvel::sqlsession::test {
namespace {

using std::chrono::milliseconds;

// Drives tab sessions on live servers and checks each step from several sides: the JSON reply, the
// session's state, the audit log and what an outside query sees in the tables. Statements enter
// through env.run_sql, or through run() on another thread when a test has to act while a batch is
// busy. Writes then stay held until commit, rollback, a failing statement or the reaper ends the
// transaction. Tables are prepared with env.exec and checked with env.scalar, neither of which
// shows up in the audit counts. The sleep and backend id helpers hide the differences in SQL
// between the engines.
std::string sleep_sql(const Env& env, int seconds) {
    return env.pg() ? "select pg_sleep(" + std::to_string(seconds) + ")"
                    : "select sleep(" + std::to_string(seconds) + ")";
}

// The server's id of the session's connection.
std::string backend_id(Env& env, const std::string& tab) {
    // The query is an ordinary batch in the tab, so it opens a session if the tab has none and
    // adds an audit record. Tests that count records have to allow for it.
    Json r = env.run_sql(tab, env.pg() ? "select pg_backend_pid()" : "select connection_id()");
    return r["results"][0]["rows"][0][0].dump();
}

class SessionTest : public EngineTest {};

TEST_P(SessionTest, HeldChangeIsSeenOnlyInItsTabUntilCommit) {
    env.exec("create table t (id int primary key, name varchar(20))");
    Json r = env.run_sql("a", "insert into t values (1, 'one')");
    ASSERT_EQ(r["results"].size(), 1u) << r.dump();
    EXPECT_EQ(r["results"][0]["affected"], 1);
    EXPECT_EQ(r["in_txn"], true);
    ASSERT_EQ(r["txn_summary"].size(), 1u);
    EXPECT_EQ(
        r["txn_summary"][0],
        (Json{{"sql", "insert into t values (1, 'one')"}, {"affected", 1}, {"kind", "write"}}));
    // The range leaves one second for the time between the insert and the reply: a limit of 120
    // may already read 119.
    EXPECT_GE(r["txn_expires_in"].get<int>(), 119);
    EXPECT_LE(r["txn_expires_in"].get<int>(), 120);

    // Tab b has a connection of its own, so the uncommitted row is invisible to it, and a read
    // leaves no transaction open there. The scalar below confirms the same from outside both tabs.
    Json other = env.run_sql("b", "select count(*) from t");
    EXPECT_EQ(other["results"][0]["rows"][0][0], 0) << other.dump();
    EXPECT_EQ(other["in_txn"], false);
    EXPECT_FALSE(other.contains("txn_summary"));
    EXPECT_EQ(env.scalar("select count(*) from t"), "0");

    Json st = state(get(env.user.id, "a").get());
    EXPECT_EQ(st["in_txn"], true);
    EXPECT_EQ(st["running"], false);
    EXPECT_EQ(st["txn_summary"].size(), 1u);
    EXPECT_FALSE(st.contains("auto_rolled_back"));

    // commit returns the entries that were held, here the single insert. Afterwards the state
    // shrinks to its two basic fields, with no summary left.
    auto committed = commit(*get(env.user.id, "a"));
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0].affected, 1);
    EXPECT_EQ(env.scalar("select count(*) from t"), "1");
    EXPECT_EQ(state(get(env.user.id, "a").get()), (Json{{"in_txn", false}, {"running", false}}));

    auto log = env.audit();
    // Three records: the insert, the count run in tab b, and the COMMIT. The log spans tabs, in
    // the order the statements ran.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].sql, "insert into t values (1, 'one')");
    EXPECT_EQ(log[0].status, "ok");
    EXPECT_EQ(log[0].kind, "write");
    EXPECT_EQ(log[0].rows, 1);
    EXPECT_EQ(log[0].connection_id, env.conn.id);
    EXPECT_EQ(log[0].database, env.db);
    EXPECT_EQ(log[1].sql, "select count(*) from t");
    EXPECT_EQ(log[1].rows, 1);
    EXPECT_EQ(log[2].sql, "COMMIT");
    EXPECT_EQ(log[2].kind, "txn");
    EXPECT_EQ(log[2].status, "commit");
    EXPECT_EQ(log[2].rows, 1);
    EXPECT_FALSE(log[2].duration_ms.has_value());

    try {
        // FAIL() returns from the test when commit does not throw. An exception of another type
        // passes the catch and fails the test as well.
        commit(*get(env.user.id, "a"));
        FAIL() << "commit with nothing held";
    } catch (const SqlError& e) {
        EXPECT_STREQ(e.what(), "No uncommitted changes to Commit or Roll back.");
        EXPECT_STREQ(e.error_code(), "no_changes");
    }
}

TEST_P(SessionTest, RollbackUndoesEverythingHeldAcrossBatches) {
    env.exec("create table t (id int primary key)");
    env.run_sql("a", "insert into t values (1)");
    // The summary grows across batches: one entry from the first and two from this one. The update
    // touches rows 1 and 2, hence 2 affected.
    Json r = env.run_sql("a", "insert into t values (2); update t set id = id + 10");
    EXPECT_EQ(r["txn_summary"].size(), 3u);
    EXPECT_EQ(r["txn_summary"][2]["affected"], 2);
    auto undone = rollback(*get(env.user.id, "a"));
    EXPECT_EQ(undone.size(), 3u);
    EXPECT_EQ(env.scalar("select count(*) from t"), "0");
    auto log = env.audit();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[3].sql, "ROLLBACK");
    EXPECT_EQ(log[3].status, "rollback");
    // A ROLLBACK record counts held statements, not changed rows: the three entries affected 1 + 1
    // + 2 = 4 rows, yet rows is 3.
    EXPECT_EQ(log[3].rows, 3);
}

TEST_P(SessionTest, FailingSecondStatementOfThreeRollsBackTheFirst) {
    env.exec("create table t (id int primary key)");
    Json r = env.run_sql(
        "a", "insert into t values (1); insert into t values (1); insert into t values (3)");
    // The batch stops at the duplicate key, so the third insert has neither a result nor an audit
    // record. The first result still reports 1 affected row even though that row is undone;
    // rolled_back_pending on the failing result is what tells the page.
    ASSERT_EQ(r["results"].size(), 2u) << r.dump();
    EXPECT_EQ(r["results"][0]["affected"], 1);
    const Json& f = r["results"][1];
    EXPECT_EQ(f["rolled_back_pending"], true);
    EXPECT_EQ(f["cancelled"], false);
    EXPECT_TRUE(f["error"].is_string() && !f["error"].get<std::string>().empty());
    EXPECT_FALSE(f.contains("columns"));
    EXPECT_EQ(r["in_txn"], false);
    EXPECT_EQ(env.scalar("select count(*) from t"), "0");
    auto pairs = env.audit_pairs();
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"insert into t values (1);", "ok"}));
    EXPECT_EQ(pairs[1],
              (std::pair<std::string, std::string>{"insert into t values (1);", "error"}));
    // The automatic rollback is logged after the error that caused it, so the log reads in the
    // order of events.
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"ROLLBACK (automatic, due to error)",
                                                             "rollback"}));
    EXPECT_EQ(env.audit()[1].error, f["error"].get<std::string>());

    // A failure with nothing held: no rollback record.
    Json r2 = env.run_sql("a", "select * from no_such_table");
    EXPECT_EQ(r2["results"][0]["rolled_back_pending"], false);
    // Three records from the failed batch plus the failed select make four. An extra ROLLBACK
    // record would make it five.
    EXPECT_EQ(env.audit().size(), 4u);
}

TEST_P(SessionTest, RowLimitAndTruncatedStreams) {
    // The limit is lowered before the tab opens its session. The 55 rows inserted below then lie
    // five over it, enough to tell a full result from a cut one.
    env.cfg().MAX_ROWS = 50;
    env.apply();
    env.exec("create table t (id int primary key)");
    std::string values;
    for (int i = 1; i <= 55; ++i)
        values += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ")";
    env.exec("insert into t values " + values);

    // The boundary case: exactly 50 rows fill the limit, but nothing was left out, so truncated
    // must stay false. Reaching the limit alone is no proof of more rows.
    Json exact = env.run_sql("a", "select id from t where id <= 50 order by id");
    EXPECT_EQ(exact["results"][0]["row_count"], 50);
    EXPECT_EQ(exact["results"][0]["truncated"], false);

    // Taken just before the truncated read, so that a changed id afterwards can be put down to how
    // that read was stopped.
    std::string before = backend_id(env, "a");
    Json more = env.run_sql("a", "select id from t order by id");
    EXPECT_EQ(more["results"][0]["row_count"], 50);
    EXPECT_EQ(more["results"][0]["rows"].size(), 50u);
    EXPECT_EQ(more["results"][0]["rows"][49][0], 50);
    EXPECT_EQ(more["results"][0]["truncated"], true);
    EXPECT_EQ(env.audit().back().rows, 50);  // the rows shown, also for an abandoned stream
    std::string after = backend_id(env, "a");
    // MySQL drops the connection to stop an unbuffered read; PostgreSQL only closes its cursor.
    if (env.pg())
        EXPECT_EQ(before, after);
    else
        EXPECT_NE(before, after);
    // The replacement connection has the time limit too.
    Json lim =
        env.run_sql("a", env.pg() ? "show statement_timeout" : "select @@max_statement_time");
    // PostgreSQL shows the setting as text with a unit, MariaDB as a floating point number of
    // seconds, so the expected values differ in type as well as in form.
    EXPECT_EQ(lim["results"][0]["rows"][0][0], env.pg() ? Json("20s") : Json(20.0)) << lim.dump();

    // Inside a held transaction the stream is read to its end instead: connection and changes stay.
    env.run_sql("a", "insert into t values (100)");
    // The insert has opened a transaction that lives on this connection. Dropping the connection
    // to stop the stream would lose row 100, so the id must be the same after the truncated read.
    std::string held = backend_id(env, "a");
    Json in = env.run_sql("a", "select id from t order by id");
    EXPECT_EQ(in["results"][0]["truncated"], true);
    EXPECT_EQ(in["in_txn"], true);
    EXPECT_EQ(backend_id(env, "a"), held);
    Json cnt = env.run_sql("a", "select count(*) from t");
    // 55 rows from the setup plus the held one. The count runs in the same tab and therefore sees
    // the uncommitted row.
    EXPECT_EQ(cnt["results"][0]["rows"][0][0], 56);
    EXPECT_EQ(commit(*get(env.user.id, "a")).size(), 1u);
    EXPECT_EQ(env.scalar("select count(*) from t"), "56");
}

TEST_P(SessionTest, KindsShapeTheResultAndTheHeldTransaction) {
    env.exec("create table t (id int primary key, n int)");
    // A batch of reads leaves nothing open.
    Json reads = env.run_sql("a", "select 1; select 2");
    EXPECT_EQ(reads["in_txn"], false);
    EXPECT_EQ(reads["results"].size(), 2u);
    EXPECT_TRUE(reads["results"][0]["duration_ms"].is_number_integer());
    // A session setting alone holds the transaction with one entry.
    Json set = env.run_sql("a", env.pg() ? "set search_path = public" : "set @x = 1");
    // A setting changes no rows, but it still has to be held: a rollback undoes SET in PostgreSQL,
    // so the page must show that something is pending.
    EXPECT_EQ(set["in_txn"], true);
    ASSERT_EQ(set["txn_summary"].size(), 1u);
    EXPECT_EQ(set["txn_summary"][0]["kind"], "other");
    rollback(*get(env.user.id, "a"));
    if (env.pg()) {
        env.exec("insert into t values (1, 1)");
        // With a returning clause the update answers with rows, so the result has columns and rows
        // in place of affected. It is still held as a write, and its summary entry has null for
        // the count.
        Json ret = env.run_sql("a", "update t set n = 2 returning id, n");
        const Json& r0 = ret["results"][0];
        EXPECT_EQ(r0["columns"], (Json{"id", "n"}));
        EXPECT_EQ(r0["rows"], (Json{{1, 2}}));
        EXPECT_FALSE(r0.contains("affected"));
        EXPECT_FALSE(r0.contains("edit"));
        EXPECT_TRUE(ret["txn_summary"][0]["affected"].is_null());
    }
}

TEST_P(SessionTest, CancelStopsALongSleepAtOnce) {
    auto s = env.session("a");
    EXPECT_FALSE(cancel(*s));  // nothing runs: nothing sent
    auto stmts = std::vector<std::string>{sleep_sql(env, 30)};
    auto fut = std::async(std::launch::async, [&] { return run(*s, stmts, {"read"}); });
    // The batch runs on another thread, and cancel returns false while nothing runs, so the test
    // waits for the flag. The short sleep after it gives the statement time to reach the server.
    ASSERT_TRUE(wait_for([&] { return s->running.load(); }));
    std::this_thread::sleep_for(milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(cancel(*s));
    // The five seconds bound the wait for a reply, and the check on took sets the stricter limit
    // of two. A future from std::async joins its thread when destroyed, so an early return here
    // still waits for the batch to end.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(2));
    Json r = fut.get();
    const Json& res = r["results"][0];
    EXPECT_EQ(res["cancelled"], true) << r.dump();
    EXPECT_TRUE(res.contains("error")) << r.dump();
    EXPECT_EQ(env.audit().back().status, "cancelled");
    // The next batch runs normally and is not marked.
    Json next = env.run_sql("a", "select 1");
    EXPECT_FALSE(next["results"][0].contains("cancelled"));
}

TEST_P(SessionTest, TimeLimitGivesTheLimitMessageWithTheDriverText) {
    env.cfg().QUERY_TIMEOUT_SEC = 1;
    env.apply();
    // A sleep of four seconds against a limit of one leaves a clear margin, so the statement
    // cannot finish first.
    Json r = env.run_sql("a", sleep_sql(env, 4));
    const Json& res = r["results"][0];
    std::string msg = res["error"];
    std::string head = "Query stopped because it exceeded the time limit of 1 seconds.\n(";
    // rfind with position 0 matches at the start of the text only. Together with the closing
    // bracket and the minimum length it shows that some driver text sits between the brackets,
    // without fixing its wording, which differs by engine.
    ASSERT_EQ(msg.rfind(head, 0), 0u) << msg;
    EXPECT_EQ(msg.back(), ')');
    EXPECT_GT(msg.size(), head.size() + 5);
    // A time limit is an error, not a cancel, although both stop a running statement: the reply
    // and the audit status keep them apart.
    EXPECT_EQ(res["cancelled"], false);
    auto log = env.audit();
    EXPECT_EQ(log.back().status, "error");
    EXPECT_EQ(log.back().error, msg);
}

TEST_P(SessionTest, ReaperRollsBackIdleChangesAndSaysSoOnce) {
    env.cfg().TXN_IDLE_TIMEOUT_SEC = 1;
    env.apply();
    env.exec("create table t (id int primary key)");
    env.run_sql("a", "insert into t values (1); insert into t values (2)");
    auto s = get(env.user.id, "a");
    // This first pass comes right after the batch, well inside the one second limit, and must
    // leave the transaction alone.
    reap();  // not idle long enough yet
    EXPECT_TRUE(s->in_txn());
    std::this_thread::sleep_for(milliseconds(1300));
    // 1.3 seconds have passed against a limit of 1, and the remaining time reads 0, not a negative
    // number. Reading the state does not roll back: that takes the reap() that follows.
    EXPECT_EQ(state(s.get())["txn_expires_in"], 0);
    reap();
    Json st = state(s.get());
    EXPECT_EQ(st, (Json{{"in_txn", false}, {"running", false}, {"auto_rolled_back", true}}));
    EXPECT_EQ(env.scalar("select count(*) from t"), "0");
    auto log = env.audit();
    EXPECT_EQ(log.back().sql, "Automatic ROLLBACK: idle > 1 seconds");
    EXPECT_EQ(log.back().status, "auto_rollback");
    EXPECT_EQ(log.back().kind, "txn");
    // Two held inserts, so two entries, counted as for a manual ROLLBACK.
    EXPECT_EQ(log.back().rows, 2);
    // A new batch keeps the flag; the first Commit that finds nothing held reports it, once.
    env.run_sql("a", "select 1");
    EXPECT_EQ(state(s.get())["auto_rolled_back"], true);
    try {
        commit(*s);
        FAIL();
    } catch (const SqlError& e) {
        EXPECT_STREQ(
            e.what(),
            "Changes were rolled back automatically after being idle for more than 1 seconds. "
            "Run them again if still needed.");
        EXPECT_STREQ(e.error_code(), "idle_rolled_back");
    }
    // The commit above used up the flag by reporting it. The rollback below therefore gets the
    // plain message and code of a tab that never held anything.
    EXPECT_FALSE(state(s.get()).contains("auto_rolled_back"));
    try {
        rollback(*s);
        FAIL();
    } catch (const SqlError& e) {
        EXPECT_STREQ(e.what(), "No uncommitted changes to Commit or Roll back.");
        EXPECT_STREQ(e.error_code(), "no_changes");
    }
}

TEST_P(SessionTest, IdleSessionIsClosedAndTheTabStartsAfresh) {
    set_test_timing(1, 1);
    std::string first = backend_id(env, "a");
    // The pointer keeps the session object alive after the reaper drops it from the tab, so
    // closed() can still be asked below.
    auto s = get(env.user.id, "a");
    std::this_thread::sleep_for(milliseconds(1200));
    // A session that holds changes is not closed for idleness.
    env.run_sql("b", env.pg() ? "create table kept (id int)" : "set @kept = 1");
    // By the time reap() runs, a has been idle for both sleeps and b for this one. Tab b uses a
    // user variable on MySQL because create table would commit there at once and leave nothing
    // held.
    std::this_thread::sleep_for(milliseconds(1200));
    reap();
    EXPECT_EQ(get(env.user.id, "a"), nullptr);
    EXPECT_TRUE(s->closed());
    EXPECT_NE(get(env.user.id, "b"), nullptr);
    EXPECT_EQ(state(get(env.user.id, "a").get()), (Json{{"in_txn", false}, {"running", false}}));
    // Running a statement in the emptied tab opens a new session, which shows as a different
    // server connection.
    EXPECT_NE(backend_id(env, "a"), first);

    // The reaper thread does the same on its own.
    start_reaper();
    env.run_sql("c", "select 1");
    EXPECT_TRUE(wait_for([&] { return get(env.user.id, "c") == nullptr; }, 6));
}

TEST_P(SessionTest, BusyTabRefusesARunAndCommitWaitsForTheBatch) {
    env.exec("create table t (id int primary key)");
    auto s = env.session("a");
    // The write comes first and the sleep second, so the insert is already held while the batch
    // goes on running for a second.
    std::vector<std::string> stmts{"insert into t values (7)", sleep_sql(env, 1)};
    auto fut = std::async(std::launch::async, [&] { return run(*s, stmts, {"write", "read"}); });
    ASSERT_TRUE(wait_for([&] { return s->running.load(); }));
    try {
        run(*s, {"select 1"}, {"read"});
        FAIL() << "second run in a busy tab";
    } catch (const SqlError& e) {
        EXPECT_STREQ(e.what(), BUSY_MSG);
    }
    EXPECT_EQ(state(s.get())["running"], true);
    // Unlike run, which throws for a busy tab, commit blocks until the batch ends. It returns one
    // entry because the sleep is a read and is not held.
    auto committed = commit(*s);  // waits for the batch
    EXPECT_EQ(committed.size(), 1u);
    // get() rethrows an exception raised in the batch thread, so a failure there is not lost.
    fut.get();
    EXPECT_EQ(env.scalar("select count(*) from t"), "1");
}

TEST_P(SessionTest, SwitchingDatabaseIsRefusedWhileChangesAreHeld) {
    env.exec("create table t (id int primary key)");
    // A random suffix keeps the second database from colliding with one of another run on the same
    // server.
    std::string other = "qv_ss_" + random_suffix();
    dbdrivers::driver_for(env.admin_)->create_database(other);
    env.run_sql("a", "insert into t values (1)");
    try {
        // The same tab is asked for with another database. Moving it would need a new connection
        // and would lose the held insert, so the call has to throw and leave the session as it
        // was, which the in_txn check below confirms.
        open_session(env.user.id, "a", env.conn, other);
        FAIL();
    } catch (const SqlError& e) {
        EXPECT_EQ(std::string(e.what()), "There are uncommitted changes on " + env.conn.name +
                                             " / " + env.db +
                                             ". Commit or Roll back before switching databases.");
    }
    EXPECT_TRUE(get(env.user.id, "a")->in_txn());
    rollback(*get(env.user.id, "a"));
    // A switch that arrives while a batch runs waits for it, and what it holds refuses the switch.
    auto busy = get(env.user.id, "a");
    // The sleep runs before the insert, so nothing is held yet when the switch arrives. A decision
    // taken at once would let it through; only one taken after the batch finds the held row.
    std::vector<std::string> stmts{env.pg() ? "select pg_sleep(0.3)" : "select sleep(0.3)",
                                   "insert into t values (2)"};
    auto fut = std::async(std::launch::async, [&] { return run(*busy, stmts, {"read", "write"}); });
    ASSERT_TRUE(wait_for([&] { return busy->running.load(); }));
    EXPECT_THROW(open_session(env.user.id, "a", env.conn, other), SqlError);
    fut.get();
    EXPECT_TRUE(busy->in_txn());
    rollback(*busy);
    // With nothing held the switch goes through: the tab gets a new session object on the other
    // database, and the old one is closed, not reused.
    auto old = get(env.user.id, "a");
    auto fresh = open_session(env.user.id, "a", env.conn, other);
    EXPECT_NE(old, fresh);
    EXPECT_TRUE(old->closed());
    EXPECT_EQ(fresh->database, other);
    // All sessions must be closed before the drop, because PostgreSQL refuses to drop a database
    // that still has connections.
    drop_all();
    dbdrivers::driver_for(env.admin_)->drop_database(other);
}

TEST_P(SessionTest, TwoRequestsOpeningOneTabEndWithOneSession) {
    std::vector<std::future<SessionPtr>> futs;
    for (int i = 0; i < 6; ++i)
        futs.push_back(std::async(std::launch::async, [&] { return env.session("race"); }));
    std::vector<SessionPtr> got;
    for (auto& f : futs) got.push_back(f.get());
    // Comparing pointers shows that each of the six callers got the same object. The count below
    // shows that no spare session from a lost race stayed registered.
    for (auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(session_count(), 1u);
    EXPECT_FALSE(got[0]->closed());
}

TEST_P(SessionTest, DeletedConnectionRecordStillAuditsCleanly) {
    env.exec("create table t (id int primary key)");
    env.run_sql("a", "insert into t values (1)");
    {
        // The record goes away while the tab still holds an insert. The open session must be able
        // to commit without it, and the audit entry written then must not refer to a deleted row.
        store::UnitOfWork uow;
        env.conn.remove();
        uow.commit();
    }
    EXPECT_EQ(commit(*get(env.user.id, "a")).size(), 1u);
    auto log = env.audit();
    EXPECT_EQ(log.back().sql, "COMMIT");
    EXPECT_FALSE(log.back().connection_id.has_value());
    // The name is stored with the audit record itself, so the log stays readable once the id is
    // empty.
    EXPECT_EQ(log.back().connection_name, env.conn.name);
    EXPECT_FALSE(log.front().connection_id.has_value());  // the store's delete rule
}

TEST_P(SessionTest, CancelArrivingAsTheStatementEndsMarksItAndStopsTheBatch) {
    env.exec("create table t (id int)");
    auto s = env.session("a");
    std::vector<std::string> stmts{"insert into t values (1)",
                                   env.pg() ? "select pg_sleep(0.4)" : "select sleep(0.4)",
                                   "insert into t values (2)"};
    auto fut = std::async(std::launch::async, [&] {
        return run(*s, stmts, {"write", "read", "write"});
    });
    ASSERT_TRUE(wait_for([&] { return s->running.load(); }));
    // The request is noted but never reaches the server (as when the server was faster).
    s->cancel_requested = true;
    Json r = fut.get();
    ASSERT_EQ(r["results"].size(), 2u) << r.dump();  // the third statement is not tried
    // The insert was over before the flag was seen, so the mark goes to the sleep, the statement
    // that was ending at that moment.
    EXPECT_FALSE(r["results"][0].contains("cancelled"));
    const Json& marked = r["results"][1];
    EXPECT_EQ(marked["cancelled"], true);
    EXPECT_EQ(marked["note"], CANCEL_NOTE);
    // The statement finished normally, so its row is kept and it carries a note in place of an
    // error. The mark's real effect is on the rest of the batch.
    EXPECT_EQ(marked["row_count"], 1);
    EXPECT_FALSE(marked.contains("error"));
    EXPECT_EQ(r["in_txn"], true);  // the insert before it stays held
    auto pairs = env.audit_pairs();
    // Two records: the third statement was never tried, and there is no ROLLBACK because a late
    // cancel, unlike an error, does not undo what is held.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].second, "ok");
    EXPECT_EQ(pairs[1].second, "cancelled");
}

INSTANTIATE_TEST_SUITE_P(Engines, SessionTest, QV_ENGINES);

// PostgreSQL can refuse a commit (a deferred constraint): the changes are rolled back and audited.
class CommitRefusedPg : public EngineTest {};

TEST_P(CommitRefusedPg, RefusedCommitRollsBackAndSaysWhy) {
    env.exec(
        "create table p (id int primary key);"
        "create table c (pid int references p (id) deferrable initially deferred)");
    // No row 99 exists in p, yet the insert succeeds: an initially deferred foreign key is checked
    // at commit, which is what makes the commit itself fail.
    env.run_sql("a", "insert into c values (99)");
    auto s = get(env.user.id, "a");
    try {
        commit(*s);
        FAIL();
    } catch (const SqlError& e) {
        std::string msg = e.what();
        EXPECT_EQ(msg.rfind("Commit failed, changes rolled back: ", 0), 0u) << msg;
        EXPECT_NE(msg.find("foreign key"), std::string::npos) << msg;
    }
    // The refused commit ends the transaction, so there is nothing left to retry. It is logged as
    // a COMMIT with status error and the reason, not as a rollback.
    EXPECT_FALSE(s->in_txn());
    auto log = env.audit();
    EXPECT_EQ(log.back().sql, "COMMIT");
    EXPECT_EQ(log.back().status, "error");
    EXPECT_TRUE(log.back().error.has_value());
    EXPECT_EQ(env.scalar("select count(*) from c"), "0");
    // The session is usable afterwards.
    EXPECT_EQ(env.run_sql("a", "select 1")["results"][0]["rows"][0][0], 1);
}

// Runs for PostgreSQL alone, since the test depends on its deferrable constraints.
INSTANTIATE_TEST_SUITE_P(Engines, CommitRefusedPg, ::testing::Values(std::string("postgresql")),
                         engine_name);

}  // namespace
}  // namespace quorvel::sqlsession::test
