// The server killed with SIGKILL in the middle of a backup and of a PostgreSQL overwrite, then
// started again: the start-up repair marks the jobs, the work folder goes, no partial archive
// carries a final name, and the target database is unchanged.
#include <dirent.h>
#include <sys/prctl.h>

#include "fixture.h"

namespace quorvel::backup::test {
namespace {

// Orphans of the killed server (its dump and restore programs) are adopted by this process;
// end them so that nothing keeps running after the test.
void end_adopted_children() {
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (auto* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream st("/proc/" + name + "/stat");
        std::string line;
        std::getline(st, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) {
            pid_t pid = std::stoi(name);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    ::closedir(d);
}

// Runs the job in a separate "server" process and kills that process with SIGKILL once the job
// shows `message`.
void run_and_kill(Env& env, std::int64_t id, const std::string& message) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    core::SpawnOptions so;
    so.argv = {QUORVEL_JOB_HOST, (env.dir / "store.sqlite").string(), env.cfg.DATA_DIR.string(),
               env.cfg.FERNET_KEY, std::to_string(id)};
    core::Child host(so);
    ASSERT_TRUE(env.wait_message(id, message)) << env.job(id).message << "\n" << env.job(id).log;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ::kill(host.pid(), SIGKILL);
    host.wait();
    EXPECT_EQ(env.job(id).status, "running");
}

const char* kTable =
    "create table item (id int primary key, name varchar(40));\n"
    "insert into item values (1, 'old')";

TEST_P(BackupTest, KilledDuringABackup) {
    std::string db = env.make_db(kTable);
    auto lock = env.driver()->connect(dbdrivers::DbChoice(db));
    {
        auto cur = lock->cursor();
        cur->execute(env.pg() ? "lock table item in access exclusive mode"
                              : "lock tables item write");
    }
    // A restore whose file an agent has still to send, and one whose upload is there.
    store::Job waiting;
    waiting.kind = "restore";
    waiting.connection_id = env.conn.id;
    waiting.database = db;
    waiting.target_database = db;
    waiting.message = "Waiting for the agent";
    auto w = env.queue(waiting, "", false);
    store::Job uploaded = waiting;
    uploaded.file_path = env.upload("u.sql", "select 1;").string();
    auto u = env.queue(uploaded, "", false);

    // The job runs in the "server", not in this process.
    store::Job b;
    b.kind = "backup";
    b.connection_id = env.conn.id;
    b.database = db;
    b.message = "Waiting in queue";
    auto id = env.queue(b, "", false);
    run_and_kill(env, id, "Creating dump\u2026");
    fs::path work = env.cfg.DATA_DIR / "work" / ("job" + std::to_string(id));
    EXPECT_TRUE(fs::exists(work));

    recover_after_restart();
    auto j = env.job(id);
    EXPECT_EQ(j.status, "error");
    EXPECT_EQ(j.message, "Stopped because the server was restarted");
    EXPECT_TRUE(j.finished_at.has_value());
    EXPECT_FALSE(fs::exists(env.cfg.DATA_DIR / "work"));
    EXPECT_EQ(env.job(w).status, "queued");
    EXPECT_EQ(env.job(u).status, "error");
    EXPECT_EQ(env.job(u).message, "Stopped because the server was restarted");
    if (fs::exists(env.cfg.DATA_DIR / "staging")) {
        for (const auto& e : fs::directory_iterator(env.cfg.DATA_DIR / "staging")) {
            EXPECT_NE(e.path().extension(), ".7z") << e.path();
        }
    }
    lock->close();
    end_adopted_children();
}

TEST_F(PgBackupTest, KilledDuringAnOverwriteLeavesTheTargetUnchanged) {
    std::string src = env.make_db(
        "create table cfg (s float8);\n"
        "insert into cfg values (0);\n"
        "create function public.nap() returns int language sql as "
        "$$ select 1 from pg_sleep((select s from public.cfg)) $$;\n"
        "create materialized view mv as select public.nap() as x;\n"
        "update cfg set s = 30");
    fs::path archive = env.backup_of(src);
    std::string target = env.make_db(kTable);
    env.track(target + "__quorvel_tmp");
    store::Job j;
    j.kind = "restore";
    j.connection_id = env.conn.id;
    j.database = target;
    j.target_database = target;
    j.restore_mode = "overwrite";
    j.file_path = archive.string();
    auto id = env.queue(j, "", false);
    run_and_kill(env, id, "Restoring to a temporary database\u2026");
    end_adopted_children();
    recover_after_restart();
    auto after = env.job(id);
    EXPECT_EQ(after.status, "error");
    EXPECT_EQ(after.message, "Stopped because the server was restarted");
    EXPECT_FALSE(fs::exists(env.cfg.DATA_DIR / "work"));
    EXPECT_EQ(env.scalar(target, "select name from item"), "old");
    EXPECT_EQ(env.scalar("postgres", "select count(*) from pg_database where datname like '" +
                                         target + "_old%'"),
              "0");
}

}  // namespace
}  // namespace quorvel::backup::test
