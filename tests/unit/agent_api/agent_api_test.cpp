// The agent API through a real in-process server with the clock set by the test: pairing and
// its throttle, the token check, the schedule state of a poll, backup requests and their reuse,
// download with ranges, the acknowledgement, the inventory and the file return.
#include <gtest/gtest.h>

#include "agent_api_fixture.h"
#include "core/crypto.h"

namespace quorvel::testing {

// The digest the server is expected to report and to demand, computed from the test's own bytes.
std::string AgentApiTest::core_sha(const std::string& s) {
    return core::sha256_hex(s);
}

namespace {

// A mistyped code and a used one must get this same text, so the reply does not tell which of the
// two it was.
const char* kBadCode = "Invalid or expired pairing code. Create a new code in the Backup menu.";

// The expiry is assigned after new_pair_code(), so the time given by the test is the one that is
// saved. The code is handed back through `code` and the agent's id is returned.
std::int64_t new_agent_with_code(const std::string& name, std::string& code,
                                 core::Timestamp expires) {
    store::UnitOfWork uow;
    store::Agent a;
    a.name = name;
    code = a.new_pair_code();
    a.pair_expires_at = expires;
    a.save();
    uow.commit();
    return a.id;
}

using AgentPairing = AgentApiTest;

TEST_F(AgentPairing, CodeIsNormalisedAndWorksOnce) {
    struct Case {
        // A plain function pointer is enough, since the lambdas below capture nothing. Taking a
        // code of the form AAA-AAA: lower case, blanks around it and a missing dash (AAAAAA) are
        // accepted, while a blank in place of the dash (AAA AAA) is not.
        std::string (*typed)(const std::string&);
        int status;
    } cases[] = {
        {[](const std::string& c) { return c; }, 200},
        {[](const std::string& c) {
             std::string s = c;
             for (auto& ch : s)
                 ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             return s;
         },
         200},
        {[](const std::string& c) { return "  \t" + c + " \n"; }, 200},
        {[](const std::string& c) { return c.substr(0, 3) + c.substr(4); }, 200},
        {[](const std::string& c) { return c.substr(0, 3) + " " + c.substr(4); }, 400},
    };
    // The cases share one address and so one throttle count. They add up to five refusals, four
    // repeats of used codes and one bad form, which stays below the ten that would block the
    // address.
    AgentClient c(port_, "");
    int i = 0;
    for (const auto& k : cases) {
        std::string code;
        // Each case needs an agent of its own, because a successful pairing uses the code up.
        auto id = new_agent_with_code("PC-" + std::to_string(i++), code, at(2024, 3, 5, 12, 40));
        Reply r = c.post("/api/agent/pair", {{"code", k.typed(code)}, {"hostname", "pc"}});
        ASSERT_EQ(r.status, k.status) << k.typed(code) << " " << r.raw;
        if (k.status != 200) {
            EXPECT_EQ(r.body["error"], kBadCode);
            continue;
        }
        EXPECT_EQ(r.body["agent_id"], id);
        EXPECT_EQ(r.body["token"].get<std::string>().size(), 43u);
        // The code is used up.
        Reply again = c.post("/api/agent/pair", {{"code", code}});
        EXPECT_EQ(again.status, 400);
        EXPECT_EQ(again.body["error"], kBadCode);
    }
}

TEST_F(AgentPairing, ExpiryTimeItselfStillCountsTheNextSecondDoesNot) {
    AgentClient c(port_, "");
    std::string code;
    new_agent_with_code("PC-A", code, at(2024, 3, 5, 12, 40));
    // The late time is tried first. A refusal does not use up the code, so the clock can then go
    // back one second and the same code must still pair.
    set_time(at(2024, 3, 5, 12, 40, 1));
    EXPECT_EQ(c.post("/api/agent/pair", {{"code", code}}).status, 400);
    set_time(at(2024, 3, 5, 12, 40, 0));
    EXPECT_EQ(c.post("/api/agent/pair", {{"code", code}}).status, 200);
    // Empty and absent codes never match (an agent without a code must not pair).
    EXPECT_EQ(c.post("/api/agent/pair", {{"code", ""}}).status, 400);
    // Here the key is absent altogether. PC-A has just used its code and is now the stored agent
    // without one, which a careless comparison of empty values would match.
    EXPECT_EQ(c.post("/api/agent/pair", Json::object()).status, 400);
}

TEST_F(AgentPairing, StoresReportedFieldsCutToTheirWidths) {
    AgentClient c(port_, "");
    std::string code;
    auto id = new_agent_with_code("PC-A", code, at(2024, 3, 5, 12, 40));
    // Values that are too long are cut, not refused: 200 characters become 120, 30 become 20 and
    // 600 become 500.
    Reply r = c.post("/api/agent/pair", {{"code", code},
                                         {"hostname", std::string(200, 'h')},
                                         {"version", std::string(30, 'v')},
                                         {"folder", std::string(600, 'f')}});
    ASSERT_EQ(r.status, 200);
    // Built with false, like the other blocks here that read the store and commit nothing.
    store::UnitOfWork uow(false);
    auto a = store::Agent::find(id);
    EXPECT_EQ(a->hostname, std::string(120, 'h'));
    EXPECT_EQ(a->version, std::string(20, 'v'));
    EXPECT_EQ(a->folder, std::string(500, 'f'));
    EXPECT_FALSE(a->pair_code);
    // The store holds a hash, so the reply to this request is the one place where the agent can
    // get its token.
    EXPECT_EQ(a->token_hash, store::hash_token(r.body["token"]));
    EXPECT_EQ(a->last_seen_at, at(2024, 3, 5, 12, 10));
}

TEST_F(AgentPairing, TenWrongCodesFromOneAddressAreThrottled) {
    std::string code;
    new_agent_with_code("PC-A", code, at(2024, 3, 5, 12, 40));
    // The client binds to its own loopback address, so its failures are counted apart from those
    // of other addresses.
    AgentClient guesser(port_, "", "127.0.0.23");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(guesser.post("/api/agent/pair", {{"code", "AAA-AAA"}}).status, 400);
    // Even the right code is refused now, from that address only.
    Reply r = guesser.post("/api/agent/pair", {{"code", code}});
    EXPECT_EQ(r.status, 429);
    EXPECT_NE(r.body["error"].get<std::string>().find("Too many"), std::string::npos);
    AgentClient other(port_, "", "127.0.0.24");
    EXPECT_EQ(other.post("/api/agent/pair", {{"code", code}}).status, 200);
}

using AgentAuth = AgentApiTest;

TEST_F(AgentAuth, OnlyTheExactBearerFormOfTheCurrentTokenIsAccepted) {
    std::string token;
    auto id = paired_agent("PC-A", token);
    AgentClient c(port_, token);
    ASSERT_EQ(c.get("/api/agent/config").status, 200);
    // Each differs from the accepted header in one way: lower-case scheme, two blanks, another
    // scheme, no token, a wrong token, no header at all. All get the same status and text.
    for (const std::string& auth :
         std::vector<std::string>{"bearer " + token, "Bearer  " + token, "Token " + token, "Bearer",
                                  "Bearer wrong-token", ""}) {
        AgentClient bad(port_, "");
        bad.set_authorization(auth);
        Reply r = auth.empty() ? AgentClient(port_, "").get("/api/agent/config")
                               : bad.get("/api/agent/config");
        EXPECT_EQ(r.status, 401) << auth;
        EXPECT_EQ(r.body["error"], agentsvc::UNKNOWN_AGENT) << auth;
    }
    {
        // The accepted poll at the top must have left the clock's time on the agent.
        store::UnitOfWork uow(false);
        EXPECT_EQ(store::Agent::find(id)->last_seen_at, at(2024, 3, 5, 12, 10));
    }
    // A new code revokes the token at once, before the code is used.
    {
        store::UnitOfWork uow;
        auto a = store::Agent::find(id);
        // Done directly in the store: the hash goes and a new code is made, while the client keeps
        // sending the old token.
        a->token_hash.reset();
        a->new_pair_code();
        a->save();
        uow.commit();
    }
    // No schedule or upload request with id 1 exists here, so 401 and not 404 shows that the token
    // is checked before the id is looked up.
    EXPECT_EQ(c.get("/api/agent/config").status, 401);
    EXPECT_EQ(c.post("/api/agent/backup", {{"target_id", 1}}).status, 401);
    EXPECT_EQ(c.put("/api/agent/uploads/1", "x").status, 401);
}

using AgentSchedule = AgentApiTest;

TEST_F(AgentSchedule, ModeFollowsTheSlotAndTheOnTimeWindow) {
    std::string token;
    auto agent = paired_agent("PC-A", token);
    auto t = schedule(agent, connection());
    AgentClient c(port_, token);
    // With a daily time of 12:00 the slot is the latest 12:00 already reached. Up to and including
    // 12:15:00 the mode is "auto", and one second later it is "ask". At 11:59 the slot is still
    // yesterday's, almost a day late, hence "ask"; at exactly 12:00:00 the new slot has begun.
    struct Case {
        core::Timestamp when;
        const char* slot;
        Json mode;
    } cases[] = {
        {at(2024, 3, 5, 12, 10), "2024-03-05 12:00:00", "auto"},
        {at(2024, 3, 5, 12, 15, 0), "2024-03-05 12:00:00", "auto"},
        {at(2024, 3, 5, 12, 15, 1), "2024-03-05 12:00:00", "ask"},
        {at(2024, 3, 5, 11, 59), "2024-03-04 12:00:00", "ask"},
        {at(2024, 3, 5, 12, 0, 0), "2024-03-05 12:00:00", "auto"},
    };
    for (const auto& k : cases) {
        set_time(k.when);
        Json s = target_state(c, t);
        EXPECT_EQ(s["slot"], k.slot) << core::format_timestamp(k.when);
        EXPECT_EQ(s["mode"], k.mode) << core::format_timestamp(k.when);
        // No job was ever made for this schedule, so whichever slot applies is still owed.
        EXPECT_EQ(s["due"], true);
        EXPECT_TRUE(s["last_success"].is_null());
        EXPECT_TRUE(s["active_job_id"].is_null());
        EXPECT_TRUE(s["last_error"].is_null());
    }
    Reply r = c.get("/api/agent/config");
    EXPECT_EQ(r.body["agent"], "PC-A");
    EXPECT_EQ(r.body["poll_sec"], 20);
    // The time of the last case above, where the clock was left standing.
    EXPECT_EQ(r.body["server_time"], "2024-03-05 12:00:00");
    EXPECT_EQ(r.body["server_version"], core::VERSION);
    EXPECT_EQ(r.body["targets"][0]["connection"], "shop-db");
    EXPECT_EQ(r.body["targets"][0]["keep_count"], 7);
}

TEST_F(AgentSchedule, DeliveredIsNotDueUntilTheNextSlot) {
    std::string token;
    auto agent = paired_agent("PC-A", token);
    auto t = schedule(agent, connection());
    AgentClient c(port_, token);
    auto j = job(t, agent, "done", at(2024, 3, 5, 12, 1), at(2024, 3, 5, 12, 3));
    // Delivery is what settles a slot. The job finished at 12:03 but reached the agent at 12:07,
    // and 12:07 is what the poll reports as the last success.
    j.delivered_at = at(2024, 3, 5, 12, 7);
    save(j);
    set_time(at(2024, 3, 5, 18, 0));
    Json s = target_state(c, t);
    EXPECT_EQ(s["due"], false);
    EXPECT_TRUE(s["mode"].is_null());
    EXPECT_EQ(s["last_success"], "2024-03-05 12:07:00");
    // The next slot begins at this very second, so yesterday's delivery no longer covers it and
    // the schedule is due again.
    set_time(at(2024, 3, 6, 12, 0));
    s = target_state(c, t);
    EXPECT_EQ(s["due"], true);
    EXPECT_EQ(s["mode"], "auto");
}

TEST_F(AgentSchedule, AFailureOfTheSlotSilencesTheModeForTenMinutes) {
    std::string token;
    auto agent = paired_agent("PC-A", token);
    auto t = schedule(agent, connection());
    AgentClient c(port_, token);
    // A failure of yesterday's slot does not count.
    job(t, agent, "error", at(2024, 3, 4, 12, 1), at(2024, 3, 5, 12, 4));
    job(t, agent, "error", at(2024, 3, 5, 12, 1), at(2024, 3, 5, 12, 5));
    // The failure of today's slot ended at 12:05, so the mode stays null until 12:15:00. That
    // second is also the last of the on-time window, which gives "auto" once; at 12:16 the window
    // is over and the mode is "ask".
    struct Case {
        core::Timestamp when;
        Json mode;
    } cases[] = {
        {at(2024, 3, 5, 12, 6), nullptr},
        {at(2024, 3, 5, 12, 14, 59), nullptr},
        {at(2024, 3, 5, 12, 15, 0), "auto"},
        {at(2024, 3, 5, 12, 16), "ask"},
    };
    for (const auto& k : cases) {
        set_time(k.when);
        Json s = target_state(c, t);
        EXPECT_EQ(s["mode"], k.mode) << core::format_timestamp(k.when);
        // The error text is reported during the quiet time and after it, whatever the mode is.
        EXPECT_EQ(s["last_error"], "pg_dump failed: connection refused");
    }
}

TEST_F(AgentSchedule, ActiveJobsDisabledSchedulesVersionAndFileRequests) {
    std::string token, other_token;
    auto agent = paired_agent("PC-A", token);
    auto other = paired_agent("PC-B", other_token);
    auto conn = connection();
    auto t = schedule(agent, conn);
    auto off = schedule(agent, conn, "03:00", /*enabled=*/false);
    // Belongs to the other agent and must not show up in this agent's poll.
    schedule(other, conn);
    auto running = job(t, agent, "running", at(2024, 3, 5, 12, 1));
    AgentClient c(port_, token);
    // The version comes with the poll itself, and its 25 characters are stored cut to 20, as they
    // are at pairing.
    Reply r = c.get("/api/agent/config", {{"X-Agent-Version", std::string(25, '9')}});
    ASSERT_EQ(r.body["targets"].size(), 1u);
    EXPECT_EQ(r.body["targets"][0]["id"], t);
    EXPECT_EQ(r.body["targets"][0]["active_job_id"], running.id);
    // At 12:10 the slot would be "auto", but a job is already running for it, so the agent is not
    // told to start another.
    EXPECT_TRUE(r.body["targets"][0]["mode"].is_null());
    {
        store::UnitOfWork uow;
        EXPECT_EQ(store::Agent::find(agent)->version, std::string(20, '9'));
        // Two requests for the same agent that differ in status: `pending` keeps the default one,
        // and the poll must offer it and leave out the finished one.
        store::UploadRequest pending, finished;
        pending.agent_id = finished.agent_id = agent;
        pending.job_id = finished.job_id = running.id;
        pending.file = "shop-db_shop/a.7z";
        finished.file = "b.7z";
        finished.status = "done";
        pending.save();
        finished.save();
        uow.commit();
    }
    r = c.get("/api/agent/config");
    ASSERT_EQ(r.body["uploads"].size(), 1u);
    EXPECT_EQ(r.body["uploads"][0]["file"], "shop-db_shop/a.7z");
    EXPECT_EQ(r.body["uploads"][0]["job_id"], running.id);
    // A disabled schedule is not offered, but a backup of it can still be requested.
    Reply b = c.post("/api/agent/backup", {{"target_id", off}, {"trigger", "agent_manual"}});
    EXPECT_EQ(b.status, 200) << b.raw;
    // The running job belongs to the other schedule of this agent, so it must not be reused for
    // this one.
    EXPECT_EQ(b.body["reused"], false);
}

using AgentBackup = AgentApiTest;

TEST_F(AgentBackup, UnfinishedOrStagedJobsAreReusedOtherwiseANewJobIsMade) {
    std::string token, other_token;
    auto agent = paired_agent("PC-A", token);
    auto other = paired_agent("PC-B", other_token);
    auto conn = connection();
    auto t = schedule(agent, conn);
    auto foreign = schedule(other, conn);
    AgentClient c(port_, token);

    // Another agent's schedule is answered with 404, exactly like an id that does not exist.
    EXPECT_EQ(c.post("/api/agent/backup", {{"target_id", foreign}}).status, 404);
    Reply missing = c.post("/api/agent/backup", {{"target_id", 999}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["error"], "Backup schedule not found for this agent.");

    auto queued = job(t, agent, "queued", at(2024, 3, 5, 12, 1));
    Reply r = c.post("/api/agent/backup", {{"target_id", t}});
    EXPECT_EQ(r.body["job_id"], queued.id);
    EXPECT_EQ(r.body["reused"], true);
    // Ends the queued job, so that the next request can only find the staged one.
    queued.status = "error";
    save(queued);

    auto staged = staged_job(t, agent, "archive bytes");
    // The id is sent as text this time and must be accepted like the number.
    r = c.post("/api/agent/backup", {{"target_id", std::to_string(t)}});
    EXPECT_EQ(r.body["job_id"], staged.id);
    EXPECT_EQ(r.body["reused"], true);

    // The clean-up removed the archive: the poll still names the job, a request makes a new one.
    fs::remove(*staged.file_path);
    Json s = target_state(c, t);
    EXPECT_EQ(s["active_job_id"], staged.id);
    EXPECT_TRUE(s["mode"].is_null());
    // An unknown trigger is not an error; the job made for it is stored with the trigger
    // "schedule".
    r = c.post("/api/agent/backup", {{"target_id", t}, {"trigger", "whenever"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["reused"], false);
    store::UnitOfWork uow(false);
    // The new backup may already have started and failed by now, so its status is not checked,
    // just the fields fixed when it was made.
    auto made = store::Job::find(r.body["job_id"]);
    EXPECT_EQ(made->trigger, "schedule");
    EXPECT_EQ(made->kind, "backup");
    EXPECT_EQ(made->target_id, t);
    EXPECT_EQ(made->agent_id, agent);
    EXPECT_EQ(made->connection_name, "shop-db");
    EXPECT_EQ(made->database, "shop");
}

// A loopback port that takes connections and says nothing for a while, then hangs up: a backup
// started against it stays running that long.
class SilentPort {
  public:
    SilentPort() {
        // The port is left at 0 in the address, so the kernel chooses a free one; getsockname
        // reads it back after the bind.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                int c = ::accept(fd_, nullptr, nullptr);
                // accept fails once the destructor has shut the listener down, and that ends the
                // thread.
                if (c < 0) return;
                // Connections are taken one at a time. Others wait in the listen queue, where they
                // count as connected and also hear nothing.
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                ::close(c);
            }
        });
    }
    // The shutdown wakes a thread blocked in accept, which on Linux a close alone does not do;
    // without it the join could hang. The join may still wait for the 1.5 seconds of a connection
    // being held.
    ~SilentPort() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

  private:
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(AgentBackup, SimultaneousRequestsForOneScheduleGetOneJob) {
    std::string token;
    auto agent = paired_agent("PC-A", token);
    SilentPort silent;
    auto conn = connection();
    {
        store::UnitOfWork uow;
        auto c = store::Connection::find(conn);
        // The default port refuses at once, and a job that had already failed would not be reused.
        // With this one the first job is still unfinished when the later requests arrive.
        c->port = silent.port();
        c->save();
        store::set_backup_password("unit test password");
        uow.commit();
    }
    auto t = schedule(agent, conn);
    // The job made by the first request keeps running while the others arrive.
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread writes its own element, so no lock is needed,
    // and the replies are read only after the joins.
    std::vector<Reply> replies(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            AgentClient c(port_, token);
            replies[static_cast<size_t>(i)] = c.post("/api/agent/backup", {{"target_id", t}});
        });
    for (auto& th : threads) th.join();
    int created = 0;
    for (auto& r : replies) {
        ASSERT_EQ(r.status, 200) << r.raw;
        // One reply may claim a new job; the other seven must name that same job as reused.
        if (r.body["reused"] == false) ++created;
        EXPECT_EQ(r.body["job_id"], replies[0].body["job_id"]);
    }
    EXPECT_EQ(created, 1);
    store::UnitOfWork uow(false);
    // Counts the rows as well, because a second job that no reply mentioned would escape the
    // checks above.
    auto s = store::Db::current().prepare("SELECT count(*) FROM jobs WHERE target_id = ?");
    s.bind(1, t);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.i64(0), 1);
}

using AgentDelivery = AgentApiTest;

TEST_F(AgentDelivery, DownloadHonoursRangesAndOnlyTheOwnFinishedJob) {
    std::string token, other_token;
    auto agent = paired_agent("PC-A", token);
    paired_agent("PC-B", other_token);
    auto t = schedule(agent, connection());
    const std::string content = "0123456789abcdefghij";
    auto j = staged_job(t, agent, content);
    AgentClient c(port_, token), o(port_, other_token);

    // The other agent's token is valid, but a job that is not its own is answered as if it did not
    // exist, for the state and for the file alike.
    EXPECT_EQ(o.get("/api/agent/jobs/" + std::to_string(j.id)).status, 404);
    EXPECT_EQ(o.get("/api/agent/jobs/" + std::to_string(j.id)).body["error"], "Job not found.");
    EXPECT_EQ(o.get("/api/agent/jobs/" + std::to_string(j.id) + "/file").status, 404);
    Reply st = c.get("/api/agent/jobs/" + std::to_string(j.id));
    EXPECT_EQ(st.body["job"]["sha256"], core_sha(content));
    // Where the archive lies on the server is not told to the agent.
    EXPECT_FALSE(st.body["job"].contains("file_path"));

    Reply whole = c.get("/api/agent/jobs/" + std::to_string(j.id) + "/file");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.raw, content);
    std::string etag;
    for (auto& [k, v] : whole.headers) {
        if (k == "ETag") etag = v;
        if (k == "Content-Disposition") {
            EXPECT_NE(v.find(*j.file_name), std::string::npos);
        }
    }
    ASSERT_FALSE(etag.empty());
    // Resumes as an agent would after a broken download. If-Range with the current ETag asks for
    // the part only while the file is unchanged. From offset 12 of the 20 bytes, the last 8 come
    // back: "cdefghij".
    Reply rest = c.get("/api/agent/jobs/" + std::to_string(j.id) + "/file",
                       {{"Range", "bytes=12-"}, {"If-Range", etag}});
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(rest.raw, content.substr(12));

    // A job that is still running has no archive, so its file is refused although the job is the
    // agent's own.
    auto running = job(t, agent, "running", at(2024, 3, 5, 12, 3));
    Reply not_ready = c.get("/api/agent/jobs/" + std::to_string(running.id) + "/file");
    EXPECT_EQ(not_ready.status, 404);
    EXPECT_EQ(not_ready.body["error"], "File is not ready yet or has been deleted.");
}

TEST_F(AgentDelivery, AcknowledgementNeedsTheRightDigestThenDeletesTheArchive) {
    std::string token;
    auto agent = paired_agent("PC-A", token);
    auto t = schedule(agent, connection());
    auto j = staged_job(t, agent, "archive bytes");
    auto running = job(t, agent, "running", at(2024, 3, 5, 12, 3));
    AgentClient c(port_, token);
    const std::string ack = "/api/agent/jobs/" + std::to_string(j.id) + "/ack";

    // No digest, a wrong one, and one that is right except for its last character: the whole
    // digest has to match.
    for (const Json& body : {Json::object(), Json{{"sha256", std::string(64, '0')}},
                             Json{{"sha256", core_sha("archive bytes").substr(0, 63) + "X"}}}) {
        Reply r = c.post(ack, body);
        EXPECT_EQ(r.status, 409) << body.dump();
        EXPECT_EQ(r.body["error"], "Checksum mismatch, download again.");
    }
    // A job without a digest yet refuses too.
    EXPECT_EQ(c.post("/api/agent/jobs/" + std::to_string(running.id) + "/ack",
                     {{"sha256", core_sha("archive bytes")}})
                  .status,
              409);
    // The archive must outlive every refusal, or the agent could not download it again.
    EXPECT_TRUE(fs::exists(*j.file_path));
    {
        store::UnitOfWork uow(false);
        auto after = store::Job::find(j.id);
        // The mismatch is written to the job's log, and the job stays undelivered.
        EXPECT_NE(after->log.find(
                      "Agent reported a checksum mismatch; the file will be downloaded again."),
                  std::string::npos);
        EXPECT_FALSE(after->delivered_at);
    }
    // 526 characters long. The job's `delivered_to` keeps the first 400 after the agent's name,
    // while the log keeps the whole path.
    const std::string saved = "/srv/backups/shop-db_shop/" + std::string(500, 'p');
    set_time(at(2024, 3, 5, 12, 20));
    Reply ok = c.post(ack, {{"sha256", core_sha("archive bytes")}, {"saved_to", saved}});
    ASSERT_EQ(ok.status, 200) << ok.raw;
    // Once the agent has confirmed the digest, the server's staged copy is removed.
    EXPECT_FALSE(fs::exists(*j.file_path));
    {
        store::UnitOfWork uow(false);
        auto after = store::Job::find(j.id);
        EXPECT_EQ(after->delivered_at, at(2024, 3, 5, 12, 20));
        EXPECT_EQ(after->delivered_to, "PC-A: " + saved.substr(0, 400));
        EXPECT_EQ(after->message, "Saved on PC-A");
        EXPECT_EQ(after->status, "done");
        EXPECT_NE(after->log.find("Received by agent PC-A: " + saved), std::string::npos);
    }
    // The acknowledgement also settles the schedule: the 12:00 slot is no longer due, and the last
    // success is the time of the acknowledgement.
    Json s = target_state(c, t);
    EXPECT_EQ(s["due"], false);
    EXPECT_EQ(s["last_success"], "2024-03-05 12:20:00");
}

TEST_F(AgentDelivery, InventoryKeepsTheFirst5000SafeEntries) {
    std::string token;
    auto agent = paired_agent("PC-A", token);
    AgentClient c(port_, token);
    Json files = Json::array();
    // Five entries that must be dropped: two paths with a ".." component, one of them with
    // backslashes, an empty path, an absent path and a value that is no object.
    files.push_back({{"path", "../etc/passwd"}, {"size", 1}});
    files.push_back({{"path", "a\\..\\b.7z"}, {"size", 1}});
    files.push_back({{"path", ""}, {"size", 1}});
    files.push_back({{"size", 1}});
    files.push_back("not an object");
    // Stays in, because its double dots are parts of names and not components of their own. It
    // also shows the conversions: size "12" becomes the number 12, and the numeric mtime becomes
    // text.
    files.push_back({{"path", "..hidden/x..7z"}, {"size", "12"}, {"mtime", 1700000000}});
    // With the six above this makes 6000 entries.
    for (int i = 0; i < 5994; ++i)
        files.push_back({{"path", "shop/" + std::to_string(i) + ".7z"}, {"size", i}});
    ASSERT_EQ(files.size(), 6000u);
    Reply r = c.post("/api/agent/inventory", {{"files", files}, {"folder", "/srv/backups"}});
    ASSERT_EQ(r.status, 200);
    // 5000 taken, 5 of them dropped.
    EXPECT_EQ(r.body["count"], 4995);
    store::UnitOfWork uow(false);
    auto a = store::Agent::find(agent);
    EXPECT_EQ(a->inventory.size(), 4995u);
    EXPECT_EQ(a->inventory[0],
              (Json{{"path", "..hidden/x..7z"}, {"size", 12}, {"mtime", "1700000000"}}));
    // A missing mtime is stored as an empty string, not left out.
    EXPECT_EQ(a->inventory[1]["mtime"], "");
    EXPECT_EQ(a->folder, "/srv/backups");
    EXPECT_EQ(a->inventory_at, at(2024, 3, 5, 12, 10));
}

// Adds the second direction of transfer to the fixture: a restore job that waits while the agent
// is asked for a file. The job is saved first because the request refers to it by id.
class AgentUpload : public AgentApiTest {
  protected:
    // A restore waiting for the agent's file, with its request.
    std::pair<store::Job, store::UploadRequest> waiting_restore(std::int64_t agent,
                                                                const std::string& file) {
        store::UnitOfWork uow;
        store::Job j;
        j.kind = "restore";
        j.trigger = "agent_file";
        j.agent_id = agent;
        j.connection_name = "shop-db";
        j.database = "shop_restored";
        // Takes the part after the last slash or backslash. Without either, find_last_of gives
        // npos, and adding 1 wraps it to 0, so the whole name is used.
        j.file_name = file.substr(file.find_last_of("/\\") + 1);
        j.message = "Waiting for the agent";
        j.save();
        store::UploadRequest r;
        r.agent_id = agent;
        r.file = file;
        r.job_id = j.id;
        r.save();
        uow.commit();
        return {j, r};
    }
};

TEST_F(AgentUpload, StoredNameSizeCheckAndResend) {
    std::string token;
    auto agent = paired_agent("PC-A", token);
    auto [j, req] = waiting_restore(agent, "2024\\shop_20240305_120000.7z");
    AgentClient c(port_, token);
    // This time becomes the start of the stored file's name.
    set_time(at(2024, 3, 6, 9, 15, 2));
    const std::string path = "/api/agent/uploads/" + std::to_string(req.id);
    const std::string body = "restore archive bytes";
    // A file that cannot fit on the disk is refused before its body is stored.
    Reply full = c.put(path, body, {{"X-File-Size", "999999999999999999"}});
    EXPECT_EQ(full.status, 507);
    EXPECT_NE(full.body["error"].get<std::string>().find("Not enough free disk space"),
              std::string::npos);
    // Announces 22 bytes and sends 21.
    Reply cut = c.put(path, body, {{"X-File-Size", std::to_string(body.size() + 1)}});
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(cut.body["error"], "File was truncated during transfer, try again.");
    const fs::path uploads = cfg_.DATA_DIR / "uploads";
    // Neither refusal may leave a partial file behind, and the request stays pending so that the
    // agent can try again.
    EXPECT_TRUE(fs::is_empty(uploads));
    {
        store::UnitOfWork uow(false);
        EXPECT_EQ(store::UploadRequest::find(req.id)->status, "pending");
    }
    Reply ok = c.put(path, body, {{"X-File-Size", std::to_string(body.size())}});
    ASSERT_EQ(ok.status, 200) << ok.raw;
    // The name is made of the time, the agent's id and the last component of the requested path;
    // the folder "2024" does not appear in it.
    const std::string name =
        "20240306_091502_agent" + std::to_string(agent) + "_shop_20240305_120000.7z";
    // The same rule checked on the function itself, with a fixed agent id.
    EXPECT_EQ(agentsvc::upload_name(at(2024, 3, 6, 9, 15, 2), 3, "2024\\shop_20240305_120000.7z"),
              "20240306_091502_agent3_shop_20240305_120000.7z");
    EXPECT_TRUE(fs::exists(uploads / name));
    store::UnitOfWork uow(false);
    EXPECT_EQ(store::UploadRequest::find(req.id)->status, "done");
    auto after = store::Job::find(j.id);
    // The waiting restore job now points to the received file and knows its size.
    EXPECT_EQ(after->file_path, (uploads / name).string());
    EXPECT_EQ(after->file_size, static_cast<std::int64_t>(body.size()));
    EXPECT_NE(after->log.find("File received from PC-A: 2024\\shop_20240305_120000.7z (21 bytes)"),
              std::string::npos);
    // Sending again finds the request no longer pending.
    EXPECT_EQ(c.put(path, body).status, 404);
}

TEST_F(AgentUpload, ReportedFailureCancelledRestoreAndForeignRequests) {
    std::string token, other_token;
    auto agent = paired_agent("PC-A", token);
    paired_agent("PC-B", other_token);
    AgentClient c(port_, token), o(port_, other_token);

    auto [j, req] = waiting_restore(agent, "shop/a.7z");
    // The refusal must not change the request: the owner's call right after it still finds it
    // pending.
    EXPECT_EQ(o.put("/api/agent/uploads/" + std::to_string(req.id), "x").status, 404);
    // An agent that cannot send the file reports the reason in the query, with an empty body. The
    // 300 characters are cut to 200 in the job's message, and both the job and the request end as
    // errors.
    Reply r = c.put(
        "/api/agent/uploads/" + std::to_string(req.id) + "?error=" + std::string(300, 'r'), "");
    ASSERT_EQ(r.status, 200) << r.raw;
    {
        store::UnitOfWork uow(false);
        auto after = store::Job::find(j.id);
        EXPECT_EQ(after->status, "error");
        EXPECT_EQ(after->message, "Agent failed to send the file: " + std::string(200, 'r'));
        EXPECT_EQ(after->finished_at, at(2024, 3, 5, 12, 10));
        EXPECT_EQ(store::UploadRequest::find(req.id)->status, "error");
    }
    Reply gone = c.put("/api/agent/uploads/" + std::to_string(req.id), "x");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body["error"], "File request not found.");

    // The user cancelled the job but the request was left pending: 409, and it ends the request.
    auto [j2, req2] = waiting_restore(agent, "shop/b.7z");
    // Changes the job alone, directly in the store, so its request is still pending when the
    // upload arrives.
    j2.status = "cancelled";
    save(j2);
    Reply cancelled = c.put("/api/agent/uploads/" + std::to_string(req2.id), "x");
    EXPECT_EQ(cancelled.status, 409);
    EXPECT_EQ(cancelled.body["error"], "This restore has been cancelled.");
    {
        store::UnitOfWork uow(false);
        EXPECT_EQ(store::UploadRequest::find(req2.id)->status, "error");
    }
    // The refused upload closed the request, so a second try gets 404 instead of 409.
    EXPECT_EQ(c.put("/api/agent/uploads/" + std::to_string(req2.id), "x").status, 404);

    // The agent is deleted while its restore waits: the request goes, the job stays queued.
    auto [j3, req3] = waiting_restore(agent, "shop/c.7z");
    {
        store::UnitOfWork uow;
        // Removing the agent takes its file requests along, while the job stays with its agent
        // reference cleared.
        store::Agent::find(agent)->remove();
        uow.commit();
    }
    store::UnitOfWork uow(false);
    EXPECT_FALSE(store::UploadRequest::find(req3.id));
    auto kept = store::Job::find(j3.id);
    // "queued" is the status a job has by default; waiting_restore() sets none, and the removal
    // leaves it alone.
    EXPECT_EQ(kept->status, "queued");
    EXPECT_FALSE(kept->agent_id);
}

}  // namespace
}  // namespace quorvel::testing
