// The editor's JSON endpoints over real HTTP on loopback: reply members, error statuses, the tab
// id rules and the anti-forgery requirement, with a signed-in test user.
#include <future>
#include <thread>

#include "fixture.h"
#include "http_client.h"
#include "views/views.h"

namespace quorvel::sqlsession::test {
namespace {

// Drives the editor's endpoints through a real loopback server and a signed-in client, once per
// engine. Requests go out through http, usually built by body(), and the replies are checked
// against the session registry, the audit log and the database, which the test reads directly
// because the server runs in the same process. The environment has to exist before the server
// starts, and the client must log in before it posts, since the cookie and the anti-forgery token
// come from that login.
class HttpTest : public EngineTest {
  protected:
    // A skip in the base SetUp does not end this function, so it is checked before a server is
    // started on an environment that was not set up.
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        server = std::make_unique<TestServer>(env.cfg(), env.user);
        http = std::make_unique<HttpClient>(server->port);
        http->login();
    }
    // The client and server go first, so no request can be using the store or the test database
    // while the base class removes them. After a skip both pointers are null and reset does
    // nothing.
    void TearDown() override {
        http.reset();
        server.reset();
        EngineTest::TearDown();
    }
    // Members of extra replace the defaults, so a case can pass its own connection_id, such as
    // 999999, and keep tab t1.
    Json body(Json extra) {
        Json b{{"tab", "t1"}, {"connection_id", env.conn.id}};
        for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = it.value();
        return b;
    }
    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpClient> http;
};

TEST_P(HttpTest, RunCommitAndAuditInOrder) {
    env.exec("create table t (id int primary key, name varchar(10))");
    auto [st, r] = http->post("/sql/api/run",
                              body({{"sql", "insert into t values (1, 'a'); select * from t"}}));
    ASSERT_EQ(st, 200) << r.dump();
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["in_txn"], true);
    EXPECT_EQ(r["results"].size(), 2u);
    EXPECT_EQ(r["results"][1]["rows"], (Json{{1, "a"}}));
    EXPECT_TRUE(r["results"][1].contains("edit"));
    // Two statements ran, but only the insert is listed as a change to commit; the select appears
    // just in results.
    EXPECT_EQ(r["txn_summary"].size(), 1u);
    // The fixture sets the idle timeout to 120 seconds, so more than 100 must be left right after
    // the run.
    EXPECT_GT(r["txn_expires_in"].get<int>(), 100);

    auto [st2, s] = http->post("/sql/api/state", Json{{"tab", "t1"}});
    // The whole object is compared, so an unexpected member fails the test. The remaining time
    // keeps falling and is therefore compared with itself, which only requires it to be present.
    EXPECT_EQ(s, (Json{{"ok", true},
                       {"in_txn", true},
                       {"running", false},
                       {"txn_summary", r["txn_summary"]},
                       {"txn_expires_in", s["txn_expires_in"]}}));
    auto [st3, c] = http->post("/sql/api/commit", Json{{"tab", "t1"}});
    EXPECT_EQ(st3, 200);
    EXPECT_EQ(c["committed"], r["txn_summary"]);
    auto pairs = env.audit_pairs();
    // The insert, the select and the commit each leave one record, in the order they ran.
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].second, "ok");
    EXPECT_EQ(pairs[1].first, "select * from t");
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"COMMIT", "commit"}));
}

TEST_P(HttpTest, RefusalsAndTheirStatuses) {
    struct Case {
        const char* path;
        Json body;
        int status;
        std::string error;
        const char* code;
    };
    // Tab ids 0 and false count as missing, and the tab is checked before the connection: the case
    // with tab false has no connection_id and still answers "Unknown tab." A batch with a commit
    // in the middle is refused whole, so its first select does not run either.
    std::vector<Case> cases = {
        {"/sql/api/run", Json{{"connection_id", env.conn.id}, {"sql", "select 1"}}, 400,
         "Unknown tab.", "bad_request"},
        {"/sql/api/run", Json{{"tab", 0}, {"connection_id", env.conn.id}, {"sql", "select 1"}}, 400,
         "Unknown tab.", "bad_request"},
        {"/sql/api/run", Json{{"tab", false}, {"sql", "select 1"}}, 400, "Unknown tab.",
         "bad_request"},
        {"/sql/api/run", body({{"connection_id", 999999}, {"sql", "select 1"}}), 404,
         "Connection not found.", "not_found"},
        {"/sql/api/run", body({{"connection_id", nullptr}, {"sql", "select 1"}}), 404,
         "Connection not found.", "not_found"},
        {"/sql/api/run", body({{"sql", "-- only a note\n/* and more */"}}), 400, "No SQL to run.",
         "bad_request"},
        {"/sql/api/run", body({{"sql", "select 1; commit; select 2"}}), 400, TXN_STMT_MSG,
         "sql_refused"},
        {"/sql/api/edit", body({{"changes", Json::array()}}), 400, "No changes to save.",
         "bad_request"},
        {"/sql/api/edit", body({{"changes", Json::array({1})}}), 400, "No changes to save.",
         "bad_request"},
        {"/sql/api/edit", body({{"changes", "x"}}), 400, "No changes to save.", "bad_request"},
        {"/sql/api/edit", Json{{"changes", Json::array({Json::object()})}}, 400, "Unknown tab.",
         "bad_request"},
        {"/sql/api/commit", Json{{"tab", "never"}}, 400, "No uncommitted changes to Commit.",
         "no_changes"},
        {"/sql/api/rollback", Json{{"tab", "never"}}, 400, "No uncommitted changes to Roll back.",
         "no_changes"},
    };
    // The full reply is compared, so a refusal may carry nothing beyond ok, error and code.
    for (const auto& c : cases) {
        auto [st, r] = http->post(c.path, c.body);
        EXPECT_EQ(st, c.status) << c.path << " " << c.body.dump();
        EXPECT_EQ(r, (Json{{"ok", false}, {"error", c.error}, {"code", c.code}}))
            << c.path << " " << c.body.dump();
    }
    // For a tab that was never used, state, cancel and close answer ok, whereas commit and
    // rollback above are refused.
    EXPECT_EQ(http->post("/sql/api/state", Json{{"tab", "never"}}).second,
              (Json{{"ok", true}, {"in_txn", false}, {"running", false}}));
    EXPECT_EQ(http->post("/sql/api/cancel", Json{{"tab", "never"}}).second,
              (Json{{"ok", true}, {"cancelled", false}}));
    EXPECT_EQ(http->post("/sql/api/close", Json{{"tab", "never"}}).second, (Json{{"ok", true}}));
    EXPECT_EQ(session_count(), 0u);  // nothing above opened a session
    EXPECT_TRUE(env.audit().empty());

    // A session that holds nothing: the engine's message.
    http->post("/sql/api/run", body({{"sql", "select 1"}}));
    // The select opened a session but left nothing to commit, so the text differs from the one for
    // a tab without a session, while the code stays the same.
    auto nothing = http->post("/sql/api/commit", Json{{"tab", "t1"}}).second;
    EXPECT_EQ(nothing["error"], NO_TXN_MSG);
    EXPECT_EQ(nothing["code"], "no_changes");

    // No anti-forgery token: refused before the endpoint runs.
    auto [st, raw] = http->post_raw("/sql/api/run", body({{"sql", "select 1"}}).dump(), false);
    EXPECT_EQ(st, 400);
}

// Confirmation takes two requests: the first only returns the warnings, and the second repeats the
// SQL with confirmed set.
TEST_P(HttpTest, WarningsNeedConfirmation) {
    env.exec("create table doomed (id int)");
    auto [st, r] = http->post("/sql/api/run", body({{"sql", "drop table doomed"}}));
    EXPECT_EQ(st, 200);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["need_confirm"], true);
    ASSERT_GE(r["warnings"].size(), 1u);  // MySQL adds the implicit commit
    EXPECT_EQ(r["warnings"][0]["sql"], "drop table doomed");
    EXPECT_TRUE(r["warnings"][0]["warning"].is_string());
    // Neither a session nor an audit record exists yet, which shows that the drop was not
    // attempted.
    EXPECT_EQ(session_count(), 0u);
    EXPECT_TRUE(env.audit().empty());
    // The flag is sent as the number 1, so the endpoint has to accept more than a JSON true.
    auto [st2, r2] =
        http->post("/sql/api/run", body({{"sql", "drop table doomed"}, {"confirmed", 1}}));
    EXPECT_EQ(r2["results"][0]["kind"], "ddl") << r2.dump();
    EXPECT_FALSE(r2["results"][0].contains("error"));
}

TEST_P(HttpTest, TabIdsAreTextCutTo64Characters) {
    env.exec("create table t (id int)");
    std::string long_tab(100, 'x');
    // Replaces the four bytes at 60 to 63 with two characters of two bytes each, so the text stays
    // 100 bytes long but has only 98 characters.
    long_tab.replace(60, 4, "\xC3\xA9\xC3\xA9");  // characters, not bytes, are counted
    http->post("/sql/api/run", Json{{"tab", long_tab},
                                    {"connection_id", env.conn.id},
                                    {"sql", "insert into t values (1)"}});
    // The first 60 characters take 60 bytes, the two accented ones 4 and the next two 2: 64
    // characters in 66 bytes. A cut at 64 bytes would give a different id.
    std::string cut = long_tab.substr(0, 66);
    EXPECT_NE(get(env.user.id, cut), nullptr);
    // The commit sends the uncut id and must reach the same session, so both endpoints have to
    // shorten it alike.
    auto [st, c] = http->post("/sql/api/commit", Json{{"tab", long_tab}});
    EXPECT_EQ(st, 200) << c.dump();
    EXPECT_EQ(c["committed"].size(), 1u);
    // A number is its decimal text; the form field works when the body has none.
    http->post("/sql/api/run", Json{{"tab", 42},
                                    {"connection_id", std::to_string(env.conn.id)},
                                    {"sql", "insert into t values (2)"}});
    EXPECT_NE(get(env.user.id, "42"), nullptr);
    // The tab id arrives as a form field here and must find the session that was opened with the
    // JSON number 42.
    auto [st2, s] = http->post_form("/sql/api/state", "tab=42");
    EXPECT_EQ(s["in_txn"], true) << s.dump();
}

// Closing a tab with a held insert must undo it, log a single ROLLBACK and remove the session.
TEST_P(HttpTest, CloseRollsBackOnceAndEndsTheSession) {
    env.exec("create table t (id int)");
    http->post("/sql/api/run", body({{"sql", "insert into t values (1)"}}));
    auto [st, r] = http->post("/sql/api/close", Json{{"tab", "t1"}});
    EXPECT_EQ(r, (Json{{"ok", true}}));
    EXPECT_EQ(get(env.user.id, "t1"), nullptr);
    auto pairs = env.audit_pairs();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"ROLLBACK", "rollback"}));
    EXPECT_EQ(env.scalar("select count(*) from t"), "0");
}

TEST_P(HttpTest, CancelOverHttpAnswersWithinASecond) {
    std::string sql = env.pg() ? "select pg_sleep(30)" : "select sleep(30)";
    // The run blocks until it is cancelled, so it needs a thread and a client of its own, sharing
    // the login. The future of std::async waits in its destructor, so an early failure below still
    // waits for this request to end.
    auto fut = std::async(std::launch::async, [&] {
        HttpClient other(server->port, *http);
        return other.post("/sql/api/run", body({{"sql", sql}}));
    });
    // A cancel sent before the statement is running would have nothing to stop, so the test waits
    // for the running flag first.
    ASSERT_TRUE(wait_for([&] {
        auto s = get(env.user.id, "t1");
        return s && s->running.load();
    }));
    // A second run on a busy tab is refused at once instead of waiting behind the first.
    auto busy = http->post("/sql/api/run", body({{"sql", "select 1"}}));
    EXPECT_EQ(busy.first, 400);
    EXPECT_EQ(busy.second["error"], BUSY_MSG);
    // Taken before the cancel request, so the one-second limit covers both that request and the
    // return of the cancelled run.
    auto t0 = std::chrono::steady_clock::now();
    auto [st, c] = http->post("/sql/api/cancel", Json{{"tab", "t1"}});
    EXPECT_EQ(c, (Json{{"ok", true}, {"cancelled", true}}));
    // Bounds the wait, so that a cancel without effect fails here after 5 seconds and fut.get()
    // below cannot block.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    auto [st2, r] = fut.get();
    // A cancelled statement is not an HTTP error: the run answers 200 and the result itself
    // carries the cancelled mark.
    EXPECT_EQ(st2, 200);
    EXPECT_EQ(r["results"][0]["cancelled"], true);
}

TEST_P(HttpTest, GridEditOverHttp) {
    env.exec(
        "create table g (id int primary key, name varchar(10)); insert into g values (1, 'a'), (2, "
        "'b')");
    std::string schema = env.pg() ? "public" : env.db;
    auto [st, r] = http->post(
        "/sql/api/edit",
        body({{"schema", schema},
              {"table", "g"},
              {"changes", Json::array({Json{{"pk", {{"id", 2}}}, {"set", {{"name", "z"}}}}})}}));
    EXPECT_EQ(st, 200) << r.dump();
    EXPECT_EQ(r["applied"], 1);
    EXPECT_EQ(r["in_txn"], true);
    auto [st2, e] = http->post(
        "/sql/api/edit",
        body({{"schema", schema},
              {"table", "nope"},
              {"changes", Json::array({Json{{"pk", {{"id", 2}}}, {"set", {{"name", "z"}}}}})}}));
    // A refusal by the edit engine reaches the client as status 400 with its message unchanged.
    EXPECT_EQ(st2, 400);
    EXPECT_EQ(e["error"], "Table " + schema + ".nope was not found.");
}

TEST_P(HttpTest, DatabasesAndSchema) {
    env.exec("create table listed (id int not null, note varchar(5))");
    auto [st, d] = http->get("/sql/api/databases?connection_id=" + std::to_string(env.conn.id));
    EXPECT_EQ(st, 200);
    EXPECT_EQ(d["default"], env.db);
    // The server may hold other databases too, so the list is searched and not compared as a
    // whole.
    EXPECT_NE(std::find(d["databases"].begin(), d["databases"].end(), Json(env.db)),
              d["databases"].end());
    auto [st2, s] = http->get("/sql/api/schema?connection_id=" + std::to_string(env.conn.id));
    EXPECT_EQ(st2, 200);
    // Without this flag the test would pass even if the table were missing, because the checks in
    // the loop would be skipped.
    bool found = false;
    for (const auto& t : s["tables"]) {
        if (t["name"] != "listed") continue;
        found = true;
        EXPECT_EQ(t["type"], "table");
        EXPECT_EQ(t["columns"][0]["name"], "id");
        EXPECT_EQ(t["columns"][0]["nullable"], false);
    }
    EXPECT_TRUE(found) << s.dump();
    // A database that cannot be opened gives 400, while a connection id that is not a number gives
    // 404 like an unknown connection.
    auto [st3, m] = http->get("/sql/api/schema?connection_id=" + std::to_string(env.conn.id) +
                              "&database=qv_missing_db_x");
    EXPECT_EQ(st3, 400);
    EXPECT_EQ(m["ok"], false);
    EXPECT_EQ(http->get("/sql/api/databases?connection_id=abc").first, 404);

    // The editor page lists the connections in their public form; nobody signed in is sent away.
    EXPECT_EQ(http->get("/sql/").first, 200);
    EXPECT_NE(http->last_body().find(env.conn.name), std::string::npos);
    // The page must not contain the connection's password. If none is set, a control character is
    // searched for, since an empty text would be found in every page.
    EXPECT_EQ(http->last_body().find(env.admin_.password.value_or("\x01")), std::string::npos);
    // This client never logs in and so sends no session cookie. Both the page and the JSON
    // endpoint answer it with a redirect.
    HttpClient stranger(server->port);
    EXPECT_EQ(stranger.get("/sql/").first, 302);
    EXPECT_EQ(stranger.get("/sql/api/databases?connection_id=1").first, 302);
}

TEST_P(HttpTest, DeletedConnectionEndsTheTab) {
    env.exec("create table t (id int)");
    http->post("/sql/api/run", body({{"sql", "insert into t values (1)"}}));
    {
        // The inner block ends this unit of work before the next request is sent.
        store::UnitOfWork uow;
        env.conn.remove();
        uow.commit();
    }
    // The request fails because the connection is gone, and it also has to end the session that
    // the tab still had open on it.
    auto [st, r] = http->post("/sql/api/run", body({{"sql", "select 1"}}));
    EXPECT_EQ(st, 404);
    EXPECT_EQ(r["error"], "Connection not found.");
    EXPECT_EQ(get(env.user.id, "t1"), nullptr);
    auto log = env.audit();
    EXPECT_EQ(log.back().sql, "ROLLBACK");
    // The rollback is logged after the connection record was removed, so the entry has no
    // connection id.
    EXPECT_FALSE(log.back().connection_id.has_value());
    // scalar logs in with the fixture's own server account, so it still works without the
    // connection record. The count of 0 shows that the held insert was undone.
    EXPECT_EQ(env.scalar("select count(*) from t"), "0");
}

INSTANTIATE_TEST_SUITE_P(Engines, HttpTest, QV_ENGINES);

}  // namespace
}  // namespace quorvel::sqlsession::test
