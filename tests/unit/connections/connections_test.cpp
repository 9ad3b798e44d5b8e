// The connection pages end to end over HTTP: one application on a loopback port for the whole
// suite, signed in through /login like a browser (cookie and anti-forgery token carried by hand).
// The test endpoint runs against the throw-away servers of tests/servers.sh when QUORVEL_TEST_*
// is set and skips those cases otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/serving_app.h"
#include "common/test_servers.h"
#include "core/config.h"
#include "core/crypto.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/records.h"
#include "views/views.h"

namespace fs = std::filesystem;
using quorvel::store::Connection;
using Json = nlohmann::json;

namespace {

// A browser stand-in: keeps the session cookie and the page's anti-forgery token.
class Browser {
  public:
    // Connects over plain HTTP to the loopback address, so the port has to belong to a server that
    // is already listening.
    explicit Browser(int port) : cli_("127.0.0.1", port) {
        // Thirty seconds leaves room for the connection test calls, whose answer waits for a
        // database server to reply or refuse.
        cli_.set_read_timeout(30, 0);
        // Redirects stay visible as 302 answers: login() decides by that status, and the tests
        // read the Location header themselves.
        cli_.set_follow_location(false);
    }

    // Sends the cookie held so far, then lets keep() take over a new one from the answer. A failed
    // request gives an empty result, which has to be tested before it is dereferenced.
    httplib::Result get(const std::string& path) {
        auto r = cli_.Get(path, headers());
        keep(r);
        return r;
    }
    // Posts form fields; the token is added unless the caller gives its own csrf_token.
    httplib::Result post(const std::string& path, httplib::Params fields = {},
                         bool with_token = true) {
        // token() runs before headers() is called below, because it may fetch a page that sets a
        // new session cookie, and the token has to travel with the session it was issued for. The
        // count check avoids a second csrf_token value, as Params can hold the same key twice.
        if (with_token && !fields.count("csrf_token")) fields.emplace("csrf_token", token());
        auto r = cli_.Post(path, headers(), fields);
        keep(r);
        return r;
    }
    httplib::Result post_json(const std::string& path, const Json& body) {
        auto h = headers();
        // The body is JSON and has no form fields, so the token goes in a request header instead.
        h.emplace("X-CSRFToken", token());
        auto r = cli_.Post(path, h, body.dump(), "application/json");
        keep(r);
        return r;
    }

    // Signs in through the login page; true when the server redirected away from it.
    bool login(const std::string& user, const std::string& password) {
        // Forgetting both values makes the sign-in start as a new visitor: post() finds no token,
        // so token() loads /login without a cookie and collects a new session and its token before
        // the credentials are sent.
        cookie_.clear();
        token_.clear();
        auto r = post("/login", {{"username", user}, {"password", password}});
        token_.clear();  // the session is issued again on sign-in
        return r && r->status == 302;
    }

    // The session's token, read from a page's meta tag when not known yet.
    std::string token() {
        // The token is reused until login() clears it, so a run of posts costs at most one round
        // of page loads.
        if (token_.empty()) {
            auto r = cli_.Get("/login", headers());
            keep(r);
            if (r) token_ = meta_token(r->body);
            // When /login yields no meta tag, for instance because it answers with a redirect that
            // is not followed, the dashboard is tried. If that has none either, the result is an
            // empty string and the next call tries again.
            if (token_.empty()) {
                auto d = cli_.Get("/dashboard", headers());
                keep(d);
                if (d) token_ = meta_token(d->body);
            }
        }
        return token_;
    }

  private:
    // Matches the tag text exactly, including attribute order and double quotes, so a template
    // change there leaves the token empty and the posts refused. For content="abc" it returns abc.
    static std::string meta_token(const std::string& html) {
        const std::string mark = "<meta name=\"csrf-token\" content=\"";
        auto p = html.find(mark);
        if (p == std::string::npos) return "";
        p += mark.size();
        return html.substr(p, html.find('"', p) - p);
    }
    // Leaves the Cookie header out altogether when there is no session, so the request looks like
    // a first visit.
    httplib::Headers headers() const {
        httplib::Headers h;
        if (!cookie_.empty()) h.emplace("Cookie", cookie_);
        return h;
    }
    void keep(const httplib::Result& r) {
        if (!r) return;
        // A response may carry several Set-Cookie headers, so all of them are walked and the ones
        // for other cookies are skipped.
        for (auto [it, end] = r->headers.equal_range("Set-Cookie"); it != end; ++it) {
            // Cuts the attributes off: "quorvel_session=abc; Path=/" becomes
            // "quorvel_session=abc". Without a semicolon the whole value is taken.
            std::string c = it->second.substr(0, it->second.find(';'));
            if (c.rfind("quorvel_session=", 0) != 0) continue;
            // A bare "quorvel_session=" means the server dropped the session, so the stored cookie
            // is emptied rather than sent back without a value.
            cookie_ = c.size() > std::string("quorvel_session=").size() ? c : "";
        }
    }
    httplib::Client cli_;
    // The whole name=value pair, ready to send as the Cookie header. Empty means no session.
    std::string cookie_;
    // Empty means not known yet, which makes token() look it up.
    std::string token_;
};

using Target = quorvel::testing::ServerLogin;
using quorvel::testing::closed_port;
// An empty optional means the login for that server is not configured, and the caller skips its
// test.
std::optional<Target> target(const std::string& which) {
    return quorvel::testing::server_login(which);
}

// Returns the markup inside the first message body after the first error flash, or nothing when
// the page has no such flash. The text is raw HTML: entities stay escaped, and it ends at the
// first closing div, so a nested div would cut it short.
std::optional<std::string> flash_error(const std::string& html) {
    const std::string mark = "data-flash=\"error\"";
    auto p = html.find(mark);
    if (p == std::string::npos) return std::nullopt;
    auto b = html.find("<div class=\"flex-grow-1\">", p);
    if (b == std::string::npos) return std::nullopt;
    b += std::string("<div class=\"flex-grow-1\">").size();
    return html.substr(b, html.find("</div>", b) - b);
}

// The value attribute of the input with that id, as rendered.
std::string input_value(const std::string& html, const std::string& id) {
    // The closing quote is part of the search, so looking for "host" does not stop at an id such
    // as "hostname".
    auto p = html.find("id=\"" + id + "\"");
    if (p == std::string::npos) return "<no input>";
    auto v = html.find("value=\"", p);
    auto close = html.find('>', p);
    // A value found beyond the end of this tag belongs to a later input. The two marker texts
    // differ from an empty string, so a check for "" passes only when the attribute is there and
    // empty. The value attribute has to follow the id in the tag.
    if (v == std::string::npos || v > close) return "<no value>";
    // Skips the seven characters of value=" to reach the first character of the content.
    v += 7;
    return html.substr(v, html.find('"', v) - v);
}

// Fixture with one application, database and server for the whole suite, while records and the
// signed-in admin are renewed for each test. The tests act over HTTP and then check the result
// through the store directly, which works because the server runs in the same process on the same
// database.
class ConnectionPages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's
        // directory. Leftovers of an earlier process with the same id are removed before the
        // directory is made.
        dir_ = fs::temp_directory_path() / ("qv-conn-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The settings come from this map and not from the process environment. The encryption key
        // is new on each run, so passwords encrypted in one run cannot be read in another.
        std::map<std::string, std::string> vars{
            {"QUORVEL_SECRET_KEY", "test-secret-key-for-connection-pages"},
            {"QUORVEL_FERNET_KEY", quorvel::core::fernet_new_key()},
            {"QUORVEL_INSTANCE_DIR", dir_.string()},
            {"QUORVEL_START_BACKGROUND", "0"}};
        auto cfg = quorvel::core::Config::from_lookup(
            [&](const std::string& k) -> std::optional<std::string> {
                auto it = vars.find(k);
                // Names outside the map count as not set, so a variable in the developer's shell
                // cannot reach the configuration through this lookup.
                if (it == vars.end()) return std::nullopt;
                return it->second;
            },
            fs::current_path());
        // The fixture takes ownership from the smart pointer, and TearDownTestSuite deletes the
        // object.
        app_ = quorvel::views::create_app(cfg).release();
        // The tables have to exist before the users below can be saved.
        quorvel::store::upgrade();
        {
            // The block commits and closes this unit of work before the server starts, so the
            // first login already finds both users.
            quorvel::store::UnitOfWork uow;
            quorvel::store::User admin;
            admin.username = "admin";
            admin.is_admin = true;
            admin.set_password("admin-password-1");
            admin.save();
            quorvel::store::User plain;
            // The admin flag is left at its default here; the access test relies on this user
            // being refused with 403.
            plain.username = "plain";
            plain.set_password("plain-password-1");
            plain.save();
            uow.commit();
        }
        serving_ = new quorvel::testing::ServingApp(*app_);
        port_ = serving_->port();
    }

    static void TearDownTestSuite() {
        // The serving object was built on a reference to the application, so it goes first. The
        // directory is removed last, when nothing in the application can still be using the files
        // in it.
        delete serving_;
        delete app_;
        fs::remove_all(dir_);
    }

    void SetUp() override {
        quorvel::store::UnitOfWork uow;
        // Rows that point at others go first: backup targets name a connection and an agent, jobs
        // and query logs name a connection. The users stay, because they are created once for the
        // suite and the login below needs them.
        quorvel::store::Db::current().exec(
            "DELETE FROM backup_targets; DELETE FROM jobs; DELETE FROM query_logs; DELETE FROM "
            "agents; "
            "DELETE FROM connections;");
        // The commit comes before the login so that requests handled by the server see the emptied
        // tables.
        uow.commit();
        // A new browser means a new session, so a flash message left unread by one test does not
        // show up in the next.
        admin_ = std::make_unique<Browser>(port_);
        // A failed assertion here keeps the test body from running with a browser that is not
        // signed in.
        ASSERT_TRUE(admin_->login("admin", "admin-password-1"));
    }

    // Saves a connection through the store directly (for cases about existing records).
    static Connection stored(const std::string& name, const std::string& engine = "postgresql",
                             std::optional<std::string> password = std::nullopt) {
        quorvel::store::UnitOfWork uow;
        Connection c;
        c.name = name;
        c.engine = engine;
        c.host = "db.example";
        // Each engine gets the default port that form() or the pages would give it, so posting
        // form() back to a PostgreSQL record leaves host, port and user unchanged.
        c.port = engine == "mysql" ? 3306 : 5432;
        c.username = "owner";
        // Differs on purpose from the "dev" that form() sends, so a check on this field shows
        // whether a posted form reached the record.
        c.environment = "uji";
        // Without a password argument the record has none stored.
        c.set_password(password);
        c.save();
        uow.commit();
        // The copy handed back carries the id assigned by save(), which the tests use to build
        // paths.
        return c;
    }

    // Builds a complete, valid PostgreSQL form and applies the differences in extra. A case
    // therefore names just the fields it is about, and a refusal can be traced to them.
    static httplib::Params form(const std::string& name, httplib::Params extra = {}) {
        httplib::Params p{{"name", name},        {"engine", "postgresql"}, {"host", "db.example"},
                          {"port", "5432"},      {"username", "owner"},    {"password", ""},
                          {"default_db", "app"}, {"environment", "dev"},   {"note", ""}};
        for (auto& [k, v] : extra) {
            // Erasing first is what makes this a replacement, since emplace alone would leave two
            // values under one key. With {"port", "<absent>"} the field is not sent at all, while
            // {"port", ""} sends it empty; the tests cover both.
            p.erase(k);
            if (v != "<absent>") p.emplace(k, v);
        }
        return p;
    }

    // The body the test endpoint gets from the edit page or the page for a new record: the port is
    // text, as in a form field, and an empty id stands for a connection that is not saved yet.
    static Json test_body(const Target& t, const std::string& engine, const std::string& password,
                          const std::string& id = "") {
        return Json{{"name", "probe"},    {"engine", engine},
                    {"host", t.host},     {"port", std::to_string(t.port)},
                    {"username", t.user}, {"password", password},
                    {"default_db", ""},   {"environment", "dev"},
                    {"note", ""},         {"id", id}};
    }

    static inline fs::path dir_;
    // Raw pointers owned by the suite: set in SetUpTestSuite, deleted in TearDownTestSuite, and
    // not to be replaced by a single test.
    static inline quorvel::web::App* app_ = nullptr;
    static inline quorvel::testing::ServingApp* serving_ = nullptr;
    static inline int port_ = 0;
    std::unique_ptr<Browser> admin_;
};

// ---------------------------------------------------------------- access

TEST_F(ConnectionPages, EveryRouteRefusesNonAdminsAndSendsVisitorsToLogin) {
    Connection c = stored("guarded");
    const std::string id = std::to_string(c.id);
    struct Route {
        std::string method, path;
    };
    // The list address appears with and without its closing slash, and the pages with both GET and
    // POST, since each combination needs its own refusal.
    const std::vector<Route> routes = {
        {"GET", "/koneksi"},       {"GET", "/koneksi/"},
        {"GET", "/koneksi/baru"},  {"POST", "/koneksi/baru"},
        {"GET", "/koneksi/" + id}, {"POST", "/koneksi/" + id},
        {"POST", "/koneksi/tes"},  {"POST", "/koneksi/" + id + "/hapus"},
    };
    Browser plain(port_);
    ASSERT_TRUE(plain.login("plain", "plain-password-1"));
    // Has no login, but its posts still carry a valid token, because token() can read one from the
    // login page.
    Browser visitor(port_);
    for (const auto& r : routes) {
        SCOPED_TRACE(r.method + " " + r.path);
        // The post includes the token, so the 403 comes from the missing admin right and not from
        // the anti-forgery check, which answers 400.
        auto as_plain = r.method == "GET" ? plain.get(r.path) : plain.post(r.path, form("hijack"));
        ASSERT_TRUE(as_plain);
        EXPECT_EQ(as_plain->status, 403);
        auto as_visitor =
            r.method == "GET" ? visitor.get(r.path) : visitor.post(r.path, form("hijack"));
        ASSERT_TRUE(as_visitor);
        EXPECT_EQ(as_visitor->status, 302);
        // rfind at position 0 is a prefix test. The address after next= is left unchecked.
        EXPECT_EQ(as_visitor->get_header_value("Location").rfind("/login?next=", 0), 0u);
    }
    // The JSON test call is refused the same way.
    auto json_test = plain.post_json("/koneksi/tes", Json{{"engine", "postgresql"}});
    ASSERT_TRUE(json_test);
    EXPECT_EQ(json_test->status, 403);
    // Nothing was created, changed or deleted by the refused calls.
    auto all = Connection::all_by_name();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "guarded");
    // The posted form says "dev", so "uji" shows that the edit attempts did not touch the record.
    EXPECT_EQ(all[0].environment, "uji");
}

TEST_F(ConnectionPages, PostsWithoutTheAntiForgeryTokenAreRefused) {
    // The admin is signed in and the form is valid, which leaves the missing token as the reason
    // for the refusal.
    auto r = admin_->post("/koneksi/baru", form("no-token"), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(Connection::all_by_name().empty());
}

TEST_F(ConnectionPages, UnknownIdsAnswer404) {
    // The second id does not fit in 64 bits, so it also covers number parsing: an overflow has to
    // end as 404 like an id that is merely unknown.
    for (std::string path : {"/koneksi/999999", "/koneksi/99999999999999999999999"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(admin_->get(path)->status, 404);
        EXPECT_EQ(admin_->post(path, form("x"))->status, 404);
        EXPECT_EQ(admin_->post(path + "/hapus")->status, 404);
    }
    EXPECT_EQ(admin_->get("/koneksi/abc")->status, 404);
    EXPECT_EQ(admin_->get("/koneksi/-1")->status, 404);
    EXPECT_TRUE(Connection::all_by_name().empty());
}

// ---------------------------------------------------------------- filling and validation

TEST_F(ConnectionPages, SavedFieldsFollowTheFillRules) {
    // The fields after extra are the values expected in the saved record, once defaults and
    // trimming have been applied.
    struct Case {
        const char* what;
        httplib::Params extra;
        std::string engine, environment, host, username, default_db, note;
        int port;
    };
    // The port rule is the one to watch: a trimmed whole number is kept, and anything else takes
    // the engine's default. So "  6543 " gives 6543, "33.5" gives 3306 rather than 33, and 70000
    // is stored although it exceeds the highest TCP port.
    const std::vector<Case> cases = {
        {"empty mysql port takes 3306",
         {{"engine", "mysql"}, {"port", ""}},
         "mysql",
         "dev",
         "db.example",
         "owner",
         "app",
         "",
         3306},
        {"letters in a postgresql port take 5432",
         {{"port", "abc"}},
         "postgresql",
         "dev",
         "db.example",
         "owner",
         "app",
         "",
         5432},
        {"blanks around the port digits",
         {{"port", "  6543 "}},
         "postgresql",
         "dev",
         "db.example",
         "owner",
         "app",
         "",
         6543},
        {"absent port for mysql",
         {{"engine", "mysql"}, {"port", "<absent>"}},
         "mysql",
         "dev",
         "db.example",
         "owner",
         "app",
         "",
         3306},
        {"port with a fraction is not whole",
         {{"engine", "mysql"}, {"port", "33.5"}},
         "mysql",
         "dev",
         "db.example",
         "owner",
         "app",
         "",
         3306},
        {"no range test",
         {{"port", "70000"}},
         "postgresql",
         "dev",
         "db.example",
         "owner",
         "app",
         "",
         70000},
        {"absent engine and environment default",
         {{"engine", "<absent>"}, {"environment", ""}},
         "postgresql",
         "produksi",
         "db.example",
         "owner",
         "app",
         "",
         5432},
        {"text fields are trimmed",
         {{"host", " h.example\t"}, {"username", " u "}, {"default_db", " d "}, {"note", "  n  "}},
         "postgresql",
         "dev",
         "h.example",
         "u",
         "d",
         "n",
         5432},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one database, and a repeated name would be refused, so each gets its
        // own: fill-0, fill-1 and so on.
        std::string name = "fill-" + std::to_string(i++);
        auto r = admin_->post("/koneksi/baru", form("  " + name + " ", c.extra));
        ASSERT_TRUE(r);
        // A refused form comes back as 200 with an error flash, which is printed here to show the
        // rule that was broken.
        ASSERT_EQ(r->status, 302) << flash_error(r->body).value_or("(no flash)");
        EXPECT_EQ(r->get_header_value("Location"), "/koneksi/");
        auto saved = Connection::find_by_name(name);
        ASSERT_TRUE(saved) << "the name is stored trimmed";
        EXPECT_EQ(saved->engine, c.engine);
        EXPECT_EQ(saved->environment, c.environment);
        EXPECT_EQ(saved->host, c.host);
        EXPECT_EQ(saved->username, c.username);
        EXPECT_EQ(saved->default_db, c.default_db);
        EXPECT_EQ(saved->note, c.note);
        EXPECT_EQ(saved->port, c.port);
        EXPECT_FALSE(saved->password_enc) << "an empty password field stores none";
    }
    // The redirects above were not followed, so this is the first page loaded since the saves, and
    // the success message is still waiting in the session.
    auto list = admin_->get("/koneksi/");
    EXPECT_NE(list->body.find("Connection saved."), std::string::npos);
}

TEST_F(ConnectionPages, TheFirstBrokenRuleIsReportedAndNothingIsStored) {
    stored("taken");
    struct Case {
        httplib::Params extra;
        std::string message;
    };
    // Cases with several faults fix the order of the checks: required fields, then engine, then
    // environment, then the name. The engine is compared untrimmed, so " mysql" is unknown, while
    // " taken " is trimmed and collides with the stored name.
    const std::vector<Case> cases = {
        {{{"name", "  "}}, "Name, host, and username are required."},
        {{{"host", ""}}, "Name, host, and username are required."},
        {{{"username", "<absent>"}}, "Name, host, and username are required."},
        {{{"name", ""}, {"engine", "oracle"}}, "Name, host, and username are required."},
        {{{"engine", "oracle"}}, "Unknown database type."},
        {{{"engine", " mysql"}}, "Unknown database type."},
        {{{"engine", "oracle"}, {"environment", "prod"}, {"name", "taken"}},
         "Unknown database type."},
        {{{"environment", "prod"}}, "Unknown environment."},
        {{{"environment", "prod"}, {"name", "taken"}}, "Unknown environment."},
        {{{"name", " taken "}}, "Connection name is already in use."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A name in the case's extra fields replaces "fresh", so the other cases cannot fail over
        // a duplicate name.
        auto r = admin_->post("/koneksi/baru", form("fresh", c.extra));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(flash_error(r->body).value_or("(no flash)"), c.message);
    }
    auto all = Connection::all_by_name();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "taken");
}

TEST_F(ConnectionPages, RefusedNewRecordKeepsTypedValuesButNeverThePassword) {
    // The unknown engine is there to force the refusal; the values typed in the other fields are
    // what the test looks at.
    auto r = admin_->post("/koneksi/baru", form("typed", {{"engine", "oracle"},
                                                          {"host", "typed.example"},
                                                          {"password", "Sekret-42"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(input_value(r->body, "name"), "typed");
    EXPECT_EQ(input_value(r->body, "host"), "typed.example");
    EXPECT_EQ(input_value(r->body, "password"), "");
    // Searches the whole page, so the password may not turn up in a message or another attribute
    // either.
    EXPECT_EQ(r->body.find("Sekret-42"), std::string::npos);
}

// ---------------------------------------------------------------- editing

TEST_F(ConnectionPages, EditingKeepsOrReplacesTheStoredPassword) {
    Connection c = stored("edit-me", "postgresql", "first-Secret");
    const std::string path = "/koneksi/" + std::to_string(c.id);

    auto page = admin_->get(path);
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(input_value(page->body, "password"), "");
    EXPECT_EQ(page->body.find("first-Secret"), std::string::npos);
    // The optional is filled because the record was stored with a password.
    EXPECT_EQ(page->body.find(*c.password_enc), std::string::npos) << "not even the encrypted form";
    EXPECT_NE(page->body.find("Leave empty to keep"), std::string::npos);

    // Host, port and user match the stored record, so the empty password field means "keep" and
    // the note alone shows that the edit was saved.
    auto keep = admin_->post(path, form("edit-me", {{"note", "kept"}, {"password", ""}}));
    ASSERT_EQ(keep->status, 302);
    auto after_keep = Connection::find(c.id);
    EXPECT_EQ(after_keep->note, "kept");
    EXPECT_EQ(after_keep->password(), "first-Secret");

    // Another host with an empty password field: the stored password would follow it there, so
    // the form asks for it again and nothing is stored.
    auto moved = admin_->post(path, form("edit-me", {{"host", "other.example"}, {"password", ""}}));
    EXPECT_EQ(moved->status, 200);
    EXPECT_NE(flash_error(moved->body).value_or("").find("type the password again"),
              std::string::npos);
    EXPECT_EQ(Connection::find(c.id)->host, "db.example");

    // The refused move left the host as it was, so this edit changes just the password.
    auto replace = admin_->post(path, form("edit-me", {{"password", "second-Secret"}}));
    ASSERT_EQ(replace->status, 302);
    EXPECT_EQ(Connection::find(c.id)->password(), "second-Secret");
}

TEST_F(ConnectionPages, RefusedEditShowsTheStoredValuesAgain) {
    stored("other");
    Connection c = stored("mine");
    const std::string path = "/koneksi/" + std::to_string(c.id);

    // Takes the other record's name and changes the host as well. Unlike a refused new record, the
    // page goes back to the stored values, so the typed host must not appear.
    auto r = admin_->post(path, form("other", {{"host", "typed.example"}}));
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(flash_error(r->body).value_or("(no flash)"), "Connection name is already in use.");
    EXPECT_EQ(input_value(r->body, "name"), "mine");
    EXPECT_EQ(input_value(r->body, "host"), "db.example");
    EXPECT_EQ(Connection::find(c.id)->host, "db.example");

    // Its own unchanged name is no conflict.
    auto ok = admin_->post(path, form("mine", {{"host", "typed.example"}}));
    ASSERT_EQ(ok->status, 302);
    EXPECT_EQ(Connection::find(c.id)->host, "typed.example");
}

TEST_F(ConnectionPages, FormPagesCarryTheChoicesAndDefaultPorts) {
    auto fresh = admin_->get("/koneksi/baru");
    ASSERT_EQ(fresh->status, 200);
    // The default ports are JSON inside an HTML attribute, which is why the quotes are looked for
    // in escaped form.
    EXPECT_NE(fresh->body.find("&quot;mysql&quot;:3306"), std::string::npos);
    EXPECT_NE(fresh->body.find("<option value=\"mysql\">MySQL / MariaDB</option>"),
              std::string::npos);
    EXPECT_NE(fresh->body.find("<option value=\"postgresql\" selected>PostgreSQL</option>"),
              std::string::npos);
    // Matches the engine preselected in the new form, PostgreSQL.
    EXPECT_EQ(input_value(fresh->body, "port"), "5432");
    EXPECT_NE(fresh->body.find("/static/dist/pages/connections.js"), std::string::npos);
    EXPECT_EQ(fresh->body.find("<script>"), std::string::npos) << "no inline script";

    Connection c = stored("shown", "mysql");
    auto edit = admin_->get("/koneksi/" + std::to_string(c.id));
    EXPECT_NE(edit->body.find("<option value=\"mysql\" selected>"), std::string::npos);
    EXPECT_NE(edit->body.find("<option value=\"uji\" selected>Testing</option>"),
              std::string::npos);

    auto list = admin_->get("/koneksi/");
    EXPECT_NE(list->body.find("env-badge env-uji"), std::string::npos);
    EXPECT_NE(list->body.find(">shown</a>"), std::string::npos);
    // Empty texts leave their parts out (the template engine takes "" for true).
    EXPECT_EQ(list->body.find("cell-sub\">database"), std::string::npos);
    // stored() sets neither a default database nor a note, so the separator after the engine name
    // would have nothing to follow it.
    EXPECT_EQ(list->body.find("MySQL / MariaDB · "), std::string::npos);
    // The one record on the list is in the "uji" environment, so a production count would have to
    // be zero and is left out.
    EXPECT_EQ(list->body.find("in production"), std::string::npos);
}

// ---------------------------------------------------------------- deleting

TEST_F(ConnectionPages, DeleteCascadesSchedulesAndKeepsNamesInHistory) {
    Connection c = stored("doomed");
    // Declared outside the block because the rows are looked up again after the unit of work has
    // closed.
    std::int64_t log_id = 0, job_id = 0;
    {
        quorvel::store::UnitOfWork uow;
        quorvel::store::Agent agent;
        agent.name = "pc-1";
        agent.save();
        quorvel::store::BackupTarget t;
        t.connection_id = c.id;
        t.database = "app";
        t.agent_id = agent.id;
        t.save();
        quorvel::store::QueryLog log;
        log.user_id = quorvel::store::User::find_by_username("admin")->id;
        log.connection_id = c.id;
        log.connection_name = c.name;
        log.sql = "select 1";
        log.kind = "read";
        log.status = "ok";
        log.save();
        // Read straight after the log is saved, since saving the job below inserts another row and
        // would change the last id.
        log_id = quorvel::store::Db::current().last_insert_id();
        quorvel::store::Job job;
        job.kind = "backup";
        job.connection_id = c.id;
        job.connection_name = c.name;
        job.save();
        job_id = job.id;
        // The rows have to be committed before the delete request, which the server handles in its
        // own unit of work.
        uow.commit();
    }
    auto r = admin_->post("/koneksi/" + std::to_string(c.id) + "/hapus");
    ASSERT_EQ(r->status, 302);
    EXPECT_EQ(r->get_header_value("Location"), "/koneksi/");
    EXPECT_FALSE(Connection::find(c.id));
    EXPECT_TRUE(quorvel::store::BackupTarget::all().empty());
    auto job = quorvel::store::Job::find(job_id);
    ASSERT_TRUE(job);
    // The job outlives its connection: the reference is emptied and the copied name remains, so
    // history can still say what it ran against.
    EXPECT_FALSE(job->connection_id);
    EXPECT_EQ(job->connection_name, "doomed");
    auto s = quorvel::store::Db::current().prepare(
        "SELECT connection_id, connection_name FROM query_logs WHERE id = ?");
    // Parameters are numbered from 1, while the result columns read below start at 0.
    s.bind(1, log_id);
    ASSERT_TRUE(s.step());
    EXPECT_TRUE(s.is_null(0));
    EXPECT_EQ(s.text(1), "doomed");

    auto list = admin_->get("/koneksi/");
    EXPECT_NE(list->body.find("Connection doomed deleted."), std::string::npos);
}

// ---------------------------------------------------------------- the test endpoint

TEST_F(ConnectionPages, TestRefusalsComeBackAsJsonErrors) {
    auto oracle = admin_->post_json("/koneksi/tes",
                                    Json{{"engine", "oracle"}, {"host", "h"}, {"username", "u"}});
    ASSERT_TRUE(oracle);
    EXPECT_EQ(oracle->status, 400);
    auto body = Json::parse(oracle->body);
    EXPECT_EQ(body["ok"], false);
    // This endpoint adds the engine to the message, unlike the form's "Unknown database type."
    EXPECT_EQ(body["error"], "Unknown database type: oracle");

    // A closed loopback port: the driver's connection failure, unchanged, as a form post too.
    int closed = closed_port();
    auto refused = admin_->post("/koneksi/tes", {{"engine", "postgresql"},
                                                 {"host", "127.0.0.1"},
                                                 {"port", std::to_string(closed)},
                                                 {"username", "u"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    auto rb = Json::parse(refused->body);
    EXPECT_EQ(rb["ok"], false);
    EXPECT_FALSE(rb["error"].get<std::string>().empty());
    // The text shown to the user must not carry the name of the exception class.
    EXPECT_EQ(rb["error"].get<std::string>().find("DriverError"), std::string::npos);
    EXPECT_TRUE(Connection::all_by_name().empty()) << "a test stores nothing";
}

TEST_F(ConnectionPages, AStoredPasswordThatCannotBeDecryptedIsNamedByItsKind) {
    Connection c = stored("bad-secret", "postgresql");
    {
        quorvel::store::UnitOfWork uow;
        // Written directly into the encrypted field, past set_password(), so that decryption fails
        // when the endpoint tries to use it.
        c.password_enc = "gAAAAA-not-a-token";
        c.save();
        uow.commit();
    }
    // No password is sent, and host, port and user equal the stored record, so the endpoint turns
    // to the stored password. The port is a JSON number here, where test_body() sends text.
    auto r = admin_->post_json("/koneksi/tes", Json{{"engine", "postgresql"},
                                                    {"host", "db.example"},
                                                    {"port", 5432},
                                                    {"username", "owner"},
                                                    {"id", std::to_string(c.id)}});
    ASSERT_EQ(r->status, 400);
    std::string error = Json::parse(r->body)["error"];
    // The failure comes from decryption and not from a driver, and its message starts with the
    // kind of error, in contrast to the connection failures above.
    EXPECT_EQ(error.rfind("CoreError: ", 0), 0u) << error;
}

TEST_F(ConnectionPages, TestReachesRealServersAndUsesTheStoredPassword) {
    auto pg = target("PG");
    auto my = target("MY");
    // Both servers are needed, because the loop below dereferences both optionals before its first
    // round.
    if (!pg || !my) GTEST_SKIP() << "QUORVEL_TEST_PG_* / QUORVEL_TEST_MY_* not set";

    for (auto [t, engine, needle] :
         {std::tuple{*pg, "postgresql", "PostgreSQL"}, std::tuple{*my, "mysql", "MariaDB"}}) {
        SCOPED_TRACE(engine);
        auto ok = admin_->post_json("/koneksi/tes", test_body(t, engine, t.password));
        ASSERT_TRUE(ok);
        ASSERT_EQ(ok->status, 200) << ok->body;
        auto body = Json::parse(ok->body);
        EXPECT_EQ(body["ok"], true);
        EXPECT_NE(body["version"].get<std::string>().find(needle), std::string::npos)
            << body.dump();

        // A new connection with an empty password tries an empty one, and the login fails.
        auto empty = admin_->post_json("/koneksi/tes", test_body(t, engine, ""));
        ASSERT_EQ(empty->status, 400) << empty->body;
        EXPECT_EQ(Json::parse(empty->body)["ok"], false);

        // From the edit form, an empty field means the stored password.
        Connection saved = stored(std::string("real-") + engine, engine, t.password);
        {
            // The record names the real server: its password is used only there.
            quorvel::store::UnitOfWork uow;
            // stored() fills in a made-up host and user, so all three values are replaced to match
            // what test_body() sends. A difference in the host would keep the stored password from
            // being used.
            saved.host = t.host;
            saved.port = t.port;
            saved.username = t.user;
            saved.save();
            uow.commit();
        }
        auto with_id =
            admin_->post_json("/koneksi/tes", test_body(t, engine, "", std::to_string(saved.id)));
        ASSERT_EQ(with_id->status, 200) << with_id->body;
        // A typed password wins over the stored one.
        auto typed = admin_->post_json(
            "/koneksi/tes", test_body(t, engine, "wrong-password", std::to_string(saved.id)));
        EXPECT_EQ(typed->status, 400) << typed->body;
        // The refusal must not reveal the stored password, even though the request named the
        // record that holds it.
        EXPECT_EQ(typed->body.find(t.password), std::string::npos);
    }
}

}  // namespace
