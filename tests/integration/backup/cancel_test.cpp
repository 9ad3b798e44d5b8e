// Cancel requests and the job permits, with real programs held up on purpose: a dump waits for
// a table lock the test holds, a PostgreSQL restore refreshes a materialised view that sleeps,
// and a MySQL restore runs a dump that sleeps.
#include "fixture.h"

namespace quorvel::backup::test {
namespace {

const char* kTable =
    "create table item (id int primary key, name varchar(40));\n"
    "insert into item values (1, 'old')";

// A connection holding a lock that makes every dump of `db` wait.
std::unique_ptr<dbdrivers::TargetConnection> lock_table(Env& env, const std::string& db) {
    auto c = env.driver()->connect(dbdrivers::DbChoice(db));
    auto cur = c->cursor();
    cur->execute(env.pg() ? "lock table item in access exclusive mode" : "lock tables item write");
    cur->close();
    return c;
}

// Waits until the job's child program is up (its message says so, and a moment has passed).
void wait_running(Env& env, std::int64_t id, const std::string& message) {
    ASSERT_TRUE(env.wait_message(id, message)) << env.job(id).message << "\n" << env.job(id).log;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
}

TEST_P(BackupTest, CancelDuringTheDump) {
    std::string db = env.make_db(kTable);
    auto lock = lock_table(env, db);
    auto id = env.backup_job(db);
    wait_running(env, id, "Creating dump\u2026");
    EXPECT_EQ(env.job(id).status, "running");
    cancel(id);
    auto j = env.finish(id, 15);  // the lock is still held: only a kill ends the dump
    EXPECT_EQ(j.status, "cancelled");
    EXPECT_EQ(j.message, "Cancelled");
    EXPECT_NE(j.log.find("] Cancelled by user.\n"), std::string::npos) << j.log;
    EXPECT_FALSE(j.file_path.has_value());
    EXPECT_TRUE(!fs::exists(env.cfg.DATA_DIR / "staging") ||
                fs::is_empty(env.cfg.DATA_DIR / "staging"));
    EXPECT_FALSE(fs::exists(env.cfg.DATA_DIR / "work" / ("job" + std::to_string(id))));
    lock->close();
}

TEST_P(BackupTest, QueuedBeyondThePermits) {
    std::string db = env.make_db(kTable);
    auto lock = lock_table(env, db);
    auto a = env.backup_job(db);
    auto b = env.backup_job(db);
    wait_running(env, a, "Creating dump\u2026");
    wait_running(env, b, "Creating dump\u2026");
    auto c = env.backup_job(db);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(active_job_count(), 3u);
    EXPECT_EQ(env.job(c).status, "queued");
    EXPECT_EQ(env.job(c).message, "Waiting in queue");

    // Cancelled while waiting: marked only once it gets a permit.
    cancel(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(env.job(c).status, "queued");
    cancel(a);
    auto jc = env.finish(c, 10);
    EXPECT_EQ(jc.status, "cancelled");
    EXPECT_EQ(jc.message, "Cancelled before starting");
    EXPECT_FALSE(jc.started_at.has_value());
    EXPECT_EQ(env.finish(a).status, "cancelled");
    EXPECT_EQ(env.job(b).status, "running");
    cancel(b);
    EXPECT_EQ(env.finish(b).status, "cancelled");
    EXPECT_TRUE(wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(active_job_count(), 0u);
    lock->close();

    // A job that is no longer queued when its thread starts is left alone.
    store::Job done;
    done.kind = "backup";
    done.status = "done";
    done.connection_id = env.conn.id;
    done.database = db;
    done.message = "Ready to download";
    auto d = env.queue(done);
    EXPECT_TRUE(wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(env.job(d).message, "Ready to download");
    EXPECT_FALSE(env.job(d).started_at.has_value());
    start(987654);  // no such job
    EXPECT_TRUE(wait_idle(std::chrono::seconds(10)));
}

TEST_F(PgBackupTest, DuringTheTemporaryRestore) {
    // Restoring this dump refreshes a materialised view whose query sleeps for 30 s.
    std::string src = env.make_db(
        "create table cfg (s float8);\n"
        "insert into cfg values (0);\n"
        "create function public.nap() returns int language sql as "
        "$$ select 1 from pg_sleep((select s from public.cfg)) $$;\n"
        "create materialized view mv as select public.nap() as x;\n"
        "update cfg set s = 30");
    fs::path archive = env.backup_of(src);
    std::string target = env.make_db(kTable);
    auto id = env.restore_job(archive, target, "overwrite");
    wait_running(env, id, "Restoring to a temporary database\u2026");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    cancel(id);
    auto j = env.finish(id, 15);
    EXPECT_EQ(j.status, "cancelled");
    EXPECT_NE(j.log.find("] Temporary database " + target + "__quorvel_tmp deleted; " + target +
                         " is unchanged.\n"),
              std::string::npos)
        << j.log;
    EXPECT_FALSE(env.exists(target + "__quorvel_tmp"));
    EXPECT_EQ(env.scalar(target, "select name from item"), "old");
    EXPECT_EQ(env.scalar("postgres", "select count(*) from pg_database where datname like '" +
                                         target + "_old%'"),
              "0");
}

TEST_F(MyBackupTest, DuringTheFinalRestorePutsTheOldContentsBack) {
    std::string target = env.make_db(kTable);
    fs::path slow = env.upload("slow.sql",
                               "create table item (id int primary key, name varchar(40));\n"
                               "insert into item values (1, 'partial');\n"
                               "select sleep(30);\n");
    auto id = env.restore_job(slow, target, "overwrite");
    wait_running(env, id, "Overwriting database\u2026");
    cancel(id);
    auto j = env.finish(id, 40);
    EXPECT_EQ(j.status, "cancelled");
    EXPECT_EQ(j.message, "Cancelled. The previous contents of " + target +
                             " were put back from the safety backup.");
    EXPECT_NE(j.log.find("] Cancelled by user.\n"), std::string::npos);
    EXPECT_NE(j.log.find("previous contents put back from the safety backup"), std::string::npos);
    EXPECT_EQ(env.scalar(target, "select name from item"), "old");
}

}  // namespace
}  // namespace quorvel::backup::test
