/*
 * Runs a real web application inside the test process and gives tests two ways to reach it:
 * straight into the SQLite store for users, connections and audit records, and over HTTP through a
 * Session. SetUp makes a private folder and calls start(), which fills the settings, migrates the
 * store, registers the routes and serves them. A test saves a user, then passes its id to login(),
 * which collects the cookie and token that later requests carry. TearDown stops the server before
 * the folder is deleted.
 */
#include "fixture.h"

#include <unistd.h>

#include <cstdio>

#include "core/crypto.h"
#include "store/db.h"
#include "store/migrate.h"
#include "views/sql_extra.h"

namespace exporttest {

using namespace quorvel;

httplib::Headers Session::headers() const {
    return {{"Cookie", cookie}, {"X-CSRFToken", csrf}};
}
httplib::Result Session::get(const std::string& path) {
    return http->Get(path.c_str(), headers());
}
httplib::Result Session::post_form(const std::string& path, const httplib::Params& form) {
    return http->Post(path.c_str(), headers(), form);
}
httplib::Result Session::post_json(const std::string& path, const Json& body) {
    return http->Post(path.c_str(), headers(), body.dump(), "application/json");
}

void AppFixture::SetUp() {
    // The process id keeps parallel test programs apart, and the random part does the same for
    // tests within one process.
    dir_ = fs::temp_directory_path() / ("quorvel_export_" + std::to_string(::getpid()) + "_" +
                                        core::hex(core::random_bytes(4)));
    fs::create_directories(dir_);
    start();
}

void AppFixture::start(const std::function<void(core::Config&)>& tune) {
    // A restart must end the old server first, since it still refers to the App replaced below.
    stop();
    // The keys survive a restart, so records saved before it stay readable.
    std::string secret =
        cfg_.SECRET_KEY.empty() ? core::hex(core::random_bytes(32)) : cfg_.SECRET_KEY;
    std::string fernet = cfg_.FERNET_KEY.empty() ? core::new_key() : cfg_.FERNET_KEY;
    // Starting from defaults drops whatever an earlier tune changed; the two keys were copied out
    // above for this reason.
    cfg_ = core::Config{};
    cfg_.SECRET_KEY = secret;
    cfg_.FERNET_KEY = fernet;
    cfg_.INSTANCE_DIR = dir_;
    cfg_.DATA_DIR = dir_ / "data";
    cfg_.DATABASE_URL = "sqlite:///" + (dir_ / "quorvel.sqlite").string();
    if (tune) tune(cfg_);
    fs::create_directories(cfg_.DATA_DIR);
    core::set_app_config(cfg_);
    store::Db::set_path(dir_ / "quorvel.sqlite");
    store::upgrade();
    app_ = std::make_unique<web::App>(cfg_);
    app_->set_threads(4);
    views::register_sql_export(*app_);
    views::register_sql_history(*app_);
    // Signs in by id alone, which is why make_user can store a dummy password hash. The id must
    // belong to a saved user.
    app_->get(R"(/test/login/(\d+))", web::Guard::none, [](web::Ctx& ctx) {
        auto u = store::User::find(std::stoll(ctx.match(1)));
        ctx.login(*u);
        ctx.json(Json{{"csrf", ctx.csrf_token()}});
    });
    serving_.start(*app_);
    // Read anew after each start; a Session made before a restart keeps the port it was given.
    port_ = serving_.port();
}

void AppFixture::stop() {
    // The server goes first because it was handed a reference to *app_.
    serving_.stop();
    app_.reset();
}

void AppFixture::TearDown() {
    stop();
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::int64_t AppFixture::make_user(const std::string& username, bool admin,
                                   const std::string& full_name) {
    store::UnitOfWork uow;
    store::User u;
    u.username = username;
    u.full_name = full_name;
    u.is_admin = admin;
    u.password_hash = "x";
    u.save();
    uow.commit();
    return u.id;
}

std::int64_t AppFixture::make_connection(const std::string& name, const std::string& engine,
                                         const ServerEnv& env, const std::string& default_db) {
    store::UnitOfWork uow;
    store::Connection c;
    c.name = name;
    c.engine = engine;
    c.host = env.host;
    c.port = env.port;
    c.username = env.user;
    c.set_password(env.password);
    c.default_db = default_db;
    c.save();
    uow.commit();
    return c.id;
}

Session AppFixture::login(std::int64_t user_id) {
    Session s;
    s.http = std::make_unique<httplib::Client>("127.0.0.1", port_);
    s.http->set_read_timeout(120, 0);
    auto r = s.http->Get(("/test/login/" + std::to_string(user_id)).c_str());
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::string set = r->get_header_value("Set-Cookie");
    // Keeps the name and value without the attributes: "sid=abc; Path=/" becomes "sid=abc". With
    // no semicolon, find returns npos and the whole text stays.
    s.cookie = set.substr(0, set.find(';'));
    s.csrf = Json::parse(r->body)["csrf"].get<std::string>();
    return s;
}

std::vector<store::QueryLog> AppFixture::logs() {
    // The column order must match the indexes read below. "database" and "rows" are quoted because
    // both are SQLite keywords.
    auto st = store::Db::current().prepare(
        "SELECT id, user_id, connection_id, connection_name, \"database\", sql, kind, status, "
        "\"rows\", "
        "duration_ms, error FROM query_logs ORDER BY id");
    std::vector<store::QueryLog> out;
    while (st.step()) {
        store::QueryLog q;
        q.id = st.i64(0);
        q.user_id = st.i64(1);
        q.connection_id = st.opt_i64(2);
        q.connection_name = st.text(3);
        q.database = st.text(4);
        q.sql = st.text(5);
        q.kind = st.text(6);
        q.status = st.text(7);
        q.rows = st.opt_i64(8);
        q.duration_ms = st.opt_i64(9);
        q.error = st.opt_text(10);
        out.push_back(q);
    }
    return out;
}

std::string shell(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    // pclose returns a wait status, not the exit code: on Linux, exit 3 arrives as 768 and is
    // turned back into 3 here.
    if (status) *status = WEXITSTATUS(rc);
    return out;
}

}  // namespace exporttest
