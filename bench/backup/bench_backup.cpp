// Backup and restore jobs beside the same steps done by hand with the client programs and the
// 7z program, on generated databases, in the same run:
//
//   PostgreSQL: pg_dump -Fc, then 7z a -m0=copy -mhe=on -p...       (backup)
//               7z x, then pg_restore --no-owner --no-acl -d ...      (restore)
//   MariaDB:    mariadb-dump ..., then 7z a -mx1 -m0=lzma2 -mhe=on    (backup)
//               7z x, then mariadb db < dump.sql                      (restore)
//
// Sizes: QUORVEL_BENCH_PG_MB (default 400, the custom dump's size) and QUORVEL_BENCH_MY_MB
// (default 1000, the text dump's size); the data is generated to land near them. Also reported:
// the peak memory (VmHWM) of this process while a job runs (the job runs in-process, as in the
// server), and the longest gap between progress updates seen in the store during a dump.
// A size of 0 leaves that engine out.
// Needs the QUORVEL_TEST_* servers of tests/servers.sh (./do bench starts them).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "backup/jobs.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/process.h"
#include "dbdrivers/driver.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/records.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

// Times backup and restore jobs against the same work done with client programs and 7z, on tables
// it generates. main prepares a private configuration, a store and the connection records;
// bench_engine then fills a database, saves each job with queue, follows it with run_job and
// repeats the step through run_cmd. The backup has to come first, because both the restore job and
// the restore by hand read the archive it made. Jobs run inside this process, so its peak memory
// is read per job.
constexpr const char* kPassword = "bench-password";

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An unset or empty variable gives the default. Text that is not a number reads as 0, which leaves
// that engine out.
long env_long(const char* name, long def) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : def;
}

// Builds the connection data from variables such as QUORVEL_TEST_PG_HOST. No host means no server;
// with a host given, the port must be set too, since stoi throws on empty text.
std::optional<dbdrivers::ConnInfo> server(const std::string& which, const std::string& engine) {
    auto get = [&](const char* what) -> std::string {
        const char* v = std::getenv(("QUORVEL_TEST_" + which + "_" + what).c_str());
        return v ? v : "";
    };
    if (get("HOST").empty()) return std::nullopt;
    dbdrivers::ConnInfo ci;
    ci.engine = engine;
    ci.host = get("HOST");
    ci.port = std::stoi(get("PORT"));
    ci.username = get("USER");
    ci.password = get("PASSWORD");
    ci.name = "bench " + engine;
    return ci;
}

// On Linux, writing 5 here resets VmHWM to the current resident size. The temporary stream closes
// at the end of the statement, which sends the write out.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
long peak_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // Skips the six characters of the label; atol passes over the blanks and stops before the
        // unit, so "VmHWM:   20480 kB" gives 20480.
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Returns the wall time of one command. A non-zero exit ends the whole benchmark, because a sum
// with a failed step in it would compare nothing.
double run_cmd(const std::vector<std::string>& argv, core::EnvOverrides env = {},
               const std::optional<std::string>& stdin_path = std::nullopt) {
    double t0 = now_s();
    core::SpawnOptions so;
    so.argv = argv;
    so.env = std::move(env);
    so.stdin_path = stdin_path;
    core::Child c(so);
    int code = *c.wait();
    if (code != 0) {
        std::fprintf(stderr, "command failed (%d): %s\n%s\n", code, argv[0].c_str(),
                     c.stderr_tail().c_str());
        std::exit(1);
    }
    return now_s() - t0;
}

// Each call opens its own connection, so the commit is what lets the next call see the result.
void exec(dbdrivers::BaseDriver& d, const std::string& db, const std::string& sql) {
    auto c = d.connect(dbdrivers::DbChoice(db));
    auto cur = c->cursor();
    cur->execute(sql);
    cur->close();
    c->commit();
}

struct JobTiming {
    double seconds = 0;
    long peak_kb = 0;
    // Seconds between two changes of progress_bytes as the poll saw them, so it is no finer than
    // the 100 ms poll. The wait between the last change and the end of the dump is not counted.
    double max_progress_gap = 0;
    double dump_start = 0;  // seconds from the start until the dump's message was seen
    double dump_done = 0;   // seconds from the start until the message left the dump
    store::Job job;
};

// Starts the job and polls its row every 100 ms until it is final.
JobTiming run_job(std::int64_t id) {
    JobTiming t;
    // Without this the peak would still hold that of the data generation or of an earlier job.
    reset_peak();
    double t0 = now_s();
    backup::start(id);
    std::int64_t last_progress = -1;
    double last_change = 0;
    bool in_dump = false;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto j = *store::Job::find(id);
        double now = now_s();
        // The data phase is known only by these exact texts, one for backup and one for restore.
        // If a job's wording changes, the gap and both dump times stay 0.
        bool dumping = j.message == "Creating dump\u2026" || j.message == "Restoring data\u2026";
        // Takes the progress at entry as the starting point, so that time spent before the dump
        // does not count as a gap. A dump that begins and ends between two polls is not seen.
        if (dumping && !in_dump) {
            in_dump = true;
            t.dump_start = now - t0;
            last_change = now;
            last_progress = j.progress_bytes;
        }
        // Changes seen at 1.0 s and then at 1.4 s give a gap of 0.4 s.
        if (in_dump && dumping && j.progress_bytes != last_progress) {
            t.max_progress_gap = std::max(t.max_progress_gap, now - last_change);
            last_change = now;
            last_progress = j.progress_bytes;
        }
        if (in_dump && !dumping) {
            in_dump = false;
            t.dump_done = now - t0;
        }
        // Waits for the finish time as well as a final status, so the copy kept in t.job has both.
        if (j.finished() && j.finished_at) {
            t.job = j;
            break;
        }
    }
    // Includes up to about one poll interval after the job really ended.
    t.seconds = now_s() - t0;
    t.peak_kb = peak_kb();
    // A job that ended with warnings still counts as a result; any other end prints its log and
    // stops the benchmark.
    if (t.job.status != "done" && t.job.status != "warning") {
        std::fprintf(stderr, "job %lld: %s\n%s\n", static_cast<long long>(id),
                     t.job.message.c_str(), t.job.log.c_str());
        std::exit(1);
    }
    return t;
}

// Saves the job and returns its id. The commit comes before the return, so the row is in the store
// when run_job starts the job by that id.
std::int64_t queue(store::Job j) {
    store::UnitOfWork uow;
    j.save();
    uow.commit();
    return j.id;
}

// The ratio is job time over hand time: 12 s against 10 s prints 1.20x, and below 1 the job was
// faster. The peak comes in KiB and is printed in MiB.
void row(const char* what, double ours, double hand, long peak, double gap) {
    std::printf("| %-22s | %8.1f | %8.1f | %5.2fx | %7.1f | %5.1f |\n", what, ours, hand,
                ours / hand, peak / 1024.0, gap);
    std::fflush(stdout);
}

// Runs the whole comparison for one engine. conn is the stored record the jobs use, admin the
// direct access for setup and for the client programs; both must name the same server.
void bench_engine(const std::string& engine, long target_mb, const fs::path& dir,
                  const store::Connection& conn, const dbdrivers::ConnInfo& admin) {
    bool pg = engine == "postgresql";
    auto d = dbdrivers::driver_for(admin);
    std::string db = std::string("qv_bench_") + (pg ? "pg" : "my");
    // Clears what an interrupted run may have left under this fixed name.
    d->drop_database(db);
    d->create_database(db);
    // Hex text compresses to about half with zlib / LZMA; each row is ~ 100 bytes of dump.
    long rows = pg ? target_mb * 1'000'000 / 55 : target_mb * 1'000'000 / 110;
    double g0 = now_s();
    if (pg) {
        exec(*d, db, "create table t (id bigint primary key, a text, b text)");
        exec(*d, db,
             "insert into t select g, md5(g::text) || md5((g * 7)::text), md5((g * 13)::text) "
             "from generate_series(1, " +
                 std::to_string(rows) + ") g");
    } else {
        exec(*d, db, "create table t (id bigint primary key, a varchar(64), b varchar(32))");
        // Inserts at most a million rows per transaction from MariaDB's sequence tables. For
        // 9090909 rows the first is seq_1_to_1000000 and the tenth and last
        // seq_9000001_to_9090909.
        for (long done = 0; done < rows; done += 1'000'000) {
            long n = std::min(1'000'000L, rows - done);
            exec(*d, db,
                 "insert into t select seq, concat(md5(seq), md5(seq * 7)), md5(seq * 13) from "
                 "seq_" +
                     std::to_string(done + 1) + "_to_" + std::to_string(done + n));
        }
    }
    std::printf("\n%s: %ld rows generated in %.0f s\n", engine.c_str(), rows, now_s() - g0);
    std::printf("| %-22s | %8s | %8s | %6s | %7s | %5s |\n", "step", "job s", "hand s", "ratio",
                "peak MB", "gap s");
    std::printf("|%s|\n", std::string(78, '-').c_str());

    // The PostgreSQL programs take the password from this variable, so they do not stop to ask for
    // it.
    core::EnvOverrides penv = {{"PGPASSWORD", *admin.password}};
    std::string port = std::to_string(admin.port);
    fs::path hand = dir / ("hand_" + engine);
    fs::create_directories(hand);

    // Backup.
    store::Job b;
    b.kind = "backup";
    b.connection_id = conn.id;
    b.database = db;
    auto jt = run_job(queue(b));
    fs::path dump = hand / (pg ? "d.dump" : "d.sql");
    double h1, hdump;
    if (pg) {
        // hdump keeps the dump time alone while h1 goes on to collect the 7z time; their
        // difference is printed below as 7z's share.
        h1 = hdump = run_cmd({"pg_dump", "-h", admin.host, "-p", port, "-U", admin.username, "-d",
                              db, "-Fc", "-f", dump.string()},
                             penv);
        // The dump is already compressed, so 7z only stores and encrypts it; the plain SQL text of
        // the other branch is compressed here.
        h1 += run_cmd({"7z", "a", "-bd", "-m0=copy", "-mhe=on", std::string("-p") + kPassword,
                       (hand / "d.7z").string(), dump.string()});
    } else {
        h1 = hdump =
            run_cmd({"mariadb-dump", "-h", admin.host, "-P", port, "--protocol=TCP", "-u",
                     admin.username, "-p" + *admin.password, "--single-transaction", "--routines",
                     "--triggers", "--events", "--hex-blob", "--result-file=" + dump.string(), db});
        h1 += run_cmd({"7z", "a", "-bd", "-mx1", "-m0=lzma2", "-mmt=on", "-mhe=on",
                       std::string("-p") + kPassword, (hand / "d.7z").string(), dump.string()});
    }
    std::printf("  dump %.0f MB, archive %.0f MB\n", fs::file_size(dump) / 1e6,
                static_cast<double>(*jt.job.file_size) / 1e6);
    row("backup", jt.seconds, h1, jt.peak_kb, jt.max_progress_gap);
    // Where the job's time went, from its log (whole seconds) and the message changes.
    std::printf(
        "  by hand: dump %.1f s, 7z %.1f s; job: dump from %.1f until %.1f s, archive + digest "
        "%.1f s\n",
        hdump, h1 - hdump, jt.dump_start, jt.dump_done, jt.seconds - jt.dump_done);
    // Only the presence of the variable counts, so even "0" stops after the backup.
    if (std::getenv("QUORVEL_BENCH_BACKUP_ONLY")) {
        d->drop_database(db);
        fs::remove_all(hand);
        return;
    }

    // Restore into a new database.
    std::string target = db + "_r1", target2 = db + "_r2";
    d->drop_database(target);
    d->drop_database(target2);
    store::Job r;
    r.kind = "restore";
    r.connection_id = conn.id;
    r.database = target;
    r.target_database = target;
    r.restore_mode = "new";
    r.file_path = *jt.job.file_path;
    auto rt = run_job(queue(r));
    fs::path x = hand / "x";
    fs::create_directories(x);
    // Unpacks the job's archive rather than the one made by hand, so both restores start from the
    // same file.
    double h2 = run_cmd({"7z", "x", "-bd", "-y", std::string("-p") + kPassword, "-o" + x.string(),
                         *jt.job.file_path});
    // The dump inside is expected under the archive's own name, with .dump or .sql as its
    // extension.
    fs::path xdump = x / *jt.job.file_name;
    xdump.replace_extension(pg ? ".dump" : ".sql");
    // The job's target is not created here, so creating the database by hand belongs in the hand
    // time.
    double t0 = now_s();
    d->create_database(target2);
    h2 += now_s() - t0;
    if (pg) {
        h2 += run_cmd({"pg_restore", "-h", admin.host, "-p", port, "-U", admin.username, "-d",
                       target2, "--no-owner", "--no-acl", xdump.string()},
                      penv);
    } else {
        // The client reads the SQL from standard input, which is why the dump goes in as the last
        // argument of run_cmd.
        h2 += run_cmd({"mariadb", "-h", admin.host, "-P", port, "--protocol=TCP", "-u",
                       admin.username, "-p" + *admin.password, target2},
                      {}, xdump.string());
    }
    row("restore (new database)", rt.seconds, h2, rt.peak_kb, rt.max_progress_gap);
    d->drop_database(target);
    d->drop_database(target2);
    d->drop_database(db);
    fs::remove_all(hand);
}

}  // namespace

int main() {
    auto pg = server("PG", "postgresql");
    auto my = server("MY", "mysql");
    // Both servers are needed, even when a size of 0 leaves one engine out. A skipped run ends
    // with status 0.
    if (!pg || !my) {
        std::printf("bench_backup: QUORVEL_TEST_* servers not set, skipped\n");
        return 0;
    }
    fs::path dir = fs::temp_directory_path() / ("qv_bench_backup_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    core::Config cfg;
    cfg.FERNET_KEY = core::fernet_new_key();
    cfg.SECRET_KEY = "bench";
    cfg.DATA_DIR = dir / "data";
    cfg.MAX_PARALLEL_JOBS = 2;
    core::set_app_config(cfg);
    // The path must be set before upgrade, which prepares the store that the code below saves
    // into.
    store::Db::set_path(dir / "store.sqlite");
    store::upgrade();
    std::vector<store::Connection> conns;
    {
        store::UnitOfWork uow;
        // Must equal the password given to 7z, since the restore by hand opens the job's archive
        // with kPassword.
        store::set_backup_password(std::string(kPassword));
        // The order matters: below, conns[0] is taken as PostgreSQL and conns[1] as MariaDB.
        for (auto* ci : {&*pg, &*my}) {
            store::Connection c;
            c.name = ci->name;
            c.engine = ci->engine;
            c.host = ci->host;
            c.port = ci->port;
            c.username = ci->username;
            c.set_password(ci->password);
            c.save();
            // Copied after save, so that the record carries the id the jobs refer to.
            conns.push_back(c);
        }
        uow.commit();
    }
    std::printf(
        "bench_backup: job vs the same steps by hand (wall seconds; peak MB = VmHWM of "
        "the process running the job; gap = longest time between progress updates)\n");
    if (long mb = env_long("QUORVEL_BENCH_PG_MB", 400); mb > 0) {
        bench_engine("postgresql", mb, dir, conns[0], *pg);
    }
    if (long mb = env_long("QUORVEL_BENCH_MY_MB", 1000); mb > 0) {
        bench_engine("mysql", mb, dir, conns[1], *my);
    }
    // With an error code, a folder that cannot be removed neither throws nor changes the exit
    // status.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
