// Attacks on a signed-in or anonymous server, sent as an attacker would: a deeply nested JSON
// body, a burst of parallel sign-in guesses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "store/db.h"
#include "store/migrate.h"
#include "views/auth_rules.h"
#include "views/views.h"
#include "views_fixture.h"

namespace quorvel::testing {
namespace {

// Drives a running server over HTTP and checks its limits on JSON nesting and sign-in attempts,
// the reuse of stored database passwords, the anti-forgery token, the session cookie and the life
// of session records. Visitor handles ordinary browsing, while raw httplib clients are used where
// a test must choose the exact headers, body or timing. The store is declared before the server
// because the server works in its folder, and members are destroyed in reverse order, so the
// server goes first. Sixteen threads allow requests to overlap. The last test needs no server and
// builds its own instance to look at file modes.
class Security : public ::testing::Test {
  protected:
    TempStore store;
    std::unique_ptr<TestServer> server =
        std::make_unique<TestServer>(store.dir(), /*desktop=*/false, /*threads=*/16);
    int port() const { return server->port(); }
};

// Wraps the inner text in depth pairs of brackets: nested(2) gives [[1]]. An object placed around
// the result adds one more level.
std::string nested(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST_F(Security, DeeplyNestedJsonIsRefusedAndTheServerLives) {
    make_user("nina", "nina-pass-1");
    Visitor v(port());
    ASSERT_EQ(v.sign_in("nina", "nina-pass-1").status, 302);
    const std::string too_deep = "The JSON body is nested too deeply.";
    struct Case {
        const char* path;
        std::string body;
        bool refused;
    } cases[] = {
        // 100,000 levels in one 200 KB body: the attack itself, on several JSON entry points.
        {"/sql/api/run", R"({"tab": )" + nested(100000) + R"(, "sql": "select 1"})", true},
        {"/sql/api/edit", R"({"tab": "t1", "schema": )" + nested(100000) + "}", true},
        {"/sql/api/state", R"({"tab": {"a": )" + nested(100000) + "}}", true},
        {"/sql/api/saved", R"({"name": )" + nested(100000) + "}", true},
        // At the limit (the outer object is level 1) the body is used as usual.
        {"/sql/api/state", R"({"tab": )" + nested(63) + "}", false},
        {"/sql/api/state", R"({"tab": )" + nested(64) + "}", true},
        // Brackets inside strings are text, not nesting.
        {"/sql/api/state", R"({"tab": ")" + std::string(5000, '[') + R"("})", false},
    };
    // The limit is 64 levels: the object plus nested(63) makes 64 and is let through, the object
    // plus nested(64) makes 65 and is refused.
    for (const auto& c : cases) {
        Answer a = v.post_json(c.path, c.body);
        if (c.refused) {
            EXPECT_EQ(a.status, 400) << c.path;
            EXPECT_NE(a.body.find(too_deep), std::string::npos) << c.path << ": " << a.body;
        } else {
            // For bodies within the limit just the absence of the nesting message is checked,
            // because the endpoint may still turn down the odd value for a reason of its own.
            EXPECT_EQ(a.body.find(too_deep), std::string::npos) << c.path << ": " << a.body;
        }
    }
    EXPECT_EQ(v.get("/dashboard").status, 200) << "the server still answers";
}

TEST_F(Security, ParallelSignInGuessesGetNoMoreThanFiveChecks) {
    make_user("olga", "olga-pass-1");
    constexpr int kBurst = 40;
    // The threads reach these visitors by reference, so the vector is filled completely before the
    // first thread starts.
    std::vector<Visitor> visitors;
    visitors.reserve(kBurst);
    for (int i = 0; i < kBurst; ++i) {
        visitors.emplace_back(port(), "127.0.0.9");
        visitors.back().get("/login");  // each guess carries its own session's token
    }
    // 39 wrong guesses and the right password, all sent at once.
    std::vector<int> status(kBurst);
    // The barrier opens when kBurst threads have arrived, so its count must equal the number of
    // threads started below; with fewer threads they would wait forever.
    std::barrier start(kBurst);
    std::vector<std::thread> threads;
    for (int i = 0; i < kBurst; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is shared
        // by reference, and each thread writes just its own element of status, so no lock is
        // needed.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Guess number 20 carries the right password, which is why a 302 can turn up among the
            // answers.
            std::string pw = i == kBurst / 2 ? "olga-pass-1" : "wrong-" + std::to_string(i);
            // The plain server's accept queue is short: a connection it dropped is sent again
            // (the retry passes the same throttle, so the count below still holds).
            httplib::Client cli("127.0.0.1", port());
            httplib::Headers h{
                {"Cookie", std::string(web::SESSION_COOKIE) + "=" + visitors[i].cookie()}};
            httplib::Params form{
                {"username", "olga"}, {"password", pw}, {"csrf_token", visitors[i].csrf()}};
            // Zero means no answer yet. The first status received ends the loop, and a guess that
            // gets none in five tries stays at zero and fails the sum below.
            for (int attempt = 0; attempt < 5 && status[i] == 0; ++attempt)
                if (auto r = cli.Post("/login", h, form)) status[i] = r->status;
        });
    }
    // Joining comes before reading status, since it is what makes the threads' writes visible
    // here.
    for (auto& t : threads) t.join();
    int examined = 0, refused = 0;
    for (int s : status) {
        // 401 and 302 mean the password was really compared, 429 that the attempt was turned away
        // first. With at most 5 examined and a sum of 40, at least 35 must be 429, and no other
        // status can have occurred.
        if (s == 401 || s == 302) ++examined;
        if (s == 429) ++refused;
    }
    EXPECT_LE(examined, 5) << "in-flight attempts count against the limit";
    EXPECT_EQ(examined + refused, kBurst);
    // The server's own count agrees: no more than five attempts were ever let through.
    EXPECT_LE(views::auth::failure_table().stored(views::auth::failure_key("127.0.0.9", "olga")),
              5u);
}

// A TCP listener on loopback that counts the connections made to it and closes each at once:
// it stands for a host an attacker controls.
class Trap {
  public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back. The
    // thread starts last because it uses the listening socket at once. It also captures this, so
    // the object has to stay where it is; the atomic members already rule out copying and moving.
    Trap() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The wait is limited to 50 ms so that the loop looks at the stop flag again even
                // when nobody connects; a plain accept could block forever and hang the
                // destructor.
                if (::poll(&p, 1, 50) > 0) {
                    int c = ::accept(fd_, nullptr, nullptr);
                    if (c >= 0) {
                        ++connections_;
                        ::close(c);
                    }
                }
            }
        });
    }
    // The order matters: raise the flag, wait for the thread, and close the socket last, so the
    // thread never polls a descriptor that has been closed.
    ~Trap() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    // Both atomics are shared between the listener thread and the test's own thread.
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST_F(Security, StoredPasswordGoesOnlyToTheTargetItWasSavedFor) {
    make_user("root-admin", "admin-pass-1", /*admin=*/true);
    Visitor v(port());
    ASSERT_EQ(v.sign_in("root-admin", "admin-pass-1").status, 302);
    Trap saved_host, other_host;
    store::Connection c;
    {
        // The inner block commits the record and ends the unit of work before the first request,
        // so the server's threads can read it.
        store::UnitOfWork uow;
        c.name = "billing";
        c.engine = "postgresql";
        c.host = "127.0.0.1";
        c.port = saved_host.port();
        c.username = "app";
        c.set_password("s3cret-of-billing");
        c.save();
        uow.commit();
    }
    const std::string id = std::to_string(c.id);
    const std::string again = "type the password again";
    // Sends the connection test with the saved record's id. Unless a password is given the field
    // is empty, which is the case where the stored password could come into play.
    auto test = [&](const std::string& host, int port, const std::string& engine,
                    const std::string& user, const std::string& password = "") {
        web::Json body{{"id", id},     {"name", "billing"}, {"engine", engine},    {"host", host},
                       {"port", port}, {"username", user},  {"password", password}};
        return v.post_json("/koneksi/tes", body.dump());
    };
    // Another port, host, engine or user with an empty password field: refused before any
    // connection is made.
    struct Case {
        std::string host;
        int port;
        std::string engine, user;
    } moved[] = {
        {"127.0.0.1", other_host.port(), "postgresql", "app"},
        {"localhost", saved_host.port(), "postgresql", "app"},
        {"127.0.0.1", saved_host.port(), "mysql", "app"},
        {"127.0.0.1", saved_host.port(), "postgresql", "postgres"},
    };
    // Each row differs from the saved record in exactly one of host, port, engine and user.
    // "localhost" counts as a different host although it names the same machine.
    for (const auto& m : moved) {
        Answer a = test(m.host, m.port, m.engine, m.user);
        EXPECT_EQ(a.status, 400) << m.host << ":" << m.port << " " << m.engine << " " << m.user;
        EXPECT_NE(a.body.find(again), std::string::npos) << a.body;
    }
    // Connections are counted on another thread, so a late one gets time to show up before the
    // counts are expected to be zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(other_host.connections(), 0);
    EXPECT_EQ(saved_host.connections(), 0);
    // A typed password may go anywhere; the saved details still use the stored one.
    test("127.0.0.1", other_host.port(), "postgresql", "app", "typed-password");
    // The answers to these two calls are ignored: the listener closes each connection at once, so
    // no database login can succeed. What matters is that a connection was made.
    test("127.0.0.1", saved_host.port(), "postgresql", "app");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // At least one is asked for, which leaves room for several connections during a single test.
    EXPECT_GE(other_host.connections(), 1);
    EXPECT_GE(saved_host.connections(), 1);

    // Re-pointing the saved record without typing the password is refused and stores nothing.
    v.get("/koneksi/" + id);
    Answer a = v.post("/koneksi/" + id, {{"name", "billing"},
                                         {"engine", "postgresql"},
                                         {"host", "127.0.0.1"},
                                         {"port", std::to_string(other_host.port())},
                                         {"username", "app"},
                                         {"environment", "dev"}});
    // A refused form comes back as a page with status 200, while a saved one redirects with 302.
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(again), std::string::npos);
    // The record is looked up afresh, because the object c in this test would show the old port
    // whatever the server had stored.
    EXPECT_EQ(store::Connection::find(c.id)->port, saved_host.port());
    // Other fields change freely; with the password typed, the move is saved.
    a = v.post("/koneksi/" + id, {{"name", "billing-2"},
                                  {"engine", "postgresql"},
                                  {"host", "127.0.0.1"},
                                  {"port", std::to_string(saved_host.port())},
                                  {"username", "app"},
                                  {"environment", "dev"}});
    // The name changed but host, port, engine and user did not, so leaving out the password is
    // accepted.
    EXPECT_EQ(a.status, 302);
    a = v.post("/koneksi/" + id, {{"name", "billing-2"},
                                  {"engine", "postgresql"},
                                  {"host", "127.0.0.1"},
                                  {"port", std::to_string(other_host.port())},
                                  {"username", "app"},
                                  {"password", "new-password"},
                                  {"environment", "dev"}});
    EXPECT_EQ(a.status, 302);
    auto stored = store::Connection::find(c.id);
    EXPECT_EQ(stored->port, other_host.port());
    EXPECT_EQ(stored->password(), "new-password");
}

TEST_F(Security, AntiForgeryTokenIsNeverTakenFromTheUrl) {
    make_user("pia", "pia-pass-1");
    Visitor v(port());
    ASSERT_EQ(v.sign_in("pia", "pia-pass-1").status, 302);
    // A raw client sends exactly the cookie, address and body given here, so the place of the
    // token is under the test's control.
    httplib::Client cli("127.0.0.1", port());
    httplib::Headers cookie{{"Cookie", std::string(web::SESSION_COOKIE) + "=" + v.cookie()}};
    struct Case {
        std::string path, body, type;
        int status;
    } cases[] = {
        {"/logout?csrf_token=" + v.csrf(), "", "application/x-www-form-urlencoded", 400},
        {"/logout?csrf_token=" + v.csrf(), "other=1", "application/x-www-form-urlencoded", 400},
        {"/logout?csrf_token=" + v.csrf(), "{}", "application/json", 400},
        {"/logout", "csrf_token=" + v.csrf(), "text/plain", 400},
    };
    // Each row carries the session's genuine token but in a place that must not count: three times
    // in the URL, with an empty, a form and a JSON body, and once in a body typed as plain text.
    for (const auto& c : cases) {
        auto r = cli.Post(c.path.c_str(), cookie, c.body, c.type.c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
    }
    // Had one of these requests been honoured, the session would be gone and this page would
    // redirect.
    EXPECT_EQ(v.get("/dashboard").status, 200) << "no sign-out happened";
    // The form field and the header still work.
    auto r =
        cli.Post("/logout", cookie, "csrf_token=" + v.csrf(), "application/x-www-form-urlencoded");
    // The same cookie and token now succeed as a form field, so the refusals above were due to
    // where the token stood and not to its value.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
}

TEST_F(Security, SessionCookieIsSecureOverHttps) {
    make_user("quentin", "quentin-pass-1");
    Visitor plain(port());
    plain.get("/login");
    httplib::Client cli("127.0.0.1", port());
    auto r = cli.Get("/login");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Set-Cookie").find("Secure"), std::string::npos);
    // The switch is made on the running server. The client keeps no cookies between requests, so
    // the next visit again starts without a session and is sent a new cookie.
    server->app().set_secure_cookies(true);
    r = cli.Get("/login");
    ASSERT_TRUE(r);
    std::string sc = r->get_header_value("Set-Cookie");
    EXPECT_NE(sc.find("; Secure"), std::string::npos) << sc;
    EXPECT_NE(sc.find("HttpOnly"), std::string::npos) << sc;
}

TEST_F(Security, EverySignInHasAServerRecordThatEndsIt) {
    store::User u = make_user("rosa", "rosa-pass-1");
    make_user("boss", "boss-pass-1", /*admin=*/true);
    // Counts this user's session rows straight from the table, so the test can tell a deleted
    // record from one that is merely refused.
    auto count = [&] {
        auto st =
            store::Db::current().prepare("SELECT count(*) FROM user_sessions WHERE user_id = ?");
        st.bind_all(u.id);
        st.step();
        return st.i64(0);
    };
    // A copied cookie stops working when its owner signs out.
    Visitor owner(port());
    ASSERT_EQ(owner.sign_in("rosa", "rosa-pass-1").status, 302);
    Visitor thief(port());
    // Using the owner's cookie makes this the same session, so there are two visitors but one
    // record.
    thief.set_cookie(owner.cookie());
    EXPECT_EQ(thief.get("/dashboard").status, 200);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(owner.post("/logout", {}).status, 302);
    EXPECT_EQ(thief.get("/dashboard").status, 302) << "the copied cookie died with the sign-out";
    EXPECT_EQ(count(), 0);

    // The account page lists the open sessions; "sign out everywhere" ends them all.
    Visitor home(port()), office(port(), "127.0.0.5");
    ASSERT_EQ(home.sign_in("rosa", "rosa-pass-1").status, 302);
    ASSERT_EQ(office.sign_in("rosa", "rosa-pass-1").status, 302);
    Answer page = home.get("/akun/password");
    EXPECT_EQ(page.status, 200);
    // The other visitor's address on the page shows that the list covers sessions besides the one
    // asking.
    EXPECT_NE(page.body.find("127.0.0.5"), std::string::npos);
    EXPECT_NE(page.body.find("This browser"), std::string::npos);
    Answer a = home.post("/akun/keluar-semua", {});
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/login");
    EXPECT_EQ(home.get("/dashboard").status, 302);
    EXPECT_EQ(office.get("/dashboard").status, 302);
    EXPECT_TRUE(home.get("/login").has_flash("ok", "Signed out everywhere."));

    // A password change keeps this sign-in and ends the others.
    ASSERT_EQ(home.sign_in("rosa", "rosa-pass-1").status, 302);
    ASSERT_EQ(office.sign_in("rosa", "rosa-pass-1").status, 302);
    home.get("/akun/password");
    a = home.post("/akun/password", {{"old_password", "rosa-pass-1"},
                                     {"new_password", "rosa-pass-2"},
                                     {"new_password2", "rosa-pass-2"}});
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(home.get("/dashboard").status, 200);
    EXPECT_EQ(office.get("/dashboard").status, 302);
    // Two sign-ins were open before the password change; the one left belongs to the browser that
    // made it.
    EXPECT_EQ(count(), 1);

    // Idle and absolute lifetimes (12 hours, 7 days by default).
    auto age = [&](const char* column, std::int64_t seconds) {
        store::Db::current()
            .prepare(std::string("UPDATE user_sessions SET ") + column + " = ? WHERE user_id = ?")
            .bind_all(store::now().plus(-seconds), u.id)
            .run();
    };
    // 11 hours are 39,600 s, below the limit of 43,200 s; the 13 hours set next are 46,800 s and
    // exceed it.
    age("last_seen_at", 11 * 3600);
    EXPECT_EQ(home.get("/dashboard").status, 200) << "11 idle hours are within the limit";
    age("last_seen_at", 13 * 3600);
    EXPECT_EQ(home.get("/dashboard").status, 302);
    EXPECT_EQ(count(), 0) << "the run-out record is removed";
    ASSERT_EQ(home.sign_in("rosa", "rosa-pass-2").status, 302);
    // Eight days are 691,200 s against a limit of 604,800 s. The sign-in just above is fresh, so
    // the idle limit can't be what ends this session.
    age("created_at", 8 * 86400);
    EXPECT_EQ(home.get("/dashboard").status, 302) << "a busy session still ends after 7 days";

    // Disabling the account ends its sign-ins.
    ASSERT_EQ(home.sign_in("rosa", "rosa-pass-2").status, 302);
    Visitor admin(port(), "127.0.0.6");
    ASSERT_EQ(admin.sign_in("boss", "boss-pass-1").status, 302);
    admin.get("/users/");
    EXPECT_EQ(admin.post("/users/" + std::to_string(u.id) + "/hapus", {}).status, 302);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(home.get("/dashboard").status, 302);
}

TEST(InstanceFiles, FolderAndStoreAreTheOwnersOnly) {
    // This has to be a writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/quorvel-modes-XXXXXX";
    // mkdtemp makes the folder with mode 0700, and it is then opened to 0755. The instance folder
    // inside does not exist yet, so its mode comes from create_app.
    fs::path root = ::mkdtemp(tmpl);
    ::chmod(root.c_str(), 0755);
    core::Config cfg;
    cfg.SECRET_KEY = "unit-test-secret-key-0123456789abcdef";
    cfg.INSTANCE_DIR = root / "instance";
    cfg.DATABASE_URL = "sqlite:///" + (cfg.INSTANCE_DIR / "quorvel.sqlite").string();
    cfg.DATA_DIR = cfg.INSTANCE_DIR / "data";
    cfg.START_BACKGROUND = false;
    // Under this mask new folders and files would normally get 0755 and 0644, so the stricter
    // modes expected below must be set on purpose. The mask belongs to the whole process, hence
    // the old one is kept and put back.
    mode_t old_mask = ::umask(022);  // the usual mask, which leaves new files world-readable
    auto app = views::create_app(cfg);
    store::upgrade();
    // The mask 0777 strips the file type from st_mode. EXPECT is used because ASSERT can't return
    // from a function that has a result.
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(cfg.INSTANCE_DIR), 0700u);
    EXPECT_EQ(mode(cfg.INSTANCE_DIR / "quorvel.sqlite"), 0600u);
    // SQLite's write-ahead log can hold data not yet copied into the main file, so it needs the
    // same mode.
    EXPECT_EQ(mode(cfg.INSTANCE_DIR / "quorvel.sqlite-wal"), 0600u);
    // A store file left readable by an older version is tightened when it is opened.
    app.reset();
    fs::path old_store = cfg.INSTANCE_DIR / "quorvel.sqlite";
    ::chmod(old_store.c_str(), 0644);
    store::Db::set_path(old_store);  // every thread opens the store anew
    // This query is what makes the store open again, so it has to run before the mode is checked.
    EXPECT_EQ(store::User::count(), 0);
    EXPECT_EQ(mode(old_store), 0600u);
    ::umask(old_mask);
    // The path is cleared before the folder is deleted, so later tests don't inherit a store that
    // is gone.
    store::Db::set_path({});
    // With an error code, a failed clean-up doesn't throw and so can't fail the test.
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace quorvel::testing
