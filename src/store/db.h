// The SQLite store. Each thread opens its own connection on first use (WAL, foreign keys on,
// 30 s busy time-out); no connection or statement crosses threads. A unit of work that may write
// starts with BEGIN IMMEDIATE so that concurrent writers queue on the busy time-out instead of
// failing on a lock upgrade. Record helpers never commit: the view or job owning the unit does.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/timeutil.h"

namespace quorvel::store {

// The store itself failed (most often a full disk); the HTTP layer answers it with 503.
class StoreError : public core::Error {
  public:
    StoreError(const std::string& msg, int code = 0)
        : core::Error(msg, core::codes::store_unavailable, 503), code_(code) {}
    const char* type_name() const noexcept override { return "StoreError"; }
    int code() const { return code_; }  // SQLite result code, e.g. SQLITE_CONSTRAINT
    bool is_constraint() const { return (code_ & 0xFF) == SQLITE_CONSTRAINT; }

  private:
    int code_;
};

struct StmtCache;

// A prepared statement with positional binding (1-based) and typed column reads (0-based).
// Statements made by Db::prepare come from the connection's cache of compiled statements and go
// back to it, reset and unbound, when the Stmt is destroyed; one built directly is compiled
// afresh and finalized.
class Stmt {
  public:
    Stmt(sqlite3* db, std::string_view sql);
    Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_), cache_(std::move(o.cache_)), slot_(o.slot_) {
        o.st_ = nullptr;
        o.slot_ = nullptr;
    }
    Stmt(const Stmt&) = delete;
    ~Stmt();

    Stmt& bind(int i, std::nullptr_t);
    Stmt& bind(int i, std::int64_t v);
    Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
    Stmt& bind(int i, long long v) { return bind(i, static_cast<std::int64_t>(v)); }
    Stmt& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, core::Timestamp t);
    template <typename T>
    Stmt& bind(int i, const std::optional<T>& v) {
        return v ? bind(i, *v) : bind(i, nullptr);
    }
    template <typename... A>
    Stmt& bind_all(const A&... a) {
        int i = 0;
        (bind(++i, a), ...);
        return *this;
    }

    // Advances; true when a row is available. Throws StoreError on failure.
    bool step();
    // Runs to completion (for statements without rows).
    void run();

    bool is_null(int col) const;
    std::int64_t i64(int col) const;
    int i32(int col) const { return static_cast<int>(i64(col)); }
    bool boolean(int col) const { return i64(col) != 0; }
    double dbl(int col) const;
    std::string text(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<std::int64_t> opt_i64(int col) const;
    core::Timestamp ts(int col) const;
    std::optional<core::Timestamp> opt_ts(int col) const;
    int column_count() const;
    std::string column_name(int col) const;

  private:
    friend class Db;
    Stmt(sqlite3* db, sqlite3_stmt* st, std::shared_ptr<StmtCache> cache,
         std::vector<sqlite3_stmt*>* slot)
        : db_(db), st_(st), cache_(std::move(cache)), slot_(slot) {}

    sqlite3* db_;
    sqlite3_stmt* st_;
    // The cache this statement returns to (kept alive by the Stmt even if the connection is
    // replaced meanwhile) and its list of idle statements of the same text.
    std::shared_ptr<StmtCache> cache_;
    std::vector<sqlite3_stmt*>* slot_ = nullptr;
};

// The calling thread's connection to the store.
class Db {
  public:
    // Opens lazily; throws StoreError when the file cannot be opened.
    static Db& current();
    // Points every thread's future connections at this SQLite file (existing thread connections
    // reopen at their next use). Called by the application assembly.
    static void set_path(const std::filesystem::path& file);
    static std::filesystem::path path();

    // A compiled statement for `sql`, reused from earlier prepares of the same text on this
    // connection when one is idle. Throws StoreError when the text does not compile.
    Stmt prepare(std::string_view sql);
    void exec(std::string_view sql);  // one or more statements, no results
    // One statement without results through the statement cache (BEGIN, COMMIT, ROLLBACK run on
    // every unit of work); fails as exec does.
    void run_cached(std::string_view sql);
    std::int64_t last_insert_id() const { return sqlite3_last_insert_rowid(handle_); }
    int changes() const { return sqlite3_changes(handle_); }
    bool in_transaction() const { return !sqlite3_get_autocommit(handle_); }
    sqlite3* handle() const { return handle_; }
    ~Db();

  private:
    explicit Db(const std::filesystem::path& file);
    sqlite3* handle_ = nullptr;
    std::shared_ptr<StmtCache> cache_;
    friend struct DbSlot;
};

// A unit of work on the calling thread's connection. Writing units begin IMMEDIATE. Commit
// explicitly; leaving the scope without commit rolls back. Units do not nest: starting one while
// another is open on the thread joins it (commit and rollback then belong to the outer one).
class UnitOfWork {
  public:
    explicit UnitOfWork(bool write = true);
    ~UnitOfWork();
    void commit();
    void rollback();
    UnitOfWork(const UnitOfWork&) = delete;

  private:
    bool owner_ = false;
    bool done_ = false;
};

}  // namespace quorvel::store
