// The one JSON shape of a job (backup page, dashboard, agent poll): its members, what it leaves
// out, and the user and agent names read once for a whole list.
#include "backup/job_view.h"

#include <gtest/gtest.h>

#include <set>

#include "core/timeutil.h"
#include "views_fixture.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;

// Fills one job almost completely and another with nothing but its kind, stores both, and compares
// the JSON that job_json makes of them with an exact list of members and values. User and agent
// names are looked up once for the list by JobNames::for_jobs and handed to each job_json call, so
// the same job can also be rendered with an empty lookup. The date helper dereferences the parse
// result unchecked, so it must be given text that parses.
core::Timestamp at(const char* text) {
    return *core::parse_timestamp(text);
}

TEST(JobView, MembersNamesAndWhatStaysOut) {
    TempStore store;
    store::UnitOfWork uow;
    store::User u;
    u.username = "sari";
    u.full_name = "Sari W.";
    u.password_hash = "x";
    u.save();
    store::Agent ag;
    ag.name = "pc-gudang";
    ag.save();
    store::Job j;
    j.kind = "backup";
    j.status = "warning";
    j.connection_name = "c";
    j.database = "sales";
    j.agent_id = ag.id;
    j.user_id = u.id;
    j.file_path = "/srv/data/staging/secret-path.7z";
    j.file_name = "sales.7z";
    j.file_size = 5'000'000'000LL;
    j.progress_bytes = 42;
    j.message = "ok";
    j.created_at = at("2024-03-05 14:07:09");
    j.finished_at = at("2024-03-05 14:08:00");
    j.save();
    // With nothing set but the kind, the values checked on this job further down are the defaults
    // of a new record.
    store::Job bare;
    bare.kind = "restore";
    bare.save();
    // Both jobs are read back by id, so the view is given stored records rather than the objects
    // filled above.
    const std::vector<store::Job> jobs{*store::Job::find(j.id), *store::Job::find(bare.id)};
    const auto names = backup::JobNames::for_jobs(jobs);
    json d = backup::job_json(jobs[0], names);
    std::set<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.insert(it.key());
    // Whole sets are compared, so a member added to the JSON fails here just as a missing one
    // does.
    EXPECT_EQ(keys, (std::set<std::string>{"id",
                                           "kind",
                                           "status",
                                           "status_label",
                                           "connection_name",
                                           "database",
                                           "target_database",
                                           "restore_mode",
                                           "source_label",
                                           "trigger",
                                           "file_name",
                                           "file_size",
                                           "sha256",
                                           "progress_bytes",
                                           "message",
                                           "log",
                                           "created_at",
                                           "started_at",
                                           "finished_at",
                                           "delivered_at",
                                           "delivered_to",
                                           "finished",
                                           "user",
                                           "agent"}));
    // The search runs over the entire dumped text, so the path would also be found inside another
    // member, such as the message or the log.
    EXPECT_EQ(d.dump().find("secret-path"), std::string::npos);
    EXPECT_EQ(d["id"], j.id);
    EXPECT_EQ(d["status_label"], "Done (with warnings)");
    EXPECT_EQ(d["finished"], true);
    // The trigger was not set on this job, so "manual" is the default.
    EXPECT_EQ(d["trigger"], "manual");
    // 5,000,000,000 is above 4,294,967,295, so a size squeezed into 32 bits on the way would come
    // out as 705,032,704 and fail.
    EXPECT_EQ(d["file_size"], 5'000'000'000LL);
    EXPECT_EQ(d["progress_bytes"], 42);
    EXPECT_EQ(d["created_at"], "2024-03-05 14:07:09");
    EXPECT_EQ(d["finished_at"], "2024-03-05 14:08:00");
    // Unset values are present as null: the key set above already requires their members.
    EXPECT_TRUE(d["started_at"].is_null());
    EXPECT_TRUE(d["delivered_at"].is_null());
    EXPECT_TRUE(d["target_database"].is_null());
    EXPECT_TRUE(d["sha256"].is_null());
    // The full name is shown here, not the username "sari".
    EXPECT_EQ(d["user"], "Sari W.");
    EXPECT_EQ(d["agent"], "pc-gudang");

    json b = backup::job_json(jobs[1], names);
    EXPECT_TRUE(b["user"].is_null());
    EXPECT_TRUE(b["agent"].is_null());
    EXPECT_TRUE(b["file_name"].is_null());
    EXPECT_EQ(b["finished"], false);
    EXPECT_EQ(b["status_label"], "Pending");

    // A name that is not known (its record is gone) is null.
    json o = backup::job_json(jobs[0], backup::JobNames{});
    EXPECT_TRUE(o["user"].is_null());
    EXPECT_TRUE(o["agent"].is_null());

    // Jobs that name nobody need no names at all.
    auto none = backup::JobNames::for_jobs({jobs[1]});
    EXPECT_TRUE(none.users.empty());
    EXPECT_TRUE(none.agents.empty());
}

}  // namespace
}  // namespace quorvel::testing
