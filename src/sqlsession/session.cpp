// Editor sessions: the registry of live tab connections, the batch runner with its held
// transaction, Commit, Rollback, Cancel, the state poll and the idle reaper.
//
// A request may find a session, lose the race for it to a tab-close or a switch, and still hold
// a reference: sessions are shared pointers, and a closed session refuses further batches
// instead of touching a closed connection. Audit records are buffered per operation and written
// after the session lock is released, so a slow store never lengthens a tab's busy time.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "core/text.h"
#include "sqlsession/internal.h"
#include "sqltext/sqltext.h"
#include "store/db.h"

namespace quorvel::sqlsession {

using dbdrivers::DriverError;
using dbdrivers::TargetError;
using detail::Audit;
using detail::cfg;
using detail::quietly;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex _LOCK;
std::unordered_map<std::string, SessionPtr> _SESSIONS;

std::atomic<int> g_idle_close_sec{IDLE_CLOSE_SEC};
std::atomic<int> g_reaper_period_sec{REAPER_PERIOD_SEC};

double monotonic() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

std::string switch_refused(const SqlSession& s) {
    return "There are uncommitted changes on " + s.connection_name + " / " + s.database +
           ". Commit or Roll back before switching databases.";
}

SqlError no_txn_error(SqlSession& s) {
    if (s.auto_rolled_back.exchange(false)) {
        return SqlError("Changes were rolled back automatically after being idle for more than " +
                            std::to_string(cfg().TXN_IDLE_TIMEOUT_SEC) +
                            " seconds. Run them again if still needed.",
                        core::codes::idle_rolled_back);
    }
    return SqlError(NO_TXN_MSG, core::codes::no_changes);
}

// Opens the session's connection with the statement time limit. A limit the server refuses is a
// failed connection attempt like any other.
std::shared_ptr<dbdrivers::TargetConnection> connect_with_limit(dbdrivers::BaseDriver& d,
                                                                const std::string& database) {
    std::shared_ptr<dbdrivers::TargetConnection> c = d.connect(dbdrivers::DbChoice(database));
    try {
        d.apply_timeout(*c, static_cast<int>(cfg().QUERY_TIMEOUT_SEC));
    } catch (const TargetError& e) {
        c->close();
        throw DriverError(dbdrivers::error_text(e));
    }
    return c;
}

void reconnect(SqlSession& s) {
    if (auto old = s.raw()) old->close();
    s.set_raw(connect_with_limit(*s.driver, s.database));
}

enum class Interrupt { none, cancel, timeout };

Interrupt interrupt_kind(const SqlSession& s, const std::exception& e) {
    std::string code = error_code(e);
    for (auto c : INTERRUPT_CODES)
        if (code == c) return s.cancel_requested.load() ? Interrupt::cancel : Interrupt::timeout;
    return Interrupt::none;
}

// Removes the session from the registry only while the key still maps to this very session.
void unregister(const SessionPtr& s) {
    std::lock_guard<std::mutex> g(_LOCK);
    auto it = _SESSIONS.find(s->key);
    if (it != _SESSIONS.end() && it->second == s) _SESSIONS.erase(it);
}

void close_locked(const SessionPtr& s) {
    std::lock_guard<std::mutex> g(s->lock);
    s->close();
}

}  // namespace

namespace detail {

const core::Config& cfg() {
    return core::app_config();
}

Audit::Audit(const SqlSession& s)
    : session_(s),
      user_id_(s.user_id),
      connection_id_(s.connection_id),
      connection_name_(s.connection_name),
      database_(s.database) {}

void Audit::add(std::string sql, std::string kind, std::string status,
                std::optional<std::int64_t> rows, std::optional<std::int64_t> duration_ms,
                std::optional<std::string> error) {
    store::QueryLog r;
    r.user_id = user_id_;
    r.connection_id = connection_id_;
    r.connection_name = connection_name_;
    r.database = database_;
    r.sql = std::move(sql);
    r.kind = std::move(kind);
    r.status = std::move(status);
    r.rows = rows;
    r.duration_ms = duration_ms;
    r.error = std::move(error);
    r.created_at = store::now();
    records_.push_back(std::move(r));
}

void Audit::reserve(const std::vector<std::string>& statements,
                    const std::vector<std::string>& kinds) {
    try {
        store::UnitOfWork uow;
        // The record names the tab's connection while that record exists: the store's key
        // check tells, and a record deleted meanwhile leaves the reference empty.
        bool linked = true;
        for (size_t i = 0; i < statements.size(); ++i) {
            store::QueryLog r;
            r.user_id = user_id_;
            if (linked) r.connection_id = connection_id_;
            r.connection_name = connection_name_;
            r.database = database_;
            r.sql = statements[i];
            r.kind = i < kinds.size() ? kinds[i] : std::string();
            r.status = "running";
            r.created_at = store::now();
            try {
                r.save();
            } catch (const store::StoreError& e) {
                if (!linked || !e.is_constraint() || store::Connection::find(connection_id_)) throw;
                linked = false;
                r.connection_id.reset();
                r.save();
            }
            reserved_.emplace_back(r.id, statements[i]);
        }
        uow.commit();
    } catch (const store::StoreError& e) {
        reserved_.clear();
        core::log_error("Audit log write refused: {}", e.what());
        if ((e.code() & 0xFF) == SQLITE_FULL) throw SqlError(AUDIT_REFUSED_MSG);
        throw SqlError("The audit log cannot be written (" + std::string(e.what()) +
                       "); nothing was run.");
    }
}

void Audit::sync_held() {
    bool held = session_.in_txn();
    if (held == session_.held_recorded.load()) return;
    if (held) {
        store::HeldSession h;
        h.session_key = session_.key;
        h.user_id = user_id_;
        if (store::Connection::find(connection_id_)) h.connection_id = connection_id_;
        h.connection_name = connection_name_;
        h.database = database_;
        h.save();
    } else {
        store::HeldSession::forget(session_.key);
    }
}

void Audit::flush() {
    bool was = session_.held_recorded.load();
    if (records_.empty() && reserved_.empty() && session_.in_txn() == was) return;
    auto write = [&] {
        store::UnitOfWork uow;
        size_t next = 0;
        for (auto& r : records_) {
            // A statement's record was written before it ran: it gets its outcome.
            if (next < reserved_.size() && reserved_[next].second == r.sql) {
                store::QueryLog::set_outcome(reserved_[next].first, r.status, r.rows, r.duration_ms,
                                             r.error);
                r.id = reserved_[next++].first;
                continue;
            }
            r.id = 0;
            r.save();
        }
        for (; next < reserved_.size(); ++next)
            store::Db::current()
                .prepare("DELETE FROM query_logs WHERE id = ?")
                .bind_all(reserved_[next].first)
                .run();
        sync_held();
        uow.commit();
        reserved_.clear();
        session_.held_recorded = session_.in_txn();
    };
    try {
        write();
    } catch (const store::StoreError& e) {
        // The connection record may have been deleted while the tab kept its own connection.
        if (!e.is_constraint() || store::Connection::find(connection_id_)) throw;
        for (auto& r : records_) r.connection_id.reset();
        write();
    }
    records_.clear();
}

void rollback_txn(SqlSession& s) {
    if (auto c = s.raw()) quietly([&] { c->rollback(); });
    s.clear_txn();
}

}  // namespace detail

// --- SqlSession ----------------------------------------------------------------------------

SqlSession::~SqlSession() {
    close();
}

std::shared_ptr<dbdrivers::TargetConnection> SqlSession::raw() const {
    std::lock_guard<std::mutex> g(raw_mu_);
    return raw_;
}

void SqlSession::set_raw(std::shared_ptr<dbdrivers::TargetConnection> c) {
    std::lock_guard<std::mutex> g(raw_mu_);
    raw_ = std::move(c);
}

std::vector<SummaryEntry> SqlSession::summary() const {
    std::lock_guard<std::mutex> g(txn_mu_);
    return txn_summary_;
}

std::pair<bool, std::vector<SummaryEntry>> SqlSession::txn_snapshot() const {
    std::lock_guard<std::mutex> g(txn_mu_);
    return {in_txn_.load(), txn_summary_};
}

void SqlSession::add_summary(SummaryEntry e) {
    std::lock_guard<std::mutex> g(txn_mu_);
    txn_summary_.push_back(std::move(e));
    in_txn_ = true;
}

void SqlSession::clear_txn() {
    std::lock_guard<std::mutex> g(txn_mu_);
    in_txn_ = false;
    txn_summary_.clear();
}

void SqlSession::touch() {
    last_activity_ = monotonic();
}

double SqlSession::idle_for() const {
    return monotonic() - last_activity_.load();
}

void SqlSession::close() noexcept {
    closed_ = true;
    auto c = raw();
    if (c) {
        quietly([&] { c->rollback(); });
        c->close();
    }
    clear_txn();
    if (held_recorded.exchange(false))
        quietly([&] {
            store::UnitOfWork uow;
            store::HeldSession::forget(key);
            uow.commit();
        });
}

void record_lost_held_changes() {
    // Rows left by an earlier run of the server: their changes died with its connections.
    store::UnitOfWork uow;
    for (const auto& h : store::HeldSession::all()) {
        store::QueryLog r;
        r.user_id = h.user_id;
        r.connection_id = h.connection_id;
        r.connection_name = h.connection_name;
        r.database = h.database;
        r.sql = "ROLLBACK (server restarted)";
        r.kind = "txn";
        r.status = "rollback";
        r.created_at = store::now();
        r.save();
        store::HeldSession::forget(h.session_key);
        core::log_info("Held changes of tab {} were lost with the previous server run",
                       h.session_key);
    }
    uow.commit();
}

// --- Helpers -------------------------------------------------------------------------------

std::string error_code(const std::exception& e) {
    if (auto* t = dynamic_cast<const TargetError*>(&e)) return t->code();
    return "";
}

std::unique_ptr<dbdrivers::TargetCursor> open_cursor(dbdrivers::BaseDriver& driver,
                                                     dbdrivers::TargetConnection& conn,
                                                     const std::string& sql,
                                                     const std::string& kind, bool& streamed) {
    streamed = kind == sqltext::kRead && sqltext::streamable(sql, dialect_of(conn));
    return streamed ? driver.stream_cursor(conn) : conn.cursor();
}

std::vector<std::string> column_names(const dbdrivers::TargetCursor& cur) {
    std::vector<std::string> out;
    if (const auto& d = cur.description()) {
        out.reserve(d->size());
        for (const auto& c : *d) out.push_back(c.name);
    }
    return out;
}

// --- Registry ------------------------------------------------------------------------------

std::string session_key(std::int64_t user_id, const std::string& tab) {
    return std::to_string(user_id) + ":" + tab;
}

SessionPtr get(std::int64_t user_id, const std::string& tab) {
    std::string key = session_key(user_id, tab);
    std::lock_guard<std::mutex> g(_LOCK);
    auto it = _SESSIONS.find(key);
    return it == _SESSIONS.end() ? nullptr : it->second;
}

size_t session_count() {
    std::lock_guard<std::mutex> g(_LOCK);
    return _SESSIONS.size();
}

SessionPtr drop(std::int64_t user_id, const std::string& tab) {
    SessionPtr s;
    {
        std::lock_guard<std::mutex> g(_LOCK);
        auto it = _SESSIONS.find(session_key(user_id, tab));
        if (it == _SESSIONS.end()) return nullptr;
        s = it->second;
        _SESSIONS.erase(it);
    }
    close_locked(s);
    return s;
}

void drop_all() {
    std::vector<SessionPtr> all;
    {
        std::lock_guard<std::mutex> g(_LOCK);
        for (auto& [k, s] : _SESSIONS) all.push_back(s);
        _SESSIONS.clear();
    }
    for (auto& s : all) close_locked(s);
}

SessionPtr open_session(std::int64_t user_id, const std::string& tab, const store::Connection& conn,
                        const std::string& database) {
    std::string key = session_key(user_id, tab);
    SessionPtr found;
    {
        std::lock_guard<std::mutex> g(_LOCK);
        auto it = _SESSIONS.find(key);
        if (it != _SESSIONS.end()) found = it->second;
    }
    for (;;) {
        if (found &&
            (found->connection_id != conn.id || found->connection_created != conn.created_at ||
             found->database != database)) {
            // Waits for a batch still running on the old connection: what it leaves held
            // refuses the switch like changes held before.
            std::lock_guard<std::mutex> g(found->lock);
            if (found->in_txn()) throw SqlError(switch_refused(*found));
            unregister(found);  // session lock, then registry lock: the allowed order
            found->close();
            found.reset();
        }
        if (found) return found;

        auto s = std::make_shared<SqlSession>();
        s->key = key;
        s->user_id = user_id;
        s->connection_id = conn.id;
        s->connection_created = conn.created_at;
        s->connection_name = conn.name;
        s->engine = conn.engine;
        s->database = database;
        s->driver = dbdrivers::driver_for(conn_info(conn));
        s->set_raw(connect_with_limit(*s->driver, database));
        s->touch();
        {
            std::lock_guard<std::mutex> g(_LOCK);
            auto [it, inserted] = _SESSIONS.emplace(key, s);
            if (inserted) return s;
            found = it->second;
        }
        // Another request registered the tab's session first: keep that one.
        s->close();
    }
}

// --- Batches -------------------------------------------------------------------------------

CheckResult check(const std::vector<std::string>& statements, const sqltext::Dialect& dialect) {
    CheckResult r;
    for (const auto& st : statements) {
        std::string kind = sqltext::classify(st, dialect);
        if (kind == sqltext::kTxn) throw SqlError(TXN_STMT_MSG);
        r.kinds.push_back(kind);
        for (auto& w : sqltext::warnings_for(st, dialect))
            r.warnings.push_back(Warning{sqltext::short_form(st, 120), std::move(w)});
    }
    return r;
}

sqltext::Dialect dialect_of(const dbdrivers::TargetConnection& conn) {
    sqltext::Dialect d(conn.engine());
    d.backslash_escapes = conn.backslash_escapes();
    return d;
}

sqltext::Dialect dialect(SqlSession& s) {
    std::unique_lock<std::mutex> lk(s.lock, std::try_to_lock);
    if (lk.owns_lock() && !s.closed())
        if (auto c = s.raw()) return dialect_of(*c);
    return sqltext::Dialect(s.engine);
}

sqltext::Dialect dialect_for(std::int64_t user_id, const std::string& tab,
                             const store::Connection& conn, const std::string& database) {
    SessionPtr s = get(user_id, tab);
    if (s && s->connection_id == conn.id && s->database == database) return dialect(*s);
    return sqltext::Dialect(conn.engine);
}

TxnInfo txn_info(const SqlSession& s) {
    auto [held, summary] = s.txn_snapshot();
    TxnInfo t;
    if (!held) return t;
    double left = static_cast<double>(cfg().TXN_IDLE_TIMEOUT_SEC) - s.idle_for();
    t.in_txn = true;
    t.summary = std::move(summary);
    t.expires_in = static_cast<std::int64_t>(std::max(0.0, std::trunc(left)));
    return t;
}

Json state(const SqlSession* s) {
    if (!s) return Json{{"in_txn", false}, {"running", false}};
    Json r = to_json(txn_info(*s));
    r["running"] = s->running.load();
    if (s->auto_rolled_back.load()) r["auto_rolled_back"] = true;
    return r;
}

Json state(const SqlSession* s, bool expect_held) {
    Json r = state(s && !s->closed() ? s : nullptr);
    if (expect_held && (!s || s->closed())) {
        r["session_ended"] = true;
        r["message"] = SESSION_ENDED_MSG;
    }
    return r;
}

namespace {

// Where a statement stands in the text it was split from, to tell the place of its error.
struct Place {
    const std::string* source = nullptr;
    size_t offset = std::string::npos;  // byte offset of the statement in *source
    const std::string* statement = nullptr;
    // {line, column} (1-based, in characters) of the statement's `position`-th character.
    std::optional<SourcePlace> locate(int position) const {
        if (!source || !statement || offset == std::string::npos || position < 1) return {};
        size_t at = offset;
        int chars = 0;
        for (size_t i = 0; i < statement->size(); ++i) {
            if ((static_cast<unsigned char>((*statement)[i]) & 0xC0) == 0x80) continue;
            if (++chars == position) {
                at = offset + i;
                break;
            }
            at = offset + statement->size();
        }
        if (at > source->size()) at = source->size();
        std::int64_t line = 1, column = 1;
        for (size_t i = 0; i < at; ++i) {
            unsigned char c = static_cast<unsigned char>((*source)[i]);
            if (c == '\n') {
                ++line;
                column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++column;
            }
        }
        return SourcePlace{line, column};
    }
};

// The place a MySQL syntax error names ("... near 'from t' at line 3"): the 1-based character
// position in the statement where the quoted text starts on that line; 0 when the message
// names none or the text is not found there.
int mysql_error_position(const std::string& sql, const std::string& message) {
    const std::string at_line = "' at line ";
    size_t tail = message.rfind(at_line);
    size_t near = message.find("near '");
    if (tail == std::string::npos || near == std::string::npos || near + 6 > tail) return 0;
    std::string quoted = message.substr(near + 6, tail - near - 6);
    int line = std::atoi(message.c_str() + tail + at_line.size());
    if (line < 1 || quoted.empty()) return 0;
    size_t start = 0;
    for (int l = 1; l < line; ++l) {
        start = sql.find('\n', start);
        if (start == std::string::npos) return 0;
        ++start;
    }
    // MySQL quotes at most 80 characters of what follows; the first of them are enough.
    std::string probe = quoted.substr(0, std::min<size_t>(quoted.size(), 20));
    size_t hit = sql.find(probe, start);
    if (hit == std::string::npos) return 0;
    return static_cast<int>(core::utf8_length(std::string_view(sql).substr(0, hit + 1)));
}

// Thrown by run_statement when the connection turned out dead before anything was held: the
// batch is run again once on a new connection.
struct RetryOnNewConnection {};

// The server closed the session or cannot be reached any more (a restart, a kill, a network
// break): every later statement on this connection would fail the same way.
bool connection_lost(const std::exception& e) {
    static const char* const codes[] = {"08000", "08003", "08006", "57P01", "57P02",
                                        "57P03", "2006",  "2013",  "2055"};
    std::string code = error_code(e);
    for (const char* c : codes)
        if (code == c) return true;
    std::string text = e.what();
    for (const char* t :
         {"no connection to the server", "server closed the connection", "terminating connection",
          "Server has gone away", "Lost connection to server"})
        if (text.find(t) != std::string::npos) return true;
    return false;
}

// One statement of a batch; its result is appended to `results`. Returns false when the batch
// must stop after it. With `refuse` set, the statement fails with that message before it is sent.
// With `may_retry`, a connection found dead throws RetryOnNewConnection instead of failing the
// statement.
bool run_statement(SqlSession& s, Audit& audit, const std::string& sql, const std::string& kind,
                   std::vector<StatementResult>& results, const Place& place,
                   const char* refuse = nullptr, bool may_retry = false) {
    const auto start = Clock::now();
    const auto max_rows = static_cast<size_t>(std::max<long>(0, cfg().MAX_ROWS));
    auto conn = s.raw();
    if (!conn) throw SqlError("The tab's connection is not open. Run the query again.");
    const bool held_before = s.in_txn();
    const TxnEffect effect = txn_effect(sql, s.engine);
    const bool mysql = s.engine == sqltext::kMysql;
    // Messages left from earlier statements (or the transaction's BEGIN) are not this one's.
    quietly([&] { conn->take_messages(); });
    if (effect == TxnEffect::no_transaction && held_before && !refuse) {
        // The batch check refuses this before anything runs; nothing is undone here either.
        std::string msg = held_refusal(sql);
        audit.add(sql, kind, "error", std::nullopt, 0, msg);
        StatementResult& res = results.emplace_back();
        res.sql = sqltext::short_form(sql, 300);
        res.kind = kind;
        res.error = std::move(msg);
        return false;
    }
    // A maintenance statement runs outside a transaction: end the one a read opened, and go
    // back to transaction mode however the statement ends.
    struct Outside {
        std::shared_ptr<dbdrivers::TargetConnection> c;
        ~Outside() {
            if (c) quietly([&] { c->set_autocommit(false); });
        }
    } outside;
    if (effect == TxnEffect::no_transaction && !refuse) {
        conn->rollback();
        conn->set_autocommit(true);
        outside.c = conn;
    }
    // MySQL commits the open transaction itself before such a statement: the connection's
    // status after it tells whether that happened.
    auto server_committed = [&]() {
        if (!mysql || effect != TxnEffect::implicit_commit) return false;
        auto open = conn->transaction_open();
        return open.has_value() && !*open;
    };
    auto note_implicit_commit = [&](StatementResult& res) {
        auto n = static_cast<std::int64_t>(s.summary().size());
        audit.add("COMMIT (implicit, caused by " + implicit_commit_cause(sql, kind) + ")", "txn",
                  "commit", n, std::nullopt, std::nullopt);
        s.clear_txn();
        res.implicit_commit = n;
    };
    auto messages = [&](StatementResult& res) {
        std::vector<std::string> got;
        if (auto c = s.raw()) quietly([&] { got = c->take_messages(); });
        for (auto& line : got) res.messages.push_back(core::valid_utf8(line));
    };
    bool streamed = false;
    // A cursor that cannot be opened means the connection itself is unusable: not a statement
    // failure, it ends the batch through the caller.
    auto cur = open_cursor(*s.driver, *conn, sql, kind, streamed);
    bool abandoned = false;
    StatementResult res;
    res.sql = sqltext::short_form(sql, 300);
    res.kind = kind;
    try {
        // One more row than shown tells whether the result was cut; a stream asks for them
        // together with the statement.
        if (refuse) throw SqlError(refuse);
        if (streamed) cur->read_ahead(static_cast<std::int64_t>(max_rows) + 1);
        cur->execute(sql);
        std::optional<std::int64_t> count;
        std::optional<std::int64_t> affected;
        // Abandoning a stream closes the cursor and forgets its description: keep the answer.
        const bool has_result = cur->description().has_value();
        if (has_result) {
            const std::vector<std::string> names = column_names(*cur);
            Grid& grid = res.grid.emplace();
            for (const auto& n : names) grid.columns.push_back(core::valid_utf8(n));
            // The grid-edit check needs the statement and its column names only. It is made
            // while the server is still sending the rows behind the first portion, so that it
            // adds nothing after the last one.
            if (kind == sqltext::kRead) grid.edit = editable_info(s, sql, names);
            // Rows are written out as they are fetched; the row past the limit is only counted.
            size_t seen = 0;
            grid.rows_json.reserve(std::max(64 + max_rows * grid.columns.size() * 12,
                                            std::min<size_t>(s.grid_bytes_hint, 8u << 20) + 64));
            GridWriter rows(grid.rows_json);
            cur->fetch_each(max_rows + 1, [&](const dbdrivers::Row& row) {
                if (seen++ < max_rows) rows.row(row);
            });
            rows.finish();
            s.grid_bytes_hint = grid.rows_json.size();
            grid.truncated = seen > max_rows;
            count = static_cast<std::int64_t>(std::min(seen, max_rows));
            grid.row_count = *count;
            if (streamed && grid.truncated && !s.in_txn()) {
                abandoned = true;
                if (s.driver->abandon_stream(*conn, *cur)) reconnect(s);
            }
        } else {
            std::int64_t rc = cur->row_count();
            if (rc >= 0) affected = rc;
            res.affected = affected;
        }
        std::int64_t ms = detail::elapsed_ms(start);
        res.duration_ms = ms;
        bool cancelled = s.cancel_requested.load();
        res.cancelled = cancelled;
        if (!abandoned) cur->close();
        abandoned = true;  // closed
        // Took effect at once: ran outside a transaction, or the server committed it.
        const bool committed_now = outside.c != nullptr || server_committed();
        if (committed_now && held_before && outside.c == nullptr) note_implicit_commit(res);
        res.committed = committed_now;
        messages(res);
        results.push_back(std::move(res));
        audit.add(sql, kind, cancelled ? "cancelled" : "ok", has_result ? count : affected, ms,
                  std::nullopt);
        if (kind != sqltext::kRead && !committed_now)
            s.add_summary(SummaryEntry{sqltext::short_form(sql, 120), affected, kind});
        return !cancelled;
    } catch (const std::exception& e) {
        std::int64_t ms = detail::elapsed_ms(start);
        if (!abandoned) quietly([&] { cur->close(); });
        const bool lost = connection_lost(e);
        if (lost && may_retry) throw RetryOnNewConnection{};
        std::string msg = dbdrivers::error_text(e);
        Interrupt ik = interrupt_kind(s, e);
        if (ik == Interrupt::timeout) {
            msg = "Query stopped because it exceeded the time limit of " +
                  std::to_string(cfg().QUERY_TIMEOUT_SEC) + " seconds.\n(" + msg + ")";
        }
        msg = core::valid_utf8(msg);
        res = StatementResult();
        res.sql = sqltext::short_form(sql, 300);
        res.kind = kind;
        res.cancelled = ik == Interrupt::cancel;
        res.duration_ms = ms;
        // MySQL may have committed the held changes before the statement failed. An error
        // answer carries no status, so a statement that does nothing fetches a fresh one.
        if (held_before && mysql && effect == TxnEffect::implicit_commit) {
            quietly([&] {
                auto probe = conn->cursor();
                probe->execute("DO 0");
                probe->close();
            });
            if (server_committed()) note_implicit_commit(res);
        }
        audit.add(sql, kind, ik == Interrupt::cancel ? "cancelled" : "error", std::nullopt, ms,
                  msg);
        bool had = s.in_txn();
        detail::rollback_txn(s);
        if (lost) {
            // Said once; the next run goes to a new connection.
            msg = std::string("The connection to the server was lost") +
                  (had ? ", and the uncommitted changes were lost with it" : "") +
                  ". The tab has reconnected: run the statements again.\n(" + msg + ")";
            quietly([&] { reconnect(s); });
        }
        if (had)
            audit.add(lost ? "ROLLBACK (connection lost)" : "ROLLBACK (automatic, due to error)",
                      "txn", "rollback", std::nullopt, std::nullopt, std::nullopt);
        res.error = msg;
        res.rolled_back_pending = had;
        if (auto* t = dynamic_cast<const TargetError*>(&e)) {
            int pos = t->position() > 0 ? t->position() : mysql_error_position(sql, t->what());
            if (pos > 0) res.error_at = place.locate(pos);
        }
        messages(res);
        results.push_back(std::move(res));
        return false;
    }
}

}  // namespace

namespace {

// For the lock holder.
sqltext::Dialect live_dialect(const SqlSession& s) {
    auto c = s.raw();
    return c ? dialect_of(*c) : sqltext::Dialect(s.engine);
}

RunResult run_batch(SqlSession& s, const std::vector<std::string>& statements,
                    const std::vector<std::string>& kinds, const std::string* source) {
    std::unique_lock<std::mutex> lk(s.lock, std::try_to_lock);
    if (!lk.owns_lock()) throw SqlError(BUSY_MSG);
    if (s.closed()) throw SqlError("This tab's session was closed. Run the query again.");
    Audit audit(s);
    {
        // Every statement is on record before the target is asked.
        std::vector<std::string> all_kinds = kinds;
        for (size_t i = all_kinds.size(); i < statements.size(); ++i)
            all_kinds.push_back(sqltext::classify(statements[i], live_dialect(s)));
        audit.reserve(statements, all_kinds);
    }
    s.running = true;
    s.cancel_requested = false;
    s.touch();
    RunResult out;
    std::vector<StatementResult>& results = out.results;
    auto finish = [&] {
        s.running = false;
        s.touch();
        lk.unlock();
    };
    const bool held_before = s.in_txn();
    try {
        // The statements were cut by the string rules the batch began with; once one of them has
        // changed those rules, the server could read the rest otherwise: it fails unsent.
        const sqltext::Dialect cut_by = live_dialect(s);
        for (int attempt = 0;; ++attempt) {
            try {
                size_t from = 0;
                for (size_t i = 0; i < statements.size(); ++i) {
                    const std::string& kind =
                        i < kinds.size() ? kinds[i] : sqltext::classify(statements[i], cut_by);
                    Place place;
                    if (source) {
                        // Statements are cut from the source as written, in order.
                        size_t at = source->find(statements[i], from);
                        if (at != std::string::npos) {
                            place = Place{source, at, &statements[i]};
                            from = at + statements[i].size();
                        }
                    }
                    const char* refuse =
                        i > 0 && live_dialect(s) != cut_by ? STRING_RULES_CHANGED_MSG : nullptr;
                    bool may_retry = i == 0 && attempt == 0 && !held_before;
                    if (!run_statement(s, audit, statements[i], kind, results, place, refuse,
                                       may_retry))
                        break;
                }
                break;
            } catch (const dbdrivers::TargetError& e) {
                // A cursor that could not even be opened on a dead connection.
                if (!(attempt == 0 && !held_before && results.empty() && connection_lost(e))) throw;
                core::log_info("Tab {} lost its connection; reconnecting", s.key);
                reconnect(s);
                s.clear_txn();
            } catch (const RetryOnNewConnection&) {
                // Nothing was held and nothing ran: a new connection, and the batch again.
                core::log_info("Tab {} lost its connection; reconnecting", s.key);
                reconnect(s);
                s.clear_txn();
                results.clear();
            }
        }
        // Ends the transaction a read opened implicitly, and undoes side effects of reads.
        // Nobody waits for its outcome (failures are ignored either way).
        if (!s.in_txn()) {
            if (auto c = s.raw()) c->rollback_nowait();
            s.clear_txn();
        }
    } catch (...) {
        finish();
        quietly([&] { audit.flush(); });
        throw;
    }
    finish();
    // The statements ran (and may be held): a store that fails now must not turn that into an
    // error answer. Their records stay as written before the run ("running").
    try {
        audit.flush();
    } catch (const std::exception& e) {
        core::log_error("Audit outcomes of tab {} could not be written: {}", s.key, e.what());
    }
    out.txn = txn_info(s);
    return out;
}

}  // namespace

RunResult run_result(SqlSession& s, const std::vector<std::string>& statements,
                     const std::vector<std::string>& kinds) {
    return run_batch(s, statements, kinds, nullptr);
}

RunResult run_result(SqlSession& s, const std::vector<std::string>& statements,
                     const std::vector<std::string>& kinds, const std::string& source) {
    return run_batch(s, statements, kinds, &source);
}

Json run(SqlSession& s, const std::vector<std::string>& statements,
         const std::vector<std::string>& kinds) {
    return to_json(run_batch(s, statements, kinds, nullptr));
}

std::vector<SummaryEntry> commit(SqlSession& s) {
    std::unique_lock<std::mutex> lk(s.lock);
    if (!s.in_txn()) throw no_txn_error(s);
    Audit audit(s);
    auto kept = s.summary();
    audit.reserve({"COMMIT"}, {"txn"});  // the commit is on record before the target commits
    try {
        s.raw()->commit();
    } catch (const std::exception& e) {
        std::string msg = core::valid_utf8(dbdrivers::error_text(e));
        detail::rollback_txn(s);
        audit.add("COMMIT", "txn", "error", std::nullopt, std::nullopt, msg);
        lk.unlock();
        audit.flush();
        throw SqlError("Commit failed, changes rolled back: " + msg);
    }
    s.clear_txn();
    s.touch();
    audit.add("COMMIT", "txn", "commit", static_cast<std::int64_t>(kept.size()), std::nullopt,
              std::nullopt);
    lk.unlock();
    try {
        audit.flush();
    } catch (const std::exception& e) {
        // The target has committed; the COMMIT record written before stays "running".
        core::log_error("Audit outcome of COMMIT in tab {} could not be written: {}", s.key,
                        e.what());
    }
    return kept;
}

std::vector<SummaryEntry> rollback(SqlSession& s) {
    std::unique_lock<std::mutex> lk(s.lock);
    if (!s.in_txn()) throw no_txn_error(s);
    Audit audit(s);
    auto kept = s.summary();
    detail::rollback_txn(s);
    s.touch();
    audit.add("ROLLBACK", "txn", "rollback", static_cast<std::int64_t>(kept.size()), std::nullopt,
              std::nullopt);
    lk.unlock();
    audit.flush();
    return kept;
}

bool cancel(SqlSession& s) {
    if (!s.running.load()) return false;
    s.cancel_requested = true;
    auto conn = s.raw();
    if (!conn) return true;
    try {
        s.driver->cancel(*conn);
    } catch (const DriverError& e) {
        throw SqlError(e.what());
    }
    return true;
}

// --- Reaper --------------------------------------------------------------------------------

void reap() {
    std::vector<SessionPtr> snapshot;
    {
        std::lock_guard<std::mutex> g(_LOCK);
        snapshot.reserve(_SESSIONS.size());
        for (auto& [k, s] : _SESSIONS) snapshot.push_back(s);
    }
    const double limit = static_cast<double>(cfg().TXN_IDLE_TIMEOUT_SEC);
    const double idle_close = static_cast<double>(g_idle_close_sec.load());
    for (auto& s : snapshot) {
        if (s->running.load()) continue;
        double idle = s->idle_for();
        if (s->in_txn() && idle > limit) {
            std::unique_lock<std::mutex> lk(s->lock, std::try_to_lock);
            if (!lk.owns_lock()) continue;
            if (!s->in_txn() || s->idle_for() <= limit) continue;
            Audit audit(*s);
            auto n = static_cast<std::int64_t>(s->summary().size());
            detail::rollback_txn(*s);
            s->auto_rolled_back = true;
            audit.add("Automatic ROLLBACK: idle > " + std::to_string(cfg().TXN_IDLE_TIMEOUT_SEC) +
                          " seconds",
                      "txn", "auto_rollback", n, std::nullopt, std::nullopt);
            lk.unlock();
            audit.flush();
        } else if (!s->in_txn() && idle > idle_close) {
            std::unique_lock<std::mutex> lk(s->lock, std::try_to_lock);
            if (!lk.owns_lock()) continue;
            if (s->in_txn() || s->idle_for() <= idle_close) continue;
            unregister(s);  // session lock held, registry lock taken inside: the allowed order
            s->close();
        }
    }
}

void set_test_timing(int idle_close_sec, int reaper_period_sec) {
    g_idle_close_sec = idle_close_sec > 0 ? idle_close_sec : IDLE_CLOSE_SEC;
    g_reaper_period_sec = reaper_period_sec > 0 ? reaper_period_sec : REAPER_PERIOD_SEC;
}

void start_reaper() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread t([] {
            pthread_setname_np(pthread_self(), "sql-reaper");
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(g_reaper_period_sec.load()));
                try {
                    reap();
                } catch (const std::exception& e) {
                    core::log_error("SQL session reaper failed: {}", e.what());
                } catch (...) {
                    core::log_error("SQL session reaper failed: unknown failure");
                }
            }
        });
        t.detach();
    });
}

}  // namespace quorvel::sqlsession
