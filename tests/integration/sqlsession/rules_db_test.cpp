// Statements that meet the held transaction specially, against real servers: MySQL's implicit
// commit before DDL (seen from the connection's status, audited, the summary cleared, also when
// the DDL then fails), PostgreSQL maintenance statements outside a transaction, server notices
// and warnings per statement, the place of a PostgreSQL error in the source text, and the state
// of a tab whose session is gone.
#include "fixture.h"

namespace quorvel::sqlsession::test {
namespace {

class RulesTest : public EngineTest {};
class RulesMysql : public EngineTest {};
class RulesPg : public EngineTest {};

TEST_P(RulesMysql, DdlCommitsHeldChangesAndSaysSo) {
    env.exec("create table t (id int primary key, n int)");
    env.exec("insert into t values (1, 1), (2, 2)");
    env.run_sql("a", "update t set n = 10 where id = 1");
    env.run_sql("a", "update t set n = 20 where id = 2");
    size_t before = env.audit().size();
    Json r = env.run_sql("a", "create table u (id int)");
    const Json& res = r["results"][0];
    EXPECT_EQ(res["implicit_commit"], 2) << r.dump();
    EXPECT_EQ(res["committed"], true);
    EXPECT_EQ(r["in_txn"], false);
    EXPECT_EQ(env.scalar("select sum(n) from t"), "30");
    // The statement is on record before it runs; the server's commit follows it.
    EXPECT_EQ(env.audit_pairs(before), (std::vector<std::pair<std::string, std::string>>{
                                           {"create table u (id int)", "ok"},
                                           {"COMMIT (implicit, caused by DDL)", "commit"}}));
    EXPECT_EQ(env.audit()[before].kind, "ddl");
    EXPECT_EQ(env.audit()[before + 1].rows, 2);

    // DDL with nothing held is committed at once and holds nothing.
    Json alone = env.run_sql("a", "drop table u");
    EXPECT_EQ(alone["in_txn"], false);
    EXPECT_FALSE(alone["results"][0].contains("implicit_commit"));

    // A DDL that fails after the server committed: the changes are not "rolled back".
    env.run_sql("a", "update t set n = 100 where id = 1");
    Json failed = env.run_sql("a", "create table t (id int)");
    const Json& f = failed["results"][0];
    ASSERT_TRUE(f.contains("error")) << failed.dump();
    EXPECT_EQ(f["implicit_commit"], 1);
    EXPECT_EQ(f["rolled_back_pending"], false);
    EXPECT_EQ(env.scalar("select n from t where id = 1"), "100");
    // A temporary table does not commit: the change stays held.
    env.run_sql("a", "update t set n = 5 where id = 1");
    Json tmp = env.run_sql("a", "create temporary table scratch (id int)");
    EXPECT_EQ(tmp["in_txn"], true);
    EXPECT_EQ(tmp["txn_summary"].size(), 2u);
    rollback(*get(env.user.id, "a"));
    EXPECT_EQ(env.scalar("select n from t where id = 1"), "100");
}

TEST_P(RulesPg, MaintenanceRunsOutsideATransaction) {
    env.exec("create table t (id int primary key, n int)");
    Json v = env.run_sql("a", "select 1; vacuum (verbose) t");
    const Json& res = v["results"][1];
    ASSERT_FALSE(res.contains("error")) << v.dump();
    EXPECT_EQ(res["committed"], true);
    EXPECT_EQ(v["in_txn"], false);
    ASSERT_TRUE(res.contains("messages"));
    EXPECT_NE(res["messages"][0].get<std::string>().find("vacuuming"), std::string::npos);
    // The tab is back in transaction mode: a write is held again.
    Json w = env.run_sql("a", "insert into t values (1, 1)");
    EXPECT_EQ(w["in_txn"], true);
    // Reached with changes held (the endpoint refuses earlier): nothing runs, nothing is undone.
    auto s = get(env.user.id, "a");
    Json refused = run(*s, {"vacuum t"}, {"other"});
    EXPECT_NE(
        refused["results"][0]["error"].get<std::string>().find("cannot run inside a transaction"),
        std::string::npos);
    EXPECT_EQ(refused["in_txn"], true);
    EXPECT_EQ(commit(*s).size(), 1u);
    EXPECT_EQ(env.scalar("select count(*) from t"), "1");
}

TEST_P(RulesTest, MessagesAndErrorPlaces) {
    auto s = env.session("a");
    if (env.pg()) {
        Json n = env.run_sql("a", "do $$ begin raise notice 'one'; raise warning 'two'; end $$");
        EXPECT_EQ(n["results"][0]["messages"], (Json{"NOTICE: one", "WARNING: two"}));
        rollback(*s);
        // A syntax error in a streamed SELECT is told against the statement, and placed in
        // the source text.
        std::string source = "select 1;\n\nselect id,\n  from nowhere;";
        auto stmts = sqltext::split(source, env.engine());
        Json reply = to_json(run_result(*s, stmts, check(stmts, env.engine()).kinds, source));
        const Json& f = reply["results"][1];
        std::string msg = f["error"];
        EXPECT_EQ(msg.find("DECLARE"), std::string::npos) << msg;
        EXPECT_NE(msg.find("LINE 2:   from nowhere;\n          ^"), std::string::npos) << msg;
        EXPECT_EQ(f["error_at"], (Json{{"line", 4}, {"column", 3}}));
    } else {
        Json w = env.run_sql("a", "select cast('7x' as signed)");
        ASSERT_TRUE(w["results"][0].contains("messages")) << w.dump();
        EXPECT_EQ(w["results"][0]["messages"][0].get<std::string>().rfind("Warning 1292: ", 0), 0u);
        Json quiet = env.run_sql("a", "select 1");
        EXPECT_FALSE(quiet["results"][0].contains("messages"));
        // MySQL names the line of a syntax error and the text there.
        std::string source = "select 1;\nselect id,\n  name\n  frm items;";
        auto stmts = sqltext::split(source, env.engine());
        Json reply = to_json(run_result(*s, stmts, check(stmts, env.engine()).kinds, source));
        const Json& f = reply["results"][1];
        EXPECT_NE(f["error"].get<std::string>().find("at line 3"), std::string::npos) << f.dump();
        EXPECT_EQ(f["error_at"], (Json{{"line", 4}, {"column", 7}}));
    }
}

TEST_P(RulesTest, StateTellsAPageThatHeldChangesOfAGoneSession) {
    EXPECT_EQ(state(nullptr, true), (Json{{"in_txn", false},
                                          {"running", false},
                                          {"session_ended", true},
                                          {"message", SESSION_ENDED_MSG}}));
    EXPECT_EQ(state(nullptr, false), (Json{{"in_txn", false}, {"running", false}}));
    auto s = env.session("a");
    EXPECT_FALSE(state(s.get(), true).contains("session_ended"));
}

INSTANTIATE_TEST_SUITE_P(Engines, RulesTest, QV_ENGINES);
INSTANTIATE_TEST_SUITE_P(Engines, RulesMysql, ::testing::Values(std::string("mysql")), engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, RulesPg, ::testing::Values(std::string("postgresql")),
                         engine_name);

}  // namespace
}  // namespace quorvel::sqlsession::test
