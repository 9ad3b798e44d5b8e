// A throw-away store and data folder, an in-process server with the agent API, a clock the
// test sets, and a small agent client that sends its bearer token.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agentsvc/agentsvc.h"
#include "backup/jobs.h"
#include "common/serving_app.h"
#include "core/config.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/records.h"
#include "views/views.h"
#include "web/http.h"

namespace quorvel::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Shorthand for test times: at(2024, 3, 5, 12, 10) is 12:10:00 on that day.
inline core::Timestamp at(int y, int mo, int d, int h, int mi, int s = 0) {
    return core::from_civil(core::CivilTime{y, mo, d, h, mi, s});
}

// What a test sees of a response. `raw` holds the bytes as received and `body` the same bytes
// parsed as JSON; a request that got no response leaves status at 0.
struct Reply {
    int status = 0;
    Json body;
    std::string raw;
    httplib::Headers headers;
};

// Builds a new HTTP client for each request, so no connection or header carries over from one call
// to the next. The source address decides which loopback address the server sees, which lets one
// test act as several machines.
class AgentClient {
  public:
    AgentClient(int port, std::string token, std::string source = "127.0.0.1")
        : port_(port), token_(std::move(token)), source_(std::move(source)) {}
    void set_token(std::string t) { token_ = std::move(t); }
    // Sends the Authorization header exactly as given (for the token-check cases).
    void set_authorization(std::string a) { auth_ = std::move(a); }

    Reply get(const std::string& path, httplib::Headers extra = {}) {
        auto cli = client();
        return wrap(cli->Get(path.c_str(), headers(extra)));
    }
    Reply post(const std::string& path, const Json& body) {
        auto cli = client();
        return wrap(cli->Post(path.c_str(), headers({}), body.dump(), "application/json"));
    }
    Reply put(const std::string& path, const std::string& body, httplib::Headers extra = {}) {
        auto cli = client();
        return wrap(cli->Put(path.c_str(), headers(extra), body, "application/octet-stream"));
    }

  private:
    std::unique_ptr<httplib::Client> client() {
        auto cli = std::make_unique<httplib::Client>("127.0.0.1", port_);
        std::string src = source_;
        // Binding before the connect fixes the address the request comes from. Linux accepts any
        // 127.x.x.x address here without setup, and the port stays 0 so the kernel picks a free
        // one. The lambda holds its own copy of the address and does not depend on this object.
        cli->set_socket_options([src](socket_t sock) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, src.c_str(), &a.sin_addr);
            ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
        });
        return cli;
    }
    // An authorization text set by the test wins over the token. With both empty no Authorization
    // header is sent at all, which is how pairing requests go out.
    httplib::Headers headers(httplib::Headers extra) {
        if (!auth_.empty())
            extra.emplace("Authorization", auth_);
        else if (!token_.empty())
            extra.emplace("Authorization", "Bearer " + token_);
        return extra;
    }
    static Reply wrap(const httplib::Result& r) {
        Reply out;
        // A failed connection is recorded as a test failure here and returned as status 0, so the
        // caller's own status check fails too instead of reading a missing response.
        if (!r) {
            ADD_FAILURE() << "request failed: " << httplib::to_string(r.error());
            return out;
        }
        out.status = r->status;
        out.raw = r->body;
        out.headers = r->headers;
        // With exceptions turned off, a body that is not JSON, such as a downloaded archive, gives
        // a discarded value and does not throw.
        out.body = Json::parse(r->body, nullptr, false);
        return out;
    }

    int port_;
    std::string token_, source_, auth_;
};

// The constructor's order matters: the store is pointed at the new folder and upgraded before the
// server starts, and the port is known only after the start. The store path, the clock and the
// pairing throttle live outside the object, so each test sets them again.
class AgentApiTest : public ::testing::Test {
  protected:
    AgentApiTest() {
        char tmpl[] = "/tmp/quorvel-agentapi-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        store::Db::set_path(dir_ / "quorvel.sqlite");
        store::upgrade();
        cfg_.SECRET_KEY = "unit-test-secret-key-0123456789abcdef";
        cfg_.FERNET_KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
        cfg_.INSTANCE_DIR = dir_;
        cfg_.DATA_DIR = dir_ / "data";
        core::set_app_config(cfg_);
        app_ = std::make_unique<web::App>(cfg_);
        views::register_agent_api(*app_);
        // Agents identify themselves with a bearer token and send no CSRF token, so their POST and
        // PUT requests need this exemption.
        app_->exempt_csrf_prefix("/api/agent");
        // Enough workers for the eight requests that one test sends at the same time.
        app_->set_threads(8);
        serving_.start(*app_);
        port_ = serving_.port();
        // Wrong codes counted in an earlier test of the same process would otherwise still count
        // in this one.
        agentsvc::reset_pair_throttle();
        // Ten minutes after the 12:00 at which schedule() places its schedules by default.
        set_time(at(2024, 3, 5, 12, 10));
    }
    ~AgentApiTest() override {
        // Jobs started by backup requests end before the next test points the store elsewhere.
        backup::wait_idle(std::chrono::seconds(30));
        // The server stops before the clock is removed, because its threads may still call the
        // lambda that reads clock_ from this object.
        serving_.stop();
        agentsvc::set_clock_for_tests(nullptr);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The value is atomic because server threads read it while the test changes it. The lambda
    // reads it on each call, so later calls move the time for requests already being served as
    // well.
    void set_time(core::Timestamp t) {
        clock_ = t.wall;
        agentsvc::set_clock_for_tests([this] { return core::Timestamp{clock_.load()}; });
    }

    // A paired agent; returns its id and sets `token`.
    std::int64_t paired_agent(const std::string& name, std::string& token) {
        store::UnitOfWork uow;
        store::Agent a;
        a.name = name;
        // The plain token has to be taken here: the store keeps its hash, so it cannot be read
        // back later.
        token = a.issue_token();
        a.save();
        uow.commit();
        return a.id;
    }

    std::int64_t connection(const std::string& name = "shop-db") {
        store::UnitOfWork uow;
        store::Connection c;
        c.name = name;
        c.engine = "postgresql";
        c.host = "127.0.0.1";
        c.port = 1;  // nothing listens there: a started backup fails at once
        c.username = "nobody";
        c.default_db = "shop";
        c.save();
        uow.commit();
        return c.id;
    }

    // Fields not set here keep the store's defaults; the poll test relies on that when it expects
    // a keep_count of 7.
    std::int64_t schedule(std::int64_t agent_id, std::int64_t conn_id,
                          const std::string& time = "12:00", bool enabled = true,
                          const std::string& db = "shop") {
        store::UnitOfWork uow;
        store::BackupTarget t;
        t.connection_id = conn_id;
        t.agent_id = agent_id;
        t.database = db;
        t.time_of_day = time;
        t.enabled = enabled;
        t.save();
        uow.commit();
        return t.id;
    }

    // A backup job of the schedule written straight into the store.
    store::Job job(std::int64_t target_id, std::int64_t agent_id, const std::string& status,
                   core::Timestamp created,
                   std::optional<core::Timestamp> finished = std::nullopt) {
        store::UnitOfWork uow;
        store::Job j;
        j.kind = "backup";
        j.status = status;
        j.connection_name = "shop-db";
        j.database = "shop";
        j.trigger = "schedule";
        j.target_id = target_id;
        j.agent_id = agent_id;
        j.created_at = created;
        j.finished_at = finished;
        // Failed jobs carry a fixed text, which the schedule tests expect to find again as
        // `last_error`.
        j.message = status == "error" ? "pg_dump failed: connection refused" : "";
        j.save();
        uow.commit();
        return j;
    }

    // Commits before returning, so the next request to the server already sees the change.
    void save(store::Job& j) {
        store::UnitOfWork uow;
        j.save();
        uow.commit();
    }

    // A finished backup with a staged archive of `content`.
    store::Job staged_job(std::int64_t target_id, std::int64_t agent_id,
                          const std::string& content) {
        // The job is written first because the archive's file name contains its id; the file
        // fields follow in a second save. The times put the job inside the 12:00 slot, finished
        // but not delivered.
        store::Job j =
            job(target_id, agent_id, "done", at(2024, 3, 5, 12, 1), at(2024, 3, 5, 12, 2));
        fs::create_directories(cfg_.DATA_DIR / "staging");
        fs::path f = cfg_.DATA_DIR / "staging" / ("shop_" + std::to_string(j.id) + ".7z");
        std::ofstream(f, std::ios::binary) << content;
        j.file_path = f.string();
        j.file_name = f.filename().string();
        j.file_size = static_cast<std::int64_t>(content.size());
        j.sha256 = core_sha(content);
        save(j);
        return j;
    }

    // Defined in agent_api_test.cpp, which has the hashing header; this header does without it.
    static std::string core_sha(const std::string& s);

    // Polls as the agent would and picks out one schedule. A schedule that is not offered gives a
    // null value, on which the callers' comparisons then fail.
    Json target_state(AgentClient& c, std::int64_t target_id) {
        Reply r = c.get("/api/agent/config");
        EXPECT_EQ(r.status, 200) << r.raw;
        for (auto& t : r.body["targets"])
            if (t["id"] == target_id) return t;
        return Json();
    }

    fs::path dir_;
    core::Config cfg_;
    std::unique_ptr<web::App> app_;
    testing::ServingApp serving_;
    int port_ = -1;
    std::atomic<std::int64_t> clock_{0};
};

}  // namespace quorvel::testing
