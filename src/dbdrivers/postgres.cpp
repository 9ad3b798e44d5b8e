// PostgreSQL driver on libpq. libpq itself has no transaction mode, so a connection made by
// `connect` sends BEGIN before the first statement whenever the server reports no open
// transaction; nothing is committed unless commit() is called. Parameters travel apart from the
// statement text ($n), and names are only ever written as quoted identifiers.
//
// The connection's wire states
// ----------------------------
// To save round trips, a PgConnection may leave answers unread on the wire and statements
// unsent. Seven members hold that state: `ahead_owner_`, `ahead_unread_`, `pipeline_`,
// `streaming_` and `ahead_results_` (statements sent ahead for one stream cursor),
// `rollback_sent_` (a ROLLBACK whose answer is unread) and `closes_` (CLOSEs of stream cursors
// not sent yet). Only these combinations occur:
//
//   Closed      conn_ is null; every other member is empty, zero or false.
//   Ready       nothing unread on the wire: ahead_unread_ == 0, !pipeline_, !streaming_,
//               !rollback_sent_. ahead_results_ may hold answers already read for
//               ahead_owner_.
//   Streaming   libpq is in pipeline mode: ahead_unread_ >= 1 FETCHes, each followed by its
//               own sync, are unread for ahead_owner_; ahead_results_ may hold the answers of
//               FETCHes before them, read but not taken yet. streaming_, !pipeline_,
//               !rollback_sent_.
//   Pipelined   libpq is in pipeline mode: ahead_unread_ statements and the closing sync are
//               unread for ahead_owner_ (the opening of a cursor); pipeline_, !streaming_,
//               !rollback_sent_.
//   RollingBack a ROLLBACK was sent without waiting: rollback_sent_, ahead_owner_ is null,
//               ahead_unread_ == 0, ahead_results_ is empty.
//
// closes_ may hold CLOSEs in every state but Closed: a cursor closes whenever its owner is
// done with it, whatever is on the wire at that moment.
//
// Invariants: ahead_owner_ is null exactly when ahead_unread_ == 0 and ahead_results_ is
// empty; there is at most one owner at a time (a second cursor fetches the ordinary way);
// streaming_ and pipeline_ are never both set, and either one means ahead_unread_ > 0; a
// ROLLBACK is only sent from Ready, and nothing is sent behind it until its answer is read.
//
// Transitions:
//   Ready -> Streaming      stream_send in an open transaction (refused while another owner
//                           has answers outstanding); Streaming -> Streaming: the owner sends
//                           further FETCHes behind the one being read
//   Ready -> Pipelined      send_pipeline (half sent: read back at once, left, still Ready)
//   Ready -> RollingBack    rollback_nowait in an open transaction
//   Streaming, Pipelined -> Ready
//                           the last answer read: by the owner (take_fetch, take_ahead), by the
//                           owner giving up (drop_ahead), or by any entry point's prelude,
//                           which keeps the answers for their owner; pipeline mode ends with it
//   RollingBack -> Ready    the prelude reads the ROLLBACK's answer
//   any -> Closed           close()
//
// Every entry point that puts a statement on the wire first goes through `prelude`, which
// reads what is unread in the order it was sent (the ROLLBACK's answer, then the answers sent
// ahead) and then sends the waiting CLOSEs, or drops them where the transaction ends anyway
// (rollback). A waiting CLOSE belongs to one transaction (`txn_serial_` counts the BEGINs this
// connection sent): it is sent only while that transaction is still open and healthy, because
// ending a transaction ends its cursors, and a CLOSE of a cursor that no longer exists would
// fail the transaction open now. transaction_open() reports libpq's status as it stands:
// while answers are unread the server counts as busy, which reads as "open".
#include "dbdrivers/postgres.h"

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>

#include "core/text.h"
#include "dbdrivers/pg_binary.h"
#include "dbdrivers/pg_decode.h"

namespace quorvel::dbdrivers {
namespace {

const std::string ENGINE = "postgresql";

// Portion sizes of a stream cursor: how many rows one FETCH asks for.
// Rows fetched at a time by fetch_one and fetch_all, when nothing was asked for ahead.
constexpr size_t ONE_ROW_PORTION = 500;
constexpr size_t ALL_ROWS_PORTION = 2000;
// The largest portion fetch_many and fetch_each ask for at once.
constexpr size_t MAX_PORTION = 10000;
// Streamed reading (see stream_send): the most rows one FETCH asks for, and how many FETCHes
// are on their way beyond the one being read.
constexpr size_t STREAM_PORTION = 2000;
constexpr size_t STREAM_AHEAD = 2;
// The opening pipeline (see open_pipelined): a small first portion whose rows can be handled
// while the server sends the others, middle portions of about MIDDLE_PORTION rows, at most
// MIDDLE_PORTIONS of them, and a short last one, so that little is left to write once the
// server is done. Whatever lies beyond them is asked for by the read-ahead.
constexpr int64_t FIRST_PORTION = 64;
constexpr int64_t MIDDLE_PORTION = 160;
constexpr int64_t MIDDLE_PORTIONS = 14;
constexpr int64_t LAST_PORTION = 48;

using core::trim;

// The error of a failed result or of the connection, without libpq's severity prefix.
[[noreturn]] void throw_result_error(PGconn* conn, PGresult* res) {
    std::string code, msg;
    int position = 0;
    if (res) {
        if (const char* c = PQresultErrorField(res, PG_DIAG_SQLSTATE)) code = c;
        if (const char* p = PQresultErrorField(res, PG_DIAG_STATEMENT_POSITION))
            position = std::atoi(p);
        msg = PQresultErrorMessage(res);
    }
    if (msg.empty() && conn) msg = PQerrorMessage(conn);
    if (res) PQclear(res);
    for (const char* prefix : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
        if (msg.rfind(prefix, 0) == 0) {
            msg = msg.substr(std::char_traits<char>::length(prefix));
            break;
        }
    }
    msg = trim(msg);
    if (msg.empty()) msg = "connection to the server was lost";
    TargetError e(ENGINE, code, 0, msg);
    e.set_position(position);
    throw e;
}

// Number of UTF-8 characters in s (a stray byte counts as one).
size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Byte offset of the character at 0-based index `chars` (s.size() past the end).
size_t byte_of_char(std::string_view s, size_t chars) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (n++ == chars) return i;
    }
    return s.size();
}

// The error of a statement that was sent behind `prefix` (the cursor declaration), told
// against the statement itself: its position shifted back by the prefix, and libpq's "LINE n:"
// context, which quotes the whole declaration, written again from the statement's own line.
TargetError relocated(const TargetError& e, const std::string& prefix, const std::string& sql) {
    const int shift = static_cast<int>(char_count(prefix));
    std::string msg = e.what();
    int pos = e.position() > shift ? e.position() - shift : 0;
    if (e.position() > 0) {
        std::string kept;
        size_t start = 0;
        bool skip_caret = false;
        while (start <= msg.size()) {
            size_t end = msg.find('\n', start);
            if (end == std::string::npos) end = msg.size();
            std::string line = msg.substr(start, end - start);
            bool caret = line.find_first_not_of(" \t^") == std::string::npos &&
                         line.find('^') != std::string::npos;
            if (line.rfind("LINE ", 0) == 0) {
                skip_caret = true;
            } else if (!(skip_caret && caret)) {
                skip_caret = false;
                if (!kept.empty()) kept += '\n';
                kept += line;
            }
            start = end + 1;
        }
        msg = kept;
        if (pos > 0) {
            size_t at = byte_of_char(sql, static_cast<size_t>(pos - 1));
            size_t line_start = sql.rfind('\n', at == 0 ? std::string::npos : at - 1);
            line_start = line_start == std::string::npos ? 0 : line_start + 1;
            if (at < line_start) line_start = at;
            size_t line_end = sql.find('\n', at);
            if (line_end == std::string::npos) line_end = sql.size();
            int line_no = 1;
            for (size_t i = 0; i < line_start; ++i)
                if (sql[i] == '\n') ++line_no;
            std::string text = sql.substr(line_start, line_end - line_start);
            if (!text.empty() && text.back() == '\r') text.pop_back();
            std::string head = "LINE " + std::to_string(line_no) + ": ";
            std::string caret(head.size(), ' ');
            for (size_t i = line_start; i < at && i < sql.size(); ++i) {
                if ((static_cast<unsigned char>(sql[i]) & 0xC0) == 0x80) continue;
                caret += sql[i] == '\t' ? '\t' : ' ';
            }
            // The first line of the message is the error itself; the context follows it.
            size_t first_end = msg.find('\n');
            std::string context = head + text + "\n" + caret + "^";
            if (first_end == std::string::npos)
                msg += "\n" + context;
            else
                msg.insert(first_end, "\n" + context);
        }
    }
    TargetError out(e.engine(), e.code(), e.number(), msg);
    out.set_position(pos);
    return out;
}

// "%s" -> "$n", "%%" -> "%".
std::string numbered(const std::string& sql) {
    std::string out;
    out.reserve(sql.size() + 8);
    int n = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '%' && i + 1 < sql.size()) {
            if (sql[i + 1] == 's') {
                out += "$" + std::to_string(++n);
                ++i;
                continue;
            }
            if (sql[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += sql[i];
    }
    return out;
}

std::string hex_of(const std::string& raw) {
    static const char* h = "0123456789abcdef";
    std::string s = "\\x";
    for (unsigned char c : raw) {
        s += h[c >> 4];
        s += h[c & 15];
    }
    return s;
}

// Text form of a parameter for the server (bytes as bytea hex input).
std::string param_string(const Value& v) {
    if (v.kind == Kind::Bytes) return hex_of(v.text);
    return v.param_text();
}

class PgConnection;

// A result held whole in memory.
class PgCursor : public TargetCursor {
  public:
    explicit PgCursor(PgConnection* conn);
    ~PgCursor() override { close(); }
    void execute(const std::string& sql) override;
    void execute(const std::string& sql, const std::vector<Value>& params) override;
    const std::optional<std::vector<Column>>& description() const override { return desc_; }
    std::optional<Row> fetch_one() override;
    std::vector<Row> fetch_many(size_t n) override;
    std::vector<Row> fetch_all() override { return fetch_many(SIZE_MAX); }
    size_t fetch_each(size_t n, const std::function<void(const Row&)>& each) override;
    int64_t row_count() const override { return rowcount_; }
    void close() noexcept override { release(); }

  protected:
    void release() noexcept {
        if (res_) PQclear(res_);
        res_ = nullptr;
        desc_.reset();
        decoders_.clear();
        binary_.clear();
    }
    void take(PGresult* res);  // adopts a successful result
    Row row_at(int i) const;
    void row_into(int i, Row& row) const;  // decodes row i into `row`, reusing its cells

    // The connection, or TargetError when it was closed (the object may be gone by then).
    PgConnection* conn();
    bool conn_alive() const { return *alive_; }

    PgConnection* conn_;
    std::shared_ptr<std::atomic<bool>> alive_;
    PGresult* res_ = nullptr;
    int next_ = 0;
    int64_t rowcount_ = -1;
    std::optional<std::vector<Column>> desc_;
    std::vector<pg::ColumnDecoder> decoders_;  // one per column of desc_, for row_into
    // The same for rows in binary format, when every column's type can be read that way
    // (pg::binary_safe); empty otherwise.
    std::vector<pg::BinaryDecoder> binary_;
};

class PgConnection : public TargetConnection {
  public:
    PgConnection(PGconn* c, bool autocommit)
        : conn_(c), autocommit_(autocommit), alive_(std::make_shared<std::atomic<bool>>(true)) {
        cancel_ = PQgetCancel(c);
        version_ = PQserverVersion(c);
        // Notices (RAISE NOTICE, VACUUM VERBOSE) are kept for the caller; libpq calls this on
        // the thread that reads the answer, the connection's own.
        PQsetNoticeReceiver(
            c,
            [](void* arg, const PGresult* r) {
                auto* self = static_cast<PgConnection*>(arg);
                if (self->notices_.size() >= MESSAGE_LIMIT) return;
                std::string line;
                if (const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY)) line = sev;
                if (const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) {
                    if (!line.empty()) line += ": ";
                    line += m;
                }
                if (const char* d = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) {
                    line += "\n";
                    line += d;
                }
                self->notices_.push_back(trim(line));
            },
            this);
    }
    std::vector<std::string> take_messages() override {
        std::vector<std::string> out;
        out.swap(notices_);
        return out;
    }
    // libpq's status as it stands: with answers unread the server counts as busy ("open").
    std::optional<bool> transaction_open() const override {
        if (!conn_) return std::nullopt;
        return PQtransactionStatus(conn_) != PQTRANS_IDLE;
    }
    void set_autocommit(bool on) override {
        ready(PendingCloses::run);
        if (on && PQtransactionStatus(conn_) != PQTRANS_IDLE)
            throw TargetError(ENGINE, "25001", 0, "a transaction is still open");
        autocommit_ = on;
    }
    ~PgConnection() override { close(); }

    std::unique_ptr<TargetCursor> cursor() override { return std::make_unique<PgCursor>(this); }
    void commit() override { end_txn("COMMIT", PendingCloses::run); }
    void rollback() override { end_txn("ROLLBACK", PendingCloses::drop); }
    void rollback_nowait() noexcept override {
        if (!prelude(PendingCloses::drop)) return;
        if (autocommit_ || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
        if (PQsendQuery(conn_, "ROLLBACK"))
            rollback_sent_ = true;
        else
            PQclear(PQexec(conn_, "ROLLBACK"));
    }
    void close() noexcept override {
        *alive_ = false;
        for (PGresult* r : ahead_results_)
            if (r) PQclear(r);
        ahead_results_.clear();
        ahead_owner_ = nullptr;
        ahead_unread_ = 0;
        pipeline_ = false;
        streaming_ = false;
        closes_.clear();
        rollback_sent_ = false;
        std::lock_guard<std::mutex> lk(cancel_mu_);
        if (cancel_) PQfreeCancel(cancel_);
        cancel_ = nullptr;
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
    }
    bool closed() const override { return conn_ == nullptr; }
    const std::string& engine() const override { return ENGINE; }
    int server_version() const override { return version_; }
    // A setting the server reports to the client (TimeZone, DateStyle...); empty when unknown.
    std::string_view reported(const char* name) const {
        const char* v = conn_ ? PQparameterStatus(conn_, name) : nullptr;
        return v ? std::string_view(v) : std::string_view();
    }
    bool backslash_escapes() const override {
        const char* v = conn_ ? PQparameterStatus(conn_, "standard_conforming_strings") : nullptr;
        return v && std::string_view(v) == "off";
    }

    // Runs one statement (opening the implicit transaction first); throws TargetError.
    PGresult* exec(const std::string& sql, const std::vector<Value>* params) {
        ready(PendingCloses::run);
        begin_if_needed();
        PGresult* r;
        if (!params) {
            r = PQexec(conn_, sql.c_str());
        } else {
            std::vector<std::string> texts;
            std::vector<const char*> ptrs;
            texts.reserve(params->size());
            for (const auto& p : *params) texts.push_back(param_string(p));
            for (size_t i = 0; i < params->size(); ++i) {
                ptrs.push_back((*params)[i].is_null() ? nullptr : texts[i].c_str());
            }
            std::string q = numbered(sql);
            r = PQexecParams(conn_, q.c_str(), static_cast<int>(ptrs.size()), nullptr, ptrs.data(),
                             nullptr, nullptr, 0);
        }
        auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
            PQclear(r);
            end_copy(st);
        }
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
            throw_result_error(conn_, r);
        }
        return r;
    }

    void send_cancel() {
        std::lock_guard<std::mutex> lk(cancel_mu_);
        if (!cancel_) return;
        char err[256];
        PQcancel(cancel_, err, sizeof err);
    }

    std::string literal(const std::string& s) {
        check_open();
        char* e = PQescapeLiteral(conn_, s.data(), s.size());
        if (!e) throw_result_error(conn_, nullptr);
        std::string out = trim(e);  // libpq writes " E'...'" for texts with backslashes
        PQfreemem(e);
        return out;
    }

    // Statements sent without waiting for their results, for one stream cursor (`owner`),
    // which takes the results in order: either FETCHes streamed (stream_send: each with its own
    // sync, taken with take_fetch) or several statements in pipeline mode (send_pipeline: the
    // opening of the cursor with its first portions, taken with take_ahead). A statement run on the
    // connection meanwhile first reads them all, keeping them for their owner. False when nothing
    // could be sent; the owner then runs its statements the ordinary way.
    //
    // The server makes all rows of one FETCH before it sends the first: the FETCHes sent
    // behind the one being read keep it busy while this side decodes, so that it never waits
    // for the next FETCH to arrive. (Reading the rows one at a time in single-row mode cost
    // more here than it gained: libpq 15 makes a result, with a copy of the column names, for
    // every row.) `binary` asks for the rows in binary format.
    bool stream_send(const void* owner, const std::string& sql, bool binary) {
        if (autocommit_ || !conn_) return false;
        if (ahead_owner_ && (ahead_owner_ != owner || pipeline_)) return false;
        if (!streaming_) {
            if (!prelude(PendingCloses::run)) return false;
            // A cursor lives in an open transaction; a failed one would only fail the FETCH.
            if (PQtransactionStatus(conn_) != PQTRANS_INTRANS) return false;
            if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF || !PQenterPipelineMode(conn_))
                return false;
            streaming_ = true;
        }
        if (PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                              binary ? 1 : 0) != 1) {
            if (ahead_unread_ == 0) end_stream();
            return false;
        }
        ahead_owner_ = owner;
        // The statement is counted from here on: its answer has to be read whatever follows.
        // When its sync cannot be sent the connection is broken: the read finds the sync
        // missing and ends the stream.
        ++ahead_unread_;
        (void)PQpipelineSync(conn_);
        return true;
    }
    // The result of the next FETCH `owner` streamed, waiting for it. Throws TargetError when
    // that FETCH failed (what was sent after it is then read and discarded).
    PGresult* take_fetch(const void* owner) { return take_next(owner, true); }
    // Only in a transaction that stays open: each statement travels on its own through the
    // extended protocol (one statement, no parameters), and all of them end with one sync.
    // With `begin`, a BEGIN goes first when no transaction is open; `began` tells whether it
    // did (its result is then the first to take).
    bool send_pipeline(const void* owner, const std::vector<std::string>& statements, bool begin,
                       bool& began) {
        began = false;
        if (ahead_owner_ || autocommit_ || statements.empty()) return false;
        if (!prelude(PendingCloses::run)) return false;
        const bool with_begin = begin && PQtransactionStatus(conn_) == PQTRANS_IDLE;
        if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF || !PQenterPipelineMode(conn_)) return false;
        auto send = [&](const std::string& sql) {
            return PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                                     0) == 1;
        };
        size_t sent = 0;
        const size_t total = statements.size() + (with_begin ? 1 : 0);
        if (!with_begin || send("BEGIN")) {
            sent = with_begin ? 1 : 0;
            for (const auto& sql : statements) {
                if (!send(sql)) break;
                ++sent;
            }
        }
        bool synced = PQpipelineSync(conn_) == 1;
        ahead_owner_ = owner;
        ahead_unread_ = static_cast<int>(sent);
        pipeline_ = true;
        if (with_begin && sent > 0) ++txn_serial_;
        if (sent == total && synced) {
            began = with_begin;
            return true;
        }
        // Half sent: read what went out and leave pipeline mode; the owner starts over.
        drop_ahead(owner);
        if (pipeline_) end_pipeline();
        return false;
    }
    // The next result of what `owner` sent ahead, waiting for it; throws TargetError when that
    // statement failed (what was sent after it is then discarded).
    PGresult* take_ahead(const void* owner) { return take_next(owner, false); }
    // Both takes: a streamed FETCH (`fetch`) must come from a stream and return rows.
    PGresult* take_next(const void* owner, bool fetch) {
        check_open();
        if (ahead_owner_ != owner) throw TargetError(ENGINE, "HY010", 0, "no portion was sent");
        if (ahead_results_.empty()) {
            if (ahead_unread_ == 0 || (fetch && !streaming_)) {
                ahead_owner_ = nullptr;
                throw TargetError(ENGINE, "HY010", 0, "no portion was sent");
            }
            read_ahead_result();  // a streamed FETCH's when streaming
        }
        PGresult* r = ahead_results_.front();
        ahead_results_.pop_front();
        auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (st != PGRES_TUPLES_OK && (fetch || st != PGRES_COMMAND_OK)) {
            drop_ahead(owner);
            throw_result_error(conn_, r);
        }
        if (ahead_results_.empty() && ahead_unread_ == 0) ahead_owner_ = nullptr;
        return r;
    }
    // Forgets what `owner` sent ahead (waiting for it, so the connection is free again).
    void drop_ahead(const void* owner) noexcept {
        if (!conn_ || ahead_owner_ != owner) return;
        settle();
        for (PGresult* r : ahead_results_)
            if (r) PQclear(r);
        ahead_results_.clear();
        ahead_owner_ = nullptr;
    }

    // A stream cursor's CLOSE waits for the connection's next statement, and a ROLLBACK makes
    // it needless (ending the transaction ends its cursors): a read followed by the rollback of
    // its implicit transaction then costs one round trip less. `serial` is the txn_serial() the
    // cursor was declared in.
    void close_later(std::string cursor, uint64_t serial) {
        closes_.push_back({std::move(cursor), serial});
    }
    // Counts the transactions this connection began (see the notes at the top).
    uint64_t txn_serial() const { return txn_serial_; }

    // Shared with the cursors, which may outlive the connection object.
    const std::shared_ptr<std::atomic<bool>>& alive() const { return alive_; }

  private:
    // What an entry point does with the waiting CLOSEs: send them first, or drop them because
    // it ends the transaction (and with it the cursors) itself.
    enum class PendingCloses { run, drop };

    // The one way in for every entry point that sends a statement: reads what is still unread
    // in the order it was sent, then handles the waiting CLOSEs. The connection is Ready
    // afterwards; false (and nothing done) when it is closed. Failures it reads belong to
    // statements already reported or to the owner of the answers, which keeps them.
    bool prelude(PendingCloses closes) noexcept {
        if (!conn_) return false;
        finish_rollback();
        settle();
        if (closes == PendingCloses::run)
            run_closes();
        else
            closes_.clear();
        return true;
    }
    // The prelude of entry points that report a closed connection.
    void ready(PendingCloses closes) {
        if (!prelude(closes)) throw TargetError(ENGINE, "08003", 0, "connection already closed");
    }
    void check_open() {
        if (!conn_) throw TargetError(ENGINE, "08003", 0, "connection already closed");
    }
    // Reads everything sent ahead, keeping the results for their owner, so that the
    // connection can run the next statement.
    void settle() noexcept {
        while (ahead_unread_ > 0) read_ahead_result();
    }
    // Reads the result of the next statement sent ahead into ahead_results_ (nullptr when the
    // connection failed before it came).
    void read_ahead_result() noexcept {
        if (streaming_) return read_fetch();
        --ahead_unread_;
        // Pipeline mode: each statement gives one result and then an empty one.
        PGresult* r = PQgetResult(conn_);
        if (r && PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
            PQclear(r);
            r = nullptr;
        }
        if (r) {
            while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
        } else {
            ahead_unread_ = 0;  // the connection broke: nothing more will come
        }
        ahead_results_.push_back(r);
        if (ahead_unread_ == 0) end_pipeline();
    }
    // Reads the result of the next streamed FETCH into ahead_results_ (nullptr when the
    // connection failed), and its sync after it.
    void read_fetch() noexcept {
        PGresult* r = PQgetResult(conn_);
        --ahead_unread_;
        bool synced = false;
        if (r) {
            while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);  // up to its end
            if (PGresult* sync = PQgetResult(conn_)) {
                synced = PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
                PQclear(sync);
            }
        }
        if (!synced) ahead_unread_ = 0;  // the connection broke: nothing more will come
        ahead_results_.push_back(r);
        if (ahead_unread_ == 0) end_stream();
    }
    // Leaves the pipeline mode of a stream whose answers have all been read.
    void end_stream() noexcept {
        streaming_ = false;
        if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) PQexitPipelineMode(conn_);
    }
    // Reads the closing sync and leaves pipeline mode.
    void end_pipeline() noexcept {
        pipeline_ = false;
        for (int guard = 0; guard < 4 && PQpipelineStatus(conn_) != PQ_PIPELINE_OFF; ++guard) {
            if (PQexitPipelineMode(conn_)) break;
            PGresult* r = PQgetResult(conn_);
            if (!r && PQstatus(conn_) == CONNECTION_BAD) break;
            if (r) PQclear(r);
        }
    }
    // COPY ... FROM STDIN / TO STDOUT would leave the connection in copy mode, where it runs
    // nothing else: end it (refusing the input, discarding the output) and report the statement
    // as not supported.
    [[noreturn]] void end_copy(ExecStatusType st) {
        if (st == PGRES_COPY_IN) {
            PQputCopyEnd(conn_, "COPY FROM STDIN is not supported here");
        } else {
            char* buf = nullptr;
            while (PQgetCopyData(conn_, &buf, 0) > 0) PQfreemem(buf);
        }
        while (PGresult* rest = PQgetResult(conn_)) PQclear(rest);
        throw TargetError(ENGINE, "0A000", 0,
                          "COPY with STDIN or STDOUT is not supported here; use a file on the "
                          "server or a query");
    }
    void begin_if_needed() {
        if (autocommit_) return;
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return;
        ++txn_serial_;
        PGresult* r = PQexec(conn_, "BEGIN");
        if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) throw_result_error(conn_, r);
        PQclear(r);
    }
    // The CLOSEs left for later; in a failed or ended transaction the cursors are gone already.
    void run_closes() noexcept {
        if (closes_.empty()) return;
        std::vector<PendingClose> pending;
        pending.swap(closes_);
        if (PQtransactionStatus(conn_) != PQTRANS_INTRANS) return;
        for (const auto& p : pending)
            if (p.serial == txn_serial_) PQclear(PQexec(conn_, ("CLOSE " + p.cursor).c_str()));
    }
    // Reads the answer to a ROLLBACK sent without waiting.
    void finish_rollback() noexcept {
        if (!rollback_sent_) return;
        rollback_sent_ = false;
        while (PGresult* r = PQgetResult(conn_)) PQclear(r);
    }
    void end_txn(const char* what, PendingCloses closes) {
        ready(closes);
        if (autocommit_ || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
        PGresult* r = PQexec(conn_, what);
        if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) throw_result_error(conn_, r);
        PQclear(r);
    }

    PGconn* conn_;
    bool autocommit_;
    std::vector<std::string> notices_;
    std::shared_ptr<std::atomic<bool>> alive_;
    int version_ = 0;
    std::mutex cancel_mu_;  // cancel() runs on another thread than close()
    PGcancel* cancel_ = nullptr;
    const void* ahead_owner_ = nullptr;    // the cursor statements were sent ahead for
    int ahead_unread_ = 0;                 // how many results are still on the connection
    bool pipeline_ = false;                // they were sent in pipeline mode
    bool streaming_ = false;               // they are streamed FETCHes (see stream_send)
    std::deque<PGresult*> ahead_results_;  // read, not yet taken by their owner
    struct PendingClose {
        std::string cursor;
        uint64_t serial;  // the transaction it was declared in
    };
    std::vector<PendingClose> closes_;  // cursors to close before the next statement
    bool rollback_sent_ = false;        // a ROLLBACK's answer has not been read yet
    uint64_t txn_serial_ = 0;           // BEGINs sent so far
};

PgCursor::PgCursor(PgConnection* conn) : conn_(conn), alive_(conn->alive()) {}

PgConnection* PgCursor::conn() {
    if (!*alive_) throw TargetError(ENGINE, "08003", 0, "connection already closed");
    return conn_;
}

void PgCursor::take(PGresult* res) {
    release();  // not close(): a stream cursor's close() would end the server-side cursor
    res_ = res;
    next_ = 0;
    if (PQresultStatus(res) == PGRES_TUPLES_OK) {
        std::vector<Column> cols;
        int n = PQnfields(res);
        cols.reserve(static_cast<size_t>(n));
        decoders_.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            Column c;
            c.name = PQfname(res, i);
            c.type_code = PQftype(res, i);
            c.type_name = pg::type_name(c.type_code);
            decoders_.push_back(pg::decoder_for(c.type_code));
            c.kind = decoders_.back().kind;
            cols.push_back(std::move(c));
        }
        desc_ = std::move(cols);
        rowcount_ = PQntuples(res);
    } else {
        const char* t = PQcmdTuples(res);
        rowcount_ = (t && *t) ? std::stoll(t) : -1;
    }
}

void PgCursor::execute(const std::string& sql) {
    take(conn()->exec(sql, nullptr));
}
void PgCursor::execute(const std::string& sql, const std::vector<Value>& params) {
    take(conn()->exec(sql, &params));
}

void PgCursor::row_into(int i, Row& row) const {
    // Portions of a stream share the first result's columns, and with them its decoders.
    const int n = static_cast<int>(decoders_.size());
    row.resize(decoders_.size());
    if (!binary_.empty() && PQbinaryTuples(res_)) {
        for (int c = 0; c < n; ++c) {
            Value& v = row[c];
            v.clear();
            if (PQgetisnull(res_, i, c)) continue;
            pg::decode_binary(binary_[c], PQgetvalue(res_, i, c), PQgetlength(res_, i, c), v);
        }
        return;
    }
    for (int c = 0; c < n; ++c) {
        Value& v = row[c];
        v.clear();
        if (PQgetisnull(res_, i, c)) continue;
        pg::decode_into(v, decoders_[c],
                        std::string_view(PQgetvalue(res_, i, c), PQgetlength(res_, i, c)));
    }
}

size_t PgCursor::fetch_each(size_t n, const std::function<void(const Row&)>& each) {
    if (!res_ || !desc_) return 0;
    size_t done = 0;
    Row row;
    for (const int total = PQntuples(res_); done < n && next_ < total; ++done) {
        row_into(next_++, row);
        each(row);
    }
    return done;
}

Row PgCursor::row_at(int i) const {
    Row row;
    row_into(i, row);
    return row;
}

std::optional<Row> PgCursor::fetch_one() {
    if (!res_ || !desc_ || next_ >= PQntuples(res_)) return std::nullopt;
    return row_at(next_++);
}

std::vector<Row> PgCursor::fetch_many(size_t n) {
    std::vector<Row> out;
    if (!res_ || !desc_) return out;
    int total = PQntuples(res_);
    out.reserve(std::min<size_t>(n, static_cast<size_t>(total - next_)));
    while (out.size() < n && next_ < total) out.push_back(row_at(next_++));
    return out;
}

// A named server-side cursor declared in the connection's transaction; rows come in portions.
class PgStreamCursor : public PgCursor {
  public:
    explicit PgStreamCursor(PgConnection* conn) : PgCursor(conn) {
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        char buf[16];
        std::snprintf(buf, sizeof buf, "%012llx",
                      static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
        name_ = std::string("quorvel_") + buf;
    }
    ~PgStreamCursor() override { close(); }

    void execute(const std::string& sql) override {
        const int64_t first = declared_ ? 0 : opening_rows_;  // asked for before the statement
        close();
        opening_rows_ = 0;
        fetched_ = 0;
        received_ = 0;
        requested_ = 0;
        done_ = false;
        const std::string prefix = "DECLARE " + name_ + " NO SCROLL CURSOR FOR ";
        try {
            if (first > 0 && open_pipelined(sql, first)) return;
            PQclear(conn()->exec(prefix + sql, nullptr));
        } catch (const TargetError& e) {
            if (e.position() > 0) throw relocated(e, prefix, sql);
            throw;
        }
        declared_ = true;
        serial_ = conn_->txn_serial();
        // FETCH 0 returns no row but the row description, so columns are known at once.
        take(conn()->exec("FETCH FORWARD 0 FROM " + name_, nullptr));
        choose_format();
        rowcount_ = -1;
    }
    void execute(const std::string& sql, const std::vector<Value>& params) override {
        if (params.empty()) return execute(sql);
        throw TargetError(ENGINE, "0A000", 0, "streamed statements take no parameters");
    }
    std::optional<Row> fetch_one() override {
        if (!fill(ONE_ROW_PORTION)) return std::nullopt;
        return next_row();
    }
    std::vector<Row> fetch_many(size_t n) override {
        std::vector<Row> out;
        while (out.size() < n && fill(std::min<size_t>(n - out.size(), MAX_PORTION))) {
            if (out.empty()) out.reserve(std::min<size_t>(n, STREAM_PORTION));
            out.push_back(next_row());
        }
        return out;
    }
    std::vector<Row> fetch_all() override {
        std::vector<Row> out;
        while (fill(ALL_ROWS_PORTION)) out.push_back(next_row());
        return out;
    }
    size_t fetch_each(size_t n, const std::function<void(const Row&)>& each) override {
        size_t done = 0;
        while (done < n && fill(std::min<size_t>(n - done, MAX_PORTION))) {
            ++fetched_;
            row_into(next_++, row_);
            each(row_);
            ++done;
        }
        return done;
    }
    void read_ahead(int64_t rows) override {
        if (!declared_) {
            opening_rows_ = std::max<int64_t>(rows, 0);
            return;
        }
        ahead_limit_ =
            rows > INT64_MAX - fetched_ ? INT64_MAX : fetched_ + std::max<int64_t>(rows, 0);
    }
    void close() noexcept override {
        if (conn_alive()) conn_->drop_ahead(this);
        ahead_wants_.clear();
        stream_wants_.clear();
        ahead_limit_ = 0;
        // Whether the CLOSE is still needed is judged when it would be sent: answers of other
        // statements may be unread now, and the transaction status with them.
        if (declared_ && conn_alive()) conn_->close_later(name_, serial_);
        declared_ = false;
        release();
    }

  private:
    // The opening in one pipeline: BEGIN when no transaction is open, DECLARE, and FETCHes
    // for the first `rows` rows in portions (the first small, so that its rows can be handled
    // while the server sends the others). False when the connection cannot pipeline; nothing
    // has happened then.
    bool open_pipelined(const std::string& sql, int64_t rows) {
        PgConnection* c = conn();
        std::vector<std::string> stmts;
        stmts.push_back("DECLARE " + name_ + " NO SCROLL CURSOR FOR " + sql);
        // The first portion, the middle in even portions and the last one (see the portion
        // sizes at the top of the file).
        std::deque<size_t> portions;
        const int64_t first = std::min<int64_t>(rows, FIRST_PORTION);
        portions.push_back(static_cast<size_t>(first));
        int64_t rest =
            std::min<int64_t>(rows - first, MIDDLE_PORTIONS * MIDDLE_PORTION + LAST_PORTION);
        const int64_t last = std::min<int64_t>(rest, LAST_PORTION);
        rest -= last;
        const int64_t count = (rest + MIDDLE_PORTION - 1) / MIDDLE_PORTION;
        for (int64_t k = 0; k < count; ++k) {
            int64_t size = (rest + (count - k) - 1) / (count - k);
            portions.push_back(static_cast<size_t>(size));
            rest -= size;
        }
        if (last > 0) portions.push_back(static_cast<size_t>(last));
        for (size_t size : portions)
            stmts.push_back("FETCH FORWARD " + std::to_string(size) + " FROM " + name_);
        bool begin = false;
        if (!c->send_pipeline(this, stmts, true, begin)) return false;
        try {
            if (begin) PQclear(c->take_ahead(this));
            PQclear(c->take_ahead(this));  // DECLARE
            declared_ = true;
            serial_ = c->txn_serial();
            size_t want = portions.front();
            portions.pop_front();
            PGresult* r = c->take_ahead(this);
            take(r);  // the row description, and the first portion's rows
            choose_format();
            rowcount_ = -1;
            received_ = PQntuples(r);
            requested_ = static_cast<int64_t>(want);
            for (size_t size : portions) requested_ += static_cast<int64_t>(size);
            ahead_wants_ = std::move(portions);
            ahead_limit_ = rows;
            if (static_cast<size_t>(received_) < want) done_ = true;
        } catch (...) {
            ahead_wants_.clear();
            c->drop_ahead(this);
            throw;
        }
        return true;
    }
    // Streamed FETCHes ask for binary rows when every column's type reads back the same value
    // that way: the server then skips writing numbers, dates and timestamps as text, and this
    // side skips parsing them.
    void choose_format() {
        binary_.clear();
        if (!desc_ || desc_->empty()) return;
        const int version = conn_->server_version();
        const std::string_view zone = conn_->reported("TimeZone");
        for (const auto& c : *desc_)
            if (!pg::binary_safe(c.type_code, version, zone)) return;
        binary_.reserve(desc_->size());
        for (const auto& c : *desc_) binary_.push_back(pg::binary_decoder_for(c.type_code));
    }
    // Makes sure a row is buffered, fetching up to n more from the server; false at the end.
    bool fill(size_t n) {
        if (!declared_) return false;
        if (res_ && next_ < PQntuples(res_)) return true;
        for (;;) {
            if (done_) {
                rowcount_ = fetched_;
                return false;
            }
            if (!stream_wants_.empty()) {
                if (take_streamed()) return true;
                continue;
            }
            if (ahead_wants_.empty() && ahead_limit_ > requested_ && stream_more(n)) continue;
            size_t want;
            PGresult* r;
            if (!ahead_wants_.empty()) {
                want = ahead_wants_.front();
                ahead_wants_.pop_front();
                try {
                    r = conn()->take_ahead(this);
                } catch (...) {
                    ahead_wants_.clear();
                    throw;
                }
            } else {
                want = std::max<size_t>(n, 1);
                requested_ += static_cast<int64_t>(want);
                r = conn()->exec("FETCH FORWARD " + std::to_string(want) + " FROM " + name_,
                                 nullptr);
            }
            hold(r);
            const int got = PQntuples(r);
            received_ += got;
            // A portion shorter than asked for is the last one, which saves the round trip
            // that would only come back empty.
            if (static_cast<size_t>(got) < want) done_ = true;
            if (got > 0) return true;
        }
    }
    // Keeps up to STREAM_AHEAD FETCHes streaming beyond the one being read, each of the rows the
    // fetch at hand asks for (n, at most STREAM_PORTION), never past the rows the caller means
    // to read; false when none is on its way (the connection is taken by another cursor's
    // answers, or runs in autocommit mode). The server makes a FETCH's rows whole before it
    // sends the first one: a failing row fails its FETCH, and the fetch reaching it throws.
    bool stream_more(size_t n) {
        PgConnection* c = conn();
        const auto portion = static_cast<int64_t>(std::clamp<size_t>(n, 1, STREAM_PORTION));
        while (stream_wants_.size() <= STREAM_AHEAD && ahead_limit_ > requested_) {
            const auto next =
                static_cast<size_t>(std::min<int64_t>(portion, ahead_limit_ - requested_));
            if (!c->stream_send(this, "FETCH FORWARD " + std::to_string(next) + " FROM " + name_,
                                !binary_.empty()))
                break;
            stream_wants_.push_back(next);
            requested_ += static_cast<int64_t>(next);
        }
        return !stream_wants_.empty();
    }
    // Takes the next streamed FETCH's rows: true when there are any.
    bool take_streamed() {
        PGresult* r;
        try {
            r = conn()->take_fetch(this);
        } catch (...) {
            stream_wants_.clear();
            throw;
        }
        const int got = PQntuples(r);
        hold(r);
        received_ += got;
        const size_t want = stream_wants_.front();
        stream_wants_.pop_front();
        if (static_cast<size_t>(got) < want) {
            // The result has ended; what was sent behind it only comes back empty.
            done_ = true;
            stream_wants_.clear();
            conn_->drop_ahead(this);
        } else {
            stream_more(want);
        }
        return got > 0;
    }
    // Makes r the result whose rows are handed out next.
    void hold(PGresult* r) {
        if (res_) PQclear(res_);
        res_ = r;
        next_ = 0;
    }
    Row next_row() {
        ++fetched_;
        return row_at(next_++);
    }

    std::string name_;
    bool declared_ = false;
    uint64_t serial_ = 0;  // the connection's transaction it was declared in
    bool done_ = false;
    int64_t fetched_ = 0;              // rows handed out
    int64_t received_ = 0;             // rows the server sent
    int64_t ahead_limit_ = 0;          // rows the caller means to read (see read_ahead)
    int64_t opening_rows_ = 0;         // the same, asked for before execute
    std::deque<size_t> ahead_wants_;   // sizes of the portions sent ahead, in order
    std::deque<size_t> stream_wants_;  // sizes of the FETCHes streaming, in order
    int64_t requested_ = 0;            // rows asked of the server so far
    Row row_;                          // the row fetch_each decodes into
};

PgConnection& as_pg(TargetConnection& c) {
    auto* p = dynamic_cast<PgConnection*>(&c);
    if (!p) throw std::logic_error("not a PostgreSQL connection");
    return *p;
}

std::string conninfo_quote(const std::string& v) {
    std::string s = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') s += '\\';
        s += c;
    }
    return s + "'";
}

}  // namespace

const std::string& PostgresDriver::engine() const {
    return ENGINE;
}
const std::vector<std::string>& PostgresDriver::system_databases() const {
    static const std::vector<std::string> none;
    return none;
}
const std::string& PostgresDriver::dump_ext() const {
    static const std::string ext = ".dump";
    return ext;
}

std::unique_ptr<TargetConnection> PostgresDriver::open(const DbChoice& db, bool autocommit) {
    std::string dbname = db.name().value_or(info_.default_db);
    if (dbname.empty()) dbname = "postgres";
    std::string port = std::to_string(info_.port);
    std::string timeout = std::to_string(CONNECT_TIMEOUT);
    std::vector<const char*> keys, vals;
    auto add = [&](const char* k, const std::string& v) {
        keys.push_back(k);
        vals.push_back(v.c_str());
    };
    add("host", info_.host);
    add("port", port);
    add("user", info_.username);
    static const std::string empty;
    add("password", info_.password ? *info_.password : empty);
    add("dbname", dbname);
    add("connect_timeout", timeout);
    static const std::string app = "quorvel";
    add("application_name", app);
    static const std::string enc = "UTF8";
    add("client_encoding", enc);
    static const std::string opts =
        "-c DateStyle=ISO,MDY -c IntervalStyle=postgres -c bytea_output=hex "
        "-c extra_float_digits=3";
    add("options", opts);
    // The password of the record only: an empty password file instead of ~/.pgpass, and TLS
    // files that do not exist instead of ~/.postgresql/* (see client_home).
    const std::string& home = client_home();
    const std::string passfile = home + "/pgpass", cert = home + "/postgresql.crt",
                      key = home + "/postgresql.key", root = home + "/root.crt",
                      crl = home + "/root.crl";
    add("passfile", passfile);
    add("sslcert", cert);
    add("sslkey", key);
    add("sslrootcert", root);
    add("sslcrl", crl);
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    // expand_dbname = 0: a database name is only ever a name, never a connection string.
    PGconn* c = PQconnectdbParams(keys.data(), vals.data(), 0);
    if (!c || PQstatus(c) != CONNECTION_OK) {
        std::string msg = c ? PQerrorMessage(c) : "out of memory";
        if (c) PQfinish(c);
        msg = trim(msg);
        if (msg.empty()) msg = "connection failed";
        throw DriverError(msg);
    }
    // Server notices ("database ... does not exist, skipping") are not ours to print.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    return std::make_unique<PgConnection>(c, autocommit);
}

std::unique_ptr<TargetConnection> PostgresDriver::connect(const DbChoice& db) {
    return open(db, false);
}
std::unique_ptr<TargetConnection> PostgresDriver::connect_autocommit(const DbChoice& db) {
    return open(db, true);
}

void PostgresDriver::apply_timeout(TargetConnection& conn, int seconds) {
    auto cur = conn.cursor();
    cur->execute("set statement_timeout = " + std::to_string(static_cast<int64_t>(seconds) * 1000));
    cur->close();
    conn.commit();
}

void PostgresDriver::cancel(TargetConnection& conn) {
    as_pg(conn).send_cancel();
}

std::string PostgresDriver::databases_sql() const {
    return "select datname from pg_database where not datistemplate and datallowconn "
           "order by datname";
}

std::string PostgresDriver::tables_sql() const {
    return "select table_schema, table_name, "
           "case when table_type = 'VIEW' then 'view' else 'table' end "
           "from information_schema.tables "
           "where table_schema not in ('pg_catalog', 'information_schema') "
           "and table_schema not like 'pg\\_toast%' and table_schema not like 'pg\\_temp%' "
           "order by (table_schema <> 'public'), table_schema, table_name";
}

std::string PostgresDriver::columns_sql() const {
    return "select table_schema, table_name, column_name, data_type, is_nullable "
           "from information_schema.columns "
           "where table_schema not in ('pg_catalog', 'information_schema') "
           "order by table_schema, table_name, ordinal_position";
}

std::string PostgresDriver::table_meta_sql(int server_version) {
    std::string generated = server_version >= 120000 ? "a.attgenerated = ''" : "true";
    return "select a.attname, format_type(a.atttypid, a.atttypmod), "
           "(" +
           generated +
           " and a.attidentity <> 'a' and t.typcategory <> 'A' "
           "and t.typname <> 'bytea'), "
           "coalesce(a.attnum = any(i.indkey), false) "
           "from pg_attribute a join pg_type t on t.oid = a.atttypid "
           "left join pg_index i on i.indrelid = a.attrelid and i.indisprimary "
           "where a.attrelid = %s and a.attnum > 0 and not a.attisdropped "
           "order by a.attnum";
}

std::optional<TableMeta> PostgresDriver::read_table_meta(TargetConnection& conn,
                                                         const std::string& table_text) {
    auto cur = conn.cursor();
    cur->execute(
        "select n.nspname, c.relname, c.oid from pg_class c "
        "join pg_namespace n on n.oid = c.relnamespace "
        "where c.oid = to_regclass(%s) and c.relkind in ('r', 'p')",
        {Value::of_text(table_text)});
    auto row = cur->fetch_one();
    if (!row) return std::nullopt;
    TableMeta meta;
    meta.schema = (*row)[0].param_text();
    meta.name = (*row)[1].param_text();
    Value oid = (*row)[2];
    cur->execute(table_meta_sql(conn.server_version()), {oid});
    for (auto& r : cur->fetch_all()) {
        TableColumn c{r[0].param_text(), r[1].param_text(), r[2].boolean};
        if (r[3].boolean) meta.pk.push_back(c.name);
        meta.columns.push_back(std::move(c));
    }
    cur->close();
    return meta;
}

namespace {
std::string qualified(const TableMeta& m) {
    return quote_pg_ident(m.schema) + "." + quote_pg_ident(m.name);
}
std::string type_of(const TableMeta& m, const std::string& col) {
    const TableColumn* c = m.column(col);
    // Unknown columns are refused by the server when the statement runs; no cast is better than
    // a guessed one.
    return c ? c->type : std::string();
}
// Doubles percent signs, so a name survives the "%s" placeholder pass unchanged.
std::string pct(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '%') o += '%';
        o += c;
    }
    return o;
}
// `col = value::type`; for_params: the names are escaped for the placeholder pass.
std::string term(const TableMeta& m, const std::string& col, const std::string& value,
                 bool for_params) {
    std::string t = type_of(m, col);
    std::string name = quote_pg_ident(col);
    if (for_params) {
        name = pct(name);
        t = pct(t);
    }
    return name + " = " + value + (t.empty() ? "" : "::" + t);
}
}  // namespace

PostgresDriver::Statement PostgresDriver::update_statement(const TableMeta& meta,
                                                           const NamedValues& set,
                                                           const NamedValues& key) const {
    Statement st;
    std::string sets, conds;
    for (const auto& [col, v] : set) {
        if (!sets.empty()) sets += ", ";
        sets += term(meta, col, "%s", true);
        st.params.push_back(v);
    }
    for (const auto& [col, v] : key) {
        if (!conds.empty()) conds += " AND ";
        conds += term(meta, col, "%s", true);
        st.params.push_back(v);
    }
    st.sql = "UPDATE " + pct(qualified(meta)) + " SET " + sets + " WHERE " + conds;
    return st;
}

PostgresDriver::Statement PostgresDriver::exists_statement(const TableMeta& meta,
                                                           const NamedValues& key) const {
    Statement st;
    std::string conds;
    for (const auto& [col, v] : key) {
        if (!conds.empty()) conds += " AND ";
        conds += term(meta, col, "%s", true);
        st.params.push_back(v);
    }
    st.sql = "SELECT 1 FROM " + pct(qualified(meta)) + " WHERE " + conds;
    return st;
}

std::string PostgresDriver::render_grid_update(TargetConnection& conn, const TableMeta& meta,
                                               const NamedValues& set, const NamedValues& key) {
    auto& c = as_pg(conn);
    auto lit = [&](const Value& v) -> std::string {
        switch (v.kind) {
            case Kind::Null:
                return "NULL";
            case Kind::Bool:
                return v.boolean ? "true" : "false";
            case Kind::Int:
            case Kind::UInt:
            case Kind::Float:
                return v.param_text();
            default:
                return c.literal(param_string(v));
        }
    };
    std::string sets, conds;
    for (const auto& [col, v] : set) {
        if (!sets.empty()) sets += ", ";
        sets += term(meta, col, lit(v), false);
    }
    for (const auto& [col, v] : key) {
        if (!conds.empty()) conds += " AND ";
        conds += term(meta, col, lit(v), false);
    }
    return "UPDATE " + qualified(meta) + " SET " + sets + " WHERE " + conds;
}

bool PostgresDriver::database_exists(const std::string& name) {
    auto conn = short_conn(DbChoice("postgres"));
    auto cur = conn->cursor();
    cur->execute("select 1 from pg_database where datname = %s", {Value::of_text(name)});
    return cur->fetch_one().has_value();
}

void PostgresDriver::create_database(const std::string& name) {
    auto conn = connect_autocommit(DbChoice("postgres"));
    auto cur = conn->cursor();
    cur->execute("create database " + quote_pg_ident(name));
}

void PostgresDriver::drop_database(const std::string& name) {
    auto conn = connect_autocommit(DbChoice("postgres"));
    auto cur = conn->cursor();
    cur->execute("drop database if exists " + quote_pg_ident(name) + " with (force)");
}

void PostgresDriver::swap_databases(const std::string& live, const std::string& incoming,
                                    const std::string& keep_as) {
    auto conn = connect_autocommit(DbChoice("postgres"));
    auto cur = conn->cursor();
    for (const auto& db : {live, incoming}) {
        cur->execute(
            "select pg_terminate_backend(pid) from pg_stat_activity "
            "where datname = %s and pid <> pg_backend_pid()",
            {Value::of_text(db)});
    }
    cur->execute("alter database " + quote_pg_ident(live) + " rename to " +
                 quote_pg_ident(keep_as));
    cur->execute("alter database " + quote_pg_ident(incoming) + " rename to " +
                 quote_pg_ident(live));
}

int PostgresDriver::server_version_num() {
    auto conn = short_conn(DbChoice("postgres"));
    auto cur = conn->cursor();
    cur->execute("show server_version_num");
    auto row = cur->fetch_one();
    if (!row || row->empty()) throw TargetError(ENGINE, "", 0, "no server version");
    return std::stoi((*row)[0].param_text());
}

std::unique_ptr<TargetCursor> PostgresDriver::stream_cursor(TargetConnection& conn) {
    return std::make_unique<PgStreamCursor>(&as_pg(conn));
}

bool PostgresDriver::abandon_stream(TargetConnection&, TargetCursor& cursor) {
    cursor.close();
    return false;
}

std::string PostgresDriver::dbname_arg(const std::string& database) {
    return "dbname=" + conninfo_quote(database);
}

std::vector<std::string> PostgresDriver::common_args() const {
    return {"-h", info_.host,     "-p",           std::to_string(info_.port),
            "-U", info_.username, "--no-password"};
}

std::map<std::string, std::string> PostgresDriver::child_env() const {
    // An empty PGPASSWORD would still send libpq to the password file, so the file, the home
    // folder and the TLS files are named as for the library's own connections.
    const std::string& home = client_home();
    return {{"PGPASSWORD", info_.password.value_or("")},
            {"PGCONNECT_TIMEOUT", std::to_string(CONNECT_TIMEOUT)},
            {"HOME", home},
            {"PGPASSFILE", home + "/pgpass"},
            {"PGSSLCERT", home + "/postgresql.crt"},
            {"PGSSLKEY", home + "/postgresql.key"},
            {"PGSSLROOTCERT", home + "/root.crt"},
            {"PGSSLCRL", home + "/root.crl"}};
}

ProgramRequest PostgresDriver::dump_program() {
    // pg_dump refuses servers newer than itself: the copy must be at least the server's major.
    return {ProgramRequest::Family::postgresql, {"pg_dump"}, server_version_num() / 10000, {}};
}

ProgramRequest PostgresDriver::restore_program() {
    return {ProgramRequest::Family::postgresql, {"pg_restore"}, std::nullopt, {}};
}

ChildCommand PostgresDriver::dump_command(const std::string& database, const std::string& out_path,
                                          const ClientProgram& program) {
    ChildCommand cmd;
    cmd.argv = {program.path};
    for (auto& a : common_args()) cmd.argv.push_back(a);
    for (const auto& a : {std::string("-d"), dbname_arg(database), std::string("-Fc"),
                          std::string("-f"), out_path}) {
        cmd.argv.push_back(a);
    }
    cmd.env = child_env();
    return cmd;
}

ChildCommand PostgresDriver::restore_command(const std::string& database,
                                             const std::string& in_path, bool keep_owner,
                                             const ClientProgram& program) {
    ChildCommand cmd;
    cmd.argv = {program.path};
    for (auto& a : common_args()) cmd.argv.push_back(a);
    cmd.argv.push_back("-d");
    cmd.argv.push_back(dbname_arg(database));
    if (!keep_owner) {
        cmd.argv.push_back("--no-owner");
        cmd.argv.push_back("--no-acl");
    }
    cmd.argv.push_back(in_path);
    cmd.env = child_env();
    return cmd;
}

}  // namespace quorvel::dbdrivers
