// Faults injected for real against the editor's endpoints: a connection record deleted and
// another made in its place while a tab holds changes on the first.
#include "fixture.h"
#include "http_client.h"

namespace quorvel::sqlsession::test {
namespace {

class FaultsTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        other = server(env.pg() ? "mysql" : "postgresql");
        if (!other) GTEST_SKIP() << "both test servers are needed";
        web_ = std::make_unique<TestServer>(env.cfg(), env.user);
        http = std::make_unique<HttpClient>(web_->port);
        http->login();
    }
    void TearDown() override {
        http.reset();
        web_.reset();
        EngineTest::TearDown();
    }
    // A record of the other engine's server, saved under `id` when one is given.
    store::Connection other_record(std::optional<std::int64_t> id = std::nullopt) {
        store::UnitOfWork uow;
        store::Connection c;
        c.name = "other " + random_suffix();
        c.engine = other->engine;
        c.host = other->host;
        c.port = other->port;
        c.username = other->username;
        c.set_password(other->password);
        c.created_at = core::now().plus(3600);  // a later record, whatever the clock says
        c.save();
        if (id) {
            store::Db::current()
                .prepare("UPDATE connections SET id = ? WHERE id = ?")
                .bind_all(*id, c.id)
                .run();
            c.id = *id;
        }
        uow.commit();
        return c;
    }
    std::string server_kind(std::int64_t conn_id) {
        auto [st, r] = http->post(
            "/sql/api/run",
            Json{{"tab", "t1"}, {"connection_id", conn_id}, {"sql", "select version()"}});
        if (st != 200) return "error " + std::to_string(st) + ": " + r.dump();
        std::string v = r["results"][0]["rows"][0][0].get<std::string>();
        return v.find("PostgreSQL") != std::string::npos ? "postgresql" : "mysql";
    }
    std::optional<dbdrivers::ConnInfo> other;
    std::unique_ptr<TestServer> web_;
    std::unique_ptr<HttpClient> http;
};

TEST_P(FaultsTest, ARecreatedConnectionNeverTakesATabToAnotherServer) {
    env.exec("create table t (id int)");
    const std::int64_t a_id = env.conn.id;
    auto [st, r] = http->post(
        "/sql/api/run",
        Json{{"tab", "t1"}, {"connection_id", a_id}, {"sql", "insert into t values (1)"}});
    ASSERT_EQ(st, 200) << r.dump();
    ASSERT_EQ(r["in_txn"], true);
    {
        store::UnitOfWork uow;
        env.conn.remove();
        uow.commit();
    }
    // The next record never gets the deleted one's id.
    store::Connection b = other_record();
    EXPECT_GT(b.id, a_id);
    EXPECT_EQ(server_kind(a_id).substr(0, 9), "error 404");
    EXPECT_EQ(get(env.user.id, "t1"), nullptr) << "the tab's session ended";
    EXPECT_EQ(env.scalar("select count(*) from t"), "0") << "the held insert was rolled back";
    EXPECT_EQ(server_kind(b.id), other->engine);

    // A record that does come back under an old id (a store copied back, an id set by hand) is
    // another record all the same: the tab does not stay on the server it opened.
    store::Connection a2 = other_record();
    env.conn = a2;
    EXPECT_EQ(server_kind(a2.id), other->engine);
    {
        store::UnitOfWork uow;
        a2.remove();
        uow.commit();
    }
    store::Connection same_id;
    {
        // Same id, same engine as the tab's session, but made later: its own server is used.
        store::UnitOfWork uow;
        same_id = a2;
        same_id.id = 0;
        same_id.name = "replacement";
        same_id.engine = env.engine();
        same_id.host = env.admin_.host;
        same_id.port = env.admin_.port;
        same_id.username = env.admin_.username;
        same_id.set_password(env.admin_.password);
        same_id.created_at = a2.created_at.plus(60);
        same_id.save();
        store::Db::current()
            .prepare("UPDATE connections SET id = ? WHERE id = ?")
            .bind_all(a2.id, same_id.id)
            .run();
        uow.commit();
    }
    EXPECT_EQ(server_kind(a2.id), env.engine());
    auto log = env.audit();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().connection_name, "replacement");
}

INSTANTIATE_TEST_SUITE_P(Engines, FaultsTest, QV_ENGINES);

}  // namespace
}  // namespace quorvel::sqlsession::test
