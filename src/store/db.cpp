// Per-thread SQLite connections, statements and units of work. Compiling a statement costs more
// than running the small lookups most requests make, so each connection keeps the statements it
// compiled, by text, and hands an idle one out again instead of compiling anew.
#include "store/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quorvel::store {

namespace fs = std::filesystem;

namespace {
std::mutex g_path_mutex;
fs::path g_path;
std::atomic<int> g_generation{0};

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
    std::string msg(what);
    msg += ": ";
    msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw StoreError(msg, db ? sqlite3_extended_errcode(db) : rc);
}
}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db), st_(nullptr) {
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
    if (rc != SQLITE_OK) fail(db, rc, "prepare");
}

// Idle compiled statements of one connection, by SQL text. Only the connection's own thread
// touches it. Statements still in use are not listed; they come back when their Stmt ends.
struct StmtCache {
    static constexpr size_t kMaxTexts = 256;  // texts built at run time must not grow it forever
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;

    ~StmtCache() {
        for (auto& [sql, list] : idle)
            for (sqlite3_stmt* st : list) sqlite3_finalize(st);
    }
};

Stmt::~Stmt() {
    if (!st_) return;
    if (slot_) {
        // Back to the cache: reset releases the read or write lock a half-stepped statement
        // holds, exactly as finalizing it would.
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
        slot_->push_back(st_);
        return;
    }
    sqlite3_finalize(st_);
}

Stmt& Stmt::bind(int i, std::nullptr_t) {
    sqlite3_bind_null(st_, i);
    return *this;
}
Stmt& Stmt::bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    sqlite3_bind_double(st_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}
Stmt& Stmt::bind(int i, core::Timestamp t) {
    return bind(i, core::format_timestamp(t));
}

bool Stmt::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc, "query");
}

void Stmt::run() {
    while (step()) {
    }
}

bool Stmt::is_null(int col) const {
    return sqlite3_column_type(st_, col) == SQLITE_NULL;
}
std::int64_t Stmt::i64(int col) const {
    return sqlite3_column_int64(st_, col);
}
double Stmt::dbl(int col) const {
    return sqlite3_column_double(st_, col);
}
std::string Stmt::text(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}
std::optional<std::string> Stmt::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}
std::optional<std::int64_t> Stmt::opt_i64(int col) const {
    if (is_null(col)) return std::nullopt;
    return i64(col);
}
core::Timestamp Stmt::ts(int col) const {
    auto t = core::parse_timestamp(text(col));
    return t ? *t : core::Timestamp{};
}
std::optional<core::Timestamp> Stmt::opt_ts(int col) const {
    if (is_null(col)) return std::nullopt;
    return core::parse_timestamp(text(col));
}
int Stmt::column_count() const {
    return sqlite3_column_count(st_);
}
std::string Stmt::column_name(int col) const {
    return sqlite3_column_name(st_, col);
}

struct DbSlot {
    std::unique_ptr<Db> db;
    int generation = -1;
};

Db::Db(const fs::path& file) {
    // The store holds password hashes and encrypted secrets: its file is its owner's only. A new
    // file is made 0600 before SQLite opens it (its -wal and -shm files take the same mode); one
    // made by an older version is tightened.
    {
        int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::string f = file.string() + suffix;
            struct stat st {};
            if (::stat(f.c_str(), &st) == 0 && (st.st_mode & 077) && st.st_uid == ::geteuid())
                ::chmod(f.c_str(), st.st_mode & 0700);
        }
    }
    int rc =
        sqlite3_open_v2(file.c_str(), &handle_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = "Cannot open the store " + file.string() + ": " +
                          (handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc));
        if (handle_) sqlite3_close(handle_);
        handle_ = nullptr;
        throw StoreError(msg, rc);
    }
    sqlite3_busy_timeout(handle_, 30000);
    exec("pragma journal_mode=wal");
    // In WAL mode NORMAL keeps the file consistent across crashes; only the last commits before
    // a power cut may be lost, and each commit skips an fsync.
    exec("pragma synchronous=normal");
    exec("pragma foreign_keys=on");
    cache_ = std::make_shared<StmtCache>();
}

Db::~Db() {
    // Idle statements go now; ones still held by a Stmt keep the connection open (close_v2)
    // until they are finalized.
    cache_.reset();
    if (handle_) sqlite3_close_v2(handle_);
}

Stmt Db::prepare(std::string_view sql) {
    auto it = cache_->idle.find(std::string(sql));
    if (it == cache_->idle.end()) {
        if (cache_->idle.size() >= StmtCache::kMaxTexts) return Stmt(handle_, sql);
        it = cache_->idle.emplace(std::string(sql), std::vector<sqlite3_stmt*>()).first;
    }
    std::vector<sqlite3_stmt*>* slot = &it->second;
    sqlite3_stmt* st = nullptr;
    if (!slot->empty()) {
        st = slot->back();
        slot->pop_back();
    } else {
        int rc =
            sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
        if (rc != SQLITE_OK) fail(handle_, rc, "prepare");
    }
    return Stmt(handle_, st, cache_, slot);
}

void Db::exec(std::string_view sql) {
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(handle_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw StoreError(msg, sqlite3_extended_errcode(handle_));
    }
}

void Db::run_cached(std::string_view sql) {
    Stmt st = prepare(sql);
    int rc;
    while ((rc = sqlite3_step(st.st_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        throw StoreError(sqlite3_errmsg(handle_), sqlite3_extended_errcode(handle_));
}

void Db::set_path(const fs::path& file) {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_path = file;
    g_generation.fetch_add(1);
}

fs::path Db::path() {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    return g_path;
}

Db& Db::current() {
    thread_local DbSlot slot;
    int gen = g_generation.load();
    if (!slot.db || slot.generation != gen) {
        if (slot.db && slot.db->in_transaction())
            throw StoreError("The store was moved while a unit of work was open.");
        slot.db.reset();
        fs::path p = path();
        if (p.empty()) throw StoreError("The store has not been configured.");
        slot.db.reset(new Db(p));
        slot.generation = gen;
    }
    return *slot.db;
}

UnitOfWork::UnitOfWork(bool write) {
    Db& db = Db::current();
    if (db.in_transaction()) return;  // joins the open unit
    db.run_cached(write ? "BEGIN IMMEDIATE" : "BEGIN");
    owner_ = true;
}

UnitOfWork::~UnitOfWork() {
    if (owner_ && !done_) {
        try {
            Db::current().run_cached("ROLLBACK");
        } catch (...) {
        }
    }
}

void UnitOfWork::commit() {
    if (!owner_ || done_) return;
    done_ = true;
    try {
        Db::current().run_cached("COMMIT");
    } catch (...) {
        try {
            Db::current().run_cached("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

void UnitOfWork::rollback() {
    if (!owner_ || done_) return;
    done_ = true;
    Db::current().run_cached("ROLLBACK");
}

}  // namespace quorvel::store
