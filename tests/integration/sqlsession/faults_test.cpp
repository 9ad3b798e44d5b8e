// Faults injected for real against the editor's endpoints: a connection record deleted and
// another made in its place while a tab holds changes on the first.
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include "fixture.h"
#include "http_client.h"

// POSIX leaves this declaration to the program; ServerProcess copies the child's environment from
// it.
extern char** environ;

namespace quorvel::sqlsession::test {
namespace {

// Runs the web server inside this process on the engine under test and also knows the other
// engine's server. Because the two differ in kind, server_kind() can tell which one a tab really
// reached.
class FaultsTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be looked for
        // before env is used.
        if (IsSkipped()) return;
        other = server(env.pg() ? "mysql" : "postgresql");
        if (!other) GTEST_SKIP() << "both test servers are needed";
        web_ = std::make_unique<TestServer>(env.cfg(), env.user);
        http = std::make_unique<HttpClient>(web_->port);
        http->login();
    }
    void TearDown() override {
        // The client goes before the server it talks to, and both go before the base class takes
        // down the environment. After a skip the pointers are null and the resets do nothing.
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
        // save() has set c.id by now, so a wanted id is written over it with a direct UPDATE in
        // the same unit of work.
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
    // Asks through tab t1, so the call also leaves that tab with a session on whichever server
    // answered. A refusal comes back as text, such as "error 404: ...", whose first 9 characters
    // the test compares.
    std::string server_kind(std::int64_t conn_id) {
        auto [st, r] = http->post(
            "/sql/api/run",
            Json{{"tab", "t1"}, {"connection_id", conn_id}, {"sql", "select version()"}});
        if (st != 200) return "error " + std::to_string(st) + ": " + r.dump();
        std::string v = r["results"][0]["rows"][0][0].get<std::string>();
        // PostgreSQL names itself in version(); any other answer counts as MySQL, the only other
        // engine used here.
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
        // The record is deleted behind the tab's back, directly in the store, while its insert is
        // still uncommitted.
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
    // This gives t1 a live session under a2's id on the other engine's server, which the
    // replacement below must not inherit.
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
        // With id 0, save() inserts a new row instead of updating a2's.
        same_id.id = 0;
        same_id.name = "replacement";
        same_id.engine = env.engine();
        same_id.host = env.admin_.host;
        same_id.port = env.admin_.port;
        same_id.username = env.admin_.username;
        same_id.set_password(env.admin_.password);
        // other_record() dated a2 3600 s ahead, so the current time would make the replacement the
        // older record; 60 s on top puts it about 3660 s ahead.
        same_id.created_at = a2.created_at.plus(60);
        same_id.save();
        // a2's row was removed in the unit of work above, so its id is free to be taken.
        store::Db::current()
            .prepare("UPDATE connections SET id = ? WHERE id = ?")
            .bind_all(a2.id, same_id.id)
            .run();
        uow.commit();
    }
    // The tab's session was on the other engine, so this answer shows that it was dropped and a
    // new one opened from the replacement record.
    EXPECT_EQ(server_kind(a2.id), env.engine());
    auto log = env.audit();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().connection_name, "replacement");
}

// GoogleTest expands the suite when the program starts, so the tests of this fixture defined
// further down run on each engine too.
INSTANTIATE_TEST_SUITE_P(Engines, FaultsTest, QV_ENGINES);

// The target ends the tab's connection (as a restart of the server does): with nothing held the
// next run reconnects by itself; with changes held it says once that they were lost, then works.
TEST_P(FaultsTest, ATabRecoversWhenItsTargetConnectionDies) {
    env.exec("create table t (id int)");
    auto run = [&](const std::string& sql) {
        return http->post("/sql/api/run",
                          Json{{"tab", "t1"}, {"connection_id", env.conn.id}, {"sql", sql}});
    };
    // Ends every other connection to the test database from env's own one, which is left out by
    // its id so that the later checks still work.
    auto kill_tab_connection = [&] {
        if (env.pg()) {
            // count() folds the calls into one row, which is what scalar() reads, while the
            // function still runs for each backend.
            env.scalar(
                "select count(pg_terminate_backend(pid)) from pg_stat_activity where datname = "
                "current_database() and pid <> pg_backend_pid()");
        } else {
            std::string ids = env.scalar(
                "select group_concat(id) from information_schema.processlist where db = "
                "database() and id <> connection_id()");
            ASSERT_FALSE(ids.empty());
            // KILL takes one id at a time. For "12,15" the first round cuts 0 to 2 and kills 12,
            // the second starts at 3, finds no comma, uses the length 5 and kills 15; a is then 6
            // and the loop ends.
            for (size_t a = 0; a < ids.size();) {
                size_t b = ids.find(',', a);
                if (b == std::string::npos) b = ids.size();
                env.exec("kill " + ids.substr(a, b - a));
                a = b + 1;
            }
        }
        // Both servers only signal the victim, so it gets a moment to go before the next run.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    auto [st, r] = run("select 1 as one");
    ASSERT_EQ(st, 200) << r.dump();
    kill_tab_connection();
    std::tie(st, r) = run("select 2 as two");
    ASSERT_EQ(st, 200) << r.dump();
    ASSERT_EQ(r["results"].size(), 1u);
    EXPECT_FALSE(r["results"][0].contains("error")) << r.dump();
    EXPECT_EQ(r["results"][0]["rows"][0][0], 2) << "run transparently on a new connection";

    std::tie(st, r) = run("insert into t values (1)");
    ASSERT_EQ(r["in_txn"], true);
    kill_tab_connection();
    std::tie(st, r) = run("select 3 as three");
    // The single result is the error: the SELECT must not run on a new connection as if the insert
    // were still held.
    ASSERT_EQ(r["results"].size(), 1u) << r.dump();
    std::string error = r["results"][0].value("error", "");
    EXPECT_NE(error.find("the uncommitted changes were lost with it"), std::string::npos) << error;
    EXPECT_EQ(r["in_txn"], false);
    auto log = env.audit();
    // The loss is audited as a rollback, so the insert's entry does not stand there as if it could
    // still be committed.
    EXPECT_EQ(log.back().sql, "ROLLBACK (connection lost)");
    std::tie(st, r) = run("select 4 as four");
    ASSERT_EQ(st, 200);
    EXPECT_FALSE(r["results"][0].contains("error")) << r.dump();
    EXPECT_EQ(r["results"][0]["rows"][0][0], 4);
    EXPECT_EQ(env.scalar("select count(*) from t"), "0");
}

// The real server program on the test's store, started and killed by its process id.
class ServerProcess {
  public:
    ServerProcess(const core::Config& cfg, int port) : port_(port) {
        // Settings of the caller's environment must not reach the child: QUORVEL_HEADLESS, for
        // one, is dropped, while the QUORVEL_TEST_ variables stay.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("QUORVEL_", 0) != 0 ||
                std::string(*e).rfind("QUORVEL_TEST_", 0) == 0)
                env.emplace_back(*e);
        auto store = store::Db::path();
        // With the same keys and store file, the child can use the records saved by this process,
        // and the test can read what the child writes.
        env.push_back("QUORVEL_SECRET_KEY=" + cfg.SECRET_KEY);
        env.push_back("QUORVEL_FERNET_KEY=" + cfg.FERNET_KEY);
        env.push_back("QUORVEL_INSTANCE_DIR=" + store.parent_path().string());
        env.push_back("QUORVEL_DATABASE_URL=sqlite:///" + store.string());
        // Both arrays hold bare pointers into the strings, so env must not grow after this point
        // and the strings must live until the spawn; a null pointer ends each array.
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = QUORVEL_BIN, serve = "serve", flag = "--port", p = std::to_string(port);
        argv = {bin.data(), serve.data(), flag.data(), p.data(), nullptr};
        if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        // Waits until /login gives any answer, with at most 200 pauses of 25 ms, 5 s in all.
        // Running out of tries is not reported here; the sign-in that follows would fail.
        httplib::Client probe("127.0.0.1", port);
        for (int i = 0; i < 200 && !probe.Get("/login"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~ServerProcess() { kill(SIGTERM); }
    void kill(int sig) {
        // This makes a second call harmless, as when the destructor follows an explicit SIGKILL.
        // It also matters for -1 itself: the system call would then signal every process this user
        // may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        // Waiting for the child reaps it and ensures that it has let go of port and store before
        // another one is started on them.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // True from a successful spawn until kill(); the system is not asked.
    bool running() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    int port_;
};

// Signs in through the pages as a browser would and keeps cookie and token.
struct Browser {
    explicit Browser(int port) : cli("127.0.0.1", port) {}
    // Returns "" when the page carries no token, which sign_in() takes as failure.
    std::string page_token(const std::string& body) {
        std::smatch m;
        static const std::regex meta(R"re(<meta name="csrf-token" content="([0-9a-f]+)">)re");
        return std::regex_search(body, m, meta) ? m[1].str() : "";
    }
    void keep_cookie(const httplib::Response& r) {
        // Headers are a multimap, so several Set-Cookie lines lie next to each other. Only name
        // and value are kept: "name=abc; Path=/" becomes "name=abc".
        for (auto it = r.headers.find("Set-Cookie");
             it != r.headers.end() && it->first == "Set-Cookie"; ++it)
            if (it->second.rfind(web::SESSION_COOKIE, 0) == 0)
                cookie = it->second.substr(0, it->second.find(';'));
    }
    // The login form needs the cookie and token of the page it came from. Success is the 302
    // itself, which the client does not follow by default; the token for later calls is then read
    // from the dashboard.
    bool sign_in(const std::string& user, const std::string& password) {
        auto r = cli.Get("/login");
        if (!r) return false;
        keep_cookie(*r);
        csrf = page_token(r->body);
        r = cli.Post(
            "/login", {{"Cookie", cookie}},
            httplib::Params{{"username", user}, {"password", password}, {"csrf_token", csrf}});
        if (!r || r->status != 302) return false;
        keep_cookie(*r);
        r = cli.Get("/dashboard", {{"Cookie", cookie}});
        if (!r) return false;
        csrf = page_token(r->body);
        return !csrf.empty();
    }
    std::pair<int, Json> post(const std::string& path, const Json& body) {
        auto r = cli.Post(path, {{"Cookie", cookie}, {"X-CSRFToken", csrf}}, body.dump(),
                          "application/json");
        // No answer at all is status 0. A body that is not JSON gives a discarded value instead of
        // an exception.
        if (!r) return {0, Json()};
        return {r->status, Json::parse(r->body, nullptr, false)};
    }
    httplib::Client cli;
    std::string cookie, csrf;
};

TEST_P(FaultsTest, HeldChangesLostToAKilledServerAreAuditedAtTheNextStart) {
    env.exec("create table t (id int)");
    int port = dbdrivers::testenv::closed_port();
    // The server has to be a process of its own here: it can be killed without any clean-up while
    // the test goes on reading the store.
    auto server = std::make_unique<ServerProcess>(env.cfg(), port);
    ASSERT_TRUE(server->running());
    Browser b(port);
    ASSERT_TRUE(b.sign_in("tester", "secret-password"));
    auto [st, r] = b.post(
        "/sql/api/run",
        Json{{"tab", "held"}, {"connection_id", env.conn.id}, {"sql", "insert into t values (1)"}});
    ASSERT_EQ(st, 200) << r.dump();
    ASSERT_EQ(r["in_txn"], true);
    EXPECT_EQ(store::HeldSession::all().size(), 1u) << "the held tab is on record";
    // SIGKILL cannot be handled, so the server has no chance to roll back or to clear its
    // held-session record; the next start has only that record to go by.
    server->kill(SIGKILL);
    // The target notices the dropped connection and undoes the insert.
    EXPECT_TRUE(wait_for([&] { return env.scalar("select count(*) from t") == "0"; }));

    server = std::make_unique<ServerProcess>(env.cfg(), port);
    ASSERT_TRUE(server->running());
    // The constructor returned as soon as /login answered and the log is read at once, so the
    // start must write its entry before it serves.
    auto log = env.audit();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].sql, "insert into t values (1)");
    EXPECT_EQ(log.back().sql, "ROLLBACK (server restarted)");
    EXPECT_EQ(log.back().status, "rollback");
    EXPECT_EQ(log.back().connection_id, env.conn.id);
    EXPECT_EQ(log.back().connection_name, env.conn.name);
    // Were the record kept, another start would report the same loss again.
    EXPECT_TRUE(store::HeldSession::all().empty());
    // A commit or rollback takes the tab off the record again.
    Browser c(port);
    ASSERT_TRUE(c.sign_in("tester", "secret-password"));
    c.post(
        "/sql/api/run",
        Json{{"tab", "held"}, {"connection_id", env.conn.id}, {"sql", "insert into t values (2)"}});
    EXPECT_EQ(store::HeldSession::all().size(), 1u);
    c.post("/sql/api/commit", Json{{"tab", "held"}});
    EXPECT_TRUE(store::HeldSession::all().empty());
    // Sends SIGTERM and waits for the exit, so whatever the shutdown writes is in the store before
    // the last check.
    server.reset();
    EXPECT_EQ(env.audit().back().sql, "COMMIT") << "an orderly stop with nothing held adds nothing";
}

}  // namespace
}  // namespace quorvel::sqlsession::test

namespace quorvel::sqlsession::test {
namespace {

// A store on a small tmpfs the test fills to the last byte (root only).
class FullDisk : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
        mnt_ = std::filesystem::temp_directory_path() / ("qv_full_" + random_suffix());
        std::filesystem::create_directories(mnt_);
        if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=8m") != 0)
            GTEST_SKIP() << "tmpfs could not be mounted: " << std::strerror(errno);
        // Set only after a successful mount: TearDown also runs after a skip and must not unmount
        // or switch the store then.
        mounted_ = true;
        // The test's store moves onto it, with the same user and connection.
        store::Db::set_path(mnt_ / "store.sqlite");
        store::upgrade();
        store::UnitOfWork uow;
        store::User u = env.user;
        // Id 0 makes save() insert the copy into the new, empty store. env takes the saved object
        // back, so that later lookups use the id valid there.
        u.id = 0;
        u.save();
        env.user = u;
        store::Connection c = env.conn;
        c.id = 0;
        c.save();
        env.conn = c;
        uow.commit();
        web_ = std::make_unique<TestServer>(env.cfg(), env.user);
        http = std::make_unique<HttpClient>(web_->port);
        http->login();
    }
    void TearDown() override {
        http.reset();
        web_.reset();
        if (mounted_) {
            // The store is pointed away from the mount before it goes. MNT_DETACH lets the unmount
            // succeed even if a file on it is still open, and the bare folder is removed last.
            store::Db::set_path({});
            ::umount2(mnt_.c_str(), MNT_DETACH);
        }
        std::error_code ec;
        std::filesystem::remove_all(mnt_, ec);
        EngineTest::TearDown();
    }
    // Fills the file system: the WAL is emptied first, so the next write must grow it.
    void fill() {
        store::Db::current().exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // Blocks of 64 KiB take up the space quickly, at most 128 of them in 8 MiB. Each flush
        // brings a failed write to light in the stream's state, which ends the loop.
        std::ofstream f(mnt_ / "filler", std::ios::binary);
        std::string block(64 * 1024, 'x');
        while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) f.flush();
        // The last block may fail with less than 64 KiB left, so a second file takes the rest byte
        // by byte.
        std::ofstream g(mnt_ / "filler2", std::ios::binary);
        while (g.put('x')) g.flush();
    }
    // fill() has closed both files by returning, so removing them really gives the space back.
    void free_space() {
        std::filesystem::remove(mnt_ / "filler");
        std::filesystem::remove(mnt_ / "filler2");
    }
    Json body(const std::string& sql) {
        return Json{{"tab", "t1"}, {"connection_id", env.conn.id}, {"sql", sql}};
    }
    std::filesystem::path mnt_;
    bool mounted_ = false;
    std::unique_ptr<TestServer> web_;
    std::unique_ptr<HttpClient> http;
};

// The audit entry has to be stored before the target is asked to do anything. The disk is filled
// once before a run and once before a commit; each must be refused with nothing changed on the
// target, and work when repeated with space available.
TEST_P(FullDisk, NothingRunsOrCommitsUnrecordedAndTheServerRecovers) {
    env.exec("create table t (id int)");
    fill();
    auto [st, r] = http->post("/sql/api/run", body("insert into t values (1)"));
    EXPECT_EQ(st, 400) << r.dump();
    EXPECT_EQ(r["error"], AUDIT_REFUSED_MSG);
    // Either no session was opened or it holds no transaction; both mean that the insert was not
    // sent.
    EXPECT_EQ(get(env.user.id, "t1") ? get(env.user.id, "t1")->in_txn() : false, false)
        << "the target was not asked";
    // Other endpoints that write answer a clear message too, never a bare 500.
    auto [st_saved, saved] = http->post("/sql/api/saved", Json{{"name", "q"}, {"sql", "select 1"}});
    EXPECT_NE(st_saved, 500) << saved.dump();
    EXPECT_EQ(saved["ok"], false);

    // Space returns: the same run works, and is on record.
    free_space();
    std::tie(st, r) = http->post("/sql/api/run", body("insert into t values (1)"));
    ASSERT_EQ(st, 200) << r.dump();
    EXPECT_EQ(r["in_txn"], true);
    // A full disk at Commit: refused, the changes stay held, the target has not committed.
    fill();
    std::tie(st, r) = http->post("/sql/api/commit", Json{{"tab", "t1"}});
    EXPECT_EQ(st, 400) << r.dump();
    EXPECT_EQ(r["error"], AUDIT_REFUSED_MSG);
    EXPECT_EQ(env.scalar("select count(*) from t"), "0");
    // The web server shares this process, so get() returns the very session the endpoint uses.
    auto s = get(env.user.id, "t1");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->in_txn());
    free_space();
    std::tie(st, r) = http->post("/sql/api/commit", Json{{"tab", "t1"}});
    EXPECT_EQ(st, 200) << r.dump();
    EXPECT_EQ(env.scalar("select count(*) from t"), "1");
    auto pairs = env.audit_pairs();
    // Two entries for four attempts: neither the refused run nor the refused commit left one
    // behind.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"insert into t values (1)", "ok"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"COMMIT", "commit"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, FullDisk, QV_ENGINES);

}  // namespace
}  // namespace quorvel::sqlsession::test
