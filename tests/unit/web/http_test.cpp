// The HTTP layer through a real server on 127.0.0.1: anti-forgery tokens, the session cookie,
// the login guard, JSON bodies, file answers with ranges and validators, generic failures and
// the request log.
#include "web/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "common/serving_app.h"
#include "core/config.h"
#include "core/crypto.h"
#include "store/backup_rules.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/records.h"
#ifdef QUORVEL_TEST_WITH_VIEWS
#include "views/views.h"
#endif

namespace fs = std::filesystem;
using namespace quorvel;
using Json = nlohmann::json;

namespace {

// Each test gets its own folder, database, app and listening port. Derived fixtures change the
// server through configure(), or add files after calling Server::SetUp().
class Server : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id separates test programs running side by side, and the counter separates
        // tests inside one program, for example quorvel_web_4711_0 and quorvel_web_4711_1.
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() /
                ("quorvel_web_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        core::Config cfg;
        cfg.SECRET_KEY = "test-secret-key-0123456789";
        cfg.FERNET_KEY = core::new_key();
        cfg.INSTANCE_DIR = root_ / "nested" / "instance";  // missing: the assembly creates it
        cfg.DATABASE_URL = "sqlite:///" + (cfg.INSTANCE_DIR / "quorvel.sqlite").generic_string();
        cfg.DATA_DIR = cfg.INSTANCE_DIR / "data";
        cfg.START_BACKGROUND = false;
        // Page templates of this test, and the real migrations, read from a folder of our own.
        cfg.ASSETS_DIR = (root_ / "assets").string();
        fs::create_directories(root_ / "assets" / "templates");
        fs::copy(fs::path(QUORVEL_SOURCE_ROOT) / "migrations", root_ / "assets" / "migrations",
                 fs::copy_options::recursive);
        // The temporary stream closes at the end of the statement, so the template is complete on
        // disk before the app is built. Triple braces insert the rendered page as it is; escaping
        // has already happened inside page.html.
        std::ofstream(root_ / "assets" / "templates" / "layout.html")
            << "[{{{content}}}]v{{APP_VERSION}}";
        // The vertical bars split the output into flashes, a size section, a date section and an
        // escaped value, so one string comparison in the flash test covers the four of them.
        std::ofstream(root_ / "assets" / "templates" / "page.html")
            << "{{#flashes}}<{{category}}:{{message}}>{{/flashes}}|{{#size}}{{n}}{{/"
               "size}}|{{#dt}}{{t}}{{/dt}}|{{x}}";
#ifdef QUORVEL_TEST_WITH_VIEWS
        app_ = views::create_app(cfg);
#else
        // Without the views library the fixture does the assembly itself. The instance folder has
        // to exist before SQLite can create its file there, and the agent prefix needs its
        // exemption from the anti-forgery check for the tests below to hold in both builds.
        core::set_app_config(cfg);
        fs::create_directories(cfg.INSTANCE_DIR);
        store::Db::set_path(cfg.sqlite_path());
        app_ = std::make_unique<web::App>(cfg);
        app_->exempt_csrf_prefix("/api/agent");
#endif
        store::upgrade();
        // Routes and the settings of derived fixtures go in while nothing is being served yet;
        // start() then makes the port known, which the client needs.
        add_routes();
        configure();
        serving_.start(*app_);
        port_ = serving_.port();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        // Each request opens a connection of its own, so no test depends on what an earlier
        // request left open.
        client_->set_keep_alive(false);
    }
    // Server settings of a derived fixture, made before the server listens.
    virtual void configure() {}
    void TearDown() override {
        // The order matters: the server stops before the app whose handlers it runs is destroyed,
        // and the store lets go of its path before the folder is removed. The error_code overload
        // keeps a failed removal from throwing.
        client_.reset();
        serving_.stop();
        app_.reset();
        store::Db::set_path({});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Paths under /sql/api/ and /api/ get their errors as JSON, while those under /t/ get pages
    // unless the handler itself writes JSON. Several handlers are registered under both kinds of
    // path so the two forms can be compared.
    void add_routes() {
        using web::Ctx;
        using web::Guard;
        // Asking for the token also makes the answer set a session cookie, which start_session
        // relies on.
        app_->get("/t/token", Guard::none, [](Ctx& c) {
            c.json({{"ok", true}, {"csrf", c.csrf_token()}});
        });
        app_->post("/t/post", Guard::none, [](Ctx& c) { c.json({{"ok", true}}); });
        app_->post("/t/json", Guard::none, [](Ctx& c) { c.json(c.json_body()); });
        app_->post("/api/agent/t", Guard::none, [](Ctx& c) { c.json({{"ok", true}}); });
        app_->post("/api/agentx", Guard::none, [](Ctx& c) { c.json({{"ok", true}}); });
        // The digits captured by the pattern arrive as match(1). The id must belong to a saved
        // user, because the result of find is dereferenced at once. The token is read after
        // login(), so it belongs to the signed-in session.
        app_->get(R"(/t/login/(\d+))", Guard::none, [](Ctx& c) {
            c.login(*store::User::find(std::stoll(c.match(1))));
            c.json({{"ok", true}, {"csrf", c.csrf_token()}});
        });
        app_->get("/t/whoami", Guard::login, [](Ctx& c) {
            c.json({{"ok", true}, {"user", c.user->username}});
        });
        app_->post("/t/private", Guard::login, [](Ctx& c) { c.json({{"ok", true}}); });
        app_->get("/t/admin", Guard::admin, [](Ctx& c) { c.json({{"ok", true}}); });
        app_->get("/t/flash", Guard::none, [](Ctx& c) {
            c.flash(c.query("cat"), "Saved <now>.");
            c.redirect("/t/page");
        });
        app_->get("/t/page", Guard::none, [](Ctx& c) {
            c.render("page.html", {{"n", 1536}, {"t", "2024-03-05 14:07:09"}, {"x", "<b>&"}});
        });
        // The handler receives a reader instead of a finished body. It accepts up to 8 MiB (8 <<
        // 20 bytes), takes the content from the part named "file" when the body is multipart, and
        // collects other parts in fields. An empty result means the upload was refused and becomes
        // status 400.
        app_->post_upload(
            "/t/upload", Guard::none, [this](Ctx& c, const httplib::ContentReader& reader) {
                std::map<std::string, std::string> fields;
                std::string name;
                auto n = web::receive_to_file(c.req, reader, root_ / "upload.bin", 8u << 20, "file",
                                              &fields, &name);
                if (!n) return c.json_error("Upload failed.");
                c.json({{"ok", true}, {"bytes", *n}, {"name", name}, {"note", fields["note"]}});
            });
        app_->get("/t/error", Guard::none, [](Ctx& c) {
            c.json_error("Nope.", 409, {{"detail", 7}});
        });
        app_->get("/t/file", Guard::none,
                  [this](Ctx& c) { c.send_file(file_, "application/octet-stream"); });
        // Serves the same bytes as /t/file, but as an in-memory body rather than through
        // send_file, so the tests can compare how ranges and compression behave on the two paths.
        // file_ is set by the Files fixture.
        app_->get("/t/memory", Guard::none, [this](Ctx& c) {
            std::ifstream in(file_, std::ios::binary);
            c.res.set_content(std::string(std::istreambuf_iterator<char>(in), {}), "text/plain");
        });
        app_->get("/t/empty", Guard::none,
                  [this](Ctx& c) { c.send_file(root_ / "empty.bin", "text/plain"); });
        app_->get("/t/nofile", Guard::none,
                  [this](Ctx& c) { c.send_file(root_ / "missing.bin", "text/plain"); });
        // The suggested name holds a quote, a backslash and a line feed, each of which could break
        // the quoted file name or the header line.
        app_->get("/t/download", Guard::none, [this](Ctx& c) {
            c.send_file(file_, "application/octet-stream", "b\"ack\\up\n.7z");
        });
        // The same exception is thrown on two JSON paths and one page path. Its text must not show
        // up in any of the answers.
        for (const char* p : {"/sql/api/t/boom", "/api/t/boom", "/t/boom"})
            app_->get(p, Guard::none,
                      [](Ctx&) -> void { throw std::runtime_error("secret detail"); });
        // An int is not a std::exception, so a handler that catches only that type would miss it.
        app_->get("/api/t/odd", Guard::none, [](Ctx&) -> void { throw 42; });
        // Project errors no handler names: refusals keep their status, message and code.
        for (const char* p : {"/sql/api/t/refused", "/t/refused"})
            app_->get(p, Guard::none,
                      [](Ctx&) -> void { throw store::backup_rules::Refused("Not now.", 409); });
        app_->get("/sql/api/t/bad", Guard::none,
                  [](Ctx&) -> void { throw web::BadRequest("Bad as sent."); });
        app_->get("/sql/api/t/core", Guard::none,
                  [](Ctx&) -> void { throw core::CoreError("secret detail"); });
        // The SQLite result code travels with the error: busy and full both lead to status 503,
        // and full gets a message of its own.
        app_->get("/sql/api/t/store", Guard::none,
                  [](Ctx&) -> void { throw store::StoreError("locked", SQLITE_BUSY); });
        app_->get("/sql/api/t/full", Guard::none,
                  [](Ctx&) -> void { throw store::StoreError("full", SQLITE_FULL); });
        app_->post("/sql/api/t/post", Guard::none, [](Ctx& c) { c.json({{"ok", true}}); });
        app_->get("/sql/api/t/private", Guard::admin, [](Ctx& c) { c.json({{"ok", true}}); });
    }

    // A session: GET /t/token and keep the cookie.
    struct Session {
        std::string cookie, csrf;
    };
    // Returns "name=value" without the attributes, ready to be sent back as a Cookie header, or an
    // empty string when the answer sets no session cookie. The result must hold a response, since
    // its headers are read directly.
    static std::string session_cookie(const httplib::Result& r) {
        for (auto& [k, v] : r->headers)
            if (k == "Set-Cookie" && v.rfind(std::string(web::SESSION_COOKIE) + "=", 0) == 0)
                return v.substr(0, v.find(';'));
        return "";
    }
    // The path must answer with JSON that has a "csrf" member, as /t/token and /t/login/<id> do.
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    Session start_session(const std::string& path = "/t/token") {
        auto r = client_->Get(path.c_str());
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        Session s{session_cookie(r), Json::parse(r->body)["csrf"]};
        EXPECT_FALSE(s.cookie.empty());
        return s;
    }
    // The password follows from the name: "budi" gets "pw-budi". After save() the object carries
    // the id that /t/login/<id> needs.
    store::User make_user(const std::string& name, bool admin = false) {
        store::User u;
        u.username = name;
        u.is_admin = admin;
        u.set_password("pw-" + name);
        u.save();
        return u;
    }

    // httplib's client percent-decodes response header values, so headers whose encoding
    // matters are read from a plain socket instead.
    std::string raw_header(const std::string& request, const std::string& name) {
        // The loop below reads until the server closes, so the request has to ask for "Connection:
        // close"; otherwise it would wait for as long as the connection is kept alive.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::send(fd, request.data(), request.size(), 0),
                  static_cast<ssize_t>(request.size()));
        std::string answer;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
        ::close(fd);
        // The leading line break ties the match to the start of a header line, so the name inside
        // another value does not count. The match is case-sensitive. For "Location" the key is 12
        // characters, and the value runs from there to the next line break.
        std::string key = "\r\n" + name + ": ";
        size_t at = answer.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        return answer.substr(at, answer.find("\r\n", at) - at);
    }

    fs::path root_;
    fs::path file_;
    std::unique_ptr<web::App> app_;
    std::unique_ptr<httplib::Client> client_;
    quorvel::testing::ServingApp serving_;
    int port_ = 0;
};

TEST_F(Server, AssemblyCreatesTheInstanceFolderAndStore) {
    EXPECT_TRUE(fs::is_directory(root_ / "nested" / "instance"));
    EXPECT_TRUE(fs::exists(root_ / "nested" / "instance" / "quorvel.sqlite"));
}

#ifdef QUORVEL_TEST_WITH_VIEWS
// Plain route patterns are compared as text; the result must be the expression's, groups too.
TEST(PathPattern, MatchesAsTheRegularExpressionDoes) {
    // Names without special characters can be compared as text; the others need the expression.
    // The dot in "/backup/jobs.json" is one of those characters, so "/backup/jobsxjson" has to
    // match it as well.
    const std::vector<std::string> patterns = {"/sql/api/run",
                                               "/",
                                               "",
                                               "/backup/jobs.json",
                                               "(/koneksi/(\\d+))",
                                               "/static/(.*)",
                                               "/sql/api/export(/.*)?",
                                               "/a-b_c~d",
                                               "/x|/y",
                                               "/a+",
                                               "[/]z",
                                               "/q{2}",
                                               "/p$",
                                               "^/h"};
    const std::vector<std::string> paths = {"/sql/api/run",
                                            "/sql/api/run/",
                                            "/sql/api/ru",
                                            "/SQL/api/run",
                                            "/",
                                            "",
                                            "/backup/jobs.json",
                                            "/backup/jobsxjson",
                                            "/koneksi/12",
                                            "/koneksi/",
                                            "/static/app.js",
                                            "/sql/api/export",
                                            "/sql/api/export/status",
                                            "/a-b_c~d",
                                            "/x",
                                            "/y",
                                            "/aaa",
                                            "/z",
                                            "/qq",
                                            "/p",
                                            "/h"};
    for (const auto& pat : patterns) {
        // std::regex is the reference for both overloads, the plain yes or no and the one that
        // fills in groups.
        const web::PathPattern p(pat);
        const std::regex re(pat);
        for (const auto& path : paths) {
            EXPECT_EQ(p.matches(path), std::regex_match(path, re)) << pat << " " << path;
            std::smatch got, want;
            const bool hit = p.matches(path, got);
            EXPECT_EQ(hit, std::regex_match(path, want, re)) << pat << " " << path;
            if (!hit) continue;
            // ASSERT guards the loop below, which indexes want by the size of got. "/koneksi/12"
            // gives three entries, the whole path, the outer group and "12"; an optional group
            // that took no part, as for "/sql/api/export", compares as an empty string.
            ASSERT_EQ(got.size(), want.size()) << pat << " " << path;
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].str(), want[i].str());
        }
    }
}

TEST(Assembly, MissingSecretKeyStopsItAfterTheInstanceFolder) {
    fs::path root = fs::temp_directory_path() / ("quorvel_nokey_" + std::to_string(::getpid()));
    core::Config cfg;
    cfg.INSTANCE_DIR = root / "a" / "instance";
    cfg.DATABASE_URL = "sqlite:///" + (cfg.INSTANCE_DIR / "quorvel.sqlite").generic_string();
    cfg.START_BACKGROUND = false;
    // A try block is used instead of EXPECT_THROW because the start of the message is checked too.
    // The ADD_FAILURE line is reached only when nothing was thrown.
    try {
        views::create_app(cfg);
        ADD_FAILURE() << "assembled without a secret key";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("QUORVEL_SECRET_KEY is not set.", 0), 0u) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(cfg.INSTANCE_DIR));
    EXPECT_FALSE(fs::exists(cfg.INSTANCE_DIR / "quorvel.sqlite"));  // nothing else was attached
    fs::remove_all(root);
}
#endif

TEST_F(Server, PostNeedsTheSessionsAntiForgeryToken) {
    Session s = start_session();
    // A second session supplies a token that is well formed but belongs to someone else, which
    // tells a check against the session apart from a check of the form alone. The ASSERT makes
    // sure the two really differ.
    Session other = start_session();
    ASSERT_NE(s.csrf, other.csrf);
    httplib::Headers cookie{{"Cookie", s.cookie}};
    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string body;
        int want;
    } cases[] = {
        {"no token, no session", {}, "", 400},
        {"no token", cookie, "", 400},
        {"header token", {{"Cookie", s.cookie}, {"X-CSRFToken", s.csrf}}, "", 200},
        {"form token", cookie, "csrf_token=" + s.csrf, 200},
        {"wrong header token", {{"Cookie", s.cookie}, {"X-CSRFToken", s.csrf + "x"}}, "", 400},
        {"another session's token", {{"Cookie", s.cookie}, {"X-CSRFToken", other.csrf}}, "", 400},
        {"token without its session", {{"X-CSRFToken", s.csrf}}, "", 400},
        {"empty form token", cookie, "csrf_token=", 400},
    };
    for (const auto& c : cases) {
        auto r = client_->Post("/t/post", c.headers, c.body, "application/x-www-form-urlencoded");
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.want) << c.what;
    }
    // A multipart form carries the token as one of its fields.
    httplib::MultipartFormDataItems good = {{"csrf_token", s.csrf, "", ""}, {"name", "x", "", ""}};
    httplib::MultipartFormDataItems bad = {{"csrf_token", other.csrf, "", ""}};
    EXPECT_EQ(client_->Post("/t/post", cookie, good)->status, 200);
    EXPECT_EQ(client_->Post("/t/post", cookie, bad)->status, 400);
    // Agents are exempt: they authenticate with a bearer token instead. The exemption stops at
    // the path boundary.
    auto r = client_->Post("/api/agent/t", "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // "/api/agentx" starts with the same letters as the exempt prefix but does not lie below it,
    // so without a token it gets 400.
    auto sibling = client_->Post("/api/agentx", "{}", "application/json");
    ASSERT_TRUE(sibling);
    EXPECT_EQ(sibling->status, 400);
}

TEST_F(Server, SessionCookieIsABrowserSessionCookie) {
    auto r = client_->Get("/t/token");
    ASSERT_TRUE(r);
    std::string set_cookie;
    for (auto& [k, v] : r->headers)
        if (k == "Set-Cookie") set_cookie = v;
    ASSERT_EQ(set_cookie.rfind("quorvel_session=", 0), 0u) << set_cookie;
    EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos) << set_cookie;
    EXPECT_NE(set_cookie.find("; SameSite=Lax"), std::string::npos) << set_cookie;
    // Attribute names are case-insensitive, so the search runs on a lower-case copy. The cast to
    // unsigned char is needed because tolower is undefined for negative values. With neither
    // Expires nor Max-Age, a browser drops the cookie when its session ends.
    std::string lower = set_cookie;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("expires"), std::string::npos) << set_cookie;
    EXPECT_EQ(lower.find("max-age"), std::string::npos) << set_cookie;
    // The cookie does not carry the secret key or the token in the clear next to its name.
    EXPECT_EQ(set_cookie.find("test-secret-key"), std::string::npos);
}

TEST_F(Server, LoginGuardAndTamperedCookies) {
    store::User u = make_user("budi");
    store::User admin = make_user("root", true);
    Session s = start_session("/t/login/" + std::to_string(u.id));
    auto who = client_->Get("/t/whoami", {{"Cookie", s.cookie}});
    ASSERT_TRUE(who);
    ASSERT_EQ(who->status, 200);
    EXPECT_EQ(Json::parse(who->body)["user"], "budi");
    auto forbidden = client_->Get("/t/admin", {{"Cookie", s.cookie}});
    // A signed-in user without the admin flag gets 403, since signing in again would not help,
    // while a guest is sent to the login page with 302.
    EXPECT_EQ(forbidden->status, 403);
    Session a = start_session("/t/login/" + std::to_string(admin.id));
    EXPECT_EQ(client_->Get("/t/admin", {{"Cookie", a.cookie}})->status, 200);

    // Visitors go to the login page with the page they asked for; JSON paths alike.
    auto guest = client_->Get("/t/whoami?tab=2&x=a%20b");
    ASSERT_TRUE(guest);
    EXPECT_EQ(guest->status, 302);
    EXPECT_EQ(guest->get_header_value("Location").rfind("/login?next=", 0), 0u);
    EXPECT_FALSE(session_cookie(guest).empty());  // carries the "Please log in first." flash
    // Path and query exactly as requested, for a POST as well.
    struct NextCase {
        const char* method;
        const char* target;
    } next_cases[] = {
        {"GET", "/t/whoami?b=2&a=x%20y&a=1"}, {"GET", "/t/whoami"}, {"POST", "/t/private?tab=3"}};
    for (const auto& c : next_cases) {
        // The session and token matter for the POST case: without them the anti-forgery check
        // would answer 400 before the login redirect could be seen.
        Session anon = start_session();
        std::string l = raw_header(std::string(c.method) + " " + c.target +
                                       " HTTP/1.1\r\nHost: t\r\nCookie: " + anon.cookie +
                                       "\r\nX-CSRFToken: " + anon.csrf +
                                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                   "Location");
        ASSERT_EQ(l.rfind("/login?next=", 0), 0u) << l;
        // The whole target travels, encoded, inside the one parameter.
        std::string next = l.substr(std::string("/login?next=").size());
        // The target's own separators must be encoded, or "&a=1" would be read as a second
        // parameter of the login page. The percent sign is encoded too, so one round of decoding
        // gives "x%20y" back and not "x y".
        EXPECT_EQ(next.find_first_of("&?=/ "), std::string::npos) << l;
        EXPECT_EQ(httplib::detail::decode_url(next, true), c.target) << l;
    }

    // Any change to the cookie makes it count as no session at all.
    std::string value = s.cookie.substr(s.cookie.find('=') + 1);
    size_t dot = value.find('.');
    ASSERT_NE(dot, std::string::npos);
    std::string payload = value.substr(0, dot), sig = value.substr(dot + 1);
    auto body = core::base64_decode(payload);
    ASSERT_TRUE(body);
    Json j = Json::parse(*body);
    // Names the admin but keeps the signature made for the ordinary user, so the pair no longer
    // belongs together.
    j["uid"] = std::to_string(admin.id);
    std::string forged_payload = core::base64_encode(j.dump(), true, false);
    std::string flipped = payload;
    // Swapping one middle character for A, or for B if it was A already, guarantees a difference
    // while the length stays the same.
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    const std::string tampered[] = {
        "quorvel_session=" + forged_payload + "." + sig,
        "quorvel_session=" + flipped + "." + sig,
        "quorvel_session=" + payload + "." + sig.substr(1),
        "quorvel_session=" + payload,
        "quorvel_session=" + payload + ".",
        "quorvel_session=garbage",
    };
    for (const auto& cookie : tampered) {
        auto r = client_->Get("/t/whoami", {{"Cookie", cookie}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 302) << cookie;
        // Its anti-forgery token is no longer accepted either.
        auto p = client_->Post("/t/post", {{"Cookie", cookie}, {"X-CSRFToken", s.csrf}}, "",
                               "text/plain");
        EXPECT_EQ(p->status, 400) << cookie;
    }

    // A disabled user's session stops counting at the next request.
    u.active = false;
    // The cookie is untouched and its signature still holds, so the redirect has to come from the
    // user's stored state being looked up on the request.
    u.save();
    EXPECT_EQ(client_->Get("/t/whoami", {{"Cookie", s.cookie}})->status, 302);
}

TEST_F(Server, PasswordChangeEndsOtherSessions) {
    store::User u = make_user("sari");
    Session s = start_session("/t/login/" + std::to_string(u.id));
    EXPECT_EQ(client_->Get("/t/whoami", {{"Cookie", s.cookie}})->status, 200);
    // The same cookie works before the change and is turned away after it, so a session has to
    // depend on the stored password and not just on the user id.
    u.set_password("changed");
    u.save();
    EXPECT_EQ(client_->Get("/t/whoami", {{"Cookie", s.cookie}})->status, 302);
}

TEST_F(Server, JsonBodyRules) {
    Session s = start_session();
    // A body counts when its type is application/json, in any letter case and with parameters, or
    // an application type ending in +json, and when it parses to an object. Anything else reaches
    // the handler as an empty object with status 200, not as an error.
    struct Case {
        const char* type;  // "" = no Content-Type header
        std::string body;
        Json want;
    } cases[] = {
        {"application/json", R"({"a": 1, "b": [true]})", {{"a", 1}, {"b", {true}}}},
        {"application/json; charset=utf-8", R"({"a": 1})", {{"a", 1}}},
        {"Application/JSON", R"({"a": 1})", {{"a", 1}}},
        {"application/problem+json", R"({"title": "x"})", {{"title", "x"}}},
        {"application/vnd.api+json", R"({"v": 2})", {{"v", 2}}},
        {"application/json", "[1, 2]", Json::object()},
        {"application/json", "\"text\"", Json::object()},
        {"application/json", "3", Json::object()},
        {"application/json", "null", Json::object()},
        {"application/json", "", Json::object()},
        {"application/json", "{broken", Json::object()},
        {"text/plain", R"({"a": 1})", Json::object()},
        {"text/json", R"({"a": 1})", Json::object()},
        {"application/x-www-form-urlencoded", "a=1", Json::object()},
        {"", R"({"a": 1})", Json::object()},
    };
    for (const auto& c : cases) {
        httplib::Headers h{{"Cookie", s.cookie}, {"X-CSRFToken", s.csrf}};
        // An empty type selects the overload taking a pointer and a length, which lets the request
        // go out without a Content-Type header.
        httplib::Result r = *c.type ? client_->Post("/t/json", h, c.body, c.type)
                                    : client_->Post("/t/json", h, c.body.data(), c.body.size(), "");
        ASSERT_TRUE(r) << c.type;
        ASSERT_EQ(r->status, 200) << c.type << " " << c.body;
        EXPECT_EQ(Json::parse(r->body), c.want) << c.type << " " << c.body;
    }
}

TEST_F(Server, FlashesSurviveOneRedirectAndShowOnce) {
    auto set = client_->Get("/t/flash?cat=ok");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 302);
    std::string cookie = session_cookie(set);
    ASSERT_FALSE(cookie.empty());
    auto page = client_->Get("/t/page", {{"Cookie", cookie}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // Traced through page.html: the flash with its angle brackets escaped, 1536 / 1024 as "1.5
    // KB", the date as day/month/year without seconds, the escaped value, and then the layout's
    // version suffix.
    EXPECT_EQ(page->body, "[<ok:Saved &lt;now&gt;.>|1.5 KB|05/03/2024 14:07|&lt;b&gt;&amp;]v0.3.1");
    // Showing the flash changes the session, so the page sends a new cookie. The second request
    // has to use that one, and its flash section comes out empty.
    std::string after = session_cookie(page);
    ASSERT_FALSE(after.empty());
    auto again = client_->Get("/t/page", {{"Cookie", after}});
    EXPECT_EQ(again->body, "[|1.5 KB|05/03/2024 14:07|&lt;b&gt;&amp;]v0.3.1");

    // The login guard's flash has the category "message".
    auto guest = client_->Get("/t/whoami");
    auto shown = client_->Get("/t/page", {{"Cookie", session_cookie(guest)}});
    EXPECT_EQ(shown->body.rfind("[<message:Please log in first.>|", 0), 0u) << shown->body;
}

TEST_F(Server, UploadsAreStreamedPastTheBodyLimit) {
    // Ordinary requests are held to the body limit; upload routes stream to disk instead.
    app_->set_payload_limit(1u << 20);
    Session s = start_session();
    httplib::Headers h{{"Cookie", s.cookie}, {"X-CSRFToken", s.csrf}};
    std::string big(3u << 20, 'q');
    // One odd byte in otherwise uniform content lets the comparison notice data that has been
    // shifted, which equal bytes would hide.
    big[12345] = 'Z';
    auto plain = client_->Post("/t/post", h, big, "application/octet-stream");
    // The server answers 413 and may close before the client has sent everything.
    if (plain) {
        EXPECT_EQ(plain->status, 413);
    }

    // The body is not multipart here, so the request body itself is the file, and the byte count
    // equals its full size.
    auto up = client_->Post("/t/upload", h, big, "application/octet-stream");
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200) << up->body;
    EXPECT_EQ(Json::parse(up->body)["bytes"], big.size());
    std::ifstream in(root_ / "upload.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);

    httplib::MultipartFormDataItems items = {
        {"note", "hello", "", ""}, {"file", big, "dump \"1\".sql", "application/octet-stream"}};
    auto multi = client_->Post("/t/upload", h, items);
    ASSERT_TRUE(multi);
    ASSERT_EQ(multi->status, 200) << multi->body;
    Json j = Json::parse(multi->body);
    // The count covers the file part alone; the "note" part arrives through the fields map.
    EXPECT_EQ(j["bytes"], big.size());
    EXPECT_EQ(j["note"], "hello");

    // Without the token the upload is refused before its body is read.
    auto refused =
        client_->Post("/t/upload", {{"Cookie", s.cookie}}, big, "application/octet-stream");
    if (refused) {
        EXPECT_EQ(refused->status, 400);
    }

    // Over the handler's own limit the partial file is removed.
    std::string huge(9u << 20, 'x');
    auto over = client_->Post("/t/upload", h, huge, "application/octet-stream");
    if (over) {
        EXPECT_EQ(over->status, 400);
    }
    EXPECT_FALSE(fs::exists(root_ / "upload.bin"));
}

TEST_F(Server, JsonErrorShape) {
    auto r = client_->Get("/t/error");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    // Comparing whole objects also fails on an unexpected extra member. The handler's third
    // argument is merged into the top level, and the code "conflict" comes with status 409.
    EXPECT_EQ(Json::parse(r->body),
              (Json{{"ok", false}, {"error", "Nope."}, {"code", "conflict"}, {"detail", 7}}));
    EXPECT_NE(r->get_header_value("Content-Type").find("application/json"), std::string::npos);
}

// Every JSON error answer carries a stable code beside its unchanged message, whichever way it
// was made: a handler's json_error, a project error no handler named, the guards and the
// anti-forgery check, an unknown route, an internal failure.
TEST_F(Server, JsonErrorCodes) {
    store::User plain = make_user("plain");
    // The user is signed in but not an admin, so the guarded path answers 403 instead of
    // redirecting to the login page.
    Session signed_in = start_session("/t/login/" + std::to_string(plain.id));
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* error;  // nullptr: any text
        const char* code;
    };
    const Case cases[] = {
        {"GET", "/t/error", 409, "Nope.", "conflict"},
        {"GET", "/sql/api/t/refused", 409, "Not now.", "conflict"},
        {"GET", "/sql/api/t/bad", 400, "Bad as sent.", "bad_request"},
        {"GET", "/sql/api/t/core", 500, "Internal server error.", "internal"},
        {"GET", "/sql/api/t/boom", 500, "Internal server error.", "internal"},
        {"GET", "/api/t/odd", 500, "Internal server error.", "internal"},
        {"GET", "/sql/api/t/store", 503, nullptr, "store_unavailable"},
        {"GET", "/sql/api/t/full", 503,
         "The server's store cannot be written (disk full). Nothing was saved; try again once "
         "space has been freed.",
         "store_unavailable"},
        {"POST", "/sql/api/t/post", 400, "The CSRF token is missing.", "csrf"},
        {"GET", "/sql/api/t/private", 403, "Forbidden", "forbidden"},
        {"GET", "/sql/api/t/nothing-here", 404, "Not Found", "not_found"},
    };
    for (const auto& c : cases) {
        // The token is left out on purpose: the POST case expects to be refused for lacking it,
        // and the GET cases do not need one.
        httplib::Headers h{{"Cookie", signed_in.cookie}};
        auto r = std::string(c.method) == "GET" ? client_->Get(c.path, h)
                                                : client_->Post(c.path, h, "", "text/plain");
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        // The last argument turns off exceptions, so a body that is not JSON gives a discarded
        // value and fails the next line with a readable message.
        Json j = Json::parse(r->body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.path << ": " << r->body;
        EXPECT_EQ(j["ok"], false) << c.path;
        if (c.error) {
            EXPECT_EQ(j["error"], c.error) << c.path;
        }
        EXPECT_EQ(j["code"], c.code) << c.path;
        EXPECT_EQ(r->body.find("secret detail"), std::string::npos) << c.path;
    }
    // Outside the JSON paths a refusal is the error page with its own status and message.
    auto page = client_->Get("/t/refused");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 409);
    EXPECT_NE(page->body.find("Not now."), std::string::npos) << page->body;
    EXPECT_FALSE(Json::parse(page->body, nullptr, false).is_object());
}

// The desktop window counts as opened once anything of it reaches the server: a JSON poll, a
// static file or a refused post, not only a page.
class Watched : public Server {
  protected:
    void configure() override {
        // The callback runs on server threads while the test reads from its own, so the lock
        // covers both sides and seen() returns a copy.
        app_->on_page_request = [this](const httplib::Request& r) {
            std::lock_guard lock(mu_);
            seen_.push_back(r.method + " " + r.path);
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::mutex mu_;
    std::vector<std::string> seen_;
};

TEST_F(Watched, EveryRequestReachingTheServerIsSeen) {
    ASSERT_TRUE(client_->Get("/t/error"));
    ASSERT_TRUE(client_->Get("/static/nothing.css"));
    ASSERT_TRUE(client_->Post("/t/post", "x=1", "application/x-www-form-urlencoded"));
    // These answers are a 409, a missing file and a refused post, so requests count whatever their
    // outcome. The order is fixed because the client waits for one answer before it sends the next
    // request.
    EXPECT_EQ(seen(), (std::vector<std::string>{"GET /t/error", "GET /static/nothing.css",
                                                "POST /t/post"}));
}

class Files : public Server {
  protected:
    void SetUp() override {
        Server::SetUp();
        file_ = root_ / "archive.bin";
        content_.resize(1000);
        // Repeating A to Z means that a slice starting in the wrong place differs from the
        // expected one, unless it is off by a multiple of 26.
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('A' + i % 26);
        std::ofstream(file_, std::ios::binary) << content_;
        std::ofstream(root_ / "empty.bin", std::ios::binary);
        // Fetches the validators once, so the tests can send back exactly what the server issued
        // for this file.
        auto r = client_->Get("/t/file");
        etag_ = r->get_header_value("ETag");
        last_modified_ = r->get_header_value("Last-Modified");
    }
    std::string content_, etag_, last_modified_;
};

TEST_F(Files, RangesAndValidators) {
    ASSERT_FALSE(etag_.empty());
    ASSERT_FALSE(last_modified_.empty());
    // Ends are inclusive and cut to the file: "bytes=995-5000" of 1000 bytes gives 995 to 999,
    // which is 5 bytes. A suffix counts from the end, so "-10" starts at 990 and "-5000" covers
    // the whole file, still as 206. A start at 1000 or beyond, or an empty suffix, gives 416 with
    // the size alone.
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
        std::string content_range;  // "" = no header
        size_t first, length;       // expected body slice
    } cases[] = {
        {"whole file", {}, 200, "", 0, 1000},
        {"single range", {{"Range", "bytes=0-99"}}, 206, "bytes 0-99/1000", 0, 100},
        {"middle range", {{"Range", "bytes=100-199"}}, 206, "bytes 100-199/1000", 100, 100},
        {"open range", {{"Range", "bytes=990-"}}, 206, "bytes 990-999/1000", 990, 10},
        {"range past the end is cut",
         {{"Range", "bytes=995-5000"}},
         206,
         "bytes 995-999/1000",
         995,
         5},
        {"suffix range", {{"Range", "bytes=-10"}}, 206, "bytes 990-999/1000", 990, 10},
        {"suffix longer than the file",
         {{"Range", "bytes=-5000"}},
         206,
         "bytes 0-999/1000",
         0,
         1000},
        {"last byte", {{"Range", "bytes=999-999"}}, 206, "bytes 999-999/1000", 999, 1},
        {"start past the end", {{"Range", "bytes=1000-"}}, 416, "bytes */1000", 0, 0},
        {"start far past the end", {{"Range", "bytes=5000-6000"}}, 416, "bytes */1000", 0, 0},
        {"empty suffix", {{"Range", "bytes=-0"}}, 416, "bytes */1000", 0, 0},
        {"multi-range gets the whole file", {{"Range", "bytes=0-1,5-6"}}, 200, "", 0, 1000},
        // (A Range header the library cannot parse at all, such as "items=0-1", is answered 416
        // by the library before any route runs.)
        {"If-Range mismatch",
         {{"Range", "bytes=0-9"}, {"If-Range", "\"other\""}},
         200,
         "",
         0,
         1000},
        {"If-Range old date",
         {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}},
         200,
         "",
         0,
         1000},
    };
    for (const auto& c : cases) {
        auto r = client_->Get("/t/file", c.headers);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.what;
        // Body, length and Accept-Ranges are compared for 200 and 206; a 416 has no slice of the
        // file to compare with.
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(r->body, content_.substr(c.first, c.length)) << c.what;
            EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.length)) << c.what;
            EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes") << c.what;
        }
    }
    // If-Range that matches lets the range through.
    for (const std::string& validator : {etag_, last_modified_}) {
        // Either validator is accepted, the tag or the date. An unchanged file means the client's
        // partial copy can be continued, so the range is honoured.
        auto r = client_->Get("/t/file", {{"Range", "bytes=0-9"}, {"If-Range", validator}});
        EXPECT_EQ(r->status, 206) << validator;
        EXPECT_EQ(r->body, content_.substr(0, 10));
    }
}

TEST_F(Files, ConditionalRequests) {
    // 304 means the client's copy is still good, and it comes without a body. A date at or after
    // the file's own counts as unchanged, and a date that cannot be parsed is ignored, so the file
    // is sent in full.
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"If-None-Match same", {{"If-None-Match", etag_}}, 304},
        {"If-None-Match in a list", {{"If-None-Match", "\"x\", " + etag_}}, 304},
        {"If-None-Match star", {{"If-None-Match", "*"}}, 304},
        {"If-None-Match other", {{"If-None-Match", "\"other\""}}, 200},
        {"If-Modified-Since same", {{"If-Modified-Since", last_modified_}}, 304},
        {"If-Modified-Since later", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
        {"If-Modified-Since earlier",
         {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}},
         200},
        {"If-Modified-Since garbage", {{"If-Modified-Since", "yesterday"}}, 200},
        // If-None-Match decides when both are sent.
        {"other tag, same date",
         {{"If-None-Match", "\"other\""}, {"If-Modified-Since", last_modified_}},
         200},
    };
    for (const auto& c : cases) {
        auto r = client_->Get("/t/file", c.headers);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        if (c.status == 304) {
            EXPECT_TRUE(r->body.empty()) << c.what;
        } else {
            EXPECT_EQ(r->body, content_) << c.what;
        }
    }
}

TEST_F(Files, LargeFilesAcrossReadChunks) {
    // Bigger than the 1 MiB read size, so ranges cross chunk borders.
    std::string big(3u * 1048576u + 77u, '\0');
    std::uint32_t x = 12345;
    for (auto& ch : big) {
        // Unsigned arithmetic wraps, so this small generator gives the same bytes on each run, and
        // the upper bits are the better mixed ones. Unlike a short repeating pattern, the data
        // would show a swapped or repeated chunk.
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 24);
    }
    // Replaces the file under the running server; the route opens it again on each request, so the
    // new size takes effect at once.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << big;
    auto whole = client_->Get("/t/file");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    // EXPECT_TRUE on a comparison keeps megabytes of binary data out of the failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(whole->body == big);
    // The first range starts 6 bytes before the 1 MiB border at 1048576 and ends past the 2 MiB
    // border at 2097152, so it touches three chunks. The second starts exactly on a border, and
    // the third is a suffix 3 bytes longer than one chunk.
    struct Case {
        std::string range;
        size_t first, last;
    } cases[] = {
        {"bytes=1048570-2097160", 1048570, 2097160},
        {"bytes=2097152-", 2097152, big.size() - 1},
        {"bytes=-1048579", big.size() - 1048579, big.size() - 1},
        {"bytes=0-0", 0, 0},
    };
    for (const auto& c : cases) {
        auto r = client_->Get("/t/file", {{"Range", c.range}});
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, 206) << c.range;
        EXPECT_EQ(r->get_header_value("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                            std::to_string(c.last) + "/" +
                                                            std::to_string(big.size()));
        EXPECT_TRUE(r->body == big.substr(c.first, c.last - c.first + 1)) << c.range;
    }
    // A HEAD request is answered through the GET route: the same length in the headers, but no
    // body.
    auto head = client_->Head("/t/file");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(big.size()));
    EXPECT_TRUE(head->body.empty());
}

TEST_F(Files, EmptyMissingAndDownloadName) {
    auto empty = client_->Get("/t/empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->body, "");
    // A file without bytes has no first byte to ask for, so even "bytes=0-" cannot be satisfied,
    // while the plain request above is an ordinary 200.
    auto empty_range = client_->Get("/t/empty", {{"Range", "bytes=0-"}});
    EXPECT_EQ(empty_range->status, 416);
    EXPECT_EQ(empty_range->get_header_value("Content-Range"), "bytes */0");
    EXPECT_EQ(client_->Get("/t/nofile")->status, 404);
    auto d = client_->Get("/t/download");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200);
    std::string cd = d->get_header_value("Content-Disposition");
    EXPECT_EQ(cd.rfind("attachment; filename=\"", 0), 0u) << cd;
    // No quote, backslash or control character of the name reaches the header.
    std::string name = cd.substr(std::string("attachment; filename=\"").size());
    ASSERT_FALSE(name.empty());
    // Removes the closing quote of the parameter, so that a quote found by the next check can only
    // have come from the name itself.
    name.pop_back();
    EXPECT_EQ(name.find_first_of("\"\\\n"), std::string::npos) << cd;
}

TEST_F(Server, GenericServerErrors) {
    struct Case {
        const char* path;
        bool json;
    } cases[] = {
        {"/sql/api/t/boom", true}, {"/api/t/boom", true}, {"/api/t/odd", true}, {"/t/boom", false}};
    for (const auto& c : cases) {
        auto r = client_->Get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 500) << c.path;
        EXPECT_EQ(r->body.find("secret detail"), std::string::npos) << c.path;
        if (c.json) {
            Json j = Json::parse(r->body, nullptr, false);
            ASSERT_TRUE(j.is_object()) << c.path << ": " << r->body;
            EXPECT_EQ(j["ok"], false);
            EXPECT_TRUE(j["error"].is_string());
            EXPECT_NE(r->get_header_value("Content-Type").find("application/json"),
                      std::string::npos);
        } else {
            EXPECT_FALSE(Json::parse(r->body, nullptr, false).is_object()) << c.path;
        }
    }
    // Unknown routes under the JSON prefixes answer JSON too.
    auto nf = client_->Get("/sql/api/t/nothing-here");
    ASSERT_TRUE(nf);
    EXPECT_EQ(nf->status, 404);
    // The default of true makes a missing "ok" fail the check instead of passing as false.
    EXPECT_EQ(Json::parse(nf->body, nullptr, false).value("ok", true), false);
}

// Captures what the process writes to standard error (the application log) while alive.
class StderrCapture {
  public:
    explicit StderrCapture(const fs::path& file) : file_(file) {
        // Flushed before the switch so that text already buffered goes to the old destination.
        // Redirecting descriptor 2 itself, rather than a stream, also catches what other threads
        // and libraries write.
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Can be called early and again by the destructor: saved_ becomes -1 after the first time,
    // which makes later calls do nothing.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    // Opens the file afresh on each call, so it can be polled while output is still being
    // captured.
    std::string text() const {
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    fs::path file_;
    int saved_ = -1;
};

TEST_F(Server, RequestLogNeverHoldsQueryStrings) {
    std::string log;
    {
        StderrCapture cap(root_ / "stderr.log");
        client_->Get("/t/token?password=hunter2&token=abc");
        client_->Get("/api/t/boom?secret=hunter2");
        client_->Get("/t/missing-page?key=hunter2");
        client_->Post("/t/post?pw=hunter2", "x=1", "application/x-www-form-urlencoded");
        // The log line is written after the answer has gone out: wait for all four.
        for (int i = 0; i < 200; ++i) {
            std::string t = cap.text();
            if (std::count(t.begin(), t.end(), '\n') >= 5) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Standard error is put back, and flushed on the way, before the final read, so the text
        // checked below is settled.
        cap.restore();
        log = cap.text();
    }
    // These two checks show that the requests were logged at all; without them an empty log would
    // pass the checks for the absent query strings.
    EXPECT_NE(log.find("/t/token"), std::string::npos) << log;
    EXPECT_NE(log.find("/t/post"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find('?'), std::string::npos) << log;
}

// ---------------------------------------------------------------- hostile and heavy clients

using web::Ctx;
using web::Guard;

// A plain socket to the test server: what a browser, a slow client or an attacker sends.
class Raw {
  public:
    explicit Raw(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Raw() { ::close(fd_); }
    // A copy would close the same descriptor twice. This also rules out moving, so collections
    // hold these objects through unique_ptr.
    Raw(const Raw&) = delete;
    bool ok() const { return ok_; }
    bool send(const std::string& s) {
        size_t at = 0;
        while (at < s.size()) {
            // The kernel may take only part of the data, so the loop goes on from where it
            // stopped. MSG_NOSIGNAL turns a write to a closed connection into a false result
            // instead of a SIGPIPE that would end the test program.
            ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // Waits up to `ms` for bytes; returns what came (empty when nothing did or the peer closed).
    std::string read_some(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return "";
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            // Set for an orderly close and for a receive error alike. Callers use closed_ to tell
            // such an end from a timeout, since both return an empty string.
            closed_ = true;
            return "";
        }
        return std::string(buf, static_cast<size_t>(n));
    }
    // Everything until the peer closes, or until `ms` pass without a byte.
    std::string read_until_closed(int ms = 5000) {
        // The wait applies to each read, not to the total, so a peer that keeps sending can hold
        // this longer than ms. A timeout ends the loop with closed_ still false, which the tests
        // check separately.
        std::string all;
        while (!closed_) {
            std::string got = read_some(ms);
            if (got.empty() && !closed_) break;
            all += got;
        }
        return all;
    }
    // Reads until `text` has arrived (or `ms` pass without a byte).
    std::string read_until(const std::string& text, int ms = 5000) {
        // Reads arrive in blocks, so the result may hold more than the text asked for.
        std::string all;
        while (all.find(text) == std::string::npos && !closed_) {
            std::string got = read_some(ms);
            if (got.empty()) break;
            all += got;
        }
        return all;
    }
    bool closed() const { return closed_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
    bool closed_ = false;
};

int status_of(const std::string& answer) {
    // "HTTP/1.1 " is 9 characters and the code takes 3 more, hence the minimum of 12: "HTTP/1.1
    // 408 ..." gives 408. An empty or foreign answer gives 0, which equals no expected status.
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.substr(9, 3).c_str());
}

TEST_F(Files, ManyRangesNeverGrowTheAnswer) {
    std::string many = "bytes=";
    // Builds 2700 overlapping ranges of 100 bytes, the last possible one being 899-998. Served one
    // by one they would add up to 270,000 bytes from a file of 1000.
    for (int i = 0; i < 2700; ++i)
        many += (i ? "," : "") + std::to_string(i % 900) + "-" + std::to_string(i % 900 + 99);
    // Several ranges get the whole file once. The two routes differ for a start past the end: the
    // in-memory answer is 200 with the full body here, while send_file gives 416 in the range test
    // above.
    struct Case {
        const char* path;
        std::string range;
        int status;
        size_t length;
    } cases[] = {
        {"/t/file", many, 200, 1000},
        {"/t/memory", many, 200, 1000},
        {"/t/file", "bytes=0-0,0-0,0-0", 200, 1000},
        {"/t/memory", "bytes=10-19", 206, 10},
        {"/t/memory", "bytes=-5", 206, 5},
        {"/t/memory", "bytes=5000-", 200, 1000},
    };
    for (const auto& c : cases) {
        auto r = client_->Get(c.path, {{"Range", c.range}});
        ASSERT_TRUE(r) << c.path << " " << c.range.substr(0, 40);
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.range.substr(0, 40);
        EXPECT_EQ(r->body.size(), c.length) << c.path << " " << c.range.substr(0, 40);
        EXPECT_LE(r->body.size(), content_.size());
    }
}

TEST_F(Server, PipelinedRequestsAreAnsweredInOrder) {
    Raw raw(port_);
    ASSERT_TRUE(raw.ok());
    // The three requests leave in one write, so the server has the later ones in hand while it
    // answers the first. The last asks for a close, which ends the read below.
    ASSERT_TRUE(
        raw.send("GET /t/error HTTP/1.1\r\nHost: t\r\n\r\n"
                 "GET /t/token HTTP/1.1\r\nHost: t\r\n\r\n"
                 "GET /t/no-such-page HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    std::string all = raw.read_until_closed();
    std::vector<int> statuses;
    // Splits the stream at the status lines. Each request has a different expected status, so a
    // swapped or lost answer changes the list.
    for (size_t at = all.find("HTTP/1.1 "); at != std::string::npos;
         at = all.find("HTTP/1.1 ", at + 1))
        statuses.push_back(std::atoi(all.substr(at + 9, 3).c_str()));
    EXPECT_EQ(statuses, (std::vector<int>{409, 200, 404})) << all.substr(0, 300);
    EXPECT_TRUE(raw.closed());
}

// Short deadlines and a small body limit, so the limits show within a second or two.
class Limited : public Server {
  protected:
    void configure() override {
        // Settings not named here keep their defaults. The limits are set before the server
        // starts, so they hold from the first connection.
        web::Limits l;
        l.head_deadline = std::chrono::milliseconds(1000);
        l.body_read_timeout = std::chrono::milliseconds(1000);
        app_->set_limits(l);
        app_->set_payload_limit(1u << 20);
    }
};

TEST_F(Limited, SlowRequestHeadIsDroppedWhileOthersAreServed) {
    auto started = std::chrono::steady_clock::now();
    auto slow = std::async(std::launch::async, [this] {
        Raw raw(port_);
        std::string head =
            "GET /t/token HTTP/1.1\r\nHost: t\r\nX-Padding: aaaaaaaaaaaaaaaa\r\n\r\n";
        std::string got;
        for (char ch : head) {
            // The wait for an answer doubles as the pause between bytes. The head is 63 bytes, so
            // it would take about a minute to send, while the deadline for a whole head is one
            // second.
            if (!raw.send(std::string(1, ch))) break;  // one byte per second
            got = raw.read_some(1000);
            if (!got.empty() || raw.closed()) break;
        }
        return got;
    });
    // Meanwhile everyone else is answered at once.
    for (int i = 0; i < 5; ++i) {
        auto r = client_->Get("/t/token");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::string answer = slow.get();
    EXPECT_EQ(status_of(answer), 408) << answer;
    auto took = std::chrono::steady_clock::now() - started;
    // The bound is loose enough for a busy machine, yet a server that started its deadline again
    // with each byte would still miss it.
    EXPECT_LT(took, std::chrono::seconds(10));  // far less than the 60 bytes of the head
}

TEST_F(Limited, BadAndOversizedRequestsAreRefused) {
    std::string many_headers = "GET /t/token HTTP/1.1\r\nHost: t\r\n";
    for (int i = 0; i < 10000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
    many_headers += "\r\n";
    std::string few_small = "GET /t/token HTTP/1.1\r\nHost: t\r\n";
    // These headers are 6 bytes each, 900 in total, so the refusal has to come from their number
    // and not from their size.
    for (int i = 0; i < 150; ++i) few_small += "A: b\r\n";
    few_small += "\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"10,000 headers", many_headers, 431},
        {"150 short headers", few_small, 431},
        {"one huge header line",
         "GET / HTTP/1.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", 431},
        {"declared body over the limit, none sent",
         "POST /t/post HTTP/1.1\r\nHost: t\r\nContent-Length: 104857600\r\n\r\n", 413},
        {"garbage request line", "HELLO THERE\r\n\r\n", 400},
        {"bad chunk size",
         "POST /t/post HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"bare line feeds", "GET /t/token HTTP/1.1\nHost: t\n\n", 400},
    };
    for (const auto& c : cases) {
        Raw raw(port_);
        ASSERT_TRUE(raw.ok()) << c.what;
        // The result is ignored because the server may answer and close before it has taken the
        // whole request. What counts is the status that comes back.
        raw.send(c.request);
        std::string answer = raw.read_until_closed(3000);
        EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer.substr(0, 200);
        EXPECT_TRUE(raw.closed()) << c.what;
    }
    // A chunked body that passes the limit is cut off with 413.
    Raw raw(port_);
    // 256 KiB is 262144 bytes, or 40000 in hexadecimal, the size written before each chunk below.
    // Twelve of them make 3 MiB against a limit of 1 MiB, and no length is declared up front.
    std::string piece(256 * 1024, 'x');
    // Sending runs on its own thread so that the answer can be read while data is still going out.
    // The thread borrows raw and piece, so it is joined before they go out of scope.
    auto sender = std::async(std::launch::async, [&] {
        if (!raw.send("POST /t/post HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"))
            return;
        for (int i = 0; i < 12; ++i)
            if (!raw.send("40000\r\n" + piece + "\r\n")) return;
    });
    std::string answer = raw.read_until("\r\n\r\n");
    sender.get();
    EXPECT_EQ(status_of(answer), 413) << answer.substr(0, 200);
    // The server is still there for everyone else.
    EXPECT_EQ(client_->Get("/t/token")->status, 200);
}

TEST_F(Limited, ChunkedBodyWithoutEndTimesOut) {
    Raw raw(port_);
    // One complete chunk of 5 bytes, but no closing chunk of size zero, so the server has to go on
    // waiting for more until its read timeout of one second gives up with 408.
    ASSERT_TRUE(raw.send(
        "POST /t/post HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
    auto started = std::chrono::steady_clock::now();
    std::string answer = raw.read_until_closed(5000);
    EXPECT_EQ(status_of(answer), 408) << answer;
    EXPECT_TRUE(raw.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Few workers: a server that spent a worker per connection or per long request would starve.
class Crowded : public Server {
  protected:
    void configure() override {
        app_->set_threads(2);  // long pool: 4
        app_->set_statement_limit(2);
        // Keeps a worker busy until the test sets release_, with a limit of 10 seconds so that a
        // failing test does not hang. holding_ counts the handlers currently inside, which lets
        // the test wait for a known state.
        app_->post("/sql/api/t/hold", Guard::login, [this](Ctx& c) {
            ++holding_;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!release_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --holding_;
            c.json({{"ok", true}});
        });
        // The first call moves the path to the long pool, and the second makes its requests count
        // towards the limit of two running statements for one account.
        app_->long_route("/sql/api/t/hold");
        app_->statement_route("/sql/api/t/hold");
    }
    std::atomic<int> holding_{0};
    std::atomic<bool> release_{false};
};

TEST_F(Crowded, IdleKeepAliveConnectionsCostNoWorker) {
    // Both ends of the 500 connections live in this process, so they alone take 1000 descriptors.
    // The soft limit is raised when it is lower than 1200 and the hard limit permits it.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 1200 && lim.rlim_max >= 1200) {
        lim.rlim_cur = 1200;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 500; ++i) {
        auto raw = std::make_unique<Raw>(port_);
        ASSERT_TRUE(raw->ok()) << i;
        ASSERT_TRUE(raw->send("GET /t/token HTTP/1.1\r\nHost: t\r\n\r\n"));
        // The token answer is one flat JSON object, so its closing brace marks the end of the
        // body. Reading it in full leaves the connection idle and not half served.
        ASSERT_EQ(status_of(raw->read_until("}")), 200) << i;
        idle.push_back(std::move(raw));  // kept alive, sending nothing more
    }
    // A starved server would leave these requests waiting, so the short timeout turns that into a
    // failure within seconds.
    client_->set_read_timeout(5, 0);
    for (int i = 0; i < 5; ++i) {
        auto r = client_->Get("/t/token");
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, 200);
    }
    // The idle connections still work.
    ASSERT_TRUE(idle[7]->send("GET /t/token HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(status_of(idle[7]->read_until("}")), 200);
}

TEST_F(Crowded, LongWorkNeverBlocksShortWorkAndIsBoundedPerUser) {
    store::User a = make_user("ana"), b = make_user("bo");
    Session sa = start_session("/t/login/" + std::to_string(a.id));
    Session sb = start_session("/t/login/" + std::to_string(b.id));
    auto hold = [this](const Session& s) {
        // Each call has a client of its own so that calls can overlap. The 20-second timeout is
        // longer than the handler's own 10 seconds, and a missing response is reported as status
        // 0.
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(20, 0);
        auto r = c.Post("/sql/api/t/hold", {{"Cookie", s.cookie}, {"X-CSRFToken", s.csrf}}, "",
                        "text/plain");
        return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
    };
    // Futures from std::async wait in their destructor, so if an ASSERT leaves the test early the
    // running calls still finish before the fixture is torn down.
    std::vector<std::future<std::pair<int, std::string>>> held;
    // Waits up to 5 seconds (500 times 10 ms) and returns the count it saw, so a shortfall shows
    // up as a number in the failure message.
    auto wait_holding = [this](int n) {
        for (int i = 0; i < 500 && holding_ < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return holding_.load();
    };
    // Two requests for one account and one for the other make three of the four long workers busy.
    // The first account is then at its limit of two while a worker is still free, so the 429 below
    // comes from the limit and not from a full pool.
    for (const Session* s : {&sa, &sa, &sb})
        held.push_back(std::async(std::launch::async, hold, *s));
    ASSERT_EQ(wait_holding(3), 3);
    // A third running statement of one account is refused at once, with the reason.
    auto third = hold(sa);
    EXPECT_EQ(third.first, 429);
    Json j = Json::parse(third.second, nullptr, false);
    EXPECT_EQ(j.value("error", ""), "Too many statements are running for your account")
        << third.second;
    // With the long pool full, sign-in pages, polls and Cancel still answer on the other pool.
    held.push_back(std::async(std::launch::async, hold, sb));
    ASSERT_EQ(wait_holding(4), 4);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client_->Get("/t/token")->status, 200);
    release_ = true;
    for (auto& f : held) EXPECT_EQ(f.get().first, 200);
    // Finished statements no longer count.
    EXPECT_EQ(hold(sa).first, 200);
}

// A self-signed certificate for 127.0.0.1, written as PEM files.
void make_certificate(const fs::path& cert, const fs::path& key) {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    ASSERT_NE(pkey, nullptr);
    X509* x = X509_new();
    // Valid from now for 3600 seconds, which is ample for one test. Subject and issuer are the
    // same name and the certificate is signed with its own key, which makes it self-signed.
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    // Signed last, because the signature covers the fields set above and a later change would
    // invalidate it.
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    // No cipher is given, so the key is written unencrypted and the server can load it without a
    // passphrase.
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
}

class Tls : public Server {
  protected:
    void configure() override {
        // The test folder already exists when configure() runs, so the two files go there and
        // disappear with it in TearDown.
        make_certificate(root_ / "cert.pem", root_ / "key.pem");
        app_->set_tls((root_ / "cert.pem").string(), (root_ / "key.pem").string());
    }
};

TEST_F(Tls, HttpsWithASelfSignedCertificate) {
    httplib::SSLClient https("127.0.0.1", port_);
    // No authority vouches for the certificate, so verification is turned off for this client; the
    // test is about the encrypted connection and the cookie's attributes.
    https.enable_server_certificate_verification(false);
    auto r = https.Get("/t/token");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    std::string set_cookie = r->get_header_value("Set-Cookie");
    EXPECT_NE(set_cookie.find("; Secure"), std::string::npos) << set_cookie;
    EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos) << set_cookie;
    // The session works over it, posts included.
    Session s{session_cookie(r), Json::parse(r->body)["csrf"]};
    auto p =
        https.Post("/t/post", {{"Cookie", s.cookie}, {"X-CSRFToken", s.csrf}}, "", "text/plain");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 200);
    // Plain HTTP on the TLS port gets no answer.
    auto plain = client_->Get("/t/token");
    EXPECT_TRUE(!plain || plain->status != 200);
    // Files that do not make a certificate are refused up front.
    web::Server other;
    EXPECT_THROW(other.set_tls((root_ / "missing.pem").string(), (root_ / "key.pem").string()),
                 std::runtime_error);
    // The key file exists and is valid PEM but holds no certificate, so this covers a different
    // failure from the missing file above.
    EXPECT_THROW(other.set_tls((root_ / "key.pem").string(), (root_ / "key.pem").string()),
                 std::runtime_error);
}

}  // namespace

namespace {

TEST_F(Files, TextAnswersAreCompressedForClientsThatTakeGzip) {
    struct Case {
        const char* path;
        const char* accept;
        bool compressed;
    } cases[] = {
        {"/t/memory", "gzip, deflate, br", true},
        {"/t/memory", "", false},
        {"/t/memory", "br", false},
        {"/t/file", "gzip", false},  // streamed files go as they are
    };
    for (const auto& c : cases) {
        std::string req =
            std::string("GET ") + c.path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
        if (*c.accept) req += std::string("Accept-Encoding: ") + c.accept + "\r\n";
        // The request is sent twice because raw_header returns one header at a time. A plain
        // socket is used since the library client unpacks compressed answers by itself.
        std::string encoding = raw_header(req + "\r\n", "Content-Encoding");
        std::string length = raw_header(req + "\r\n", "Content-Length");
        EXPECT_EQ(encoding, c.compressed ? "gzip" : "") << c.path << " " << c.accept;
        if (c.compressed) {
            // The repeating alphabet compresses well, so the transferred length must drop below
            // the original 1000 bytes.
            EXPECT_LT(std::stoul(length), content_.size()) << c.path;
        } else {
            EXPECT_EQ(length, std::to_string(content_.size())) << c.path << " " << c.accept;
        }
    }
    // The library client asks for gzip and gets the original bytes back.
    auto r = client_->Get("/t/memory");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, content_);
}

}  // namespace
