// The SQL editor engine: one live target connection per user and browser tab (an editor
// session), the batch runner that executes a tab's statements in order and holds every change
// uncommitted until Commit or Rollback, cancellation from another thread, the idle reaper, the
// one conversion of database values into JSON (`jsonable`), and result-grid editing.
//
// Threads: the registry and every session are shared by the HTTP worker threads, the reaper and
// the shutdown path. The registry lock guards only the map; each session has its own lock that
// makes its holder the only user of the session's connection. A thread that holds a session lock
// may take the registry lock, never the reverse. `state` and `cancel` never wait for a session
// lock; fields they read are atomic or copied under a short internal mutex.
//
// Audit: every statement and every transaction event becomes a store::QueryLog row, written on
// the calling thread's store connection and committed in one store::UnitOfWork when the
// operation ends. A record whose connection record has been deleted meanwhile is written with
// an empty connection id (its copied name stays), instead of failing on the foreign key.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "dbdrivers/driver.h"
#include "dbdrivers/value.h"
#include "sqltext/sqltext.h"
#include "store/records.h"

namespace quorvel::sqlsession {

using Json = nlohmann::json;

// The editor's failure; what() is one line for the user and reaches the user unchanged.
// `code` names the cases the page tells apart (core::codes::no_changes, idle_rolled_back).
class SqlError : public core::Error {
  public:
    explicit SqlError(const std::string& message, const char* code = core::codes::sql_refused)
        : core::Error(message, code, 400) {}
    const char* type_name() const noexcept override { return "SqlError"; }
};

// A session without held changes is closed after this many idle seconds (see set_test_timing).
inline constexpr int IDLE_CLOSE_SEC = 900;
// Pause before each pass of the reaper thread.
inline constexpr int REAPER_PERIOD_SEC = 5;
// Age up to which a cached table description is reused for grid editing.
inline constexpr int META_TTL_SEC = 60;
// Error codes (as text) that mean a statement was interrupted: MySQL/MariaDB KILL QUERY, MariaDB
// max_statement_time, MySQL max_execution_time, PostgreSQL query_canceled.
inline constexpr std::string_view INTERRUPT_CODES[] = {"1317", "1969", "3024", "57014"};
inline constexpr const char* CANCEL_NOTE =
    "Stopped at the user's request; results may be incomplete.";
inline constexpr const char* BUSY_MSG = "A query is still running in this tab.";
// A run or commit refused because its audit record cannot be written first.
inline constexpr const char* AUDIT_REFUSED_MSG =
    "The audit log cannot be written (disk full); nothing was run.";
inline constexpr const char* TXN_STMT_MSG =
    "Do not write BEGIN/COMMIT/ROLLBACK. Changes are held automatically; use the Commit or "
    "Rollback button.";
inline constexpr const char* NO_TXN_MSG = "No uncommitted changes to Commit or Roll back.";
inline constexpr const char* STRING_RULES_CHANGED_MSG =
    "Not run: the statement before it changed how the server reads strings "
    "(standard_conforming_strings or NO_BACKSLASH_ESCAPES), so the rest of the script may not "
    "be cut as the server reads it. Run that setting on its own first.";
// Name of the savepoint that makes one grid-edit request all-or-nothing.
inline constexpr const char* GRID_SAVEPOINT = "quorvel_grid_edit";

// One held change: the statement's short form (120 characters), the rows it changed (none when it
// returned a result set or the driver reported no count) and its kind.
struct SummaryEntry {
    std::string sql;
    std::optional<std::int64_t> affected;
    std::string kind;
};
Json to_json(const SummaryEntry& e);
Json to_json(const std::vector<SummaryEntry>& entries);

// One editor session. Created only by open_session and owned by the registry (shared with the
// requests that are using it). Public fields set at opening never change afterwards; the rest is
// written only by the holder of `lock` (see the file comment).
class SqlSession {
  public:
    SqlSession() = default;
    SqlSession(const SqlSession&) = delete;
    SqlSession& operator=(const SqlSession&) = delete;
    ~SqlSession();

    std::string key;  // "{user id}:{tab}"
    std::int64_t user_id = 0;
    std::int64_t connection_id = 0;
    // The record's creation time: with its id, what tells the record opened from any later one.
    core::Timestamp connection_created{};
    std::string connection_name;
    std::string engine;
    std::string database;  // as asked for; may be empty (the connection's default)
    std::unique_ptr<dbdrivers::BaseDriver> driver;

    std::mutex lock;  // the session lock

    std::atomic<bool> running{false};
    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> auto_rolled_back{false};
    // The store holds a held_sessions row for this tab (its changes are held).
    mutable std::atomic<bool> held_recorded{false};

    // Table text -> (monotonic reading of the lookup, description or none). Lock holder only.
    std::map<std::string, std::pair<double, std::optional<dbdrivers::TableMeta>>> meta_cache;
    // Bytes of the grid text this tab's last result set took: room for the next one is made at
    // once (a tab often runs the same statement again). Lock holder only.
    size_t grid_bytes_hint = 0;

    // The live connection. Read by the lock holder; cancel() takes its own reference.
    std::shared_ptr<dbdrivers::TargetConnection> raw() const;
    void set_raw(std::shared_ptr<dbdrivers::TargetConnection> c);

    // Held-change bookkeeping; readable from any thread as one consistent snapshot.
    bool in_txn() const { return in_txn_.load(); }
    std::vector<SummaryEntry> summary() const;
    // in_txn and a copy of the summary taken together.
    std::pair<bool, std::vector<SummaryEntry>> txn_snapshot() const;
    // Lock holder only: marks changes held and appends an entry.
    void add_summary(SummaryEntry e);
    // Lock holder only: no changes held, empty summary.
    void clear_txn();

    void touch();
    double idle_for() const;
    // Rolls the connection back and closes it, ignoring failures of both. Lock holder only.
    void close() noexcept;
    bool closed() const { return closed_.load(); }

  private:
    mutable std::mutex raw_mu_;
    std::shared_ptr<dbdrivers::TargetConnection> raw_;
    mutable std::mutex txn_mu_;
    std::atomic<bool> in_txn_{false};
    std::vector<SummaryEntry> txn_summary_;
    std::atomic<double> last_activity_{0};
    std::atomic<bool> closed_{false};
};

using SessionPtr = std::shared_ptr<SqlSession>;

// --- Registry --------------------------------------------------------------------------------

// The registry key of a tab.
std::string session_key(std::int64_t user_id, const std::string& tab);

// The tab's session, found or opened on `database` of `conn`. A found session on another
// connection or database is closed and replaced, unless it holds changes: then SqlError
// "There are uncommitted changes on ...". A new connection gets QUERY_TIMEOUT_SEC; failure to
// connect throws DriverError and registers nothing. When two requests open the same tab at once,
// one session wins and the other's connection is closed. Thread-safe.
SessionPtr open_session(std::int64_t user_id, const std::string& tab, const store::Connection& conn,
                        const std::string& database);
// The tab's session or null. Never opens one. Thread-safe.
SessionPtr get(std::int64_t user_id, const std::string& tab);
// Removes the tab's session and closes it (waiting for a running batch); returns it or null.
// Held changes are discarded without an audit record. Thread-safe.
SessionPtr drop(std::int64_t user_id, const std::string& tab);
// Empties the registry and closes every session (shutdown). Thread-safe.
void drop_all();
// Number of registered sessions (diagnostics and tests).
size_t session_count();

// --- Batches ---------------------------------------------------------------------------------

struct Warning {
    std::string sql;  // short form, 120 characters
    std::string warning;
    bool operator==(const Warning&) const = default;
};
struct CheckResult {
    std::vector<std::string> kinds;
    std::vector<Warning> warnings;
};
// Classifies each statement by the dialect's rules and collects the warnings to confirm. A
// transaction-control statement anywhere throws SqlError(TXN_STMT_MSG). Pure; thread-safe.
CheckResult check(const std::vector<std::string>& statements, const sqltext::Dialect& dialect);

// The rules SQL is read by on `conn` right now: its engine and the string setting its server
// reports. Only the connection's current user may ask (see TargetConnection).
sqltext::Dialect dialect_of(const dbdrivers::TargetConnection& conn);
// The rules of the session's connection, asked under its lock when no batch holds it; while a
// batch runs (the next one will be refused as busy anyway) the engine's defaults. Thread-safe.
sqltext::Dialect dialect(SqlSession& s);
// The rules the tab's next batch on `database` of `conn` will be read by: those of its session
// when open_session would keep it, else the engine's defaults (a new connection may report
// otherwise: ask dialect() once it is open). Thread-safe.
sqltext::Dialect dialect_for(std::int64_t user_id, const std::string& tab,
                             const store::Connection& conn, const std::string& database);

// How a statement meets a held transaction on its engine: `implicit_commit` for the MySQL
// statements that make the server commit the open transaction (DDL, GRANT, LOCK TABLES, ...),
// `no_transaction` for the PostgreSQL statements refused inside a transaction block (VACUUM,
// CREATE INDEX CONCURRENTLY, CREATE DATABASE, ALTER SYSTEM, ...). Pure; thread-safe.
enum class TxnEffect { none, implicit_commit, no_transaction };
TxnEffect txn_effect(const std::string& statement, const std::string& engine);
// "DDL" for a DDL statement, else its first two words: the cause named in the audit record of
// a MySQL implicit commit.
std::string implicit_commit_cause(const std::string& statement, const std::string& kind);
// "Commit or roll back first: {statement} cannot run inside a transaction." for a statement
// of effect no_transaction ("VACUUM", "CREATE INDEX CONCURRENTLY").
std::string held_refusal(const std::string& statement);

// The second look at a checked batch, against what the tab holds (`s`, the tab's session or
// null; it counts only while it is on this connection and database), statement by statement:
// a warning to confirm for each MySQL statement that would commit held changes implicitly, and
// SqlError "Commit or roll back first: {statement} cannot run inside a transaction." for a
// PostgreSQL maintenance statement reached while changes are held. Never waits.
std::vector<Warning> check_held(const SqlSession* s, std::int64_t connection_id,
                                const std::string& database,
                                const std::vector<std::string>& statements,
                                const std::vector<std::string>& kinds, const std::string& engine);

// --- Results ---------------------------------------------------------------------------------
//
// The editor's answers as types. write_json is their one writer: members in the order of their
// names, absent members as described below, text exactly as a JSON document of the same members
// would be dumped (no indent, bad UTF-8 replaced).

// Whether changes are held and, when they are, the held entries and the whole seconds left until
// the reaper's limit (TXN_IDLE_TIMEOUT_SEC minus the idle time, never below 0).
// JSON: {in_txn[, txn_summary, txn_expires_in]}.
struct TxnInfo {
    bool in_txn = false;
    std::vector<SummaryEntry> summary;
    std::int64_t expires_in = 0;
};

// A grid that can be edited: the table and, for its primary-key and editable columns, their
// index in the result. JSON: {schema, table, pk: {name: index}, cols: {name: index}}.
struct GridEdit {
    std::string schema;
    std::string table;
    std::map<std::string, int> pk;
    std::map<std::string, int> cols;
};
// What grid editing says of a read's result: editable (`edit`), read-only with the reason
// (`note`), or nothing (not a simple single-table SELECT, or the lookup failed).
struct EditInfo {
    std::optional<GridEdit> edit;
    std::optional<std::string> note;
};

// The result set of a statement.
struct Grid {
    std::vector<std::string> columns;  // names in result order (valid UTF-8)
    // The shown rows as JSON text: an array of rows, each an array of jsonable cells.
    std::string rows_json;
    std::int64_t row_count = 0;  // rows in rows_json
    bool truncated = false;      // more than MAX_ROWS rows existed
    EditInfo edit;               // reads only
};

// Where a failure lies in the text the batch was split from (1-based, in characters).
struct SourcePlace {
    std::int64_t line = 0;
    std::int64_t column = 0;
};

// One statement's result: a success, or (with `error`) the failure that ended the batch.
// JSON of a success: sql, kind, then columns, rows, row_count, truncated and edit or edit_note
// with a grid, else affected (null without a count); duration_ms; cancelled (true) and note only
// when a cancel was requested; committed (true) when it took effect at once; implicit_commit
// and messages when there are any. JSON of a failure: sql, kind, error, cancelled (bool),
// duration_ms, rolled_back_pending, and error_at, implicit_commit and messages when known.
struct StatementResult {
    std::string sql;  // short form, 300 characters
    std::string kind;
    std::optional<Grid> grid;
    std::optional<std::int64_t> affected;  // without a grid: the rows changed, when reported
    std::int64_t duration_ms = 0;
    bool cancelled = false;
    bool committed = false;                       // ran outside the transaction, or MySQL
                                                  // committed it
    std::optional<std::int64_t> implicit_commit;  // held entries MySQL committed before it
    std::vector<std::string> messages;            // the server's notices and warnings
    std::optional<std::string> error;             // the failure's message
    bool rolled_back_pending = false;             // a failure undid held changes
    std::optional<SourcePlace> error_at;
};

// The run result: one result per statement that was tried, in order, and the transaction
// information after the batch. JSON: {in_txn, results[, txn_summary, txn_expires_in]}.
struct RunResult {
    std::vector<StatementResult> results;
    TxnInfo txn;
};

// Appends the JSON text of the run result; with `ok`, the member "ok": true as well (the run
// endpoint's answer).
void write_json(std::string& out, const RunResult& r, bool ok = false);
std::string to_json_text(const RunResult& r, bool ok = false);
// Appends {"affected", "kind", "sql"} of one summary entry.
void write_json(std::string& out, const SummaryEntry& e);
// The same texts read back as JSON documents (tests, and answers built around them).
Json to_json(const RunResult& r);
Json to_json(const TxnInfo& t);

// Runs the statements in order on the session (kinds from check) and returns the run result. A
// failing statement is data in `results` (the held transaction is then rolled back). Throws
// SqlError(BUSY_MSG) at once when the tab is busy; failures outside one statement (cursor cannot
// be opened, store refuses the audit) pass on unchanged, with the session released in every case.
RunResult run_result(SqlSession& s, const std::vector<std::string>& statements,
                     const std::vector<std::string>& kinds);
// The same, for statements split from `source`: a failure whose place the server reported also
// carries `error_at` in the whole source text.
RunResult run_result(SqlSession& s, const std::vector<std::string>& statements,
                     const std::vector<std::string>& kinds, const std::string& source);
// run_result as a JSON document.
Json run(SqlSession& s, const std::vector<std::string>& statements,
         const std::vector<std::string>& kinds);

// Commit / roll back the held changes, waiting for a running batch. Return the entries that were
// committed or undone. Nothing held: SqlError with the no-changes message (once, after an
// automatic rollback, the automatic-rollback message). A refused commit rolls back and throws
// SqlError "Commit failed, changes rolled back: ...".
std::vector<SummaryEntry> commit(SqlSession& s);
std::vector<SummaryEntry> rollback(SqlSession& s);

// Asks the server to stop the running statement, without waiting for the session lock. False
// when nothing runs (nothing is sent). A failed cancel connection (MySQL) throws SqlError with the
// driver's message; the request then stays noted and the statement ends the batch.
bool cancel(SqlSession& s);

// {in_txn, running[, txn_summary, txn_expires_in][, auto_rolled_back]}; for null the reply of a
// tab without a session. Never waits, changes nothing.
Json state(const SqlSession* s);
// The state for a page that believes the tab holds changes (`expect_held`): when the tab has no
// session any more (the server restarted, or the session was closed), the reply also carries
// `session_ended` true and SESSION_ENDED_MSG as `message`, so the page can say so once.
Json state(const SqlSession* s, bool expect_held);
inline constexpr const char* SESSION_ENDED_MSG =
    "The held changes were rolled back because the tab's editor session ended (the server "
    "restarted or the session was closed). Run them again if still needed.";
// The session's transaction information now.
TxnInfo txn_info(const SqlSession& s);

// --- Reaper ----------------------------------------------------------------------------------

// One pass: rolls back changes idle for more than TXN_IDLE_TIMEOUT_SEC (audit `auto_rollback`)
// and closes sessions without changes idle for more than IDLE_CLOSE_SEC. Busy sessions are left
// for a later pass. Failures pass to the caller.
void reap();
// Starts the daemon thread "sql-reaper" (once per process): reap() every REAPER_PERIOD_SEC,
// failures logged as "SQL session reaper failed" and the loop goes on.
void start_reaper();

// At the start of a serving process: every tab that held changes when the previous run of the
// server ended (crash, kill, restart) gets the audit row "ROLLBACK (server restarted)", because
// its target connection, and with it the changes, are gone. Throws store::StoreError.
void record_lost_held_changes();
// Tests only: shorter idle-close limit and reaper period (seconds; 0 restores the default).
void set_test_timing(int idle_close_sec, int reaper_period_sec);

// --- Values ----------------------------------------------------------------------------------

// The JSON form of one value as a driver delivers it (integers beyond 2^53 as text, decimals in
// scientific-string form, temporal values as text, byte strings as a shortened hex text, JSON
// documents and arrays as JSON text with ", " and ": "). Text that is not valid UTF-8 has each
// bad sequence replaced by U+FFFD, so the answer always serialises. Never throws (except
// bad_alloc). Thread-safe. The text forms of every output are in sqlsession/value_format.h.
Json jsonable(const dbdrivers::Value& v);
// Appends the JSON text of jsonable(v) (append_json of value_format.h).
void append_jsonable(std::string& out, const dbdrivers::Value& v);
// Appends the JSON text of a grid: an array of rows, each an array of append_jsonable cells.
void append_grid(std::string& out, const std::vector<dbdrivers::Row>& rows);
// The same grid written row by row as the rows arrive: the array opens at construction and
// closes with finish().
class GridWriter {
  public:
    explicit GridWriter(std::string& out) : out_(out) { out_ += '['; }
    GridWriter(const GridWriter&) = delete;
    GridWriter& operator=(const GridWriter&) = delete;
    void row(const dbdrivers::Row& row);
    void finish() { out_ += ']'; }

  private:
    std::string& out_;
    bool first_ = true;
};
// The text jsonable gives for kinds that become text (also used for array elements and exports).
std::string jsonable_text(const dbdrivers::Value& v);
// Appends jsonable_text(v) to out (append_text of value_format.h). Thread-safe.
void append_jsonable_text(std::string& out, const dbdrivers::Value& v);
// True when decimal_text(s) is s itself because s is a plain decimal: an optional minus, digits
// that do not start with zero and at most one inner point. Thread-safe.
bool is_plain_decimal(std::string_view server_text);
// Decimal text in the to-scientific-string form ("12.50", "1E-7", "NaN").
std::string decimal_text(std::string_view server_text);

// --- Helpers shared with the export ----------------------------------------------------------

// The driver's view of a connection record (the password decrypted).
using dbdrivers::conn_info;
// The engine's code of a failure as text (SQLSTATE or MySQL error number); empty for others.
std::string error_code(const std::exception& e);
// A cursor for one statement: the streaming cursor when `kind` is read and the statement is
// streamable, else the plain one. `streamed` tells which.
std::unique_ptr<dbdrivers::TargetCursor> open_cursor(dbdrivers::BaseDriver& driver,
                                                     dbdrivers::TargetConnection& conn,
                                                     const std::string& sql,
                                                     const std::string& kind, bool& streamed);
// Column names of the cursor's result (empty when none came back).
std::vector<std::string> column_names(const dbdrivers::TargetCursor& cur);

// --- Grid editing ----------------------------------------------------------------------------

// What grid editing says of a read statement's result set with these column names. Runs under
// the session lock (inside run); uses the session's 60 s metadata cache. Never throws except
// bad_alloc.
EditInfo editable_info(SqlSession& s, const std::string& sql,
                       const std::vector<std::string>& columns);

// Applies grid changes ({pk: {...}, set: {...}} objects) to schema.table inside the tab's held
// transaction, all or nothing (savepoint GRID_SAVEPOINT). Returns {applied, in_txn, txn_summary,
// txn_expires_in}. Refusals and a failed change throw SqlError; the metadata connection's
// failure throws DriverError.
Json apply_edits(SqlSession& s, const std::string& schema, const std::string& table,
                 const Json& changes);

// The quoted, qualified table reference of the engine ("s"."t" or `s`.`t`).
std::string quote_for(const std::string& engine, const std::string& schema,
                      const std::string& table);

}  // namespace quorvel::sqlsession
