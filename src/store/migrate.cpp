// The migrations runner.
#include "store/migrate.h"

#include <algorithm>

#include "core/assets.h"
#include "core/timeutil.h"
#include "store/db.h"

namespace quorvel::store {

namespace {
// The version is the file name without its directory and ".sql": "migrations/0001_initial.sql"
// gives "0001_initial". The path is the full asset name, needed to load the text.
struct Migration {
    std::string version;
    std::string path;
};

std::vector<Migration> available() {
    std::vector<Migration> out;
    for (const std::string& p : core::asset_list("migrations/")) {
        // The length test comes first because size() - 4 would wrap around on a shorter name.
        if (p.size() < 4 || p.substr(p.size() - 4) != ".sql") continue;
        std::string base = p.substr(p.rfind('/') + 1);
        out.push_back({base.substr(0, base.size() - 4), p});
    }
    // Versions sort as text, so the numbers must be zero-padded: "0010_b" follows "0009_a", but
    // "10_b" would come before "9_a".
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.version < b.version; });
    return out;
}

bool table_exists(Db& db, const char* name) {
    auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    st.bind(1, name);
    return st.step();
}

std::vector<std::string> applied(Db& db) {
    std::vector<std::string> out;
    // Without this test a new store would throw, since a SELECT on a missing table does not
    // compile.
    if (!table_exists(db, "schema_migrations")) return out;
    auto st = db.prepare("SELECT version FROM schema_migrations ORDER BY version");
    while (st.step()) out.push_back(st.text(0));
    return out;
}
}  // namespace

std::vector<std::string> pending_migrations() {
    Db& db = Db::current();
    auto done = applied(db);
    bool adoptable = done.empty() && table_exists(db, "users");
    std::vector<std::string> out;
    auto all = available();
    for (size_t i = 0; i < all.size(); ++i) {
        if (adoptable && i == 0) continue;
        if (std::find(done.begin(), done.end(), all[i].version) == done.end())
            out.push_back(all[i].version);
    }
    return out;
}

std::vector<std::string> upgrade() {
    Db& db = Db::current();
    std::vector<std::string> done_now;
    {
        // The version table and the adoption row commit together. A table left without the row
        // would make the next run see had_table and execute the first migration over existing
        // tables.
        UnitOfWork uow;
        // Must be read before the CREATE below, after which the table exists either way.
        bool had_table = table_exists(db, "schema_migrations");
        db.exec(
            "CREATE TABLE IF NOT EXISTS schema_migrations (version VARCHAR(64) PRIMARY KEY, "
            "applied_at DATETIME NOT NULL)");
        auto all = available();
        if (!had_table && table_exists(db, "users") && !all.empty()) {
            db.prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)")
                .bind_all(all[0].version, core::now())
                .run();
        }
        uow.commit();
    }
    auto done = applied(db);
    // Each migration commits by itself, so if the third fails the first two stay recorded and the
    // next call resumes at the third.
    for (const Migration& m : available()) {
        if (std::find(done.begin(), done.end(), m.version) != done.end()) continue;
        auto sql = core::asset(m.path);
        if (!sql) throw StoreError("Migration " + m.path + " cannot be read.");
        // A migration may rebuild a table (new table, copy, drop, rename). With foreign keys on,
        // the drop would run the delete rules of every row that refers to it (cascading
        // schedules away, clearing audit links), so they are off while it runs, and the
        // references are checked before the migration commits. The setting cannot change
        // inside a transaction, hence outside the unit.
        db.exec("PRAGMA foreign_keys = OFF");
        struct KeysBackOn {
            Db& db;
            ~KeysBackOn() {
                try {
                    db.exec("PRAGMA foreign_keys = ON");
                } catch (...) {
                }
            }
        } keys_back_on{db};
        UnitOfWork uow;
        try {
            db.exec(*sql);
            auto broken = db.prepare("PRAGMA foreign_key_check");
            // The check returns a row per broken reference; column 0 is the referring table and
            // column 2 the table referred to.
            if (broken.step())
                throw StoreError("a row of " + broken.text(0) + " refers to a missing " +
                                 broken.text(2) + " row");
        } catch (const StoreError& e) {
            throw StoreError("Migration " + m.version + " failed: " + e.what(), e.code());
        }
        // Recorded in the same transaction as the schema change, so neither can be stored without
        // the other.
        db.prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)")
            .bind_all(m.version, core::now())
            .run();
        uow.commit();
        done_now.push_back(m.version);
    }
    return done_now;
}

}  // namespace quorvel::store
