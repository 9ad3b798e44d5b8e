// The run endpoint cuts a script by the rules of the engine it runs on, and by the string setting
// the tab's server reports (standard_conforming_strings, NO_BACKSLASH_ESCAPES): a statement that
// one engine's rules would hide inside another statement still asks for its confirmation.
#include "fixture.h"
#include "http_client.h"

namespace quorvel::sqlsession::test {
namespace {

const std::string kDeleteAll = "DELETE without WHERE: every row in the table will be affected.";

class DialectTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        server = std::make_unique<TestServer>(env.cfg(), env.user);
        http = std::make_unique<HttpClient>(server->port);
        http->login();
        env.exec("create table t (id int); insert into t values (1), (2)");
    }
    void TearDown() override {
        http.reset();
        server.reset();
        EngineTest::TearDown();
    }
    Json run(const std::string& tab, const std::string& sql, bool confirmed = false) {
        Json b{{"tab", tab}, {"connection_id", env.conn.id}, {"sql", sql}};
        if (confirmed) b["confirmed"] = true;
        auto [st, r] = http->post("/sql/api/run", b);
        EXPECT_EQ(st, 200) << r.dump();
        return r;
    }
    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpClient> http;
};

// PostgreSQL: "#" is an operator, so "# 3;" ends the SELECT. MySQL: "--" before a digit is a
// minus sign, so "--2;" ends it. Either way the DELETE is a statement of its own.
TEST_P(DialectTest, DeleteAfterAnOperatorIsConfirmedFirst) {
    const std::string sql =
        env.pg() ? "SELECT 5 # 3;\nDELETE FROM t;" : "SELECT 1--2;\nDELETE FROM t;";
    Json r = run("t1", sql);
    EXPECT_EQ(r["need_confirm"], true) << r.dump();
    EXPECT_EQ(r["warnings"],
              (Json::array({Json{{"sql", "DELETE FROM t;"}, {"warning", kDeleteAll}}})));
    EXPECT_EQ(env.scalar("select count(*) from t"), "2");
    EXPECT_TRUE(env.audit().empty());

    r = run("t1", sql, true);
    ASSERT_EQ(r["results"].size(), 2u) << r.dump();
    EXPECT_EQ(r["results"][0]["rows"], (Json{{env.pg() ? 6 : 3}}));
    EXPECT_EQ(r["results"][1]["kind"], "write");
    EXPECT_EQ(r["results"][1]["affected"], 2) << r.dump();
    auto [st, rb] = http->post("/sql/api/rollback", Json{{"tab", "t1"}});
    EXPECT_EQ(st, 200) << rb.dump();
    EXPECT_EQ(env.scalar("select count(*) from t"), "2");
}

// A tab whose session turned backslash escapes on (PostgreSQL) or off (MySQL) has its next
// scripts cut by that setting; another tab keeps the server's default.
TEST_P(DialectTest, SessionSettingDecidesWhereStringsEnd) {
    if (env.pg()) {
        const std::string sql = "SELECT 'a\\'; DELETE FROM t; --'";
        Json r = run("t1", "SET standard_conforming_strings = off");
        ASSERT_FALSE(r["results"][0].contains("error")) << r.dump();
        r = run("t1", sql);
        ASSERT_FALSE(r.contains("need_confirm")) << r.dump();
        ASSERT_EQ(r["results"].size(), 1u) << r.dump();
        EXPECT_EQ(r["results"][0]["rows"], (Json{{"a'; DELETE FROM t; --"}}));
        r = run("t2", sql);
        EXPECT_EQ(r["need_confirm"], true) << r.dump();
    } else {
        const std::string sql = "SELECT 'C:\\'; DELETE FROM t";
        Json r = run("t1", "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'");
        ASSERT_FALSE(r["results"][0].contains("error")) << r.dump();
        r = run("t1", sql);
        EXPECT_EQ(r["need_confirm"], true) << r.dump();
        EXPECT_EQ(r["warnings"][0]["sql"], "DELETE FROM t");
        // The default reads one unterminated string, which the server refuses.
        r = run("t2", sql);
        EXPECT_FALSE(r.contains("need_confirm")) << r.dump();
        ASSERT_EQ(r["results"].size(), 1u) << r.dump();
        EXPECT_TRUE(r["results"][0].contains("error")) << r.dump();
    }
    EXPECT_EQ(env.scalar("select count(*) from t"), "2");
}

// A new tab's connection reports a setting that differs from the engine's default: once it is
// open, the script is cut again by that setting before anything runs.
TEST_P(DialectTest, NewConnectionReportsTheDatabaseSetting) {
    if (!env.pg()) GTEST_SKIP() << "MySQL has no per-database sql_mode";
    env.exec("ALTER DATABASE " + env.db + " SET standard_conforming_strings = off");
    // The default cut sees one string; the server's ends it before a DELETE.
    Json r = run("t1", "SELECT 'a\\''; DELETE FROM t; --'");
    EXPECT_EQ(r["need_confirm"], true) << r.dump();
    EXPECT_EQ(r["warnings"],
              (Json::array({Json{{"sql", "DELETE FROM t; --'"}, {"warning", kDeleteAll}}})));
    EXPECT_EQ(env.scalar("select count(*) from t"), "2");
    // The default cut sees a DELETE (asked for before any connection is open); the server reads
    // one string, and that is what runs once confirmed.
    const std::string hidden = "SELECT 'b\\'; DELETE FROM t; --'";
    r = run("t2", hidden);
    EXPECT_EQ(r["need_confirm"], true) << r.dump();
    r = run("t2", hidden, true);
    ASSERT_EQ(r["results"].size(), 1u) << r.dump();
    EXPECT_EQ(r["results"][0]["rows"], (Json{{"b'; DELETE FROM t; --"}}));
    EXPECT_EQ(env.scalar("select count(*) from t"), "2");
}

// A batch is cut by the rules it begins with; once one of its statements changes them, the rest
// is not run (the server would read it otherwise), as if it had failed.
TEST_P(DialectTest, BatchThatChangesTheStringRulesStopsThere) {
    // Before: backslashes escape. Then the batch turns that off.
    const std::string before =
        env.pg() ? "SET standard_conforming_strings = off" : "SET SESSION sql_mode = ''";
    const std::string change = env.pg()
                                   ? "SELECT set_config('standard_conforming_strings', 'on', false)"
                                   : "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'";
    Json r = run("t1", before);
    ASSERT_FALSE(r["results"][0].contains("error")) << r.dump();
    // Cut by the session's rules, the second statement is one string; by the new rules it
    // would hide a DELETE.
    r = run("t1", change + "; SELECT 'a\\'; DELETE FROM t; -- '");
    ASSERT_FALSE(r.contains("need_confirm")) << r.dump();
    ASSERT_EQ(r["results"].size(), 2u) << r.dump();
    EXPECT_FALSE(r["results"][0].contains("error")) << r.dump();
    EXPECT_EQ(r["results"][1]["error"], STRING_RULES_CHANGED_MSG) << r.dump();
    EXPECT_EQ(env.scalar("select count(*) from t"), "2");
}

INSTANTIATE_TEST_SUITE_P(Engines, DialectTest, QV_ENGINES);

}  // namespace
}  // namespace quorvel::sqlsession::test
