// Restore jobs on both engines with the real restore programs: round trips of our archives into
// a new database and over an existing one (old contents kept), plain dump files, archives made
// by 7-Zip with another password, and the refusals of the failure table.
#include "backup/internal.h"
#include "fixture.h"

namespace quorvel::backup::test {
namespace {

// The old and new contents have the same table but different rows, so the text returned by names()
// tells which of them a database holds: "old" or "new,café".
const char* kOld =
    "create table item (id int primary key, name varchar(40));\n"
    "insert into item values (1, 'old')";
// The second name has a non-ASCII letter, so a dump or restore that mixes up character sets shows
// up as a changed string.
const char* kNew =
    "create table item (id int primary key, name varchar(40));\n"
    "insert into item values (1, 'new'), (2, 'caf\xC3\xA9')";

// Condenses the table into one string that can be compared in a single check. The explicit order
// by id keeps the result stable, since neither engine promises a row order without it.
std::string names(Env& env, const std::string& db) {
    return env.scalar(db, env.pg() ? "select string_agg(name, ',' order by id) from item"
                                   : "select group_concat(name order by id) from item");
}

// A plain dump of `db` made by the engine's own program.
fs::path plain_dump(Env& env, const std::string& db, const std::string& name) {
    fs::path out = env.cfg.DATA_DIR / "uploads" / name;
    fs::create_directories(out.parent_path());
    Ran r;
    if (env.pg()) {
        // Writes the custom format whatever suffix the name has, so a caller can put a custom dump
        // into a file called .sql. The password travels in the environment because pg_dump has no
        // option that takes one.
        r = run_program({"pg_dump", "-h", env.admin.host, "-p", std::to_string(env.admin.port),
                         "-U", env.admin.username, "-Fc", "-f", out.string(), db},
                        {{"PGPASSWORD", *env.admin.password}});
    } else {
        // TCP is forced because the client would otherwise use the local socket when the host is
        // "localhost", and ignore the port of the test server.
        r = run_program({"mariadb-dump", "-h", env.admin.host, "-P", std::to_string(env.admin.port),
                         "--protocol=TCP", "-u", env.admin.username, "-p" + *env.admin.password,
                         "--result-file=" + out.string(), db});
    }
    EXPECT_EQ(r.code, 0) << r.out;
    return out;
}

// Takes one archive through three restores: into a free name, in overwrite mode to a name that
// does not exist, and in new mode to a name that is now taken.
TEST_P(BackupTest, RoundTripIntoNewDatabase) {
    std::string src = env.make_db(kNew);
    fs::path archive = env.backup_of(src);
    std::string target = env.new_db();
    auto j = env.finish(env.restore_job(archive, target, "new"));
    ASSERT_EQ(j.status, "done") << j.message << "\n" << j.log;
    EXPECT_EQ(j.message, "Database " + target + " created from backup.");
    EXPECT_EQ(names(env, target), "new,caf\xC3\xA9");
    EXPECT_NE(j.log.find("] Restore " + archive.filename().string() + " -> " + env.conn.name +
                         " / " + target + " (mode: new)\n"),
              std::string::npos)
        << j.log;
    // This line names the source database, not the target, so it shows that the job read the
    // description stored in the archive.
    EXPECT_NE(j.log.find("] Backup contents: " + env.conn.name + " / " + src + " created "),
              std::string::npos);
    EXPECT_NE(j.log.rfind("] Database " + target + " created from backup.\n"), std::string::npos);
    // The work folder is per job and has to be gone once the job is final.
    EXPECT_FALSE(fs::exists(env.cfg.DATA_DIR / "work" / ("job" + std::to_string(j.id))));
    EXPECT_TRUE(fs::exists(archive));  // the source stays until the clean-up

    // Overwrite of a database that does not exist is a new restore.
    std::string other = env.new_db();
    // The name is reserved but no database exists under it, so there is nothing to keep. The
    // message is therefore the one of a new restore, without any mention of an old database.
    auto o = env.finish(env.restore_job(archive, other, "overwrite"));
    EXPECT_EQ(o.status, "done") << o.log;
    EXPECT_EQ(o.message, "Database " + other + " created from backup.");
    EXPECT_EQ(names(env, other), "new,caf\xC3\xA9");

    // A new restore into an existing database is refused and changes nothing.
    auto e = env.finish(env.restore_job(archive, target, "new"));
    EXPECT_EQ(e.status, "error");
    EXPECT_EQ(e.message,
              "Database " + target + " already exists. Choose another name or use overwrite mode.");
}

// The engines keep the old contents in different ways: PostgreSQL renames the old database, while
// MySQL writes a dump of it to a file. Hence the two branches.
TEST_P(BackupTest, OverwriteKeepsTheOldContents) {
    std::string src = env.make_db(kNew);
    fs::path archive = env.backup_of(src);
    std::string target = env.make_db(kOld);
    // Fixed so that the names derived from the time can be written out in full. They stop at the
    // minute: 14:07:09 gives "_old_20240305_1407" without the seconds.
    set_job_clock([] { return core::from_civil({2024, 3, 5, 14, 7, 9}); });
    auto j = env.finish(env.restore_job(archive, target, "overwrite"));
    ASSERT_EQ(j.status, "done") << j.message << "\n" << j.log;
    EXPECT_EQ(names(env, target), "new,caf\xC3\xA9");
    if (env.pg()) {
        std::string keep = target + "_old_20240305_1407";
        // The kept database outlives the job on purpose, so the test has to hand its name to
        // teardown.
        env.track(keep);
        EXPECT_EQ(j.message, target + " has been overwritten. Old database: " + keep + ".");
        EXPECT_EQ(names(env, keep), "old");
        EXPECT_FALSE(env.exists(target + "__quorvel_tmp"));
        EXPECT_NE(j.log.find("] Old database kept as " + keep +
                             ". Delete it manually once you are sure.\n"),
                  std::string::npos);

        // A second overwrite in the same minute fails at the swap (the keep-as name is taken);
        // the target keeps the first overwrite's contents and the temporary database goes.
        fs::path old_archive = env.backup_of(env.make_db(kOld));
        auto again = env.finish(env.restore_job(old_archive, target, "overwrite"));
        EXPECT_EQ(again.status, "error");
        // Searching backwards from position 0 can match just at the start, so this asks whether
        // the message begins with the text.
        EXPECT_EQ(again.message.rfind("Unexpected error: ", 0), 0u) << again.message;
        EXPECT_NE(again.message.find("already exists"), std::string::npos) << again.message;
        EXPECT_NE(again.log.find("] Temporary database " + target + "__quorvel_tmp deleted; " +
                                 target + " is unchanged.\n"),
                  std::string::npos)
            << again.log;
        EXPECT_EQ(names(env, target), "new,caf\xC3\xA9");
        EXPECT_FALSE(env.exists(target + "__quorvel_tmp"));
    } else {
        // The connection name goes through safe_name because it has spaces and parentheses; the
        // database name is used as it is.
        std::string file =
            safe_name(env.conn.name) + "_" + target + "_before-restore_20240305_1407.sql";
        fs::path safety = env.cfg.DATA_DIR / "pengaman" / file;
        EXPECT_EQ(j.message, target + " has been overwritten. Safety backup: " + file + ".");
        ASSERT_TRUE(fs::exists(safety));
        // The quotes belong to the search: they match the value in the dump's insert statement and
        // not some other use of the word.
        EXPECT_NE(read_all(safety).find("'old'"), std::string::npos);
        EXPECT_NE(j.log.find("] Safety backup: " + safety.string() + "\n"), std::string::npos);
    }
}

TEST_P(BackupTest, PlainDumpFiles) {
    std::string src = env.make_db(kNew);
    // The upper-case suffixes check that case does not matter. "custom-named.sql" is a
    // custom-format dump under a plain SQL name, so it restores correctly just if the content
    // decides which program is used.
    std::vector<std::string> names_to_try =
        env.pg() ? std::vector<std::string>{"plain.dump", "plain.BACKUP", "custom-named.sql"}
                 : std::vector<std::string>{"plain.sql", "PLAIN.SQL"};
    for (const auto& name : names_to_try) {
        fs::path dump = plain_dump(env, src, name);
        std::string target = env.new_db();
        auto j = env.finish(env.restore_job(dump, target, "new"));
        EXPECT_EQ(j.status, "done") << name << ": " << j.message << "\n" << j.log;
        EXPECT_EQ(names(env, target), "new,caf\xC3\xA9") << name;
        // A bare dump has no description beside it, so this log line must be absent.
        EXPECT_EQ(j.log.find("Backup contents"), std::string::npos);
        EXPECT_TRUE(fs::exists(dump));  // read where it lies
    }
}

// Covers a wrong and a typed password, archives with too many or no dumps, and a truncated
// archive. Each refusal with a target to check must leave no database behind.
TEST_P(BackupTest, ArchivePasswordsAndContents) {
    std::string src = env.make_db(kNew);
    fs::path dump = plain_dump(env, src, env.pg() ? "inner.dump" : "inner.sql");
    std::string dump_bytes = read_all(dump);
    std::string ext = env.pg() ? ".dump" : ".sql";
    // Made with a password other than the stored one, so a restore without a typed password has to
    // fail on opening it.
    fs::path other = env.seven_zip("other.7z", {{"x" + ext, dump_bytes}}, "another password");

    std::string t1 = env.new_db();
    auto wrong = env.finish(env.restore_job(other, t1, "new"));
    EXPECT_EQ(wrong.status, "error");
    EXPECT_EQ(wrong.message,
              "Failed to open .7z file: wrong password or corrupted file (wrong password). Try "
              "entering the file password manually.");
    EXPECT_FALSE(env.exists(t1));

    // Uses the same target name again in "new" mode, which works because the failed attempt before
    // it did not create the database.
    auto typed = env.finish(env.restore_job(other, t1, "new", "another password"));
    EXPECT_EQ(typed.status, "done") << typed.message << "\n" << typed.log;
    EXPECT_EQ(names(env, t1), "new,caf\xC3\xA9");
    // A typed password must not end up in the job log, which is stored and shown.
    EXPECT_EQ(typed.log.find("another password"), std::string::npos);

    // Not exactly one dump inside.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
    };
    // The first case has two files that each count as a dump, .dump or .sql depending on the
    // engine plus b.sql; the second has none. Both miss the required count of one.
    std::vector<Case> cases = {
        {"two.7z", {{"a" + ext, dump_bytes}, {"b.sql", "select 1;"}}},
        {"none.7z", {{"readme.txt", "hello"}}},
    };
    for (const auto& c : cases) {
        // Packed with the stored password, so the archive opens and the refusal can come from its
        // contents alone.
        fs::path a = env.seven_zip(c.name, c.files, kPassword);
        std::string t = env.new_db();
        auto j = env.finish(env.restore_job(a, t, "new"));
        EXPECT_EQ(j.status, "error") << c.name;
        EXPECT_EQ(j.message,
                  "Unrecognized .7z contents (must contain exactly one .dump or .sql file).")
            << c.name;
        EXPECT_FALSE(env.exists(t));
    }

    // A damaged archive.
    std::string bytes = read_all(env.backup_of(src));
    // A 7z archive keeps its index at the end, so cutting it in half removes the list of contents
    // while the start still looks like an archive.
    bytes.resize(bytes.size() / 2);
    fs::path cut = env.upload("cut.7z", bytes);
    auto damaged = env.finish(env.restore_job(cut, env.new_db(), "new"));
    EXPECT_EQ(damaged.status, "error");
    // The text in the parentheses is left out of the comparison; the test fixes just the part of
    // the message before it.
    EXPECT_EQ(
        damaged.message.rfind("Failed to open .7z file: wrong password or corrupted file (", 0), 0u)
        << damaged.message;
}

// All refused jobs aim at the same target, so the checks at the end cover them together: the old
// row is still there and no safety dump was written.
TEST_P(BackupTest, RefusalsThatChangeNothing) {
    std::string target = env.make_db(kOld);
    // Engine mismatch: the other engine's dump.
    fs::path foreign = env.pg()
                           ? env.upload("shop.sql", "-- MariaDB dump\ncreate table x (a int);\n")
                           : env.upload("shop.dump", "PGDMP\x01\x0e");
    auto m = env.finish(env.restore_job(foreign, target, "overwrite"));
    EXPECT_EQ(m.status, "error");
    EXPECT_EQ(m.message, env.pg() ? "This file is a mysql backup and cannot be restored to a "
                                    "PostgreSQL connection."
                                  : "This file is a postgresql backup and cannot be restored to a "
                                    "MySQL / MariaDB connection.");
    // A .sql file that starts with the custom-dump signature is taken as PostgreSQL.
    if (!env.pg()) {
        // Here suffix and content disagree, and the content has to win.
        fs::path sig = env.upload("sig.sql", "PGDMP rest");
        auto s = env.finish(env.restore_job(sig, target, "overwrite"));
        EXPECT_EQ(s.message,
                  "This file is a postgresql backup and cannot be restored to a "
                  "MySQL / MariaDB connection.");
    }
    // Source gone.
    auto gone = env.finish(env.restore_job(env.dir / "nothing.sql", target, "overwrite"));
    EXPECT_EQ(gone.message, "Restore source file is not on the server.");
    // No password for an archive.
    {
        // Removes the stored password for the rest of the test, so this part has to come after
        // anything that relies on it. The block commits the change before the next job is queued.
        store::UnitOfWork uow;
        store::set_backup_password(std::nullopt);
        uow.commit();
    }
    fs::path a = env.seven_zip("nopw.7z", {{"x.sql", "select 1;"}}, "pw");
    // No password is typed either, so the job has none to try and must say so instead of reporting
    // a wrong one.
    auto nopw = env.finish(env.restore_job(a, target, "overwrite"));
    EXPECT_EQ(nopw.message, "Backup file password is not set.");
    EXPECT_EQ(names(env, target), "old");
    // The folder may be absent or empty; either way no job got as far as saving the old contents.
    EXPECT_TRUE(!fs::exists(env.cfg.DATA_DIR / "pengaman") ||
                fs::is_empty(env.cfg.DATA_DIR / "pengaman"));
}

// Each broken dump is restored twice, into a new name and over an existing database, because the
// clean-up differs: the first must delete what it created, the second must leave the old contents
// in place.
TEST_P(BackupTest, FailedRestoresCleanUp) {
    std::string target = env.make_db(kOld);
    if (env.pg()) {
        // A custom dump that pg_restore cannot read at all.
        fs::path bad = env.upload("bad.dump", std::string("PGDMP") + std::string(200, '\x7f'));
        std::string fresh = env.new_db();
        auto n = env.finish(env.restore_job(bad, fresh, "new"));
        EXPECT_EQ(n.status, "error");
        EXPECT_EQ(n.message.rfind("pg_restore failed (code 1): ", 0), 0u) << n.message;
        EXPECT_NE(n.log.find("] Incomplete database " + fresh + " deleted.\n"), std::string::npos);
        EXPECT_FALSE(env.exists(fresh));
        auto o = env.finish(env.restore_job(bad, target, "overwrite"));
        EXPECT_EQ(o.status, "error");
        // On PostgreSQL the overwrite fills a separate temporary database first, so a failure
        // there costs just that database and the target is not touched.
        EXPECT_NE(o.log.find("] Temporary database " + target + "__quorvel_tmp deleted; " + target +
                             " is unchanged.\n"),
                  std::string::npos)
            << o.log;
        EXPECT_FALSE(env.exists(target + "__quorvel_tmp"));
        EXPECT_EQ(names(env, target), "old");
    } else {
        // A dump that fails half-way: the new database goes; an overwrite puts the old contents
        // back from the safety dump.
        fs::path bad = env.upload("bad.sql",
                                  "create table item (id int primary key, name varchar(40));\n"
                                  "insert into item values (1, 'partial');\n"
                                  "this is not sql;\n");
        std::string fresh = env.new_db();
        auto n = env.finish(env.restore_job(bad, fresh, "new"));
        EXPECT_EQ(n.status, "error");
        EXPECT_EQ(n.message.rfind("mysql failed (code 1): ", 0), 0u) << n.message;
        EXPECT_FALSE(env.exists(fresh));
        auto o = env.finish(env.restore_job(bad, target, "overwrite"));
        EXPECT_EQ(o.status, "error");
        EXPECT_EQ(o.message.rfind("mysql failed (code 1): ", 0), 0u) << o.message;
        // Here the target itself was changed, so the message must tell the user that the old
        // contents came back from the safety dump.
        EXPECT_NE(o.message.find("The previous contents of " + target +
                                 " were put back from the safety backup."),
                  std::string::npos)
            << o.message;
        EXPECT_NE(o.log.find("previous contents put back from the safety backup"),
                  std::string::npos);
        EXPECT_EQ(names(env, target), "old");

        // Hostile dumps: the client's shell escape and LOCAL INFILE are refused.
        fs::path marker = env.dir / "marker";
        fs::path evil =
            env.upload("evil.sql", "create table t (a text);\n\\! touch " + marker.string() +
                                       "\nload data local infile '/etc/hostname' into table t;\n");
        std::string e = env.new_db();
        auto ev = env.finish(env.restore_job(evil, e, "new"));
        // The job must end in an error, not skip the refused lines and report success.
        EXPECT_EQ(ev.status, "error") << ev.log;
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST_F(PgBackupTest, ErrorsIgnoredStillSwap) {
    // A dump whose table belongs to a role that no longer exists when it is restored with
    // owners kept: pg_restore reports "errors ignored on restore" and exits 1.
    std::string role = "qv_gone_" + random_suffix();
    std::string src = env.make_db(kNew);
    env.exec("postgres", "create role " + role);
    env.exec(src, "alter table item owner to " + role);
    // Has to be taken while the role still owns the table, so that the archive records that owner.
    fs::path archive = env.backup_of(src);
    // PostgreSQL refuses to drop a role that still owns something, so the table goes first. The
    // archive already has its rows.
    env.exec(src, "drop table item");
    env.exec("postgres", "drop role " + role);
    std::string target = env.make_db(kOld);
    auto j = env.finish(env.restore_job(archive, target, "overwrite"));
    // The table and its rows do arrive; just the change of owner fails. That is neither a clean
    // "done" nor an "error", and the swap must still take place.
    EXPECT_EQ(j.status, "warning") << j.message << "\n" << j.log;
    EXPECT_NE(j.message.find(" has been overwritten. Old database: "), std::string::npos);
    EXPECT_NE(j.message.find(". There were warnings, see the log."), std::string::npos);
    EXPECT_NE(j.log.find("errors ignored on restore"), std::string::npos);
    EXPECT_EQ(names(env, target), "new,caf\xC3\xA9");
    // The clock is not fixed in this test, so the kept name ends in the real time and has to be
    // looked up on the server.
    std::string keep = env.scalar(
        "postgres", "select datname from pg_database where datname like '" + target + "_old_%'");
    env.track(keep);
    EXPECT_EQ(names(env, keep), "old");
}

// Two overwrites of one database at once run one after the other: they never share the
// temporary database, and both keep what they replaced.
TEST_F(PgBackupTest, ConcurrentOverwritesOfOneDatabase) {
    fs::path first = env.backup_of(env.make_db(kOld));
    fs::path second = env.backup_of(env.make_db(kNew));
    std::string target = env.make_db(
        "create table item (id int primary key, name varchar(40));\n"
        "insert into item values (1, 'original')");
    // Shared ownership, because the clock function is kept by the job code and can be called after
    // this test body has returned. Atomic, because two jobs may ask for the time from different
    // threads.
    auto minute = std::make_shared<std::atomic<int>>(0);
    // Each call moves the time on by one minute: 10:00, 10:01, 10:02 and so on. With a standing
    // clock both overwrites would want the same "_old_" name and the second would fail at its
    // swap.
    set_job_clock([minute] { return core::from_civil({2024, 3, 5, 10, minute->fetch_add(1), 0}); });
    auto a = env.restore_job(first, target, "overwrite");
    auto b = env.restore_job(second, target, "overwrite");
    auto ja = env.finish(a), jb = env.finish(b);
    EXPECT_EQ(ja.status, "done") << ja.log;
    EXPECT_EQ(jb.status, "done") << jb.log;
    // The names differ just in their time suffix, so sorting them as text also puts them in the
    // order of the swaps.
    std::string kept =
        env.scalar("postgres",
                   "select string_agg(datname, ',' order by datname) from pg_database where "
                   "datname like '" +
                       target + "_old_%'");
    std::istringstream names_in(kept);
    std::vector<std::string> keeps;
    // Splits the comma-separated list and registers each database for teardown before any check
    // can end the test.
    for (std::string n; std::getline(names_in, n, ',');) {
        keeps.push_back(n);
        env.track(n);
    }
    // Fatal on purpose, since the checks below index both entries.
    ASSERT_EQ(keeps.size(), 2u) << kept;
    // Whichever ran first replaced the original; the other replaced the first one's result.
    std::string a_first = names(env, keeps[0]);
    // The earliest kept database must hold the original row, whichever job got there first.
    EXPECT_EQ(a_first, "original");
    std::string last = names(env, target);
    // Both orders are valid. If the first archive was restored first, the target ends with the new
    // rows and keeps[1] holds "old"; in the reverse order it is the other way round. In either
    // case the two must differ.
    EXPECT_TRUE(last == "old" || last == "new,caf\xC3\xA9") << last;
    EXPECT_NE(names(env, keeps[1]), last);
    EXPECT_FALSE(env.exists(target + "__quorvel_tmp"));
}

// The first rename of a swap went through and the second failed: the target gets its name back.
TEST_F(PgBackupTest, HalfSwapIsUndone) {
    // Builds the half-finished state by hand: the old contents exist under the kept name, and the
    // target name is reserved but has no database.
    std::string target = env.new_db();
    std::string keep = target + "_old_x";
    env.track(keep);
    auto d = env.driver();
    d->create_database(keep);
    env.exec(keep, kOld);
    bool restored = false;
    auto note = detail::undo_half_swap(*d, target, keep, restored);
    EXPECT_TRUE(restored);
    // Fatal, because the note is dereferenced in the next check.
    ASSERT_TRUE(note.has_value());
    EXPECT_NE(note->find("renamed back to " + target), std::string::npos);
    EXPECT_TRUE(env.exists(target));
    EXPECT_FALSE(env.exists(keep));
    // Reading the old row under the target name shows that the database was renamed back with its
    // contents, not replaced by an empty one.
    EXPECT_EQ(names(env, target), "old");
    // Nothing to undo when the target was never renamed.
    EXPECT_FALSE(detail::undo_half_swap(*d, target, keep, restored).has_value());
}

}  // namespace
}  // namespace quorvel::backup::test
