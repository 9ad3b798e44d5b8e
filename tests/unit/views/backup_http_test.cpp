// The backup page's endpoints over HTTP against a throw-away store: the restore request's checks
// in their order (names, modes, overwrite rights, file names, agent sources), what a refused or
// cut-off upload leaves behind, manual backups, cancels, downloads and their delivery record,
// the jobs list, the settings forms and the agent and schedule forms of the administrators.
// Jobs made here point at a closed port, so a started job fails at once without a database.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "backup/jobs.h"
#include "core/config.h"
#include "store/backup_rules.h"
#include "views_fixture.h"

namespace quorvel::testing {
namespace {

namespace rules = store::backup_rules;
using nlohmann::json;

// The application with the sign-in and backup routes, its data folder inside the store's
// temporary folder.
class BackupServer {
  public:
    // The configuration is filled in completely before it is published and before the application
    // is built from it. The routes are registered before serving starts, so no request can arrive
    // at a half-built application.
    explicit BackupServer(const fs::path& instance) {
        cfg_.SECRET_KEY = "unit-test-secret-key-0123456789abcdef";
        cfg_.FERNET_KEY = "ZmRmZGZkZmRmZGZkZmRmZGZkZmRmZGZkZmRmZGZkZmQ=";
        cfg_.INSTANCE_DIR = instance;
        cfg_.DATA_DIR = instance / "data";
        core::set_app_config(cfg_);
        app_ = std::make_unique<web::App>(cfg_);
        views::register_auth(*app_);
        views::register_main(*app_);
        views::register_backup(*app_);
        app_->set_threads(4);
        serving_.start(*app_);
    }
    // Accepted restores and backups run in the background and use the store. They get up to 20
    // seconds to finish before serving stops, because the fixture removes the store's folder once
    // this object is gone.
    ~BackupServer() {
        backup::wait_idle(std::chrono::seconds(20));
        serving_.stop();
    }
    int port() const { return serving_.port(); }

  private:
    // Members are destroyed in reverse order: the serving part first, then the application, then
    // the configuration it was built from.
    core::Config cfg_;
    std::unique_ptr<web::App> app_;
    ServingApp serving_;
};

// An answer to a JSON endpoint. A status of 0 means that no answer arrived at all.
struct Reply {
    int status = 0;
    json body;
    std::string location;
};

// A signed-in browser: form posts, JSON posts and multipart uploads with the session's token.
class Client {
  public:
    // The token is read after sign-in because sign-in issues a new session. A failed sign-in is
    // recorded as a test failure but does not stop the constructor.
    Client(int port, const std::string& user, const std::string& password) : port_(port), v_(port) {
        EXPECT_EQ(v_.sign_in(user, password).status, 302);
        refresh_token();
    }
    // Loads the backup page and takes the token from its meta tag. The page text is kept as well,
    // so tests can look for sections without another request. If the tag is not found, the earlier
    // token stays in use.
    void refresh_token() {
        Answer a = v_.get("/backup/");
        page = a.body;
        static const std::regex meta(R"re(<meta name="csrf-token" content="([0-9a-f]+)">)re");
        std::smatch m;
        if (std::regex_search(a.body, m, meta)) csrf_ = m[1].str();
    }
    Answer get(const std::string& path) { return v_.get(path); }
    // Goes through the visitor and suits the forms that answer with a redirect and a flash
    // message, while post() below is for the endpoints that answer with JSON.
    Answer form(const std::string& path, httplib::Params p) { return v_.post(path, std::move(p)); }
    // A new HTTP client is made for the request and keeps no cookies, so headers() has to supply
    // both the session and the token.
    Reply post(const std::string& path, const httplib::Params& p) {
        httplib::Client cli("127.0.0.1", port_);
        auto r = cli.Post(path.c_str(), headers(), p);
        return reply(r);
    }
    Reply upload(const httplib::MultipartFormDataItems& items) {
        httplib::Client cli("127.0.0.1", port_);
        auto r = cli.Post("/backup/restore", headers(), items);
        return reply(r);
    }
    // The cookie is read from the visitor at each call and so follows a session that changes. The
    // token does not; it stays as refresh_token() last found it.
    httplib::Headers headers() const {
        return {{"Cookie", std::string(web::SESSION_COOKIE) + "=" + v_.cookie()},
                {"X-CSRFToken", csrf_}};
    }
    std::string page;

  private:
    // A transport error fails the test and returns an empty reply with status 0, so the null
    // result is never dereferenced.
    Reply reply(const httplib::Result& r) {
        Reply out;
        if (!r) {
            ADD_FAILURE() << "request failed: " << httplib::to_string(r.error());
            return out;
        }
        out.status = r->status;
        out.location = r->get_header_value("Location");
        // Parsing without exceptions gives a discarded value when the body is not JSON, such as a
        // redirect page. Calling value() on that would throw, so callers use it only where an
        // object is expected.
        out.body = json::parse(r->body, nullptr, false);
        return out;
    }
    int port_;
    Visitor v_;
    std::string csrf_;
};

// The declaration order is part of the setup: the store must exist before the two users are
// written to it, and the server starts on that same folder. On the way out the server goes first,
// waiting for its jobs while the store is still there.
class BackupHttp : public ::testing::Test {
  protected:
    TempStore store;
    store::User admin = make_user("admin", "admin-pass-1", true);
    store::User plain = make_user("plain", "plain-pass-1");
    BackupServer server{store.dir()};
    store::Connection conn;
    store::Agent paired, unpaired;

    // Runs after the members are built, so the server is already up. A single commit makes the
    // connection and both agents visible to it, with the ids that the tests put into their forms.
    void SetUp() override {
        store::UnitOfWork uow;
        conn.name = "Shop";
        conn.engine = "postgresql";
        conn.host = "127.0.0.1";
        conn.port = 1;  // nothing listens: a started job fails at once
        conn.username = "nobody";
        conn.save();
        paired.name = "Warehouse";
        // A token makes this agent count as paired. The other one gets only a pairing code, so it
        // exists but cannot be chosen as a source.
        paired.issue_token();
        // The list of files this agent holds. A restore from the agent accepts a path only if it
        // appears here.
        paired.inventory =
            json::array({{{"path", "2024/shop_20240301.7z"}, {"size", 10}, {"mtime", "x"}}});
        paired.save();
        unpaired.name = "Fresh";
        unpaired.new_pair_code();
        unpaired.save();
        uow.commit();
    }

    fs::path uploads() const { return store.dir() / "data" / "uploads"; }
    // Counts the entries in the upload folder. The folder may not exist before the first upload;
    // the error code form then yields no entries and the count is 0 instead of an exception.
    std::size_t upload_files() const {
        std::error_code ec;
        std::size_t n = 0;
        for (fs::directory_iterator it(uploads(), ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }
    // Counts through the newest-jobs query, so the result is right for up to 1000 jobs. The unit
    // of work ends on return and does not stay open over the next request.
    std::int64_t job_count() {
        store::UnitOfWork uow(false);
        return static_cast<std::int64_t>(rules::newest_jobs(1000).size());
    }
    // Writes a job row straight into the store in the wanted state. Nothing is started, so the
    // status stays as given.
    store::Job make_job(const std::string& kind, const std::string& status) {
        store::UnitOfWork uow;
        store::Job j;
        j.kind = kind;
        j.status = status;
        j.connection_name = "Shop";
        j.database = "shop";
        j.save();
        uow.commit();
        return j;
    }
};

// Builds the multipart body of a restore request. The map sorts the fields by name and the file
// part is added last, so the server has seen the fields before the first byte of the file. Tests
// that need another order build the list themselves.
httplib::MultipartFormDataItems restore_form(
    std::map<std::string, std::string> fields,
    std::optional<std::pair<std::string, std::string>> file = {}) {
    httplib::MultipartFormDataItems items;
    for (auto& [k, v] : fields) items.push_back({k, v, "", ""});
    if (file) items.push_back({"file", file->second, file->first, "application/octet-stream"});
    return items;
}

TEST_F(BackupHttp, RestoreChecksComeInOrderAndARefusalStoresNothing) {
    Client a(server.port(), "admin", "admin-pass-1");
    Client p(server.port(), "plain", "plain-pass-1");
    std::string cid = std::to_string(conn.id);
    const std::string name_msg =
        "Target database name may only contain letters, digits, _ and - (max. 63).";
    // One restore request and its expected outcome. The first member only labels the row in
    // failure output.
    struct Case {
        const char* what;
        bool as_admin;
        std::map<std::string, std::string> fields;
        std::optional<std::pair<std::string, std::string>> file;
        int status;
        std::string error;  // empty: accepted
    };
    auto up = [](const char* name) {
        return std::make_optional(std::make_pair(std::string(name), std::string("PGDMP data")));
    };
    // A request that is accepted as it stands. It has no mode, so rows that do not set one rely on
    // a missing mode meaning "new".
    std::map<std::string, std::string> base{
        {"connection_id", cid}, {"target_database", "shop_copy"}, {"source", "upload"}};
    // Copies the accepted request, replaces or adds the given fields and then removes the dropped
    // ones, so a row states only how it differs from a valid request.
    auto with = [&](std::map<std::string, std::string> over,
                    std::initializer_list<const char*> drop = {}) {
        auto f = base;
        for (auto& [k, v] : over) f[k] = v;
        for (auto d : drop) f.erase(d);
        return f;
    };
    // The rows go through the checks from connection to file source. A missing field and an empty
    // one differ: no mode is accepted, an empty mode is refused. The user's overwrite carries the
    // correct confirmation and still gets 403, so the role decides there. The confirmation is
    // trimmed but must match in case. ".7z" alone is refused because nothing stands before the
    // extension.
    std::vector<Case> cases = {
        {"no connection", true, with({{"connection_id", "999"}}), up("a.dump"), 400,
         "Select a target connection."},
        {"connection not a number", true, with({{"connection_id", "x"}}), up("a.dump"), 400,
         "Select a target connection."},
        {"name _a", true, with({{"target_database", "_a"}}), up("a.dump"), 200, ""},
        {"name of 63", true, with({{"target_database", std::string(63, 'd')}}), up("a.dump"), 200,
         ""},
        {"name of 64", true, with({{"target_database", std::string(64, 'd')}}), up("a.dump"), 400,
         name_msg},
        {"name -x", true, with({{"target_database", "-x"}}), up("a.dump"), 400, name_msg},
        {"name a b", true, with({{"target_database", "a b"}}), up("a.dump"), 400, name_msg},
        {"name a.b", true, with({{"target_database", "a.b"}}), up("a.dump"), 400, name_msg},
        {"name trimmed", true, with({{"target_database", "  spaced  "}}), up("a.dump"), 200, ""},
        {"mode missing is new", true, with({}, {"mode"}), up("a.dump"), 200, ""},
        {"mode empty", true, with({{"mode", ""}}), up("a.dump"), 400, "Unknown restore mode."},
        {"mode other", true, with({{"mode", "merge"}}), up("a.dump"), 400, "Unknown restore mode."},
        {"overwrite by a user", false, with({{"mode", "overwrite"}, {"confirm_name", "shop_copy"}}),
         up("a.dump"), 403, "Only admins can overwrite a database."},
        {"overwrite, name in other case", true,
         with({{"mode", "overwrite"}, {"confirm_name", "SHOP_COPY"}}), up("a.dump"), 400,
         "Retype the target database name exactly to confirm the overwrite."},
        {"overwrite confirmed", true,
         with({{"mode", "overwrite"}, {"confirm_name", " shop_copy "}}), up("a.dump"), 200, ""},
        {"new by a user", false, with({}), up("a.dump"), 200, ""},
        {"no file part", true, with({}), std::nullopt, 400,
         "Select a backup file (.7z, .dump, or .sql)."},
        {"Backup.7Z", true, with({}), up("Backup.7Z"), 200, ""},
        {"notes.txt", true, with({}), up("notes.txt"), 400,
         "Unrecognized file type. Use .7z, .dump, .backup, or .sql."},
        {".7z alone", true, with({}), up(".7z"), 400,
         "Unrecognized file type. Use .7z, .dump, .backup, or .sql."},
        {"source other", true, with({{"source", "ftp"}}), up("a.dump"), 400,
         "Unknown file source."},
        {"source missing", true, with({}, {"source"}), up("a.dump"), 400, "Unknown file source."},
    };
    // The rows share one store, so each compares with the counts taken just before it. Accepted
    // jobs fail in the background, and the file counts hold only while such a failure leaves the
    // uploaded file in place. Many rows send "a.dump", possibly within the same second, and each
    // accepted one must still add a file of its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto before_jobs = job_count();
        auto before_files = upload_files();
        Reply r = (c.as_admin ? a : p).upload(restore_form(c.fields, c.file));
        EXPECT_EQ(r.status, c.status);
        if (c.error.empty()) {
            ASSERT_TRUE(r.body.value("ok", false)) << r.body.dump();
            EXPECT_EQ(job_count(), before_jobs + 1);
            EXPECT_EQ(upload_files(), before_files + 1);
        } else {
            EXPECT_EQ(r.body.value("error", ""), c.error);
            EXPECT_EQ(job_count(), before_jobs) << "a refused restore makes no job";
            EXPECT_EQ(upload_files(), before_files) << "a refused upload leaves no file";
        }
    }
}

TEST_F(BackupHttp, AnUploadIsStoredUnderItsOwnLastNameWithTheJobFields) {
    Client a(server.port(), "admin", "admin-pass-1");
    // 3 << 20 is 3,145,728 bytes. Comparing both the recorded size and the size on disk with it
    // catches a lost or repeated piece.
    std::string content(3 << 20, 'x');  // several write pieces
    Reply r =
        a.upload(restore_form({{"connection_id", std::to_string(conn.id)},
                               {"target_database", "shop_copy"},
                               {"source", "upload"},
                               {"mode", "new"}},
                              std::make_pair(std::string("C:\\backups\\old\\shop.dump"), content)));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    // Reads the job back by the id in the reply. The file name was sent with a full Windows path;
    // only "shop.dump" may remain, both in the job and in the name on disk.
    store::UnitOfWork uow(false);
    auto j = store::Job::find(r.body["job_id"].get<std::int64_t>());
    ASSERT_TRUE(j);
    EXPECT_EQ(j->kind, "restore");
    EXPECT_EQ(j->trigger, "upload");
    EXPECT_EQ(j->file_name, "shop.dump");
    EXPECT_EQ(j->source_label, "upload shop.dump");
    // A restore records the target name in both database fields.
    EXPECT_EQ(j->target_database, "shop_copy");
    EXPECT_EQ(j->database, "shop_copy");
    EXPECT_EQ(j->restore_mode, "new");
    EXPECT_EQ(j->user_id, admin.id);
    EXPECT_EQ(j->connection_name, "Shop");
    EXPECT_EQ(j->file_size, static_cast<std::int64_t>(content.size()));
    // The path is stored in absolute form, and its parent must be the upload folder itself, so the
    // folders in the sent name have no effect on where the file lands.
    fs::path stored(*j->file_path);
    EXPECT_EQ(stored.parent_path(), fs::absolute(uploads()));
    // The stored name is the date, the time and the uploaded name, for instance
    // 20240305_140709_shop.dump.
    EXPECT_TRUE(
        std::regex_match(stored.filename().string(), std::regex(R"(\d{8}_\d{6}_shop\.dump)")))
        << stored.filename();
    EXPECT_EQ(fs::file_size(stored), content.size());
}

// Sends a request head and the first part of its body over a raw connection, waits a moment,
// and returns what the server answered by then (possibly nothing); the connection is closed.
std::string raw_request(int port, const std::string& head, const std::string& body_start) {
    // A plain socket is used because the test must be able to announce a body length it never
    // delivers, which an ordinary HTTP client call would not do.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "";
    }
    // The head already ends its last line, so the extra line break forms the empty line that
    // closes the headers. MSG_NOSIGNAL below keeps a connection closed by the server from ending
    // the test process with a signal.
    std::string req = head + "\r\n" + body_start;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Gives the server time to read what was sent and, where it refuses early, to answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The receive waits at most another 200,000 microseconds, so a server that is still waiting
    // for the rest of the body costs about half a second in all and does not hang the test.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    // A timeout, an error and a connection closed without data all give the empty string.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Builds the request line and headers for a signed-in upload. The length is passed as text and is
// not checked against any body, so it can promise more than is sent. The closing empty line is
// left to raw_request().
std::string upload_head(const Client& c, const std::string& length, const std::string& boundary) {
    std::string h =
        "POST /backup/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
        "boundary=" +
        boundary + "\r\nContent-Length: " + length + "\r\n";
    for (auto& [k, v] : c.headers()) h += k + ": " + v + "\r\n";
    return h;
}

TEST_F(BackupHttp, FieldsMayFollowTheFileAndOnlyTheFirstFileCounts) {
    Client a(server.port(), "admin", "admin-pass-1");
    // The file parts come before every field, so the server has to take in the first file before
    // it can know whether the request is valid.
    httplib::MultipartFormDataItems items{{"file", "first", "one.dump", ""},
                                          {"file", "second", "two.dump", ""},
                                          {"connection_id", std::to_string(conn.id), "", ""},
                                          {"target_database", "late_fields", "", ""},
                                          {"source", "upload", "", ""}};
    Reply r = a.upload(items);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(upload_files(), 1u) << "the second file part is not stored";
    store::UnitOfWork uow(false);
    auto j = store::Job::find(r.body["job_id"].get<std::int64_t>());
    EXPECT_EQ(j->file_name, "one.dump");
    // "first" has 5 bytes and "second" has 6, so the size also tells which of the two files was
    // kept.
    EXPECT_EQ(j->file_size, 5);
    // A file drained because a field before it failed does not swallow the fields after it.
    httplib::MultipartFormDataItems bad{{"connection_id", std::to_string(conn.id), "", ""},
                                        {"target_database", "a.b", "", ""},
                                        {"source", "upload", "", ""},
                                        {"file", "x", "x.dump", ""},
                                        {"mode", "", "", ""}};
    // Two fields are wrong here: the database name before the file and the empty mode after it.
    // The reply names the database, which is the earlier check.
    r = a.upload(bad);
    EXPECT_EQ(r.body.value("error", ""),
              "Target database name may only contain letters, digits, _ and - (max. 63).");
    // Still only the file from the accepted request above.
    EXPECT_EQ(upload_files(), 1u);
}

TEST_F(BackupHttp, ACutOffUploadLeavesNoFileAndNoJob) {
    Client a(server.port(), "admin", "admin-pass-1");
    // A body that promises 10 MB and stops inside the file part.
    std::string b = "----cut";
    // Builds one form field in multipart layout: the boundary line, the part's header, an empty
    // line and the value.
    auto field = [&](const char* name, const std::string& v) {
        return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + v +
               "\r\n";
    };
    // The fields are valid and come first, so the server has a reason to start storing the file.
    // The body ends within the file's data, without a closing boundary and more than 6 MB short of
    // the announced length.
    std::string body =
        field("connection_id", std::to_string(conn.id)) + field("target_database", "shop") +
        field("source", "upload") + "--" + b +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shop.dump\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        std::string(3 << 20, 'y');
    // The answer is not looked at. What counts is that the connection closes while the server
    // still expects data.
    raw_request(server.port(), upload_head(a, "10000000", b), body);
    // The server notices the closed connection and removes the partial file.
    for (int i = 0; i < 100 && upload_files() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above allows up to 5 seconds (100 times 50 ms) for the clean-up and ends as soon as
    // the folder is empty, since the server notices the closed connection in its own time.
    EXPECT_EQ(upload_files(), 0u);
    EXPECT_EQ(job_count(), 0);
}

TEST_F(BackupHttp, AnUploadIsRefusedFromItsHeadWithoutTokenOrWhenTooLarge) {
    Client a(server.port(), "admin", "admin-pass-1");
    httplib::Client cli("127.0.0.1", server.port());
    // This request leaves out the X-CSRFToken header that the other uploads of this client send.
    httplib::Headers no_token{{"Cookie", a.headers().begin()->second}};
    auto r = cli.Post("/backup/restore", no_token,
                      restore_form({{"source", "upload"}},
                                   std::make_pair(std::string("a.dump"), std::string("x"))));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << "no anti-forgery token";
    // Without any headers the request lacks both the session and the token. Either one may be the
    // reason for the refusal, so only success is ruled out.
    r = cli.Post("/backup/restore", restore_form({{"source", "upload"}}));
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 200) << "not signed in";
    // Larger than the server takes: answered from the head alone, before any body byte.
    std::string answer = raw_request(server.port(), upload_head(a, "2000000000000", "x"), "");
    // The spaces make the search match the status code in the first line and not some other
    // number. If the server waited for the body, the answer would be empty and this check would
    // fail.
    EXPECT_NE(answer.find(" 413 "), std::string::npos) << answer;
    EXPECT_EQ(upload_files(), 0u);
    EXPECT_EQ(job_count(), 0);
}

TEST_F(BackupHttp, RestoreFromAnAgentWaitsForTheFileAndCancelEndsIt) {
    Client a(server.port(), "admin", "admin-pass-1");
    // For an agent source, "file" is an ordinary field holding a path in the agent's list, not an
    // uploaded file. The spaces around it must be trimmed before the list is searched.
    std::map<std::string, std::string> f{{"connection_id", std::to_string(conn.id)},
                                         {"target_database", "shop_back"},
                                         {"source", "agent"},
                                         {"agent_id", std::to_string(paired.id)},
                                         {"file", " 2024/shop_20240301.7z "},
                                         {"password", "archive-pass"}};
    // Copies the valid request and changes a single field, so each refusal below has exactly one
    // cause.
    auto with = [&](const char* k, std::string v) {
        auto g = f;
        g[k] = std::move(v);
        return g;
    };
    // An unknown agent and one that is not paired get the same message, and a path missing from
    // the agent's list gets its own. None of the three may leave a job behind, as the count below
    // confirms.
    EXPECT_EQ(a.upload(restore_form(with("agent_id", "999"))).body.value("error", ""),
              "Select an agent.");
    EXPECT_EQ(a.upload(restore_form(with("agent_id", std::to_string(unpaired.id))))
                  .body.value("error", ""),
              "Select an agent.");
    EXPECT_EQ(a.upload(restore_form(with("file", "2024/other.7z"))).body.value("error", ""),
              "File is not in the agent's file list. Reload the page.");
    EXPECT_EQ(job_count(), 0);

    Reply r = a.upload(restore_form(f));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    auto id = r.body["job_id"].get<std::int64_t>();
    {
        // The file is still on the agent's machine, so the job stays queued and has no path on the
        // server. The block closes its unit of work before the cancel request is sent.
        store::UnitOfWork uow(false);
        auto j = store::Job::find(id);
        EXPECT_EQ(j->status, "queued");
        EXPECT_EQ(j->trigger, "agent_file");
        EXPECT_EQ(j->agent_id, paired.id);
        EXPECT_FALSE(j->file_path);
        // The job keeps the bare file name, while the label shows the agent and the full path, so
        // files of the same name in different folders can be told apart.
        EXPECT_EQ(j->file_name, "shop_20240301.7z");
        EXPECT_EQ(j->source_label, "Warehouse: 2024/shop_20240301.7z");
        EXPECT_EQ(j->message, "Waiting for agent Warehouse to send the file (agent is offline)");
        // A waiting job has a matching row in upload_requests, which holds the trimmed path the
        // agent is to send. Parameters are bound from 1, result columns are read from 0.
        auto s = store::Db::current().prepare(
            "SELECT file, status FROM upload_requests WHERE job_id = ?");
        s.bind(1, id);
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(0), "2024/shop_20240301.7z");
        EXPECT_EQ(s.text(1), "pending");
    }

    // Cancelling has to change both records: the job becomes cancelled with a finish time, and the
    // upload request stops being pending, so the file is no longer awaited.
    Reply c = a.post("/backup/job/" + std::to_string(id) + "/batal", {});
    EXPECT_EQ(c.status, 200);
    EXPECT_TRUE(c.body.value("ok", false));
    {
        store::UnitOfWork uow(false);
        auto j = store::Job::find(id);
        EXPECT_EQ(j->status, "cancelled");
        EXPECT_EQ(j->message, "Cancelled before the file was received");
        EXPECT_TRUE(j->finished_at);
        auto s =
            store::Db::current().prepare("SELECT status FROM upload_requests WHERE job_id = ?");
        s.bind(1, id);
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(0), "error");
    }
    // A second cancel meets a job that has already ended and is refused with 400, whereas an id
    // that does not exist gives 404.
    c = a.post("/backup/job/" + std::to_string(id) + "/batal", {});
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(c.body.value("error", ""), "Job has already finished.");
    EXPECT_EQ(a.post("/backup/job/99999/batal", {}).status, 404);
}

TEST_F(BackupHttp, ManualBackupNeedsAConnectionADatabaseAndThePassword) {
    Client p(server.port(), "plain", "plain-pass-1");
    std::string cid = std::to_string(conn.id);
    // No backup password is set yet, and still the message is about the connection or the
    // database, so these fields are checked first. A database name of only spaces counts as
    // missing.
    EXPECT_EQ(p.post("/backup/manual", {{"connection_id", "999"}, {"database", "shop"}})
                  .body.value("error", ""),
              "Select a connection and a database.");
    EXPECT_EQ(p.post("/backup/manual", {{"connection_id", cid}, {"database", "  "}})
                  .body.value("error", ""),
              "Select a connection and a database.");
    // Now the fields are valid, so the missing password is what stops the request, and it does so
    // before a job is made.
    Reply r = p.post("/backup/manual", {{"connection_id", cid}, {"database", "shop"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.value("error", ""), "Set the backup file password first (Settings section).");
    EXPECT_EQ(job_count(), 0);
    {
        // The password is written directly to the store, since this test's user may not use the
        // settings form. The commit comes before the next request so that the server finds it.
        store::UnitOfWork uow;
        store::set_backup_password("a long backup password");
        uow.commit();
    }
    r = p.post("/backup/manual", {{"connection_id", cid}, {"database", " shop "}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    // The job takes the trimmed database name and the user who asked. A target database belongs to
    // restores and stays empty here.
    store::UnitOfWork uow(false);
    auto j = store::Job::find(r.body["job_id"].get<std::int64_t>());
    EXPECT_EQ(j->kind, "backup");
    EXPECT_EQ(j->trigger, "manual");
    EXPECT_EQ(j->database, "shop");
    EXPECT_EQ(j->connection_id, conn.id);
    EXPECT_EQ(j->user_id, plain.id);
    EXPECT_FALSE(j->target_database);
}

TEST_F(BackupHttp, DownloadRecordsTheFirstBrowserDeliveryOnly) {
    Client a(server.port(), "admin", "admin-pass-1");
    Client p(server.port(), "plain", "plain-pass-1");
    EXPECT_EQ(a.get("/backup/job/99999/unduh").status, 404);
    // A job that exists but has no file redirects to the backup page with a message, unlike the
    // unknown id above, which gives 404.
    auto running = make_job("backup", "running");
    Answer gone = a.get("/backup/job/" + std::to_string(running.id) + "/unduh");
    EXPECT_EQ(gone.status, 302);
    EXPECT_EQ(gone.location, "/backup/");
    EXPECT_TRUE(
        a.get("/backup/").has_flash("error", "This backup file is no longer on the server."));

    // The archive is made by hand in the staging folder, and the finished job is then pointed at
    // it, so no real backup has to run.
    fs::path file = store.dir() / "data" / "staging" / "shop_20240301_120000.7z";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "7z archive bytes";
    store::Job done = make_job("backup", "done");
    {
        store::UnitOfWork uow;
        done.file_path = file.string();
        done.file_name = "shop_20240301_120000.7z";
        done.save();
        uow.commit();
    }
    std::string path = "/backup/job/" + std::to_string(done.id) + "/unduh";
    Answer first = a.get(path);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "7z archive bytes");
    // Another user downloads the same file. The check further down still expects the first user's
    // name in the delivery record.
    Answer second = p.get(path);
    EXPECT_EQ(second.status, 200);
    // Byte ranges and conditional requests, so an interrupted download can resume.
    {
        httplib::Client cli("127.0.0.1", server.port());
        httplib::Headers h = a.headers();
        // Both ends of a byte range are included: bytes 3 to 10 of "7z archive bytes" are the 8
        // characters "archive ", with the space at the end.
        h.emplace("Range", "bytes=3-10");
        auto part = cli.Get(path.c_str(), h);
        ASSERT_TRUE(part);
        EXPECT_EQ(part->status, 206);
        EXPECT_EQ(part->body, "archive ");
        EXPECT_NE(part->get_header_value("Content-Disposition").find("shop_20240301_120000.7z"),
                  std::string::npos);
        // Starts from fresh headers without the range, so only the ETag decides. The tag came with
        // a partial answer and must also be valid for the whole file.
        httplib::Headers c = a.headers();
        c.emplace("If-None-Match", part->get_header_value("ETag"));
        auto same = cli.Get(path.c_str(), c);
        ASSERT_TRUE(same);
        EXPECT_EQ(same->status, 304);
    }
    {
        store::UnitOfWork uow(false);
        auto j = store::Job::find(done.id);
        EXPECT_EQ(j->delivered_to, "downloaded by admin via browser")
            << "the second download changes nothing";
        EXPECT_TRUE(j->delivered_at);
    }
    // After the clean-up removed the archive the link explains it.
    fs::remove(file);
    // The job still records a path and a delivery, so the download has to check that the file
    // itself is there. It ends like the running job above, with a redirect and the same message.
    Answer after = p.get(path);
    EXPECT_EQ(after.status, 302);
    EXPECT_TRUE(
        p.get("/backup/").has_flash("error", "This backup file is no longer on the server."));
}

TEST_F(BackupHttp, JobsListHasTheThirtyHighestIds) {
    // The store is new for each test, so the ids run from 1 to 33.
    for (int i = 0; i < 33; ++i) make_job(i % 2 ? "backup" : "restore", "done");
    Client p(server.port(), "plain", "plain-pass-1");
    httplib::Client cli("127.0.0.1", server.port());
    auto r = cli.Get("/backup/jobs.json", p.headers());
    ASSERT_TRUE(r);
    auto j = json::parse(r->body);
    EXPECT_TRUE(j["ok"].get<bool>());
    ASSERT_EQ(j["jobs"].size(), 30u);
    // The highest id comes first. Thirty entries from 33 down end at 33 - 29 = 4, so jobs 1 to 3
    // are left out.
    EXPECT_EQ(j["jobs"][0]["id"], 33);
    EXPECT_EQ(j["jobs"][29]["id"], 4);
    // The list goes to every signed-in user and leaves out where files lie on the server.
    EXPECT_FALSE(j["jobs"][0].contains("file_path"));
    EXPECT_TRUE(j["jobs"][0]["finished"].get<bool>());
    // Signed out, the poll gets the sign-in redirect.
    auto anon = cli.Get("/backup/jobs.json");
    EXPECT_EQ(anon->status, 302);
}

TEST_F(BackupHttp, BackupPasswordFormChecksTheLoginPasswordThenLengthThenCopy) {
    Client a(server.port(), "admin", "admin-pass-1");
    // The rows share one store and only the last one saves, so the order matters: until then no
    // password may be stored. The first row is valid but for the login password; the second has 9
    // characters where 10 are needed; the third differs from its copy in the last digit.
    struct Case {
        const char *current, *password, *password2;
        const char* flash;
        bool stored;
    } cases[] = {
        {"wrong", "0123456789", "0123456789",
         "Your login password is incorrect. The backup file password was not changed.", false},
        {"admin-pass-1", "012345678", "012345678",
         "Backup file password must be at least 10 characters.", false},
        {"admin-pass-1", "0123456789", "0123456780", "Passwords do not match.", false},
        {"admin-pass-1", "0123456789", "0123456789",
         "Backup file password saved. Record it somewhere safe outside the application: without "
         "this password, backup "
         "files cannot be opened.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flash);
        Answer r = a.form("/backup/pengaturan/password", {{"current_password", c.current},
                                                          {"password", c.password},
                                                          {"password2", c.password2}});
        EXPECT_EQ(r.location, "/backup/");
        EXPECT_TRUE(a.get("/backup/").has_flash(c.stored ? "ok" : "error", c.flash));
        store::UnitOfWork uow(false);
        // Read from the store after each row, because the message alone would not show that a
        // refused password was left unsaved.
        EXPECT_EQ(store::get_backup_password().has_value(), c.stored);
    }
    store::UnitOfWork uow(false);
    // The password reads back exactly as it was entered, and the time it was set is recorded
    // beside it.
    EXPECT_EQ(store::get_backup_password(), "0123456789");
    EXPECT_TRUE(store::Setting::get("backup_password_set_at"));
}

TEST_F(BackupHttp, ProgramFoldersAreCleanedStoredAndMissingOnesNamed) {
    Client a(server.port(), "admin", "admin-pass-1");
    fs::path real = store.dir() / "pgbin";
    fs::create_directories(real);
    // Mixes what pasted text can contain: quotes and spaces around a path, blank lines, and all
    // three kinds of line end, "\r\n", "\n" and a lone "\r". Three folders must come out of it.
    std::string text = "  \"" + real.string() + "\"  \r\n\r\n   \n/no/such/folder\r/also/missing\n";
    Answer r = a.form("/backup/pengaturan/program", {{"tool_dirs", text}});
    EXPECT_EQ(r.location, "/backup/#pengaturan");
    EXPECT_TRUE(
        a.get("/backup/")
            .has_flash("error",
                       "Saved, but these folders do not exist: /no/such/folder, /also/missing"));
    {
        store::UnitOfWork uow(false);
        // The folders that do not exist are stored too, in the order entered and joined by "\n";
        // the error message only warns about them. Quotes and outer spaces are gone.
        EXPECT_EQ(store::Setting::get("tool_dirs"),
                  real.string() + "\n/no/such/folder\n/also/missing");
    }
    // Saving again replaces the whole list. With only the existing folder left, the message turns
    // from a warning into a confirmation.
    a.form("/backup/pengaturan/program", {{"tool_dirs", real.string()}});
    Answer page = a.get("/backup/");
    EXPECT_TRUE(page.has_flash("ok", "Backup program folders saved."));
    EXPECT_NE(page.body.find(real.string()), std::string::npos)
        << "the folder is listed as searched";
}

TEST_F(BackupHttp, SettingsSchedulesAndAgentsAreForAdministratorsOnly) {
    Client p(server.port(), "plain", "plain-pass-1");
    EXPECT_EQ(p.get("/backup/").status, 200);
    // These look at the page the client loaded when it signed in. The sections are missing from
    // the markup itself and not merely hidden.
    EXPECT_EQ(p.page.find("id=\"pengaturan\""), std::string::npos);
    EXPECT_EQ(p.page.find("id=\"jadwal\""), std::string::npos);
    EXPECT_EQ(p.page.find("id=\"agent\""), std::string::npos);
    EXPECT_EQ(p.page.find("mode-overwrite"), std::string::npos);
    // The form holds little more than a name, and schedule 1 does not exist, yet the answer is 403
    // in every case. The role is therefore checked before the fields and before the record is
    // looked up; otherwise a plain user could learn which ids exist.
    for (const char* path : {"/backup/pengaturan/password", "/backup/pengaturan/program",
                             "/backup/jadwal", "/backup/agent/baru", "/backup/jadwal/1/hapus"})
        EXPECT_EQ(p.form(path, {{"name", "x"}}).status, 403) << path;
    std::string aid = std::to_string(paired.id);
    EXPECT_EQ(p.form("/backup/agent/" + aid + "/kode", {}).status, 403);
    EXPECT_EQ(p.form("/backup/agent/" + aid + "/hapus", {}).status, 403);

    Client a(server.port(), "admin", "admin-pass-1");
    // The same three markers must be present for an administrator. Without this, a renamed section
    // would let the absence checks above pass for the wrong reason.
    EXPECT_NE(a.page.find("id=\"pengaturan\""), std::string::npos);
    EXPECT_NE(a.page.find("id=\"jadwal\""), std::string::npos);
    EXPECT_NE(a.page.find("id=\"agent\""), std::string::npos);
}

TEST_F(BackupHttp, AgentFormsCreateRenewAndDelete) {
    Client a(server.port(), "admin", "admin-pass-1");
    // A name of only spaces is empty once trimmed.
    Answer r = a.form("/backup/agent/baru", {{"name", "   "}});
    EXPECT_EQ(r.location, "/backup/#agent");
    EXPECT_TRUE(a.get("/backup/").has_flash("error", "Agent name is required, e.g. PC-Warehouse."));

    // 90 letters with spaces around them: the name is trimmed first and then cut, so all 80
    // characters that remain are letters.
    a.form("/backup/agent/baru", {{"name", "  " + std::string(90, 'P') + "  "}});
    Answer page = a.get("/backup/");
    // Takes the name and the pairing code out of the message. The code is two groups of three
    // characters; I, O, 0 and 1 are not allowed in it, since they are easily confused when read
    // aloud or typed.
    static const std::regex created(
        R"(Agent (P+) created\. Pairing code: ([A-HJ-NP-Z2-9]{3}-[A-HJ-NP-Z2-9]{3}) \(valid for 30 minutes\)\.)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.body, m, created)) << "no creation flash";
    EXPECT_EQ(m[1].str().size(), 80u) << "the name is cut to 80 characters";
    EXPECT_NE(page.body.find("data-testid=\"pair-code\">" + m[2].str() + "<"), std::string::npos)
        << "the code is shown in the agents table";

    std::string path = "/backup/agent/" + std::to_string(paired.id);
    // Asking for a new code works on an agent that is already paired, and ends that pairing: the
    // agent has a code again but no longer counts as paired.
    r = a.form(path + "/kode", {});
    EXPECT_EQ(r.location, "/backup/#agent");
    {
        store::UnitOfWork uow(false);
        auto ag = store::Agent::find(paired.id);
        EXPECT_FALSE(ag->is_paired()) << "the old token is revoked";
        ASSERT_TRUE(ag->pair_code);
        EXPECT_TRUE(
            a.get("/backup/")
                .has_flash(
                    "ok", "New pairing code for Warehouse: " + *ag->pair_code +
                              " (valid for 30 minutes). The existing agent must be paired again."));
    }
    {
        // Gives the agent a schedule and, further down, a finished job, so that the deletion has
        // both kinds of dependent record to deal with.
        store::UnitOfWork uow;
        store::BackupTarget t;
        t.connection_id = conn.id;
        t.database = "shop";
        t.agent_id = paired.id;
        t.save();
        uow.commit();
    }
    auto job = make_job("backup", "done");
    {
        store::UnitOfWork uow;
        job.agent_id = paired.id;
        job.save();
        uow.commit();
    }
    r = a.form(path + "/hapus", {});
    EXPECT_EQ(r.location, "/backup/#agent");
    EXPECT_TRUE(a.get("/backup/").has_flash("ok", "Agent Warehouse and its schedules deleted."));
    store::UnitOfWork uow(false);
    // The two dependents are treated differently. A schedule cannot work without its agent and is
    // deleted with it, while the job is history and only loses the link.
    EXPECT_FALSE(store::Agent::find(paired.id));
    EXPECT_TRUE(store::BackupTarget::all().empty());
    EXPECT_FALSE(store::Job::find(job.id)->agent_id) << "its jobs stay without an agent";
    EXPECT_EQ(a.form("/backup/agent/99999/kode", {}).status, 404);
    EXPECT_EQ(a.form("/backup/agent/99999/hapus", {}).status, 404);
}

TEST_F(BackupHttp, ScheduleFormChecksFieldsTimesAndLimits) {
    Client a(server.port(), "admin", "admin-pass-1");
    std::string cid = std::to_string(conn.id), aid = std::to_string(paired.id);
    const std::string required = "Connection, database, and agent are required.";
    const std::string bad_time = "Backup time must be in HH:MM format, e.g. 12:00.";
    // The last two members matter only for rows that save. Times need two digits for the hour, so
    // "7:00" fails, as do "24:00" and "12:60", while spaces around "23:59" are trimmed. The number
    // of copies to keep is held between 1 and 365: 0 becomes 1 and 1000 becomes 365, while "x" or
    // nothing gives 7. Any non-empty "enabled" switches the schedule on; an empty or absent one
    // leaves it off.
    struct Case {
        const char* what;
        httplib::Params form;
        std::string error;  // empty: saved
        int keep;
        bool enabled;
    } cases[] = {
        {"no connection",
         {{"agent_id", aid}, {"database", "shop"}, {"time_of_day", "12:00"}},
         required,
         0,
         false},
        {"no agent",
         {{"connection_id", cid},
          {"agent_id", "999"},
          {"database", "shop"},
          {"time_of_day", "12:00"}},
         required,
         0,
         false},
        {"blank database",
         {{"connection_id", cid}, {"agent_id", aid}, {"database", "  "}, {"time_of_day", "12:00"}},
         required,
         0,
         false},
        {"7:00",
         {{"connection_id", cid}, {"agent_id", aid}, {"database", "shop"}, {"time_of_day", "7:00"}},
         bad_time,
         0,
         false},
        {"24:00",
         {{"connection_id", cid},
          {"agent_id", aid},
          {"database", "shop"},
          {"time_of_day", "24:00"}},
         bad_time,
         0,
         false},
        {"12:60",
         {{"connection_id", cid},
          {"agent_id", aid},
          {"database", "shop"},
          {"time_of_day", "12:60"}},
         bad_time,
         0,
         false},
        {"23:59, keep 0",
         {{"connection_id", cid},
          {"agent_id", aid},
          {"database", "shop"},
          {"time_of_day", " 23:59 "},
          {"keep_count", "0"},
          {"enabled", "1"}},
         "",
         1,
         true},
        {"keep 1000",
         {{"connection_id", cid},
          {"agent_id", aid},
          {"database", "shop"},
          {"time_of_day", "00:00"},
          {"keep_count", "1000"}},
         "",
         365,
         false},
        {"keep x",
         {{"connection_id", cid},
          {"agent_id", aid},
          {"database", "shop"},
          {"time_of_day", "06:30"},
          {"keep_count", "x"},
          {"enabled", ""}},
         "",
         7,
         false},
        {"keep absent",
         {{"connection_id", cid},
          {"agent_id", aid},
          {"database", "shop"},
          {"time_of_day", "06:31"},
          {"enabled", "on"}},
         "",
         7,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before;
        {
            // Counted in a block of its own, so that this unit of work is closed before the form
            // is posted.
            store::UnitOfWork uow(false);
            before = store::BackupTarget::all().size();
        }
        Answer r = a.form("/backup/jadwal", c.form);
        EXPECT_EQ(r.location, "/backup/#jadwal");
        EXPECT_TRUE(a.get("/backup/")
                        .has_flash(c.error.empty() ? "ok" : "error",
                                   c.error.empty() ? "Backup schedule saved." : c.error));
        store::UnitOfWork uow(false);
        auto all = store::BackupTarget::all();
        // A refused row must add nothing and an accepted one exactly one schedule, even though the
        // accepted rows all name the same connection, agent and database.
        ASSERT_EQ(all.size(), before + (c.error.empty() ? 1 : 0));
        if (c.error.empty()) {
            // Relies on the list ending with the schedule saved last.
            EXPECT_EQ(all.back().keep_count, c.keep);
            EXPECT_EQ(all.back().enabled, c.enabled);
        }
    }
    // The first schedule in the list is the one changed and then deleted below.
    std::int64_t id;
    {
        store::UnitOfWork uow(false);
        id = store::BackupTarget::all().front().id;
    }
    // Changing one keeps its id; a bad change leaves it as it was.
    a.form("/backup/jadwal", {{"id", std::to_string(id)},
                              {"connection_id", cid},
                              {"agent_id", aid},
                              {"database", "other"},
                              {"time_of_day", "05:05"},
                              {"keep_count", "3"},
                              {"enabled", "1"}});
    // Only the time is wrong, but the new database name must not be stored either: a refused
    // change is dropped as a whole, so the values 05:05, 3 and "other" from the change before it
    // remain.
    a.form("/backup/jadwal", {{"id", std::to_string(id)},
                              {"connection_id", cid},
                              {"agent_id", aid},
                              {"database", "x"},
                              {"time_of_day", "5:05"}});
    {
        store::UnitOfWork uow(false);
        auto t = store::BackupTarget::find(id);
        EXPECT_EQ(t->database, "other");
        EXPECT_EQ(t->time_of_day, "05:05");
        EXPECT_EQ(t->keep_count, 3);
    }
    // Most required fields are missing as well, yet the answer is 404, so an unknown id is noticed
    // before the fields are checked.
    EXPECT_EQ(a.form("/backup/jadwal", {{"id", "99999"}, {"connection_id", cid}}).status, 404);
    EXPECT_EQ(a.form("/backup/jadwal/99999/hapus", {}).status, 404);
    Answer d = a.form("/backup/jadwal/" + std::to_string(id) + "/hapus", {});
    EXPECT_EQ(d.location, "/backup/#jadwal");
    EXPECT_TRUE(
        a.get("/backup/")
            .has_flash("ok",
                       "Backup schedule deleted. Files already on the agent PC are not deleted."));
    store::UnitOfWork uow(false);
    EXPECT_FALSE(store::BackupTarget::find(id));
}

// ---- Rules without HTTP ----

TEST_F(BackupHttp, ScheduleStateNamesDueLastSuccessAndTheSlotsFailure) {
    // Turns a literal into a time. The result is dereferenced unchecked, so the text must be a
    // valid timestamp.
    auto at = [](const char* t) { return *core::parse_timestamp(t); };
    // Everything below happens inside this one unit of work. It is never committed, which is
    // enough because no request is sent and the rule reads within the same unit.
    store::UnitOfWork uow;
    store::BackupTarget t;
    t.connection_id = conn.id;
    t.database = "shop";
    t.agent_id = paired.id;
    t.time_of_day = "12:00";
    t.save();
    // Adds a job of this schedule with chosen times. The creation time places it before or after a
    // slot; a null delivery time means that the file never arrived.
    auto job = [&](const char* status, const char* created, const char* delivered,
                   const char* message) {
        store::Job j;
        j.kind = "backup";
        j.status = status;
        j.target_id = t.id;
        j.created_at = at(created);
        if (delivered) j.delivered_at = at(delivered);
        j.message = message;
        j.save();
    };
    // Ten minutes past the 12:00 slot with no job at all: the backup is due, and there is neither
    // a success nor a failure to name.
    auto never = rules::schedule_state(t, at("2024-03-05 12:10:00"));
    EXPECT_TRUE(never.due);
    EXPECT_FALSE(never.last_success);
    EXPECT_FALSE(never.last_error);
    // The success is dated by its delivery at 12:07, not by its creation at 12:01.
    job("done", "2024-03-05 12:01:00", "2024-03-05 12:07:00", "Saved on Warehouse");
    // Saved after the success but dated a day earlier, so it would surface as the latest failure
    // if the order of saving decided instead of the time.
    job("error", "2024-03-04 12:01:00", nullptr, "yesterday's failure");
    auto delivered = rules::schedule_state(t, at("2024-03-05 18:00:00"));
    EXPECT_FALSE(delivered.due);
    EXPECT_EQ(delivered.last_success, at("2024-03-05 12:07:00"));
    EXPECT_FALSE(delivered.last_error) << "a failure before the slot is not the slot's";
    // The next day has its own slot at 12:00 on 6 March. The success of 5 March does not cover it
    // and a failed job does not fulfil it, so at 12:30 the backup is still due and the failure's
    // message is shown.
    job("error", "2024-03-06 12:02:00", nullptr, "disk full");
    auto next = rules::schedule_state(t, at("2024-03-06 12:30:00"));
    EXPECT_TRUE(next.due);
    EXPECT_EQ(next.last_error, "disk full");
}

TEST(BackupRules, StoredUploadNamesKeepTheirExtensionWhenCut) {
    auto at = *core::parse_timestamp("2024-03-05 14:07:09");
    EXPECT_EQ(rules::stored_upload_name(at, "shop.dump", ".dump"), "20240305_140709_shop.dump");
    std::string longname = std::string(200, 'a') + ".backup";
    std::string stored = rules::stored_upload_name(at, longname, ".backup");
    // The prefix "20240305_140709_" has 16 characters, and the name after it is limited to 120.
    // Here that leaves 113 letters and the 7 characters of ".backup", so the cut falls before the
    // extension.
    EXPECT_EQ(stored.size(), 16u + 120u);
    EXPECT_EQ(stored.substr(stored.size() - 7), ".backup");
    // The extension is passed in lower case but kept as it was uploaded. Of 130 letters 117
    // remain, so the last three characters begin at position 16 + 117.
    EXPECT_EQ(rules::stored_upload_name(at, std::string(130, 'b') + ".7Z", ".7z").substr(16 + 117),
              ".7Z");
}

TEST(BackupRules, SourceNamesAndDatabaseNames) {
    // A null extension means that the name is refused. Only the last extension counts, so
    // "x.tar.backup" passes and "a.7z.txt" does not. Something other than dots must stand before
    // it, which rules out ".7z" and "..7z", and "7z" has no dot at all.
    struct {
        const char* name;
        const char* ext;
    } names[] = {
        {"Backup.7Z", ".7z"},   {"a.dump", ".dump"}, {"a.SQL", ".sql"}, {"x.tar.backup", ".backup"},
        {"notes.txt", nullptr}, {".7z", nullptr},    {"7z", nullptr},   {"a.7z.txt", nullptr},
        {"..7z", nullptr}};
    for (const auto& n : names) {
        auto got = rules::source_extension(n.name);
        EXPECT_EQ(got.has_value(), n.ext != nullptr) << n.name;
        // Both sides are checked again because the expectation above does not stop the test, and
        // either one may be empty.
        if (got && n.ext) {
            EXPECT_EQ(*got, n.ext) << n.name;
        }
    }
    // Both kinds of slash separate folders, even mixed in one name, because the name may come from
    // a browser on another system.
    EXPECT_EQ(rules::last_component("dir\\sub/shop.dump"), "shop.dump");
    EXPECT_EQ(rules::last_component("shop.dump"), "shop.dump");
    for (const char* ok : {"_a", "a", "A-b_9", "9lives"})
        EXPECT_TRUE(rules::valid_db_name(ok)) << ok;
    // A hyphen is allowed inside a name but not at its start, whereas a digit or an underscore may
    // come first. Letters outside ASCII are refused, and so is the empty name.
    for (const char* bad : {"", "-x", "a b", "a.b", "ä", "a;b"})
        EXPECT_FALSE(rules::valid_db_name(bad)) << bad;
    // The limit from both sides: 63 characters pass and 64 do not.
    EXPECT_TRUE(rules::valid_db_name(std::string(63, 'x')));
    EXPECT_FALSE(rules::valid_db_name(std::string(64, 'x')));
}

}  // namespace
}  // namespace quorvel::testing
