// Result export: the row source that reads the full result of one read query on a connection of
// its own, and the two file writers (CSV text, XLSX workbook) that turn its rows into a download.
//
// The row source owns one target connection in a read-only transaction with a long statement
// time limit, fetches in batches from a streaming cursor, and rolls back and closes that
// connection however it ends. The writers know nothing about HTTP: the CSV writer fills a text
// buffer that the caller sends in chunks, the XLSX writer (xlsx_writer.h) fills a file on disk.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbdrivers/driver.h"
#include "dbdrivers/value.h"
#include "sqlsession/sqlsession.h"
#include "sqlsession/value_format.h"
#include "sqlsession/xlsx_writer.h"
#include "store/records.h"

namespace quorvel::sqlsession {

// Most rows fetched from the server at once.
inline constexpr size_t EXPORT_BATCH = 2000;
// A CSV chunk is sent once the buffer holds more than this many characters.
inline constexpr size_t CSV_CHUNK_CHARS = 65536;
// The export connection's statement time limit is at least this many seconds.
inline constexpr long EXPORT_MIN_TIMEOUT_SEC = 300;

// The full result of one statement, read lazily. Made by export_rows; nothing touches the
// server until columns() is first called. Used by one thread at a time; movable, not copyable.
// Destroying it (or calling finish) ends the read: a PostgreSQL cursor is closed and the
// transaction rolled back; an unfinished MySQL unbuffered result is not read to its end, the
// connection is dropped instead (the server then ends the statement and the transaction at once).
class RowSource {
  public:
    RowSource(const store::Connection& record, std::string database, std::string sql,
              std::int64_t max_rows);
    ~RowSource();
    RowSource(RowSource&&) noexcept;
    RowSource& operator=(RowSource&&) = delete;
    RowSource(const RowSource&) = delete;

    // The column names. The first call connects, applies the time limit, starts the read-only
    // transaction and runs the statement. Throws dbdrivers::DriverError when the connection
    // fails, SqlError when the statement returns no result set, dbdrivers::TargetError when it
    // fails, core::CoreError when the stored password cannot be decrypted; the connection is
    // closed again before any of these leaves.
    const std::vector<std::string>& columns();

    // Replaces `out` with the next rows (at most EXPORT_BATCH, never past the row limit) and
    // returns true; returns false with `out` empty once the result or the limit is exhausted
    // (the connection is closed by then). Throws TargetError when the server fails mid-read; the
    // connection is rolled back and closed before it leaves.
    bool next(std::vector<dbdrivers::Row>& out);

    // Number of data rows handed out so far.
    std::int64_t count() const;

    // The column kinds reported by the driver, in column order (valid after columns()).
    const std::vector<dbdrivers::Column>& column_info() const;

    // Ends the read now (rollback, close); idempotent, never throws.
    void finish() noexcept;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// The row source of the export. Nothing happens here; the work starts at columns().
RowSource export_rows(const store::Connection& record, const std::string& database,
                      const std::string& sql, std::int64_t max_rows);

// Text of a floating-point number for CSV (append_float_csv).
std::string format_float(double d);

// Appends CSV rows (comma separator, double-quote quoting where needed, CR LF ends) to a text
// buffer, counting the characters it holds. Not thread-safe; one writer per download.
class CsvWriter {
  public:
    // Starts the buffer with the byte-order mark.
    CsvWriter();
    void header(const std::vector<std::string>& names);
    // One data row: each value as append_csv (value_format.h) writes it.
    void row(const dbdrivers::Row& values);
    // Characters (not bytes) in the buffer.
    size_t chars();
    // True when the buffer holds more than CSV_CHUNK_CHARS characters: time to send a chunk.
    // Counts characters only once the byte size passes the limit (a character is at least one
    // byte), so the common case costs one comparison.
    bool chunk_ready() { return buf_.size() > CSV_CHUNK_CHARS && chars() > CSV_CHUNK_CHARS; }
    // Hands out the buffer and empties it.
    std::string take();
    const std::string& buffer() const { return buf_; }

  private:
    void end_row(size_t fields, bool last_empty);
    std::string buf_;
    size_t counted_bytes_ = 0;  // prefix of buf_ whose characters are in counted_chars_
    size_t counted_chars_ = 0;
};

// Text of a value in an export file (append_export_text). Thread-safe.
std::string value_text(const dbdrivers::Value& v);

// "\x" and two lower-case hex digits per byte, every byte (append_whole_bytes).
std::string whole_bytes_text(std::string_view bytes);

}  // namespace quorvel::sqlsession
