// The job runner without target servers: file-name cleaning, text shortening, digests, the
// clean-up round, the start-up check of MAX_PARALLEL_JOBS, and child programs run for a job
// (progress sources, error output, cancel reaching the whole process group).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "backup/internal.h"
#include "backup/jobs.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/process.h"
#include "core/text.h"
#include "store/db.h"
#include "store/migrate.h"

namespace quorvel::backup {
namespace {

namespace fs = std::filesystem;

// The table fixes the order of the steps. Each run of unwanted characters becomes one dash, so the
// two bytes of é and the space after it give a single one. Dots and dashes are trimmed from both
// ends, and the cut to the limit comes last: "abc xyz" with limit 4 keeps its final dash as
// "abc-". A text with nothing left becomes "x".
TEST(SafeName, Table) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string want;
    } cases[] = {
        {"", 40, "x"},
        {"...", 40, "x"},
        {"Sales DB (prod)", 40, "Sales-DB-prod"},
        {"abc xyz", 4, "abc-"},
        {"--a..b--", 40, "a..b"},
        {"caf\xC3\xA9 au lait", 40, "caf-au-lait"},
        {"../../etc/passwd", 40, "etc-passwd"},
        {std::string(60, 'a'), 40, std::string(40, 'a')},
        {"ok_name-1.2", 40, "ok_name-1.2"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_name(c.text, c.limit), c.want) << c.text;
    EXPECT_EQ(safe_name("Sales DB (prod)"), "Sales-DB-prod");
}

TEST(Tail, KeepsTheEnd) {
    std::string exact(1500, 'a');
    // The default limit is 1500 characters. A text of exactly that length is returned unchanged;
    // with one more, the first character goes and an ellipsis takes its place. The ellipsis is not
    // counted in the limit.
    EXPECT_EQ(tail(exact), exact);
    std::string longer = "b" + exact;
    EXPECT_EQ(tail(longer), "\xE2\x80\xA6" + exact);
    EXPECT_EQ(tail("hello", 3), "\xE2\x80\xA6llo");
    // Counted in characters: a multi-byte character is never split.
    EXPECT_EQ(tail("x\xC3\xA9\xC3\xA9", 2), "\xE2\x80\xA6\xC3\xA9\xC3\xA9");
    EXPECT_EQ(tail("", 3), "");
}

TEST(Helpers, CutsAndDecoding) {
    EXPECT_EQ(core::utf8_prefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(core::utf8_prefix("abc", 5), "abc");
    // FF can never occur in UTF-8 and the final C3 lacks its second byte, so each becomes the
    // replacement character U+FFFD. The literals are split because a hex escape would otherwise
    // take in the letter b that follows.
    EXPECT_EQ(core::valid_utf8("a\xFF"
                               "b\xC3"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(core::valid_utf8("\xE2\x80\xA6 ok"), "\xE2\x80\xA6 ok");
    EXPECT_EQ(detail::stamp_seconds(core::from_civil({2024, 3, 5, 14, 7, 9})), "20240305_140709");
    EXPECT_EQ(detail::stamp_minutes(core::from_civil({2024, 3, 5, 14, 7, 9})), "20240305_1407");
}

TEST(Helpers, ToolMajor) {
    fs::path dir = fs::temp_directory_path() / ("qv_tm_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Case {
        std::string out;
        int want;
    } cases[] = {{"pg_dump (PostgreSQL) 15.5 (Debian 15.5-0+deb12u1)", 15},
                 {"mysqldump  Ver 10.19 Distrib 10.11.4-MariaDB", 10},
                 {"no digits here", 0}};
    int i = 0;
    for (const auto& c : cases) {
        fs::path p = dir / ("prog" + std::to_string(i++));
        std::ofstream(p) << "#!/bin/sh\necho '" << c.out << "'\n";
        fs::permissions(p, fs::perms::owner_all);
        EXPECT_EQ(tool_major(p.string()), c.want) << c.out;
    }
    // A program that is not there gives 0, like output without a version number, and no exception.
    EXPECT_EQ(tool_major((dir / "missing").string()), 0);
    fs::remove_all(dir);
}

// A temporary store and data folder for jobs that never reach a target server.
class RunnerTest : public ::testing::Test {
  protected:
    // The configuration and the store path are set before `upgrade`, which then builds the tables
    // in this test's own file. A test that changes `cfg` later has to call `set_app_config` again.
    void SetUp() override {
        std::mt19937_64 rng{std::random_device{}()};
        dir = fs::temp_directory_path() / ("qv_runner_" + std::to_string(rng() % 100000000));
        fs::create_directories(dir);
        cfg.FERNET_KEY = core::fernet_new_key();
        cfg.SECRET_KEY = "k";
        cfg.DATA_DIR = dir / "data";
        core::set_app_config(cfg);
        store::Db::set_path(dir / "store.sqlite");
        store::upgrade();
    }
    void TearDown() override {
        // Job threads may still be using the store and the data folder, so they get up to 20
        // seconds to finish before the folder is removed.
        wait_idle(std::chrono::seconds(20));
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Saves a job that is already "running", so it can be handed straight to a JobRun without
    // going through `start`. The commit comes before the return because `cancel` and later lookups
    // work from the id.
    store::Job new_job(const std::string& kind = "backup") {
        store::Job j;
        j.kind = kind;
        j.status = "running";
        j.database = "db";
        store::UnitOfWork uow;
        j.save();
        uow.commit();
        return j;
    }
    fs::path dir;
    core::Config cfg;
};

TEST_F(RunnerTest, Sha256File) {
    fs::path p = dir / "f";
    // Three MiB plus 17 bytes, so a reader working in blocks of a power of two has to handle a
    // short last block.
    std::string data(3 * 1048576 + 17, 'q');
    std::ofstream(p, std::ios::binary) << data;
    EXPECT_EQ(sha256_file(p), core::sha256_hex(data));
    std::ofstream(dir / "empty").close();
    EXPECT_EQ(sha256_file(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_THROW(sha256_file(dir / "nothing"), JobError);
}

TEST_F(RunnerTest, CleanupRemovesOnlyOldFilesOfStagingAndUploads) {
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(25);
    auto make = [&](const fs::path& p, bool old) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        // The time is set after the write, which would otherwise bring it back to the present.
        if (old) fs::last_write_time(p, old_time);
    };
    fs::path data = cfg.DATA_DIR;
    make(data / "staging" / "old.7z", true);
    make(data / "staging" / "old.7z.part", true);
    make(data / "staging" / "new.7z", false);
    make(data / "uploads" / "old.sql", true);
    make(data / "staging" / "folder" / "inside.7z", true);
    // Creating inside.7z refreshed the time of its folder, so that is aged separately. Folder and
    // file are then both old, and the clean-up must still leave them, as it only takes files lying
    // directly in staging and uploads.
    fs::last_write_time(data / "staging" / "folder", old_time);
    make(data / "pengaman" / "old.sql", true);
    make(data / "work" / "job1" / "old.dump", true);
    cleanup();
    EXPECT_FALSE(fs::exists(data / "staging" / "old.7z"));
    EXPECT_FALSE(fs::exists(data / "staging" / "old.7z.part"));
    EXPECT_FALSE(fs::exists(data / "uploads" / "old.sql"));
    EXPECT_TRUE(fs::exists(data / "staging" / "new.7z"));
    EXPECT_TRUE(fs::exists(data / "staging" / "folder" / "inside.7z"));
    EXPECT_TRUE(fs::exists(data / "pengaman" / "old.sql"));
    EXPECT_TRUE(fs::exists(data / "work" / "job1" / "old.dump"));
}

TEST_F(RunnerTest, MaintenanceRefusesNoPermits) {
    cfg.MAX_PARALLEL_JOBS = 0;
    core::set_app_config(cfg);
    try {
        start_maintenance();
        // Reached only if nothing was thrown. The try block is used instead of EXPECT_THROW
        // because the message must also name the variable to correct.
        FAIL() << "accepted 0 permits";
    } catch (const core::CoreError& e) {
        EXPECT_NE(std::string(e.what()).find("QUORVEL_MAX_PARALLEL_JOBS"), std::string::npos);
    }
}

TEST_F(RunnerTest, ChildProgramsOfAJob) {
    detail::JobRun run(new_job());
    // Error output: whole, trimmed, undecodable bytes replaced; the exit code as given.
    dbdrivers::ChildCommand cmd;
    // The doubled backslash leaves \377 for the shell's printf, which writes the single byte FF.
    // The "out" on standard output must not turn up in `err`, and exit code 3 is returned as a
    // result, not thrown.
    cmd.argv = {"/bin/sh", "-c", "printf '  warn\\377ing\\n' >&2; echo out; exit 3"};
    auto r = run.proc(cmd);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "warn\xEF\xBF\xBDing");

    // Neither a watched file nor an input: progress does not move.
    run.job.progress_bytes = 0;
    cmd.argv = {"/bin/sh", "-c", "sleep 2.5"};
    run.proc(cmd);
    // Reads the job from the store again, so the check is on the saved progress and not on the
    // object in memory. The sleep keeps the child alive long enough for progress to be recorded.
    EXPECT_EQ(store::Job::find(run.job.id)->progress_bytes, 0);

    // A watched file: its size.
    fs::path out = dir / "grow";
    cmd.argv = {"/bin/sh", "-c", "head -c 5000 /dev/zero > '" + out.string() + "'; sleep 2.5"};
    run.proc(cmd, out);
    EXPECT_EQ(store::Job::find(run.job.id)->progress_bytes, 5000);

    // An input file: how far the child has read it (the position is shared).
    fs::path in = dir / "input";
    std::ofstream(in, std::ios::binary) << std::string(10000, 'i');
    // `head` takes 4096 of the 10000 bytes from standard input and the shell then waits, so
    // neither the file's full size nor zero would match.
    cmd.argv = {"/bin/sh", "-c", "head -c 4096 > /dev/null; sleep 2.5"};
    run.proc(cmd, std::nullopt, in);
    EXPECT_EQ(store::Job::find(run.job.id)->progress_bytes, 4096);

    // A program that cannot start.
    cmd.argv = {(dir / "no-such-program").string()};
    EXPECT_THROW(run.proc(cmd), core::ProcessError);
}

TEST_F(RunnerTest, CancelKillsTheWholeGroup) {
    // Ids past those the other tests use: this one's cancel request outlives the test.
    for (int i = 0; i < 5; ++i) new_job();
    detail::JobRun run(new_job());
    fs::path pidfile = dir / "grandchild";
    dbdrivers::ChildCommand cmd;
    // The shell starts `sleep` in the background, notes its process id and waits. Killing only the
    // shell would leave that `sleep` running for a minute, which is what the check below looks
    // for.
    cmd.argv = {"/bin/sh", "-c", "sleep 60 & echo $! > '" + pidfile.string() + "'; wait"};
    std::thread t([&] {
        // Gives the shell time to write the process id file before the cancel arrives. Without it
        // the id could still be missing and the assertion below would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        cancel(run.job.id);
    });
    EXPECT_THROW(run.proc(cmd), JobCancelled);
    t.join();
    pid_t grandchild = 0;
    std::ifstream(pidfile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        std::ifstream st("/proc/" + std::to_string(grandchild) + "/stat");
        std::string s;
        std::getline(st, s);
        // An empty line means that the process has gone from /proc. State Z after the closing
        // bracket of the program name means it is dead but not yet collected by its new parent,
        // which counts as killed too. The loop waits about two seconds at most.
        gone = s.empty() || s.find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);

    // A child that must not be interrupted runs to its end despite the request.
    cmd.argv = {"/bin/sh", "-c", "sleep 1; exit 0"};
    // The cancel request from above is still set for this job; the last argument, false, makes
    // `proc` ignore it and return the child's own exit code.
    EXPECT_EQ(run.proc(cmd, std::nullopt, std::nullopt, false).code, 0);
    // A thread that finds the job no longer queued leaves its entries alone.
    start(run.job.id);
    ASSERT_TRUE(wait_idle(std::chrono::seconds(10)));
    // The request is still there, so the thread started above did not clear the entries of a job
    // it had no right to run.
    EXPECT_TRUE(run.cancel_requested());
}

TEST_F(RunnerTest, RunnerOutcomes) {
    // Unknown connection: a plain failure with the message and the log line.
    store::Job j;
    j.kind = "restore";
    j.file_path = "/nowhere.sql";  // no connection: it was deleted
    {
        store::UnitOfWork uow;
        j.save();
        uow.commit();
    }
    start(j.id, "typed secret");
    ASSERT_TRUE(wait_idle(std::chrono::seconds(20)));
    auto done = *store::Job::find(j.id);
    EXPECT_EQ(done.status, "error");
    EXPECT_EQ(done.message, "Connection has been deleted.");
    EXPECT_NE(done.log.find("] FAILED: Connection has been deleted.\n"), std::string::npos);
    EXPECT_TRUE(done.started_at && done.finished_at);
    // The password typed at the start is dropped even though the job failed.
    EXPECT_FALSE(detail::password_for(j.id).has_value());  // gone with the job

    // Cancelled before it got going.
    store::Job c;
    c.kind = "backup";
    {
        store::UnitOfWork uow;
        c.save();
        uow.commit();
    }
    remember_password(c.id, "pw");
    // The request is made before `start`, so it is already waiting when the job's thread first
    // looks. The job therefore ends without a start time, and its remembered password is dropped
    // on this path too.
    cancel(c.id);
    start(c.id);
    ASSERT_TRUE(wait_idle(std::chrono::seconds(20)));
    auto cc = *store::Job::find(c.id);
    EXPECT_EQ(cc.status, "cancelled");
    EXPECT_EQ(cc.message, "Cancelled before starting");
    EXPECT_FALSE(cc.started_at.has_value());
    EXPECT_TRUE(cc.finished_at.has_value());
    EXPECT_FALSE(detail::password_for(c.id).has_value());
}

}  // namespace
}  // namespace quorvel::backup
