// The quit prompt with real backup jobs. Each scenario runs the windowed lifecycle in a child
// process of its own (the configuration is read once per process) with a fake browser window;
// there is no display, so the prompt's answer is Yes unless a further stop signal arrives. A
// backup job is held "running" by a lock on its table in the throw-away PostgreSQL server, so
// the test decides when it finishes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>

#include "../dbdrivers/testenv.h"
#include "backup/jobs.h"
#include "desktop_fixture.h"
#include "launcher/launcher.h"
#include "store/db.h"
#include "store/records.h"

namespace quorvel::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::slurp;

// Runs `body` in a child process; its failures are printed there and fail the test here.
void in_child(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario failed in its process (see above)";
}

// A database whose only table is locked by a transaction of the test until release().
class LockedDatabase {
  public:
    LockedDatabase(const dbdrivers::ConnInfo& admin, const std::string& name)
        : admin_(admin), name_(name) {
        auto d = dbdrivers::driver_for(admin_);
        d->create_database(name_);
        auto c = d->connect(dbdrivers::DbChoice(name_));
        auto cur = c->cursor();
        cur->execute("CREATE TABLE t (id integer)");
        cur->execute("INSERT INTO t VALUES (1)");
        cur->close();
        c->commit();
        c->close();
        lock_ = d->connect(dbdrivers::DbChoice(name_));
        auto lc = lock_->cursor();
        lc->execute("LOCK TABLE t IN ACCESS EXCLUSIVE MODE");  // pg_dump waits for this
        lc->close();
    }
    ~LockedDatabase() {
        release();
        try {
            dbdrivers::driver_for(admin_)->drop_database(name_);
        } catch (...) {
        }
    }
    void release() {
        if (!lock_) return;
        lock_->rollback();
        lock_->close();
        lock_.reset();
    }
    const std::string& name() const { return name_; }

  private:
    dbdrivers::ConnInfo admin_;
    std::string name_;
    std::unique_ptr<dbdrivers::TargetConnection> lock_;
};

// One windowed lifecycle in this process, with the jobs it runs.
class Scene {
  public:
    // `zenity_answer`: when set, a display and a dialog program that answers the quit prompt
    // with that exit status (0 Yes, 1 No) after a moment, recording its arguments.
    explicit Scene(dbdrivers::ConnInfo admin, std::optional<int> zenity_answer = std::nullopt)
        : admin(std::move(admin)) {
        if (zenity_answer) {
            std::ofstream(d.bin / "zenity") << "#!/bin/sh\nPATH=/usr/bin:/bin\nfor a in \"$@\"; do "
                                               "printf '%s\\n' \"$a\"; done >> "
                                            << (d.bin / "zenity.log").string()
                                            << "\nsleep 0.5\nexit " << *zenity_answer << "\n";
            fs::permissions(d.bin / "zenity", fs::perms::owner_all);
        }
        setenv("XDG_DATA_HOME", d.xdg.c_str(), 1);
        setenv("HOME", d.home.c_str(), 1);
        setenv("PATH", (d.bin.string() + ":/usr/bin:/bin").c_str(), 1);
        setenv("DISPLAY", zenity_answer ? ":99" : "", 1);
        setenv("WAYLAND_DISPLAY", "", 1);
        setenv("QUORVEL_HEADLESS", "0", 1);
        setenv("FAKE_BROWSER_LOG", d.browser_log.c_str(), 1);
        setenv("FAKE_BROWSER_HOLD", d.hold.c_str(), 1);
        std::ofstream(d.hold) << "";
        opt.program_dir = d.prog;
        opt.redirect_streams = false;
        opt.jobs_poll = 200ms;
        life = std::thread([this] {
            rc = run(opt);
            ended = true;
        });
    }
    ~Scene() {
        if (!ended) kill(getpid(), SIGTERM), kill(getpid(), SIGTERM);
        life.join();
    }
    bool serving() {
        return eventually([&] { return fs::exists(d.data() / "running.json"); }, 30s);
    }
    std::string log() { return slurp(d.data() / "quorvel.log"); }
    bool log_has(const std::string& text, std::chrono::milliseconds limit = 20s) {
        return eventually([&] { return log().find(text) != std::string::npos; }, limit);
    }

    // A backup of `db`, committed and handed to the job runner.
    std::int64_t backup(const std::string& db) {
        store::UnitOfWork uow;
        if (!conn.id) {
            store::set_backup_password(std::string("archive password"));
            conn.name = "pg";
            conn.engine = "postgresql";
            conn.host = admin.host;
            conn.port = admin.port;
            conn.username = admin.username;
            conn.set_password(admin.password);
            conn.save();
        }
        store::Job j;
        j.kind = "backup";
        j.connection_id = conn.id;
        j.connection_name = conn.name;
        j.database = db;
        j.message = "Waiting in queue";
        j.save();
        uow.commit();
        backup::start(j.id);
        return j.id;
    }
    std::string status(std::int64_t id) {
        auto j = store::Job::find(id);
        return j ? j->status : "gone";
    }
    bool status_becomes(std::int64_t id, const std::string& want,
                        std::chrono::milliseconds limit = 30s) {
        return eventually([&] { return status(id) == want; }, limit);
    }

    dbdrivers::ConnInfo admin;
    test::Desktop d;
    Options opt;
    store::Connection conn;
    std::thread life;
    std::atomic<int> rc{-1};
    std::atomic<bool> ended{false};
};

// The next start (the real program, headless, stopped at once) marks the cut-off job failed.
void expect_marked_by_next_start(Scene& s, std::int64_t job) {
    // Only the launcher has ended: this process's job thread still runs and saves its record
    // with every progress report, which a restarted server never meets. End that thread, then
    // put the record back as the ended process left it.
    backup::cancel(job);
    ASSERT_TRUE(backup::wait_idle(20s));
    {
        store::UnitOfWork uow;
        auto left = store::Job::find(job);
        ASSERT_TRUE(left);
        left->status = "running";
        left->save();
        uow.commit();
    }
    s.d.env["QUORVEL_HEADLESS"] = "1";
    std::ofstream(s.d.data() / "stop");
    auto next = s.d.start();
    EXPECT_EQ(test::Desktop::exit_status(*next), 0);
    auto j = store::Job::find(job);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->status, "error");
    EXPECT_EQ(j->message, "Stopped because the server was restarted");
}

std::string unique(const std::string& stem) {
    return stem + std::to_string(getpid()) + "_" + std::to_string(std::rand() % 100000);
}

const char* kWaitNote = "No message box can be shown here: waiting for the jobs to finish";

TEST(QuitPrompt, YesWaitsForEveryJobIncludingOnesQueuedMeanwhile) {
    auto admin = dbdrivers::testenv::server("PG", "postgresql");
    if (!admin) GTEST_SKIP() << "QUORVEL_TEST_PG_* not set (tests/servers.sh)";
    in_child([&] {
        Scene s(*admin);
        ASSERT_TRUE(s.serving()) << s.log();
        LockedDatabase db1(*admin, unique("qv_quit_a_"));
        auto job1 = s.backup(db1.name());
        ASSERT_TRUE(s.status_becomes(job1, "running")) << s.status(job1);

        fs::remove(s.d.hold);  // the window closes while the backup runs
        ASSERT_TRUE(s.log_has(kWaitNote)) << s.log();
        EXPECT_NE(s.log().find("A backup or restore is still running.\n\nYes = wait until it "
                               "finishes, then close.\nNo = stop it now.\n"),
                  std::string::npos);

        LockedDatabase db2(*admin, unique("qv_quit_b_"));
        auto job2 = s.backup(db2.name());  // queued while the launcher waits
        db1.release();
        ASSERT_TRUE(s.status_becomes(job1, "done")) << s.status(job1);
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(s.ended) << "job 2 is still running";
        EXPECT_TRUE(fs::exists(s.d.data() / "running.json")) << "still serving meanwhile";

        db2.release();
        EXPECT_TRUE(s.status_becomes(job2, "done")) << s.status(job2);
        EXPECT_TRUE(eventually([&] { return s.ended.load(); }, 20s));
        EXPECT_EQ(s.rc, 0);
        EXPECT_NE(s.log().find("\nstopped\n"), std::string::npos) << s.log();
    });
}

TEST(QuitPrompt, AFurtherSignalStopsAtOnceAndTheNextStartMarksTheJob) {
    auto admin = dbdrivers::testenv::server("PG", "postgresql");
    if (!admin) GTEST_SKIP() << "QUORVEL_TEST_PG_* not set (tests/servers.sh)";
    in_child([&] {
        Scene s(*admin);
        ASSERT_TRUE(s.serving()) << s.log();
        LockedDatabase db(*admin, unique("qv_quit_c_"));
        auto job = s.backup(db.name());
        ASSERT_TRUE(s.status_becomes(job, "running")) << s.status(job);

        // The first signal ends the window wait; nobody can be asked, so the launcher waits.
        kill(getpid(), SIGTERM);
        ASSERT_TRUE(s.log_has(kWaitNote)) << s.log();
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(s.ended);
        kill(getpid(), SIGTERM);
        EXPECT_TRUE(eventually([&] { return s.ended.load(); }, 10s));
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.status(job), "running") << "cut off, not finished";
        EXPECT_NE(s.log().find("not waiting for the jobs any longer\n"), std::string::npos);

        expect_marked_by_next_start(s, job);
        backup::cancel(job);  // ends this process's pg_dump
    });
}

TEST(QuitPrompt, AnswerNoStopsAtOnce) {
    auto admin = dbdrivers::testenv::server("PG", "postgresql");
    if (!admin) GTEST_SKIP() << "QUORVEL_TEST_PG_* not set (tests/servers.sh)";
    in_child([&] {
        Scene s(*admin, 1);
        ASSERT_TRUE(s.serving()) << s.log();
        LockedDatabase db(*admin, unique("qv_quit_d_"));
        auto job = s.backup(db.name());
        ASSERT_TRUE(s.status_becomes(job, "running")) << s.status(job);
        fs::remove(s.d.hold);
        EXPECT_TRUE(eventually([&] { return s.ended.load(); }, 15s));
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(slurp(s.d.bin / "zenity.log"),
                  "--question\n--title=Quorvel\n--no-markup\n--text=A backup or restore is still "
                  "running.\n\nYes = wait until it finishes, then close.\nNo = stop it now.\n");
        EXPECT_EQ(s.status(job), "running") << "cut off, not finished";
        EXPECT_EQ(s.log().find("waiting for the jobs"), std::string::npos);
        expect_marked_by_next_start(s, job);
        backup::cancel(job);
    });
}

}  // namespace
}  // namespace quorvel::launcher
