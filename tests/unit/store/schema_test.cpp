// The schema that `db upgrade` produces: tables, columns, defaults, unique and indexed columns,
// and the delete rules the database carries out; and the runner's bookkeeping.
#include <fstream>
#include <map>
#include <set>

#include "core/assets.h"
#include "store/records.h"
#include "store_fixture.h"

namespace quorvel::testing {
namespace {

using store::Stmt;

struct Column {
    std::string name;
    bool notnull;
    std::optional<std::string> dflt;  // as PRAGMA table_info writes it
};

class Schema : public StoreTest {
  protected:
    std::vector<Column> columns(const std::string& table) {
        std::vector<Column> out;
        auto s = db().prepare("PRAGMA table_info(\"" + table + "\")");
        while (s.step()) out.push_back({s.text(1), s.boolean(3), s.opt_text(4)});
        return out;
    }
    // Columns covered by a single-column index, and whether one of those indexes is unique.
    std::map<std::string, bool> indexed(const std::string& table) {
        std::map<std::string, bool> out;
        std::vector<std::pair<std::string, bool>> idx;
        // Column 1 is the index name and column 2 its unique flag. The names are gathered first,
        // so this statement has run to its end before index_info is queried for them.
        auto s = db().prepare("PRAGMA index_list(\"" + table + "\")");
        while (s.step()) idx.emplace_back(s.text(1), s.boolean(2));
        for (auto& [name, unique] : idx) {
            auto c = db().prepare("PRAGMA index_info(\"" + name + "\")");
            std::vector<std::string> cols;
            while (c.step()) cols.push_back(c.text(2));
            // An index over several columns is skipped, since it does not make its first column
            // unique alone. The subscript creates a missing entry as false, and the or keeps a
            // true once found: a plain and a unique index on one column give true in either order.
            if (cols.size() == 1) out[cols[0]] = out[cols[0]] || unique;
        }
        return out;
    }
    // from column -> (referenced table, on delete)
    std::map<std::string, std::pair<std::string, std::string>> foreign_keys(
        const std::string& table) {
        std::map<std::string, std::pair<std::string, std::string>> out;
        auto s = db().prepare("PRAGMA foreign_key_list(\"" + table + "\")");
        while (s.step()) {
            // The referenced column is not part of the returned map, so it is checked here. Column
            // 3 is the referencing column and column 4 the referenced one.
            EXPECT_EQ(s.text(4), "id") << table << "." << s.text(3);
            out[s.text(3)] = {s.text(2), s.text(6)};
        }
        return out;
    }
};

// name, not null, default ("" = none, "now" = the current local time)
struct ColumnWant {
    const char* name;
    bool notnull;
    // Literal defaults keep their SQL quotes: two single quotes mean an empty-string default,
    // while an empty C string means that the column has none.
    const char* dflt;
};

// Columns stand in table order because they are compared by position; one added later with ALTER
// TABLE goes at the end of its list. The keys are also the full set of tables expected beside the
// runner's own.
const std::map<std::string, std::vector<ColumnWant>> kTables = {
    {"users",
     {{"id", false, ""},
      {"username", true, ""},
      {"full_name", true, "''"},
      {"password_hash", true, ""},
      {"is_admin", true, "0"},
      {"is_system", true, "0"},
      {"active", true, "1"},
      {"created_at", true, "now"},
      {"last_login_at", false, ""}}},
    {"connections",
     {{"id", false, ""},
      {"name", true, ""},
      {"engine", true, ""},
      {"host", true, ""},
      {"port", true, ""},
      {"username", true, ""},
      {"password_enc", false, ""},
      {"default_db", true, "''"},
      {"environment", true, "'produksi'"},
      {"note", true, "''"},
      {"created_at", true, "now"}}},
    {"query_logs",
     {{"id", false, ""},
      {"user_id", true, ""},
      {"connection_id", false, ""},
      {"connection_name", true, "''"},
      {"database", true, "''"},
      {"sql", true, ""},
      {"kind", true, ""},
      {"status", true, ""},
      {"rows", false, ""},
      {"duration_ms", false, ""},
      {"error", false, ""},
      {"created_at", true, "now"}}},
    {"saved_queries",
     {{"id", false, ""},
      {"user_id", true, ""},
      {"name", true, ""},
      {"sql", true, ""},
      {"shared", true, "1"},
      {"created_at", true, "now"},
      {"updated_at", true, "now"}}},
    {"settings", {{"key", true, ""}, {"value", false, ""}}},
    {"agents",
     {{"id", false, ""},
      {"name", true, ""},
      {"pair_code", false, ""},
      {"pair_expires_at", false, ""},
      {"token_hash", false, ""},
      {"paired_at", false, ""},
      {"last_seen_at", false, ""},
      {"hostname", true, "''"},
      {"version", true, "''"},
      {"folder", true, "''"},
      {"inventory", true, "'[]'"},
      {"inventory_at", false, ""},
      {"created_at", true, "now"}}},
    {"backup_targets",
     {{"id", false, ""},
      {"connection_id", true, ""},
      {"database", true, ""},
      {"agent_id", true, ""},
      {"time_of_day", true, "'12:00'"},
      {"keep_count", true, "7"},
      {"enabled", true, "1"},
      {"created_at", true, "now"}}},
    {"jobs",
     {{"id", false, ""},
      {"kind", true, ""},
      {"status", true, "'queued'"},
      {"connection_id", false, ""},
      {"connection_name", true, "''"},
      {"database", true, "''"},
      {"target_database", false, ""},
      {"restore_mode", false, ""},
      {"source_label", false, ""},
      {"trigger", true, "'manual'"},
      {"target_id", false, ""},
      {"agent_id", false, ""},
      {"user_id", false, ""},
      {"file_path", false, ""},
      {"file_name", false, ""},
      {"file_size", false, ""},
      {"sha256", false, ""},
      {"progress_bytes", true, "0"},
      {"message", true, "''"},
      {"log", true, "''"},
      {"created_at", true, "now"},
      {"started_at", false, ""},
      {"finished_at", false, ""},
      {"delivered_at", false, ""},
      {"delivered_to", false, ""}}},
    {"upload_requests",
     {{"id", false, ""},
      {"agent_id", true, ""},
      {"file", true, ""},
      {"job_id", true, ""},
      {"status", true, "'pending'"},
      {"created_at", true, "now"}}},
    {"user_sessions",
     {{"id", false, ""},
      {"user_id", true, ""},
      {"token_hash", true, ""},
      {"remote_addr", true, "''"},
      {"user_agent", true, "''"},
      {"created_at", true, "now"},
      {"last_seen_at", true, "now"}}},
    {"held_sessions",
     {{"session_key", true, ""},
      {"user_id", true, ""},
      {"connection_id", false, ""},
      {"connection_name", true, "''"},
      {"database", true, "''"},
      {"since", true, "now"}}},
};

TEST_F(Schema, NineTablesWithTheirColumnsAndDefaults) {
    std::set<std::string> tables;
    auto s = db().prepare(
        "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
    while (s.step()) tables.insert(s.text(0));
    // The runner's bookkeeping table exists after an upgrade but is not in kTables, so it is taken
    // out before the sets are compared.
    tables.erase("schema_migrations");
    std::set<std::string> want;
    for (auto& [t, _] : kTables) want.insert(t);
    EXPECT_EQ(tables, want);

    for (auto& [table, want] : kTables) {
        SCOPED_TRACE(table);
        auto cols = columns(table);
        ASSERT_EQ(cols.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(want[i].name);
            EXPECT_EQ(cols[i].name, want[i].name);
            // SQLite reports notnull as 0 for a primary key unless NOT NULL is written out, so the
            // flag is not compared for id and key, and their values in kTables have no effect.
            if (cols[i].name != "id" && cols[i].name != "key") {
                EXPECT_EQ(cols[i].notnull, want[i].notnull);
            }
            std::string d = want[i].dflt;
            if (d.empty()) {
                EXPECT_FALSE(cols[i].dflt) << *cols[i].dflt;
            } else if (d == "now") {
                EXPECT_TRUE(cols[i].dflt && cols[i].dflt->find("localtime") != std::string::npos);
            } else {
                // A missing default is replaced by a marker text, so it shows as a mismatch
                // instead of a read of an empty optional. For time_of_day the text compared is
                // '12:00', quotes included.
                EXPECT_EQ(cols[i].dflt.value_or("<none>"), d);
            }
        }
    }
}

// The inserts name just the columns that must be given, and the rows are read back through the
// record classes, so the parsing of the defaults is covered too. The tables start empty, so each
// first row gets id 1.
TEST_F(Schema, DefaultsAreFilledByTheDatabase) {
    db().exec("INSERT INTO users (username, password_hash) VALUES ('u', 'h')");
    db().exec(
        "INSERT INTO connections (name, engine, host, port, username) VALUES ('c', 'mysql', 'h', "
        "1, 'u')");
    db().exec("INSERT INTO agents (name) VALUES ('a')");
    db().exec(
        "INSERT INTO backup_targets (connection_id, \"database\", agent_id) VALUES (1, 'd', 1)");
    db().exec("INSERT INTO jobs (kind) VALUES ('backup')");
    auto u = store::User::find(1);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->active);
    EXPECT_FALSE(u->is_admin);
    EXPECT_EQ(u->full_name, "");
    // The tolerance covers the time between insert and check. A default in UTC would miss by the
    // zone's offset on a machine whose local time is not UTC.
    EXPECT_LE(std::abs(u->created_at.wall - core::now().wall), 5);
    auto c = store::Connection::find(1);
    EXPECT_EQ(c->environment, "produksi");
    EXPECT_FALSE(c->password_enc);
    auto a = store::Agent::find(1);
    EXPECT_TRUE(a->inventory.is_array() && a->inventory.empty());
    auto t = store::BackupTarget::find(1);
    EXPECT_EQ(t->time_of_day, "12:00");
    EXPECT_EQ(t->keep_count, 7);
    EXPECT_TRUE(t->enabled);
    auto j = store::Job::find(1);
    EXPECT_EQ(j->status, "queued");
    EXPECT_EQ(j->trigger, "manual");
    EXPECT_EQ(j->progress_bytes, 0);
    EXPECT_EQ(j->log, "");
    EXPECT_LE(std::abs(j->created_at.wall - core::now().wall), 5);
}

TEST_F(Schema, UniqueAndIndexedColumns) {
    struct Case {
        const char* table;
        const char* column;
        bool unique;
    } cases[] = {
        {"users", "username", true},         {"connections", "name", true},
        {"agents", "pair_code", true},       {"agents", "token_hash", true},
        {"query_logs", "user_id", false},    {"query_logs", "connection_id", false},
        {"query_logs", "created_at", false}, {"jobs", "target_id", false},
        {"jobs", "created_at", false},       {"user_sessions", "token_hash", true},
        {"user_sessions", "user_id", false},
    };
    // The agents columns pair_code and token_hash are unique yet nullable. SQLite counts NULLs as
    // distinct in a unique index, so several agents can be without them, as a1 and a2 are in
    // DeleteRules.
    for (const auto& c : cases) {
        auto idx = indexed(c.table);
        ASSERT_TRUE(idx.count(c.column)) << c.table << "." << c.column << " has no index";
        if (c.unique) {
            EXPECT_TRUE(idx[c.column]) << c.table << "." << c.column << " is not unique";
        }
    }
    // Agent names are not unique.
    auto idx = indexed("agents");
    EXPECT_FALSE(idx.count("name") && idx["name"]);
}

TEST_F(Schema, ForeignKeysAndDeleteRules) {
    // An empty entry means that the table must have no foreign key. NO ACTION is also what SQLite
    // reports for a reference without an ON DELETE clause. Tables that hold a connection_name use
    // SET NULL on connection_id, so their rows can still name a deleted connection.
    const std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> want = {
        {"query_logs",
         {{"user_id", {"users", "NO ACTION"}}, {"connection_id", {"connections", "SET NULL"}}}},
        {"saved_queries", {{"user_id", {"users", "NO ACTION"}}}},
        {"backup_targets",
         {{"connection_id", {"connections", "CASCADE"}}, {"agent_id", {"agents", "CASCADE"}}}},
        {"jobs",
         {{"connection_id", {"connections", "SET NULL"}},
          {"target_id", {"backup_targets", "SET NULL"}},
          {"agent_id", {"agents", "SET NULL"}},
          {"user_id", {"users", "NO ACTION"}}}},
        {"upload_requests", {{"agent_id", {"agents", "CASCADE"}}, {"job_id", {"jobs", "CASCADE"}}}},
        {"users", {}},
        {"connections", {}},
        {"settings", {}},
        {"agents", {}},
        {"user_sessions", {{"user_id", {"users", "CASCADE"}}}},
        {"held_sessions",
         {{"user_id", {"users", "CASCADE"}}, {"connection_id", {"connections", "SET NULL"}}}},
    };
    for (auto& [table, fks] : want) EXPECT_EQ(foreign_keys(table), fks) << table;
    // SQLite switches enforcement per connection, not in the file, and by default leaves it off;
    // without it the rules above would be declared but not carried out.
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
    auto s = db().prepare("PRAGMA journal_mode");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.text(0), "wal");
}

// Two connections, an agent, a schedule on each, jobs and upload requests that point at them.
class DeleteRules : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Parents are inserted before the rows that refer to them, since the keys are enforced.
        // The counts in the tests rest on these links: target 1 joins connection 1 and agent 1,
        // target 2 joins connection 2 and agent 2, target 3 joins connection 2 and agent 1. Job 3
        // has no target, and upload request 1 belongs to agent 1 and job 3.
        db().exec(R"(
            INSERT INTO users (id, username, password_hash) VALUES (1, 'u', 'h');
            INSERT INTO connections (id, name, engine, host, port, username) VALUES
                (1, 'c1', 'mysql', 'h', 1, 'u'), (2, 'c2', 'mysql', 'h', 1, 'u');
            INSERT INTO agents (id, name) VALUES (1, 'a1'), (2, 'a2');
            INSERT INTO backup_targets (id, connection_id, "database", agent_id) VALUES
                (1, 1, 'd', 1), (2, 2, 'd', 2), (3, 2, 'e', 1);
            INSERT INTO jobs (id, kind, connection_id, connection_name, target_id, agent_id, user_id) VALUES
                (1, 'backup', 1, 'c1', 1, 1, 1), (2, 'backup', 2, 'c2', 2, 2, 1),
                (3, 'restore', 2, 'c2', NULL, 1, 1);
            INSERT INTO upload_requests (id, agent_id, file, job_id) VALUES
                (1, 1, 'f1', 3), (2, 2, 'f2', 2);
            INSERT INTO query_logs (user_id, connection_id, connection_name, sql, kind, status) VALUES
                (1, 1, 'c1', 'select 1', 'read', 'ok'), (1, 2, 'c2', 'select 2', 'read', 'ok');
        )");
    }
};

TEST_F(DeleteRules, DeletingAConnection) {
    store::Connection::find(1)->remove();
    EXPECT_EQ(scalar("SELECT count(*) FROM query_logs WHERE connection_id IS NULL AND "
                     "connection_name = 'c1'"),
              1);
    EXPECT_EQ(scalar("SELECT count(*) FROM query_logs WHERE connection_id = 2"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE id = 1 AND connection_id IS NULL AND "
                     "connection_name = 'c1'"),
              1);
    EXPECT_EQ(scalar("SELECT count(*) FROM backup_targets WHERE connection_id = 1"), 0);
    // Three targets less the cascaded target 1 leave targets 2 and 3, both on connection 2.
    EXPECT_EQ(scalar("SELECT count(*) FROM backup_targets"), 2);
    // Its schedule went, so the job's schedule reference is cleared too.
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE id = 1 AND target_id IS NULL"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), 3);
}

TEST_F(DeleteRules, DeletingAnAgent) {
    store::Agent::find(1)->remove();
    EXPECT_EQ(scalar("SELECT count(*) FROM backup_targets WHERE agent_id = 1"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM backup_targets"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM upload_requests"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM upload_requests WHERE agent_id = 2"), 1);
    // Jobs 1 and 3 name agent 1 and lose the reference; job 2 keeps agent 2.
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE agent_id IS NULL"), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), 3);
}

TEST_F(DeleteRules, DeletingAScheduleOrAJob) {
    store::BackupTarget::find(2)->remove();
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE id = 2 AND target_id IS NULL"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), 3);
    // Upload request 1 points at job 3 and goes with it; request 2 points at job 2 and stays.
    db().exec("DELETE FROM jobs WHERE id = 3");
    EXPECT_EQ(scalar("SELECT count(*) FROM upload_requests WHERE job_id = 3"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM upload_requests"), 1);
}

TEST_F(DeleteRules, UsersCannotBeDeletedWhileReferenced) {
    // Rows in jobs and query_logs refer to user 1 under NO ACTION, so the delete is refused.
    EXPECT_THROW(db().exec("DELETE FROM users WHERE id = 1"), store::StoreError);
    EXPECT_THROW(db().exec("INSERT INTO jobs (kind, connection_id) VALUES ('backup', 99)"),
                 store::StoreError);
}

TEST_F(Schema, UpgradeTwiceAppliesNothing) {
    EXPECT_TRUE(store::pending_migrations().empty());
    EXPECT_TRUE(store::upgrade().empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM schema_migrations"),
              static_cast<std::int64_t>(core::asset_list("migrations/").size()));
}

class FreshStore : public StoreTest {
  protected:
    // StoreTest::SetUp asks this before it upgrades, so the store starts without the schema.
    bool migrate() const override { return false; }
};

TEST_F(FreshStore, UpgradeAppliesEveryMigrationInOrder) {
    auto pending = store::pending_migrations();
    ASSERT_FALSE(pending.empty());
    // A version is the file name without its .sql ending.
    EXPECT_EQ(pending.front(), "0001_initial");
    EXPECT_EQ(store::upgrade(), pending);
    EXPECT_TRUE(store::pending_migrations().empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'jobs'"), 1);
}

TEST_F(FreshStore, AdoptsAStoreWithoutVersionTable) {
    // A store made before the version table existed: the first migration's tables, with data.
    auto sql = core::asset("migrations/0001_initial.sql");
    ASSERT_TRUE(sql);
    // Running the SQL directly bypasses the runner, so the tables exist but no version is
    // recorded.
    db().exec(*sql);
    db().exec("INSERT INTO users (username, password_hash) VALUES ('kept', 'h')");
    auto pending = store::pending_migrations();
    EXPECT_TRUE(std::find(pending.begin(), pending.end(), "0001_initial") == pending.end());
    auto applied = store::upgrade();
    EXPECT_TRUE(std::find(applied.begin(), applied.end(), "0001_initial") == applied.end());
    // Adoption records the version without reporting it as applied, and the row inserted earlier
    // survives.
    EXPECT_EQ(scalar("SELECT count(*) FROM schema_migrations WHERE version = '0001_initial'"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE username = 'kept'"), 1);
    EXPECT_TRUE(store::upgrade().empty());
}

// Later migrations, from a folder of our own beside the real first one.
class LaterMigrations : public FreshStore {
  protected:
    void SetUp() override {
        // The base call sets dir_ and the store path, so it has to run before the folder is made.
        FreshStore::SetUp();
        assets_ = dir_ / "assets";
        std::filesystem::create_directories(assets_ / "migrations");
        std::filesystem::copy_file(
            std::filesystem::path(QUORVEL_SOURCE_ROOT) / "migrations" / "0001_initial.sql",
            assets_ / "migrations" / "0001_initial.sql");
        core::Config cfg;
        // From here on the runner reads its migrations from this folder. Nothing has been applied
        // yet, because FreshStore skips the upgrade in SetUp.
        cfg.ASSETS_DIR = assets_.string();
        core::set_app_config(cfg);
    }
    void add(const std::string& name, const std::string& sql) {
        // The temporary stream closes at the end of the statement, so the file is complete when
        // the runner reads it. Opening truncates, so adding an existing name replaces that file,
        // which the repair of 0003_bad.sql needs.
        std::ofstream(assets_ / "migrations" / name) << sql;
    }
    std::filesystem::path assets_;
};

TEST_F(LaterMigrations, AppliesOnlyWhatIsNewInOrder) {
    EXPECT_EQ(store::upgrade(), (std::vector<std::string>{"0001_initial"}));
    // 0003 is written before 0002, so the expected order can come from the names but not from the
    // order of creation.
    add("0003_c.sql", "ALTER TABLE agents ADD COLUMN note_c TEXT NOT NULL DEFAULT 'c';");
    add("0002_b.sql",
        "CREATE TABLE extra_b (id INTEGER PRIMARY KEY, v TEXT);\n"
        "INSERT INTO extra_b (v) VALUES ('one');");
    EXPECT_EQ(store::pending_migrations(), (std::vector<std::string>{"0002_b", "0003_c"}));
    EXPECT_EQ(store::upgrade(), (std::vector<std::string>{"0002_b", "0003_c"}));
    EXPECT_EQ(scalar("SELECT count(*) FROM extra_b"), 1);
    EXPECT_TRUE(store::upgrade().empty());
    // Still one row: a second run of 0002_b would have failed on the existing table or added
    // another.
    EXPECT_EQ(scalar("SELECT count(*) FROM extra_b"), 1);
}

TEST_F(LaterMigrations, AFailingMigrationLeavesNoTrace) {
    EXPECT_EQ(store::upgrade(), (std::vector<std::string>{"0001_initial"}));
    add("0002_good.sql", "CREATE TABLE good (id INTEGER PRIMARY KEY);");
    // The first statement succeeds and the second fails, so half_done is created and then has to
    // be undone.
    add("0003_bad.sql",
        "CREATE TABLE half_done (id INTEGER PRIMARY KEY);\n"
        "INSERT INTO no_such_table VALUES (1);");
    add("0004_after.sql", "CREATE TABLE after_bad (id INTEGER PRIMARY KEY);");
    try {
        store::upgrade();
        ADD_FAILURE() << "a failing migration was reported as applied";
    } catch (const store::StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("0003_bad"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(db().in_transaction());
    // Migrations commit one by one: 0002_good stays, 0003_bad is undone as a whole, and 0004_after
    // is not reached because the run stops at the failure.
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'good'"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'after_bad'"), 0);
    // The failed version is not recorded, so it stays first in line and a later upgrade tries it
    // again.
    EXPECT_EQ(store::pending_migrations(), (std::vector<std::string>{"0003_bad", "0004_after"}));
    // Once repaired, the run goes on from the failed one.
    add("0003_bad.sql", "CREATE TABLE half_done (id INTEGER PRIMARY KEY);");
    EXPECT_EQ(store::upgrade(), (std::vector<std::string>{"0003_bad", "0004_after"}));
}

}  // namespace
}  // namespace quorvel::testing
