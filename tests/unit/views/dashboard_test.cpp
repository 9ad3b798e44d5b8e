// The dashboard: how schedules are judged (last delivery, overdue, latest failure) against one
// moment, and what the page lists for whom.
#include <gtest/gtest.h>

#include <regex>

#include "core/timeutil.h"
#include "views/auth_rules.h"
#include "views_fixture.h"

namespace quorvel::testing {
namespace {

// The parse result is dereferenced without a check, so pass only well-formed literals such as
// "2024-03-05 12:00:00".
core::Timestamp at(const char* text) {
    return *core::parse_timestamp(text);
}

// Every test starts with one saved connection and one saved agent, because target() and job() copy
// their ids into the rows they write.
class Schedules : public ::testing::Test {
  protected:
    TempStore store;
    store::Connection conn;
    store::Agent agent;

    void SetUp() override {
        store::UnitOfWork uow;
        conn.name = "Billing";
        conn.engine = "postgresql";
        conn.host = "localhost";
        conn.port = 5432;
        conn.username = "u";
        conn.environment = "produksi";
        conn.save();
        agent.name = "Office";
        agent.save();
        uow.commit();
    }

    // The default creation time lies before every moment the tests judge, so a schedule's age
    // matters only where a test passes its own. The database name comes from the time alone, so
    // two schedules at "12:00" share "db_12:00" and must be told apart by id. The returned copy is
    // taken after save() and carries that id.
    store::BackupTarget target(const char* time, bool enabled = true,
                               const char* created = "2024-03-01 08:00:00") {
        store::UnitOfWork uow;
        store::BackupTarget t;
        t.connection_id = conn.id;
        t.database = std::string("db_") + time;
        t.agent_id = agent.id;
        t.time_of_day = time;
        t.enabled = enabled;
        t.created_at = at(created);
        t.save();
        uow.commit();
        return t;
    }

    // Status and delivery are independent inputs: without a delivered argument the job has no
    // delivery time, whatever its status says.
    void job(const store::BackupTarget& t, const char* status, const char* created,
             const char* delivered = nullptr) {
        store::UnitOfWork uow;
        store::Job j;
        j.kind = "backup";
        j.status = status;
        j.connection_id = conn.id;
        j.connection_name = conn.name;
        j.database = t.database;
        j.trigger = "agent";
        j.target_id = t.id;
        j.agent_id = agent.id;
        j.message = std::string(status) + " at " + created;
        j.created_at = at(created);
        if (delivered) j.delivered_at = at(delivered);
        j.save();
        uow.commit();
    }

    // Looks up by id because times of day may repeat. A missing id returns null, which would
    // satisfy a later is_null() check, so the recorded failure is what makes the test fail.
    static nlohmann::json entry(const nlohmann::json& all, std::int64_t id) {
        for (const auto& e : all)
            if (e["t"]["id"] == id) return e;
        ADD_FAILURE() << "no entry for schedule " << id;
        return {};
    }
};

TEST_F(Schedules, OverdueFollowsTheLastSlotOfTheOneMoment) {
    // Created at 11:00 and judged at 11:30, so the last 12:00 slot was the day before, when this
    // schedule did not exist yet. It still counts as overdue.
    auto fresh = target("12:00", true, "2024-03-05 11:00:00");
    auto daily = target("12:00");
    // Delivered on the 5th at 12:30. At 11:59 on the 6th the last slot is the 5th at 12:00, which
    // that covers; at exactly 12:00 the slot moves to the 6th and the delivery is too old.
    job(daily, "done", "2024-03-05 12:20:00", "2024-03-05 12:30:00");
    auto old = target("06:00");
    job(old, "done", "2024-03-04 06:10:00", "2024-03-04 06:15:00");
    // It has no delivery either, so only the disabled flag separates it from the overdue case of
    // the fresh schedule.
    auto off = target("07:00", /*enabled=*/false);

    struct Case {
        const char* now;
        std::int64_t id;
        bool overdue;
        const char* why;
    } cases[] = {
        {"2024-03-05 11:30:00", fresh.id, true,
         "never delivered: overdue at once, even before its first slot"},
        {"2024-03-05 13:00:00", daily.id, false, "delivered after today's slot"},
        {"2024-03-06 11:59:00", daily.id, false, "the last slot is still yesterday's 12:00"},
        {"2024-03-06 12:00:00", daily.id, true, "today's slot has come and nothing was delivered"},
        {"2024-03-05 05:59:59", old.id, false, "yesterday's delivery covers yesterday's slot"},
        {"2024-03-05 06:00:00", old.id, true, "a delivery before the last slot is overdue"},
        {"2024-03-05 13:00:00", off.id, false, "a disabled schedule is never overdue"},
    };
    // Nothing is written between the cases, so a changed result for the same schedule can come
    // only from the moment passed in.
    for (const auto& c : cases) {
        auto all = views::auth::schedule_entries(at(c.now));
        EXPECT_EQ(entry(all, c.id)["overdue"].get<bool>(), c.overdue) << c.now << ": " << c.why;
    }
    auto all = views::auth::schedule_entries(at("2024-03-05 13:00:00"));
    // The delivery time is expected here, not the job's creation at 12:20.
    EXPECT_EQ(entry(all, daily.id)["last"], "2024-03-05 12:30:00");
    EXPECT_TRUE(entry(all, off.id)["last"].is_null());
    // Ordered by time of day, whatever the order of creation.
    std::vector<std::string> times;
    for (const auto& e : all) times.push_back(e["t"]["time_of_day"]);
    // The two 12:00 schedules look alike in this list, so their order relative to each other is
    // left open.
    EXPECT_EQ(times, (std::vector<std::string>{"06:00", "07:00", "12:00", "12:00"}));
    EXPECT_EQ(all[0]["t"]["connection_name"], "Billing");
    EXPECT_EQ(all[0]["t"]["agent_name"], "Office");
}

// A failure's creation time is weighed against the delivery time of the last delivered job, and it
// must be strictly later to show.
TEST_F(Schedules, OnlyAFailureNewerThanTheLastDeliveryIsShown) {
    auto before = target("01:00");
    job(before, "error", "2024-03-05 01:00:00");
    job(before, "done", "2024-03-05 01:05:00", "2024-03-05 01:10:00");
    auto same = target("02:00");
    job(same, "done", "2024-03-05 02:00:00", "2024-03-05 02:10:00");
    // This error is newer than the done job's creation at 02:00:00 but equal to its delivery at
    // 02:10:00, so it stays hidden. The next schedule fails one second after its delivery and is
    // shown.
    job(same, "error", "2024-03-05 02:10:00");
    auto after = target("03:00");
    job(after, "done", "2024-03-05 03:00:00", "2024-03-05 03:10:00");
    job(after, "error", "2024-03-05 03:10:01");
    auto never = target("04:00");
    job(never, "error", "2024-03-01 04:00:00");
    job(never, "error", "2024-03-02 04:00:00");
    auto clean = target("05:00");
    job(clean, "cancelled", "2024-03-05 05:00:00");

    auto all = views::auth::schedule_entries(at("2024-03-05 12:00:00"));
    EXPECT_TRUE(entry(all, before.id)["fail"].is_null()) << "failure before the delivery";
    EXPECT_TRUE(entry(all, same.id)["fail"].is_null())
        << "failure in the same second as the delivery";
    // An assertion rather than an expectation, so the test stops before reading a field of a null
    // failure.
    ASSERT_FALSE(entry(all, after.id)["fail"].is_null());
    EXPECT_EQ(entry(all, after.id)["fail"]["created_at"], "2024-03-05 03:10:01");
    ASSERT_FALSE(entry(all, never.id)["fail"].is_null())
        << "any failure when nothing was delivered";
    EXPECT_EQ(entry(all, never.id)["fail"]["created_at"], "2024-03-02 04:00:00")
        << "the latest one";
    EXPECT_TRUE(entry(all, clean.id)["fail"].is_null()) << "a cancelled job is not a failure";
}

// The server is built from the store's directory, so the store must be declared first; it is then
// also destroyed last.
class DashboardHttp : public ::testing::Test {
  protected:
    TempStore store;
    TestServer server{store.dir()};

    // Callers include the equals sign and opening quote in attr, so a longer attribute name
    // starting the same way is not counted.
    static int count(const std::string& body, const std::string& attr) {
        int n = 0;
        for (size_t p = body.find(attr); p != std::string::npos; p = body.find(attr, p + 1)) ++n;
        return n;
    }
    // No time is set, so the order of the calls decides which statement is newer.
    static void log(std::int64_t user, const std::string& sql) {
        store::UnitOfWork uow;
        store::QueryLog q;
        q.user_id = user;
        q.connection_name = "Billing";
        q.sql = sql;
        q.kind = "read";
        q.status = "ok";
        q.save();
        uow.commit();
    }
};

TEST_F(DashboardHttp, ListsTheNewestEightAndOnlyTheUsersOwnStatements) {
    auto me = make_user("yara", "yara-pass-1");
    auto other = make_user("zoe", "zoe-pass-12");
    for (int i = 1; i <= 10; ++i) log(me.id, "SELECT " + std::to_string(i) + " AS mine");
    // Written last, this is the newest statement of all and would take a place in the list if the
    // user were not filtered on.
    log(other.id, "SELECT 'not yours'");
    {
        store::UnitOfWork uow;
        // Nine jobs exceed the limit of eight by one, so exactly the first must drop out. Odd
        // numbers are done and even ones failed, so both kinds are listed.
        for (int i = 1; i <= 9; ++i) {
            store::Job j;
            j.kind = "backup";
            j.status = i % 2 ? "done" : "error";
            j.database = "db" + std::to_string(i);
            j.save();
        }
        uow.commit();
    }
    Visitor v(server.port());
    v.sign_in("yara", "yara-pass-1");
    Answer a = v.get("/dashboard");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(count(a.body, "data-log=\""), 8);
    EXPECT_NE(a.body.find("SELECT 10 AS mine"), std::string::npos);
    // With ten statements the newest eight are 3 to 10, which makes 2 the nearest one left out.
    EXPECT_EQ(a.body.find("SELECT 2 AS mine"), std::string::npos) << "only the 8 newest";
    EXPECT_EQ(a.body.find("not yours"), std::string::npos);
    EXPECT_EQ(count(a.body, "data-job=\""), 8);
    EXPECT_EQ(a.body.find("data-job=\"1\""), std::string::npos) << "the oldest job is left out";
    EXPECT_NE(a.body.find("data-testid=\"no-backup-password\""), std::string::npos);

    {
        store::UnitOfWork uow;
        store::Setting::put("backup_password_enc", "sealed-value");
        uow.commit();
    }
    // The same session asks again without a restart, so the notice has to follow the stored
    // setting at each request.
    EXPECT_EQ(v.get("/dashboard").body.find("data-testid=\"no-backup-password\""),
              std::string::npos);
}

TEST_F(DashboardHttp, RootOnlyRedirects) {
    make_user("amy", "amy-pass-12");
    Visitor v(server.port());
    // The visitor reports the redirect itself instead of following it, which lets the status and
    // target be checked.
    Answer a = v.get("/");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/login");
    v.sign_in("amy", "amy-pass-12");
    a = v.get("/");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/dashboard");
    EXPECT_TRUE(a.body.empty());
}

}  // namespace
}  // namespace quorvel::testing
