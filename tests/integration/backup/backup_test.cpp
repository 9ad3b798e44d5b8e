// Backup jobs on both engines with the real dump programs: the archive as the 7z program sees
// it (name, member order, coders, hidden header, meta document bytes), the job's messages and
// log lines, and the failures that stop a backup before or during the dump.
#include <set>

#include "fixture.h"

namespace quorvel::backup::test {
namespace {

core::Timestamp example_time() {
    return core::from_civil({2024, 3, 5, 14, 7, 9});
}

TEST_P(BackupTest, ArchiveAsSevenZipSeesIt) {
    // The example's connection and database; the letter outside ASCII at the end of the name
    // disappears from the file name but stays in the meta document.
    {
        store::UnitOfWork uow;
        env.conn.name = "Sales DB (\xC3\xA9)";
        env.conn.save();
        uow.commit();
    }
    std::string db = "shop";
    env.track(db);
    env.driver()->drop_database(db);
    env.driver()->create_database(db);
    env.exec(db,
             "create table item (id int primary key, name varchar(40));\n"
             "insert into item values (1, 'caf\xC3\xA9'), (2, 'tea')");
    set_job_clock(example_time);
    auto j = env.finish(env.backup_job(db));
    ASSERT_EQ(j.status, "done") << j.message << "\n" << j.log;
    EXPECT_EQ(j.message, "Ready to download");

    std::string base = "Sales-DB_shop_20240305_140709";
    std::string dump_name = base + (env.pg() ? ".dump" : ".sql");
    fs::path archive = env.cfg.DATA_DIR / "staging" / (base + ".7z");
    ASSERT_EQ(j.file_path.value_or(""), archive.string());
    EXPECT_EQ(j.file_name.value_or(""), base + ".7z");
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(archive.string() + ".part"));
    EXPECT_EQ(j.file_size.value_or(0), static_cast<std::int64_t>(fs::file_size(archive)));
    EXPECT_EQ(j.progress_bytes, *j.file_size);
    EXPECT_EQ(j.sha256.value_or(""), sha256_file(archive));
    EXPECT_FALSE(fs::exists(env.cfg.DATA_DIR / "work" / ("job" + std::to_string(j.id))));

    // Without the password nothing is listed, not even the names.
    auto listed = run_program({"7z", "l", "-bd", "-p", archive.string()});
    EXPECT_NE(listed.code, 0);
    EXPECT_EQ(listed.out.find(dump_name), std::string::npos) << listed.out;

    auto slt =
        run_program({"7z", "l", "-slt", "-bd", std::string("-p") + kPassword, archive.string()});
    ASSERT_EQ(slt.code, 0) << slt.out;
    auto dump_at = slt.out.find("Path = " + dump_name);
    auto meta_at = slt.out.find("Path = quorvel.json");
    ASSERT_NE(dump_at, std::string::npos) << slt.out;
    ASSERT_NE(meta_at, std::string::npos);
    EXPECT_LT(dump_at, meta_at);
    EXPECT_NE(slt.out.find(env.pg() ? "Copy 7zAES" : "LZMA2"), std::string::npos) << slt.out;
    EXPECT_NE(slt.out.find("7zAES"), std::string::npos);

    fs::path out = env.dir / "x";
    auto x = run_program(
        {"7z", "x", "-bd", std::string("-p") + kPassword, "-o" + out.string(), archive.string()});
    ASSERT_EQ(x.code, 0) << x.out;
    auto dump_size = fs::file_size(out / dump_name);
    std::string expected =
        "{\n"
        "  \"app\": \"quorvel\",\n"
        "  \"engine\": \"" +
        std::string(env.pg() ? "postgresql" : "mysql") +
        "\",\n"
        "  \"connection\": \"Sales DB (\xC3\xA9)\",\n"
        "  \"database\": \"" +
        db +
        "\",\n"
        "  \"created_at\": \"2024-03-05 14:07:09\",\n"
        "  \"dump_file\": \"" +
        dump_name +
        "\",\n"
        "  \"dump_size\": " +
        std::to_string(dump_size) +
        "\n"
        "}";
    EXPECT_EQ(read_all(out / "quorvel.json"), expected);
    std::string dump = read_all(out / dump_name);
    if (env.pg()) {
        EXPECT_EQ(dump.substr(0, 5), "PGDMP");
    } else {
        EXPECT_NE(dump.find("caf\xC3\xA9"), std::string::npos);
    }

    // The log, line by line (after the time in brackets).
    std::vector<std::string> lines;
    std::istringstream in(j.log);
    for (std::string l; std::getline(in, l);) lines.push_back(l.size() > 11 ? l.substr(11) : l);
    ASSERT_GE(lines.size(), 3u) << j.log;
    EXPECT_EQ(lines.front(), "Backup Sales DB (\xC3\xA9) / " + db);
    if (env.pg()) {
        EXPECT_EQ(lines[1].rfind("pg_dump version 15 (/", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find("), PostgreSQL server version 1"), std::string::npos);
    }
    auto grouped = [](std::uint64_t n) {
        std::string s = std::to_string(n), out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (i && (s.size() - i) % 3 == 0) out += ',';
            out += s[i];
        }
        return out;
    };
    EXPECT_NE(j.log.find("] Dump done: " + grouped(dump_size) + " bytes\n"), std::string::npos)
        << j.log;
    EXPECT_EQ(lines.back(), "File: " + base + ".7z (" + grouped(*j.file_size) + " bytes, sha256 " +
                                j.sha256->substr(0, 12) + "\xE2\x80\xA6)");
}

TEST_P(BackupTest, AgentTriggersWaitForCollection) {
    std::string db = env.make_db("create table t (x int)");
    for (const char* trigger : {"schedule", "agent_manual"}) {
        auto j = env.finish(env.backup_job(db, trigger));
        EXPECT_EQ(j.status, "done") << j.log;
        EXPECT_EQ(j.message, "Waiting for agent to collect") << trigger;
    }
}

TEST_P(BackupTest, BackupsInTheSameSecondKeepTheirOwnArchives) {
    // A schedule, a second schedule on the same database and a manual backup, all stamped with
    // the same second: each job keeps its own archive, whose digest is the one it recorded, so
    // no agent is sent a file that fails its digest check and no acknowledgement deletes another
    // job's archive. Two run at once, the third after they are on disk.
    std::string db = env.make_db("create table t (x int);\ninsert into t values (1)");
    set_job_clock(example_time);
    auto a = env.backup_job(db, "schedule");
    auto b = env.backup_job(db, "schedule");
    std::vector<store::Job> jobs{env.finish(a), env.finish(b)};
    jobs.push_back(env.finish(env.backup_job(db)));
    std::set<std::string> names;
    for (const auto& j : jobs) {
        ASSERT_EQ(j.status, "done") << j.message << "\n" << j.log;
        ASSERT_TRUE(j.file_path && fs::exists(*j.file_path)) << j.file_path.value_or("");
        EXPECT_EQ(j.sha256.value_or(""), sha256_file(*j.file_path)) << *j.file_path;
        EXPECT_EQ(fs::path(*j.file_path).filename().string(), j.file_name.value_or(""));
        names.insert(j.file_name.value_or(""));
        // The archive opens, and its dump member carries the archive's own name.
        auto stem = fs::path(*j.file_path).stem().string();
        auto l = run_program({"7z", "l", "-bd", std::string("-p") + kPassword, *j.file_path});
        EXPECT_EQ(l.code, 0) << l.out;
        EXPECT_NE(l.out.find(stem + (env.pg() ? ".dump" : ".sql")), std::string::npos) << l.out;
    }
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(names.count(safe_name(env.conn.name) + "_" + db + "_20240305_140709.7z"), 1u);
}

TEST_P(BackupTest, FailuresBeforeAndDuringTheDump) {
    std::string missing = "qv_missing_" + random_suffix();
    auto j = env.finish(env.backup_job(missing));
    EXPECT_EQ(j.status, "error");
    if (env.pg()) {
        // No existence check: the dump program's own failure is reported.
        EXPECT_EQ(j.message.rfind("pg_dump failed (code 1): ", 0), 0u) << j.message;
        EXPECT_NE(j.message.find(missing), std::string::npos);
    } else {
        EXPECT_EQ(j.message, "Database " + missing + " not found.");
        EXPECT_EQ(j.log.find("Creating"), std::string::npos);
    }
    EXPECT_NE(j.log.find("] FAILED: " + j.message), std::string::npos) << j.log;

    // A message over 255 characters is cut; the log keeps it whole.
    if (!env.pg()) {
        std::string long_name(300, 'n');
        auto l = env.finish(env.backup_job(long_name));
        std::string full = "Database " + long_name + " not found.";
        EXPECT_EQ(l.message, full.substr(0, 255));
        EXPECT_NE(l.log.find("] FAILED: " + full + "\n"), std::string::npos);
    }

    // Nothing is left behind by a failed dump.
    EXPECT_TRUE(!fs::exists(env.cfg.DATA_DIR / "staging") ||
                fs::is_empty(env.cfg.DATA_DIR / "staging"));
    EXPECT_FALSE(fs::exists(env.cfg.DATA_DIR / "work" / ("job" + std::to_string(j.id))));

    // Wrong login: the dump program's message, and (MySQL) the driver's connection failure.
    {
        store::UnitOfWork uow;
        env.conn.set_password(std::string("wrong-password"));
        env.conn.save();
        uow.commit();
    }
    auto w = env.finish(env.backup_job("postgres"));
    EXPECT_EQ(w.status, "error");
    EXPECT_EQ(w.message.find("Unexpected"), std::string::npos) << w.message;
}

TEST_P(BackupTest, RefusedBeforeStarting) {
    std::string db = env.make_db("create table t (x int)");
    // No stored password.
    {
        store::UnitOfWork uow;
        store::set_backup_password(std::nullopt);
        uow.commit();
    }
    auto a = env.finish(env.backup_job(db));
    EXPECT_EQ(a.status, "error");
    EXPECT_EQ(a.message, "Backup file password is not set (Backup menu > Settings).");
    // Connection deleted after the job was queued.
    store::Job j;
    j.kind = "backup";
    j.connection_id = env.conn.id;
    j.database = db;
    auto id = env.queue(j, "", false);
    {
        store::UnitOfWork uow;
        env.conn.remove();
        uow.commit();
    }
    start(id);
    auto b = env.finish(id);
    EXPECT_EQ(b.status, "error");
    EXPECT_EQ(b.message, "Connection has been deleted.");
    EXPECT_TRUE(b.started_at.has_value());
}

// pg_dump older than the server: the only copy on PATH says it is version 14.
TEST_F(PgBackupTest, OlderPgDumpIsRefused) {
    fs::path bin = env.dir / "bin";
    fs::create_directories(bin);
    write_all(bin / "pg_dump", "#!/bin/sh\necho 'pg_dump (PostgreSQL) 14.2'\n");
    fs::permissions(bin / "pg_dump", fs::perms::owner_all);
    struct PathGuard {
        std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
        ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }
    } path_guard;
    ::setenv("PATH", bin.c_str(), 1);
    std::string server = std::to_string(env.driver()->server_version_num() / 10000);
    auto j = env.finish(env.backup_job("postgres"));
    EXPECT_EQ(j.status, "error");
    EXPECT_EQ(j.message, "pg_dump version 14 is older than the server (" + server +
                             "). Install PostgreSQL client version " + server + " or newer.");
    EXPECT_NE(j.log.find("pg_dump version 14 (" + (bin / "pg_dump").string() +
                         "), PostgreSQL server version " + server),
              std::string::npos)
        << j.log;
}

INSTANTIATE_TEST_SUITE_P(Engines, BackupTest, ::testing::Values("postgresql", "mysql"),
                         engine_name);

}  // namespace
}  // namespace quorvel::backup::test
