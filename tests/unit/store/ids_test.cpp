// Ids are never handed out twice: a store made before the AUTOINCREMENT rebuild keeps every row,
// id and link through the upgrade, and afterwards a deleted newest record's id stays retired.
#include <filesystem>

#include "core/assets.h"
#include "store/records.h"
#include "store_fixture.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Takes one store through two schema stages, so migrate() answers false and the test calls
// store::upgrade() itself. upgrade_to_before_rebuild must run first: it sets assets_ and the
// config that upgrade_fully relies on.
class IdsNeverReused : public StoreTest {
  protected:
    bool migrate() const override { return false; }
    // Brings the store to the migrations before the rebuild (read from the source folder).
    void upgrade_to_before_rebuild() {
        // The migrations are copied under the test's own dir_, so upgrade_fully can delete the
        // folder without touching the source tree.
        assets_ = dir_ / "assets";
        fs::create_directories(assets_ / "migrations");
        for (const char* m : {"0001_initial.sql", "0002_query_log_connection_name.sql"})
            fs::copy_file(fs::path(QUORVEL_SOURCE_ROOT) / "migrations" / m,
                          assets_ / "migrations" / m);
        // upgrade() takes no path, so the folder has to be in the app config before the call. The
        // path stays the same later, so upgrade_fully does not set it again.
        core::Config cfg;
        cfg.ASSETS_DIR = assets_.string();
        core::set_app_config(cfg);
        store::upgrade();
    }
    void upgrade_fully() {
        // fs::copy without options reports an error for a file that already exists, and the first
        // two migrations are already there, so the folder is removed first.
        fs::remove_all(assets_ / "migrations");
        fs::copy(fs::path(QUORVEL_SOURCE_ROOT) / "migrations", assets_ / "migrations");
        store::upgrade();
    }
    fs::path assets_;
};

TEST_F(IdsNeverReused, UpgradeKeepsRowsAndLinksAndRetiresDeletedIds) {
    upgrade_to_before_rebuild();
    // Parents go in before children. Connection 3 is the hub: target 5, job 9 and the query log
    // point to it, and the upload request points to job 9, so a renumbered row would break a later
    // check.
    db().exec(R"sql(
        INSERT INTO users (id, username, password_hash) VALUES (1, 'ana', 'h'), (2, 'budi', 'h');
        INSERT INTO connections (id, name, engine, host, port, username)
            VALUES (1, 'a', 'postgresql', 'h1', 5432, 'u'), (2, 'b', 'mysql', 'h2', 3306, 'u'),
                   (3, 'c', 'postgresql', 'h3', 5432, 'u');
        INSERT INTO agents (id, name) VALUES (1, 'pc-1');
        INSERT INTO backup_targets (id, connection_id, "database", agent_id) VALUES (5, 3, 'db', 1);
        INSERT INTO jobs (id, kind, connection_id, connection_name, target_id, agent_id, user_id)
            VALUES (9, 'backup', 3, 'c', 5, 1, 2);
        INSERT INTO query_logs (user_id, connection_id, connection_name, sql, kind, status)
            VALUES (2, 3, 'c', 'select 1', 'select', 'ok');
        INSERT INTO upload_requests (agent_id, file, job_id) VALUES (1, 'f.7z', 9);
        -- A deleted newest connection before the upgrade: its id is free in the old schema.
        INSERT INTO connections (id, name, engine, host, port, username)
            VALUES (4, 'gone', 'postgresql', 'h4', 5432, 'u');
        DELETE FROM connections WHERE id = 4;
    )sql");
    upgrade_fully();
    EXPECT_TRUE(store::pending_migrations().empty());
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1) << "foreign keys are on again after the upgrade";
    // Every row, id and link is kept; no delete rule fired during the rebuild.
    EXPECT_EQ(scalar("SELECT count(*) FROM users"), 2);
    // Connections 1, 2 and 3; number 4 was deleted before the upgrade and must not come back.
    EXPECT_EQ(scalar("SELECT count(*) FROM connections"), 3);
    EXPECT_EQ(scalar("SELECT connection_id FROM backup_targets WHERE id = 5"), 3);
    EXPECT_EQ(scalar("SELECT connection_id FROM jobs WHERE id = 9"), 3);
    EXPECT_EQ(scalar("SELECT target_id FROM jobs WHERE id = 9"), 5);
    EXPECT_EQ(scalar("SELECT connection_id FROM query_logs"), 3);
    EXPECT_EQ(scalar("SELECT count(*) FROM upload_requests WHERE job_id = 9"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE '%_new'"), 0);
    // SQLite drops a table's indexes along with the table, so a rebuild has to create this one
    // again.
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'ix_jobs_created_at'"), 1);
    // The delete rules still hold on the rebuilt tables.
    db().exec("DELETE FROM connections WHERE id = 3");
    // One delete shows both rules: target 5 goes with its connection, while job 9 and the log row
    // stay and lose only the link.
    EXPECT_EQ(scalar("SELECT count(*) FROM backup_targets"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE id = 9 AND connection_id IS NULL"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM query_logs WHERE connection_id IS NULL"), 1);

    // A deleted newest record's id is never given again, in every rebuilt table.
    struct Case {
        const char* table;
        const char* insert;
    } cases[] = {
        {"connections",
         "INSERT INTO connections (name, engine, host, port, username) VALUES "
         "('n{}', 'postgresql', 'h', 5432, 'u')"},
        {"users", "INSERT INTO users (username, password_hash) VALUES ('n{}', 'h')"},
        {"agents", "INSERT INTO agents (name) VALUES ('n{}')"},
        {"jobs", "INSERT INTO jobs (kind) VALUES ('backup')"},
    };
    int round = 0;
    for (const auto& c : cases) {
        // Puts a fresh number in place of the first {} so that names do not repeat: n1 and n2 for
        // connections, n3 and n4 for users. The jobs insert has no {} and passes through
        // unchanged, without advancing round.
        auto sql = [&](const char* t) {
            std::string s = t;
            auto at = s.find("{}");
            if (at != std::string::npos) s.replace(at, 2, std::to_string(++round));
            return s;
        };
        db().exec(sql(c.insert));
        // Read before the second insert, which replaces the value.
        std::int64_t newest = db().last_insert_id();
        db().exec(std::string("DELETE FROM ") + c.table + " WHERE id = " + std::to_string(newest));
        db().exec(sql(c.insert));
        // Without AUTOINCREMENT SQLite gives the highest id plus one. With connections 1 and 2
        // left, both inserts would get 3, and the strict comparison would fail.
        EXPECT_GT(db().last_insert_id(), newest) << c.table;
    }
    // Record code gets fresh ids the same way.
    store::Connection x;
    x.name = "x";
    x.engine = "postgresql";
    x.host = "h";
    x.port = 1;
    x.username = "u";
    x.save();
    std::int64_t id = x.id;
    x.remove();
    store::Connection y = x;
    // The copy still carries the removed record's id; zero makes save() store it as a new record.
    y.id = 0;
    y.save();
    EXPECT_GT(y.id, id);
}

}  // namespace
}  // namespace quorvel::testing
