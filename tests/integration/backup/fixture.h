// Test fixture for the backup engine against the throw-away servers of tests/servers.sh: a
// temporary store and data folder, one connection record per engine, the stored backup
// password, and helpers to queue jobs, wait for them, and look at target databases and
// archives from outside (the 7z program).
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../dbdrivers/testenv.h"
#include "backup/jobs.h"
#include "common/test_servers.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/process.h"
#include "dbdrivers/driver.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/records.h"

namespace quorvel::backup::test {

namespace fs = std::filesystem;
using dbdrivers::ConnInfo;

using testing::random_suffix;

// Reads in binary so dump and archive bytes come back unchanged. A file that cannot be opened
// gives an empty string instead of an error, so a test that depends on the file checks that it
// exists first.
inline std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The folder has to exist already, and a failed write is not
// reported. The stream closes on return, so a job or program started afterwards finds the whole
// file.
inline void write_all(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

// Runs a program, returning its exit code and standard output (standard error folded in).
struct Ran {
    int code = -1;
    std::string out;
};
// The error text is appended after the standard output, not interleaved with it, so the order of
// lines across the two streams is lost. Callers use the text to explain an unexpected exit code.
inline Ran run_program(std::vector<std::string> argv, core::EnvOverrides env = {}) {
    core::RunOptions o;
    o.argv = std::move(argv);
    o.env = std::move(env);
    o.capture_stderr = true;
    o.timeout = std::chrono::seconds(120);
    auto r = core::run(o);
    return Ran{r.exit_code, r.out + r.err};
}

// Holds spaces and a two-byte UTF-8 letter, so it has to pass through storage and program
// arguments unaltered. The space before the 1 also ends the hex escape; without it the digit would
// be read as part of the escape.
inline const char* kPassword = "Archive pass \xC3\xA9 1";

class Env {
  public:
    // False (skip) when the servers are not there.
    bool setup(const std::string& engine) {
        engine_ = engine;
        auto ci = dbdrivers::testenv::server(engine == "postgresql" ? "PG" : "MY", engine);
        // Leaves before a folder or database name is recorded, so the teardown that still follows
        // a skipped SetUp has nothing to drop or remove.
        if (!ci) return false;
        admin = *ci;
        dir = fs::temp_directory_path() / ("qv_backup_" + random_suffix());
        fs::create_directories(dir);
        // A new key for each environment. A second process that opens the same store has to be
        // given this same key, as the restart tests do on the command line.
        cfg.FERNET_KEY = core::fernet_new_key();
        cfg.SECRET_KEY = "test-secret-key";
        cfg.DATA_DIR = dir / "data";
        cfg.MAX_PARALLEL_JOBS = 2;
        cfg.STAGING_KEEP_HOURS = 24;
        cfg.ARCHIVE_THREADS = 2;
        core::set_app_config(cfg);
        // The path comes first so that the upgrade builds the tables in this test's own file; the
        // records below need those tables.
        store::Db::set_path(dir / "store.sqlite");
        store::upgrade();
        store::UnitOfWork uow;
        store::set_backup_password(std::string(kPassword));
        store::Connection c;
        // The spaces and parentheses are deliberate: this name becomes part of file names, so the
        // tests also cover its conversion by safe_name.
        c.name = engine == "postgresql" ? "Sales DB (pg) " + random_suffix()
                                        : "Sales DB (my) " + random_suffix();
        c.engine = engine;
        c.host = admin.host;
        c.port = admin.port;
        c.username = admin.username;
        c.set_password(admin.password);
        c.save();
        // Copied after the save so that conn carries the id which the queued jobs refer to.
        conn = c;
        uow.commit();
        return true;
    }

    // The order matters: jobs get up to 60 seconds to end before their databases and files are
    // taken away. The clock is reset because it lives outside this object and a fixed time would
    // carry over into the next test.
    void teardown() {
        wait_idle(std::chrono::seconds(60));
        set_job_clock({});
        for (const auto& db : dbs_) {
            // One failed drop must not keep the others from running. The list can also hold names
            // whose database was not created, or which a job has already removed.
            try {
                driver()->drop_database(db);
            } catch (...) {
            }
        }
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    bool pg() const { return engine_ == "postgresql"; }
    std::unique_ptr<dbdrivers::BaseDriver> driver() const { return dbdrivers::driver_for(admin); }

    // A fresh database name, dropped at teardown (with the names an overwrite derives from it).
    std::string new_db(const std::string& prefix = "qv_bk_") {
        // Only reserves a name and creates nothing, which is what a restore in "new" mode needs as
        // its target. It is recorded right away, so the database is dropped even if the test ends
        // early.
        std::string db = prefix + random_suffix();
        track(db);
        return db;
    }
    // For names that new_db did not hand out, such as the "_old_" database that a PostgreSQL
    // overwrite keeps. Teardown does not find those by itself.
    void track(const std::string& db) { dbs_.push_back(db); }
    // Creates a database holding `sql`.
    std::string make_db(const std::string& sql) {
        std::string db = new_db();
        driver()->create_database(db);
        exec(db, sql);
        return db;
    }

    // Runs statements (separated by ";\n") on the database and commits.
    void exec(const std::string& db, const std::string& sql) {
        // All statements share one connection and are committed together at the end. The split is
        // purely textual, so a semicolon followed by a line break inside a literal or function
        // body would cut the statement in two.
        auto c = driver()->connect(dbdrivers::DbChoice(db));
        auto cur = c->cursor();
        std::size_t start = 0;
        while (start < sql.size()) {
            auto end = sql.find(";\n", start);
            // The last statement needs no terminator. For "a;\nb" the first round takes "a" and
            // moves start to 3; the second finds no separator, takes "b" and moves start past the
            // end, which stops the loop.
            if (end == std::string::npos) end = sql.size();
            std::string st = sql.substr(start, end - start);
            if (st.find_first_not_of(" \n\t") != std::string::npos) cur->execute(st);
            start = end + 2;
        }
        cur->close();
        c->commit();
        c->close();
    }
    // Gives the first column of the first row as text. No row and SQL NULL both come back as an
    // empty string, so a test cannot tell them apart here.
    std::string scalar(const std::string& db, const std::string& sql) {
        auto c = driver()->connect(dbdrivers::DbChoice(db));
        auto cur = c->cursor();
        cur->execute(sql);
        auto row = cur->fetch_one();
        std::string out =
            row && !row->empty() && !(*row)[0].is_null() ? (*row)[0].param_text() : "";
        cur->close();
        c->rollback();
        c->close();
        return out;
    }
    bool exists(const std::string& db) { return driver()->database_exists(db); }

    // Queues a job, commits it and starts it.
    std::int64_t backup_job(const std::string& db, const std::string& trigger = "manual") {
        store::Job j;
        j.kind = "backup";
        j.connection_id = conn.id;
        j.connection_name = conn.name;
        j.database = db;
        j.trigger = trigger;
        j.message = "Waiting in queue";
        return queue(j);
    }
    // The mode is "new" or "overwrite". A typed password is passed on to start and is not set on
    // the job record; left empty, the job has the stored backup password to work with.
    std::int64_t restore_job(const fs::path& file, const std::string& target,
                             const std::string& mode, const std::string& password = "") {
        store::Job j;
        j.kind = "restore";
        j.connection_id = conn.id;
        j.connection_name = conn.name;
        j.database = target;
        j.target_database = target;
        j.restore_mode = mode;
        j.source_label = file.filename().string();
        j.file_path = file.string();
        j.message = "Waiting in queue";
        return queue(j, password);
    }
    // With start_it false the job stays queued, so that another process can run it or a test can
    // look at it unstarted.
    std::int64_t queue(store::Job j, const std::string& password = "", bool start_it = true) {
        {
            // The inner block ends the unit of work before start is called. Start receives just
            // the id, so the row has to be committed by then.
            store::UnitOfWork uow;
            j.save();
            uow.commit();
        }
        if (start_it) start(j.id, password);
        return j.id;
    }

    // The id must belong to a saved job, because the lookup result is dereferenced unchecked.
    store::Job job(std::int64_t id) { return *store::Job::find(id); }
    // Waits until the job is final.
    store::Job finish(std::int64_t id, int seconds = 120) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            auto j = job(id);
            // Waits for the end time as well as a final status, so callers do not see a
            // half-completed record. On timeout the test is marked failed and the job is returned
            // as it stands, which lets the caller's own checks still print its log.
            if (j.finished() && j.finished_at) return j;
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "job " << id << " did not finish: " << j.status << " "
                              << j.message;
                return j;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Waits until the job's message is `message`.
    bool wait_message(std::int64_t id, const std::string& message, int seconds = 60) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            auto j = job(id);
            // Tested before the finished check, so a job's closing message can match too. The
            // record is read every 50 ms, so a message shown for less time than that can be
            // missed.
            if (j.message == message) return true;
            if (j.finished()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // A backup of `db`, done; its archive path.
    fs::path backup_of(const std::string& db) {
        auto j = finish(backup_job(db));
        // An EXPECT, since the fatal ASSERT forms cannot be used in a function that returns a
        // value. After a failure the path may be empty.
        EXPECT_EQ(j.status, "done") << j.message << "\n" << j.log;
        return j.file_path.value_or("");
    }

    // Makes a file in uploads (as the upload view would).
    fs::path upload(const std::string& name, const std::string& data) {
        fs::path p = cfg.DATA_DIR / "uploads" / name;
        fs::create_directories(p.parent_path());
        write_all(p, data);
        return p;
    }
    fs::path upload_copy(const fs::path& from, const std::string& name) {
        fs::path p = cfg.DATA_DIR / "uploads" / name;
        fs::create_directories(p.parent_path());
        fs::copy_file(from, p, fs::copy_options::overwrite_existing);
        return p;
    }

    // An archive made by the 7z program from `files` (in a folder of their own).
    fs::path seven_zip(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       const std::string& password) {
        fs::path src = dir / ("7zsrc_" + random_suffix());
        fs::create_directories(src);
        // Encrypts the file names as well as the data, so even listing the archive takes the
        // password. The arguments go to the program without a shell, so spaces in the password
        // need no quoting. The "a" command adds to an existing archive, so use a fresh name for
        // each call.
        std::vector<std::string> argv = {"7z",
                                         "a",
                                         "-bd",
                                         "-mhe=on",
                                         "-p" + password,
                                         (cfg.DATA_DIR / "uploads" / name).string()};
        fs::create_directories(cfg.DATA_DIR / "uploads");
        for (const auto& [n, data] : files) {
            write_all(src / n, data);
            argv.push_back((src / n).string());
        }
        auto r = run_program(argv);
        EXPECT_EQ(r.code, 0) << r.out;
        return cfg.DATA_DIR / "uploads" / name;
    }

    std::string engine_;
    ConnInfo admin;
    core::Config cfg;
    fs::path dir;
    store::Connection conn;

  private:
    std::vector<std::string> dbs_;
};

class BackupTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        // The skip returns from SetUp and the test body does not run, but the framework still
        // calls TearDown.
        if (!env.setup(GetParam())) GTEST_SKIP() << "QUORVEL_TEST_* servers not set";
    }
    void TearDown() override { env.teardown(); }
    Env env;
};

// One engine only; the environment is torn down also when an assertion ends the test early.
template <const char* Engine>
class OneEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!env.setup(Engine)) GTEST_SKIP() << "QUORVEL_TEST_* servers not set";
    }
    void TearDown() override { env.teardown(); }
    Env env;
};
// Named arrays, because a string literal cannot be passed directly as a template argument.
inline constexpr char kPostgres[] = "postgresql";
inline constexpr char kMysql[] = "mysql";
using PgBackupTest = OneEngineTest<kPostgres>;
using MyBackupTest = OneEngineTest<kMysql>;

// Gives the suffix of the generated test names, which may hold just letters, digits and
// underscores.
inline std::string engine_name(const ::testing::TestParamInfo<std::string>& info) {
    return info.param == "postgresql" ? "pg" : "mysql";
}

}  // namespace quorvel::backup::test
