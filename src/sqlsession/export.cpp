// Export of one read query's full result: the row source on its own read-only connection and the
// CSV writer (the XLSX writer is in xlsx_writer.cpp).
//
// The row source is built for results far larger than memory: rows come from the driver's
// streaming cursor in batches and are handed on at once. Ending a read early must not cost the
// remaining rows: on PostgreSQL closing the server-side cursor and rolling back ends it, but a
// MySQL unbuffered result can only be left by dropping the connection (reading the rest would keep
// the server sending for as long as the full result takes), so an unfinished MySQL stream is
// abandoned through the driver, which closes the socket without reading.
#include "sqlsession/export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "sqltext/sqltext.h"

namespace quorvel::sqlsession {

using dbdrivers::Kind;
using dbdrivers::Row;
using dbdrivers::Value;

// ---------------------------------------------------------------- value text

std::string format_float(double d) {
    std::string out;
    append_float_csv(out, d);
    return out;
}

std::string whole_bytes_text(std::string_view bytes) {
    std::string out;
    append_whole_bytes(out, bytes);
    return out;
}

std::string value_text(const Value& v) {
    std::string out;
    append_export_text(out, v);
    return out;
}

// ---------------------------------------------------------------- row source

struct RowSource::State {
    store::Connection record;
    std::string database;
    std::string sql;
    std::int64_t max_rows = 0;

    std::unique_ptr<dbdrivers::BaseDriver> driver;
    std::unique_ptr<dbdrivers::TargetConnection> conn;
    std::unique_ptr<dbdrivers::TargetCursor> cursor;
    bool streamed = false;
    bool started = false;
    bool exhausted = false;  // the cursor reported the end of the result
    bool done = false;       // nothing more will be handed out
    std::int64_t count = 0;
    std::vector<std::string> names;
    std::vector<dbdrivers::Column> columns;
    // The next batch, fetched on a helper thread while the caller writes the current one, so the
    // server produces rows while we format them. At most one fetch is in flight, and nothing else
    // touches the connection until it has been collected. The thread lives as long as the read:
    // starting one per batch cost about a millisecond each.
    std::future<std::vector<Row>> pending;
    size_t pending_want = 0;
    std::thread worker;
    std::mutex mu;
    std::condition_variable wake;
    bool has_job = false;  // guarded by mu, like the three below
    bool stopping = false;
    std::promise<std::vector<Row>> job;
    std::vector<Row> job_spent;

    ~State() { stop_worker(); }

    // `spent` is the batch the caller has finished with: the helper thread fills it again with the
    // next rows (it was allocated there), so memory neither churns nor passes between threads.
    void prefetch(std::vector<Row> spent) {
        pending_want = static_cast<size_t>(std::min<std::int64_t>(EXPORT_BATCH, max_rows - count));
        std::promise<std::vector<Row>> p;
        pending = p.get_future();
        {
            std::lock_guard<std::mutex> lk(mu);
            job = std::move(p);
            job_spent = std::move(spent);
            has_job = true;
        }
        if (!worker.joinable()) worker = std::thread([this] { work(); });
        wake.notify_one();
    }

    void work() {
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            wake.wait(lk, [this] { return has_job || stopping; });
            if (!has_job) return;
            has_job = false;
            auto p = std::move(job);
            auto old = std::move(job_spent);
            const size_t n = pending_want;  // written before the job was posted
            lk.unlock();
            try {
                // The spent batch is filled again: its rows and their texts keep their room, so
                // a steady read allocates almost nothing. Each row the cursor hands over is
                // swapped with a spent one rather than copied: every cursor decodes each cell of
                // the next row afresh into the row it hands over (clearing what the cell held),
                // so what it gets back in exchange is only room to reuse.
                std::vector<Row> rows = std::move(old);
                size_t k = 0;
                cursor->fetch_each(n, [&](const Row& row) {
                    Row& handed = const_cast<Row&>(row);
                    if (k < rows.size())
                        rows[k].swap(handed);
                    else
                        rows.push_back(row);
                    ++k;
                });
                rows.resize(k);
                p.set_value(std::move(rows));
            } catch (...) {
                p.set_exception(std::current_exception());
            }
            old = std::vector<Row>();
            lk.lock();
        }
    }

    void stop_worker() noexcept {
        if (!worker.joinable()) return;
        {
            std::lock_guard<std::mutex> lk(mu);
            stopping = true;
        }
        wake.notify_one();
        worker.join();
    }

    void end() noexcept {
        if (pending.valid()) {
            try {
                pending.get();
            } catch (...) {
            }
        }
        stop_worker();
        if (cursor) {
            if (streamed && !exhausted && conn && !conn->closed()) {
                try {
                    // On MySQL this drops the connection instead of reading the rest.
                    driver->abandon_stream(*conn, *cursor);
                } catch (...) {
                }
            }
            cursor->close();
            cursor.reset();
        }
        if (conn) {
            if (!conn->closed()) {
                try {
                    conn->rollback();
                } catch (...) {
                }
            }
            conn->close();
            conn.reset();
        }
        done = true;
    }

    void start() {
        driver = dbdrivers::driver_for(conn_info(record));
        conn = driver->connect(dbdrivers::DbChoice(database));
        const auto& cfg = core::app_config();
        driver->apply_timeout(
            *conn, static_cast<int>(std::max(cfg.QUERY_TIMEOUT_SEC, EXPORT_MIN_TIMEOUT_SEC)));
        {
            auto c = conn->cursor();
            c->execute(record.engine == "mysql" ? "start transaction read only"
                                                : "set transaction read only");
            c->close();
        }
        cursor = open_cursor(*driver, *conn, sql, std::string(sqltext::kRead), streamed);
        cursor->execute(sql);
        const auto& desc = cursor->description();
        if (!desc || desc->empty()) {
            exhausted = true;
            throw SqlError("The query did not return a result set.");
        }
        columns = *desc;
        for (auto& c : columns) names.push_back(c.name);
        // Every row up to the limit is read: the server may make the next portion while this
        // side decodes and writes the current one.
        cursor->read_ahead(max_rows);
    }
};

RowSource::RowSource(const store::Connection& record, std::string database, std::string sql,
                     std::int64_t max_rows)
    : s_(std::make_unique<State>()) {
    s_->record = record;
    s_->database = std::move(database);
    s_->sql = std::move(sql);
    s_->max_rows = max_rows;
}

RowSource::~RowSource() {
    finish();
}
RowSource::RowSource(RowSource&&) noexcept = default;

void RowSource::finish() noexcept {
    if (s_) s_->end();
}

const std::vector<std::string>& RowSource::columns() {
    if (!s_->started) {
        s_->started = true;
        try {
            s_->start();
        } catch (...) {
            s_->end();
            throw;
        }
    }
    return s_->names;
}

const std::vector<dbdrivers::Column>& RowSource::column_info() const {
    return s_->columns;
}

std::int64_t RowSource::count() const {
    return s_->count;
}

bool RowSource::next(std::vector<Row>& out) {
    std::vector<Row> spent;
    spent.swap(out);
    if (!s_->started) columns();
    auto& s = *s_;
    if (s.done) return false;
    if (s.count >= s.max_rows) {
        s.end();
        return false;
    }
    size_t want = 0;
    try {
        if (s.pending.valid()) {
            want = s.pending_want;
            out = s.pending.get();
        } else {
            want = static_cast<size_t>(std::min<std::int64_t>(EXPORT_BATCH, s.max_rows - s.count));
            out = s.cursor->fetch_many(want);
        }
    } catch (...) {
        s.exhausted = false;
        s.end();
        throw;
    }
    if (out.size() < want) s.exhausted = true;
    if (out.empty()) {
        s.end();
        return false;
    }
    s.count += static_cast<std::int64_t>(out.size());
    if (!s.exhausted && s.count < s.max_rows) s.prefetch(std::move(spent));
    return true;
}

RowSource export_rows(const store::Connection& record, const std::string& database,
                      const std::string& sql, std::int64_t max_rows) {
    return RowSource(record, database, sql, max_rows);
}

// ---------------------------------------------------------------- CSV

namespace {

// Characters of UTF-8 text: every byte that does not continue a sequence starts one.
// Eight bytes at a time: a continuation byte is 10xxxxxx.
size_t utf8_chars(const char* p, size_t n) {
    size_t cont = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // Bit 7 of each byte set where the byte is 10xxxxxx.
        std::uint64_t m = (w & ~(w << 1) & 0x8080808080808080ULL) >> 7;
        cont += static_cast<size_t>((m * 0x0101010101010101ULL) >> 56);  // sum of the bytes
    }
    for (; i < n; ++i) cont += (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
    return n - cont;
}

}  // namespace

CsvWriter::CsvWriter() {
    buf_.reserve(CSV_CHUNK_CHARS * 2);
    buf_ = "\xEF\xBB\xBF";
}

size_t CsvWriter::chars() {
    counted_chars_ += utf8_chars(buf_.data() + counted_bytes_, buf_.size() - counted_bytes_);
    counted_bytes_ = buf_.size();
    return counted_chars_;
}

void CsvWriter::end_row(size_t fields, bool last_empty) {
    // A row of one empty field would otherwise be an empty line, which readers skip.
    if (fields == 1 && last_empty) buf_ += "\"\"";
    buf_ += "\r\n";
}

void CsvWriter::header(const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) buf_ += ',';
        append_csv_field(buf_, names[i]);
    }
    end_row(names.size(), names.size() == 1 && names[0].empty());
}

void CsvWriter::row(const Row& values) {
    bool filled = true;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) buf_ += ',';
        filled = append_csv(buf_, values[i]);
    }
    end_row(values.size(), !filled);
}

std::string CsvWriter::take() {
    std::string out;
    out.reserve(CSV_CHUNK_CHARS * 2);
    out.swap(buf_);
    counted_bytes_ = counted_chars_ = 0;
    return out;
}

}  // namespace quorvel::sqlsession
