// MySQL/MariaDB driver on MariaDB Connector/C, text protocol. Parameters are written into the
// statement as escaped literals on this side (the server sees one plain text, which is also what
// the audit log shows); names are only ever written backquoted. Every connection refuses LOAD DATA
// LOCAL INFILE, so a hostile server cannot ask for files of this machine. The one exception to
// the text protocol is a streamed read of a whole result (the export): it runs as a prepared
// statement with binary rows, which costs the server much less, decoded into the very values the
// text protocol would give.
#include "dbdrivers/mysql.h"

#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace quorvel::dbdrivers {
namespace {

const std::string ENGINE = "mysql";

[[noreturn]] void throw_mysql(MYSQL* m) {
    unsigned n = mysql_errno(m);
    throw TargetError(ENGINE, n ? std::to_string(n) : std::string(), static_cast<int>(n),
                      mysql_error(m));
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_binary(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
            return f.charsetnr == 63;
        case MYSQL_TYPE_BIT:
        case MYSQL_TYPE_GEOMETRY:
            return true;
        default:
            return false;
    }
}

// Extended metadata of MariaDB 10.5+: the data type name (inet6, uuid) or the format (json).
std::string field_attr(const MYSQL_FIELD& f, mariadb_field_attr_t which) {
    MARIADB_CONST_STRING attr{nullptr, 0};
    if (mariadb_field_attr(&attr, &f, which) == 0 && attr.str) {
        return lower(std::string(attr.str, attr.length));
    }
    return "";
}

Kind kind_of(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_NULL:
            return Kind::Null;
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
            return Kind::Int;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
            return Kind::Float;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
            return Kind::Decimal;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
            return Kind::Date;
        case MYSQL_TYPE_TIME:
            return Kind::Duration;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            return Kind::Timestamp;
        case MYSQL_TYPE_JSON:
            return Kind::Json;
        default:
            break;
    }
    if (is_binary(f)) return Kind::Bytes;
    if (field_attr(f, MARIADB_FIELD_ATTR_FORMAT_NAME) == "json") return Kind::Json;
    std::string type = field_attr(f, MARIADB_FIELD_ATTR_DATA_TYPE_NAME);
    if (type == "uuid") return Kind::Uuid;
    if (type == "inet4" || type == "inet6") return Kind::Inet;
    return Kind::Text;
}

bool digits(const char* s, size_t len, size_t pos, size_t n, int& out) {
    if (pos + n > len) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

bool parse_fraction(const char* s, size_t len, size_t& pos, int& us) {
    us = 0;
    if (pos >= len || s[pos] != '.') return true;
    ++pos;
    int n = 0;
    while (pos < len && s[pos] >= '0' && s[pos] <= '9') {
        if (n < 6) us = us * 10 + (s[pos] - '0');
        ++n;
        ++pos;
    }
    if (n == 0) return false;
    for (; n < 6; ++n) us *= 10;
    return true;
}

bool parse_date(const char* s, size_t len, Date& d) {
    if (len < 10 || s[4] != '-' || s[7] != '-') return false;
    if (!digits(s, len, 0, 4, d.year) || !digits(s, len, 5, 2, d.month) ||
        !digits(s, len, 8, 2, d.day)) {
        return false;
    }
    // Zero dates ("0000-00-00") and zero parts are not dates; they stay text.
    return d.year >= 1 && d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31;
}

// Reads a whole decimal integer in place; false for anything else (signs other than one leading
// minus, spaces, an empty text, a value out of range).
template <typename T>
bool whole(const char* s, unsigned long len, T& out) {
    auto r = std::from_chars(s, s + len, out);
    return r.ec == std::errc() && r.ptr == s + len;
}

// Decodes one non-null cell of a column of kind `k` (kind_of its field, worked out once per
// result) into `v`, a null value (cleared, so its text may keep its room).
void decode_into(Value& v, Kind k, const MYSQL_FIELD& f, const char* s, unsigned long len) {
    std::string_view sv(s, len);
    auto as_text = [&] {
        v = Value();
        v.kind = Kind::Text;
        v.text.assign(s, len);
    };
    switch (k) {
        case Kind::Null:
            return;
        case Kind::Int: {
            if (f.flags & UNSIGNED_FLAG) {
                std::uint64_t u;
                if (!whole(s, len, u)) return as_text();
                if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
                    v.kind = Kind::Int;
                    v.integer = static_cast<int64_t>(u);
                    return;
                }
                v.kind = Kind::UInt;
                v.uinteger = u;
                return;
            }
            std::int64_t i;
            if (!whole(s, len, i)) return as_text();
            v.kind = Kind::Int;
            v.integer = i;
            return;
        }
        case Kind::Float: {
            // The server writes plain or exponent notation, read in place; anything else takes
            // the C library's reading.
            double d;
            auto r = std::from_chars(s, s + len, d);
            if (r.ec != std::errc() || r.ptr != s + len) {
                std::string tmp(sv);
                char* end = nullptr;
                d = std::strtod(tmp.c_str(), &end);
                if (*end) return as_text();
            }
            v.kind = Kind::Float;
            v.real = d;
            return;
        }
        case Kind::Date:
            v.kind = Kind::Date;
            v.text.assign(sv);
            if (len != 10 || !parse_date(s, len, v.date)) return as_text();
            return;
        case Kind::Timestamp: {
            v.kind = Kind::Timestamp;
            v.text.assign(sv);
            size_t pos = 19;
            if (len < 19 || !parse_date(s, len, v.date) || s[10] != ' ' ||
                !digits(s, len, 11, 2, v.time.hour) || s[13] != ':' ||
                !digits(s, len, 14, 2, v.time.minute) || s[16] != ':' ||
                !digits(s, len, 17, 2, v.time.second) ||
                !parse_fraction(s, len, pos, v.time.microsecond) || pos != len) {
                return as_text();
            }
            return;
        }
        case Kind::Duration: {
            // [-]H+:MM:SS[.ffffff], hours up to 838.
            v.kind = Kind::Duration;
            v.text.assign(sv);
            size_t pos = 0;
            bool neg = len > 0 && s[0] == '-';
            if (neg) pos = 1;
            int64_t h = 0;
            size_t hs = pos;
            while (pos < len && s[pos] >= '0' && s[pos] <= '9') h = h * 10 + (s[pos++] - '0');
            int m = 0, sec = 0, us = 0;
            if (pos == hs || pos - hs > 4 || pos >= len || s[pos] != ':' ||
                !digits(s, len, pos + 1, 2, m) || pos + 3 >= len || s[pos + 3] != ':' ||
                !digits(s, len, pos + 4, 2, sec)) {
                return as_text();
            }
            pos += 6;
            if (!parse_fraction(s, len, pos, us) || pos != len) return as_text();
            int64_t total = (h * 3600 + m * 60 + sec) * 1000000LL + us;
            if (neg) total = -total;
            constexpr int64_t DAY = 86400LL * 1000000LL;
            int64_t days = total / DAY, rem = total % DAY;
            if (rem < 0) {
                rem += DAY;
                --days;
            }
            v.duration = {days, rem};
            return;
        }
        default:
            v.kind = k;
            v.text.assign(s, len);
            return;
    }
}

const char* type_name(enum_field_types t) {
    switch (t) {
        case MYSQL_TYPE_DECIMAL:
            return "DECIMAL";
        case MYSQL_TYPE_NEWDECIMAL:
            return "NEWDECIMAL";
        case MYSQL_TYPE_TINY:
            return "TINY";
        case MYSQL_TYPE_SHORT:
            return "SHORT";
        case MYSQL_TYPE_LONG:
            return "LONG";
        case MYSQL_TYPE_FLOAT:
            return "FLOAT";
        case MYSQL_TYPE_DOUBLE:
            return "DOUBLE";
        case MYSQL_TYPE_NULL:
            return "NULL";
        case MYSQL_TYPE_TIMESTAMP:
            return "TIMESTAMP";
        case MYSQL_TYPE_LONGLONG:
            return "LONGLONG";
        case MYSQL_TYPE_INT24:
            return "INT24";
        case MYSQL_TYPE_DATE:
            return "DATE";
        case MYSQL_TYPE_TIME:
            return "TIME";
        case MYSQL_TYPE_DATETIME:
            return "DATETIME";
        case MYSQL_TYPE_YEAR:
            return "YEAR";
        case MYSQL_TYPE_NEWDATE:
            return "NEWDATE";
        case MYSQL_TYPE_VARCHAR:
            return "VARCHAR";
        case MYSQL_TYPE_BIT:
            return "BIT";
        case MYSQL_TYPE_JSON:
            return "JSON";
        case MYSQL_TYPE_ENUM:
            return "ENUM";
        case MYSQL_TYPE_SET:
            return "SET";
        case MYSQL_TYPE_TINY_BLOB:
            return "TINY_BLOB";
        case MYSQL_TYPE_MEDIUM_BLOB:
            return "MEDIUM_BLOB";
        case MYSQL_TYPE_LONG_BLOB:
            return "LONG_BLOB";
        case MYSQL_TYPE_BLOB:
            return "BLOB";
        case MYSQL_TYPE_VAR_STRING:
            return "VAR_STRING";
        case MYSQL_TYPE_STRING:
            return "STRING";
        case MYSQL_TYPE_GEOMETRY:
            return "GEOMETRY";
        default:
            return "UNKNOWN";
    }
}

// ---- binary results (prepared statements)
//
// A long streamed read costs the server far less through the binary protocol: it sends numbers
// and dates as they are stored instead of printing each one. Every column of such a result is
// decoded into exactly the Value that the text protocol's cell gives: strings, decimals, BIT and
// the like come as the same bytes; whole numbers and doubles as their values; a FLOAT as the
// double that the server's text (six significant digits) reads back to; dates, times and
// timestamps are written as the server writes them in text (zero dates, fraction digits as the
// column declares) and then read by the text decoder. A result with a column this cannot
// reproduce is read through the text protocol instead.

// How one column of a binary result is fetched and decoded.
enum class BinAs { none, sint, uint, dbl, flt, temporal, bytes, null };

// The decimals value that marks a floating-point column without a fixed number of decimals.
constexpr unsigned FLOAT_FREE_DECIMALS = 31;

BinAs bin_as(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
            return (f.flags & UNSIGNED_FLAG) ? BinAs::uint : BinAs::sint;
        case MYSQL_TYPE_DOUBLE:
            // A fixed number of decimals makes the server round the text; keep to the text.
            return f.decimals >= FLOAT_FREE_DECIMALS ? BinAs::dbl : BinAs::none;
        case MYSQL_TYPE_FLOAT:
            return f.decimals >= FLOAT_FREE_DECIMALS ? BinAs::flt : BinAs::none;
        case MYSQL_TYPE_DATE:
            return BinAs::temporal;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIME:
            return f.decimals <= 6 ? BinAs::temporal : BinAs::none;
        case MYSQL_TYPE_NULL:
            return BinAs::null;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_JSON:
        case MYSQL_TYPE_BIT:
        case MYSQL_TYPE_GEOMETRY:
        case MYSQL_TYPE_ENUM:
        case MYSQL_TYPE_SET:
            return BinAs::bytes;
        default:
            return BinAs::none;
    }
}

char* put2(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// The text the server writes for a date, time or timestamp in the text protocol; returns its
// length. `buf` holds at least 40 characters.
size_t temporal_text(const MYSQL_FIELD& f, const MYSQL_TIME& t, char* buf) {
    char* p = buf;
    if (f.type == MYSQL_TYPE_TIME) {
        if (t.neg) *p++ = '-';
        unsigned long hours = t.day * 24UL + t.hour;
        if (hours >= 100) {
            auto r = std::to_chars(p, p + 12, hours);
            p = r.ptr;
        } else {
            p = put2(p, static_cast<unsigned>(hours));
        }
    } else {
        p = put2(p, t.year / 100);
        p = put2(p, t.year % 100);
        *p++ = '-';
        p = put2(p, t.month);
        *p++ = '-';
        p = put2(p, t.day);
        if (f.type == MYSQL_TYPE_DATE) return static_cast<size_t>(p - buf);
        *p++ = ' ';
        p = put2(p, t.hour);
    }
    *p++ = ':';
    p = put2(p, t.minute);
    *p++ = ':';
    p = put2(p, t.second);
    if (f.decimals > 0) {
        *p++ = '.';
        unsigned long frac = t.second_part % 1000000;
        char digits[6];
        for (int i = 5; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        std::memcpy(p, digits, f.decimals);
        p += f.decimals;
    }
    return static_cast<size_t>(p - buf);
}

// Value::clear, field by field: the same null value, without the temporaries that made it the
// hottest spot of a long binary read.
void reset_cell(Value& v) {
    v.kind = Kind::Null;
    v.boolean = false;
    v.integer = 0;
    v.uinteger = 0;
    v.real = 0;
    v.text.clear();
    v.date.year = v.date.month = v.date.day = 1;
    v.time.hour = v.time.minute = v.time.second = v.time.microsecond = 0;
    v.time.offset_seconds.reset();
    v.duration.days = 0;
    v.duration.microseconds = 0;
    if (!v.items.empty()) v.items.clear();
    v.element = Kind::Text;
}

// The double that the server's text of a FLOAT reads back to: the float rounded to six
// significant digits.
double float_as_text_reads(float x) {
    if (!std::isfinite(x)) return x;
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(x),
                           std::chars_format::scientific, 5);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

class MyConnection : public TargetConnection {
  public:
    explicit MyConnection(MYSQL* m) : m_(m), alive_(std::make_shared<std::atomic<bool>>(true)) {
        thread_id_ = mysql_thread_id(m);
        version_ = static_cast<int>(mysql_get_server_version(m));
    }
    ~MyConnection() override { close(); }

    std::unique_ptr<TargetCursor> cursor() override;
    void commit() override {
        check_open();
        if (mysql_commit(m_)) throw_mysql(m_);
    }
    void rollback() override {
        check_open();
        if (mysql_rollback(m_)) throw_mysql(m_);
    }
    void close() noexcept override {
        open_ = false;
        *alive_ = false;
        if (m_) mysql_close(m_);
        m_ = nullptr;
    }
    bool closed() const override { return m_ == nullptr; }
    std::optional<bool> transaction_open() const override {
        if (!m_) return std::nullopt;
        return (m_->server_status & SERVER_STATUS_IN_TRANS) != 0;
    }
    std::vector<std::string> take_messages() override {
        std::vector<std::string> out;
        if (!m_ || m_->status != MYSQL_STATUS_READY || mysql_warning_count(m_) == 0) return out;
        static const char q[] = "SHOW WARNINGS";
        if (mysql_real_query(m_, q, sizeof q - 1) != 0) return out;
        MYSQL_RES* res = mysql_store_result(m_);
        if (!res) return out;
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            if (out.size() >= MESSAGE_LIMIT) break;
            unsigned long* len = mysql_fetch_lengths(res);
            auto field = [&](unsigned i) {
                return row[i] ? std::string(row[i], len[i]) : std::string();
            };
            if (mysql_num_fields(res) >= 3)
                out.push_back(field(0) + " " + field(1) + ": " + field(2));
        }
        mysql_free_result(res);
        return out;
    }
    void set_autocommit(bool on) override {
        check_open();
        if (mysql_autocommit(m_, on ? 1 : 0)) throw_mysql(m_);
    }
    // Shared with the cursors, which may outlive the connection object.
    const std::shared_ptr<std::atomic<bool>>& alive() const { return alive_; }
    // Readable from another thread (cancel).
    bool open_flag() const { return open_; }
    const std::string& engine() const override { return ENGINE; }
    int server_version() const override { return version_; }
    bool backslash_escapes() const override {
        unsigned int status = 0;
        if (m_) mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status);
        return (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0;
    }

    MYSQL* handle() {
        check_open();
        return m_;
    }
    unsigned long thread_id() const { return thread_id_; }
    // Closes without reading what the server still sends; the unbuffered result was detached.
    void drop() noexcept {
        open_ = false;
        *alive_ = false;
        if (!m_) return;
        m_->status = MYSQL_STATUS_READY;
        mysql_close(m_);
        m_ = nullptr;
    }

  private:
    void check_open() {
        if (!m_)
            throw TargetError(ENGINE, std::to_string(CR_SERVER_GONE_ERROR), CR_SERVER_GONE_ERROR,
                              "connection already closed");
    }
    MYSQL* m_;
    std::atomic<unsigned long> thread_id_{0};
    std::atomic<bool> open_{true};
    std::shared_ptr<std::atomic<bool>> alive_;
    int version_ = 0;
};

MyConnection& my(TargetConnection& c) {
    auto* p = dynamic_cast<MyConnection*>(&c);
    if (!p) throw std::logic_error("not a MySQL connection");
    return *p;
}

std::string literal(MYSQL* m, const Value& v) {
    switch (v.kind) {
        case Kind::Null:
            return "NULL";
        case Kind::Bool:
            return v.boolean ? "1" : "0";
        case Kind::Int:
        case Kind::UInt:
        case Kind::Float:
            return v.param_text();
        case Kind::Bytes: {
            std::string out(v.text.size() * 2 + 1, '\0');
            unsigned long n = mysql_real_escape_string(m, out.data(), v.text.data(), v.text.size());
            out.resize(n);
            return "_binary'" + out + "'";
        }
        default: {
            std::string s = v.param_text();
            std::string out(s.size() * 2 + 1, '\0');
            unsigned long n = mysql_real_escape_string(m, out.data(), s.data(), s.size());
            out.resize(n);
            return "'" + out + "'";
        }
    }
}

std::string interpolate(MYSQL* m, const std::string& sql, const std::vector<Value>& params) {
    std::string out;
    size_t k = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '%' && i + 1 < sql.size()) {
            if (sql[i + 1] == 's') {
                if (k >= params.size()) {
                    throw TargetError(ENGINE, "", 0, "not enough arguments for format string");
                }
                out += literal(m, params[k++]);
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
    if (k != params.size()) {
        throw TargetError(ENGINE, "", 0, "not all arguments converted during string formatting");
    }
    return out;
}

class MyCursor : public TargetCursor {
  public:
    MyCursor(MyConnection* conn, bool stream)
        : conn_(conn), alive_(conn->alive()), stream_(stream) {}
    ~MyCursor() override { close(); }

    void execute(const std::string& sql) override { run(sql); }
    void execute(const std::string& sql, const std::vector<Value>& params) override {
        run(interpolate(conn()->handle(), sql, params));
    }
    const std::optional<std::vector<Column>>& description() const override { return desc_; }
    std::optional<Row> fetch_one() override {
        Row row;
        if (!next_into(row)) return std::nullopt;
        return row;
    }
    // Decodes the next row into `row`, whose values are reused (their texts keep their room);
    // false at the end.
    bool next_into(Row& row) {
        if (stmt_) return next_binary(row);
        if (!res_) return false;
        MYSQL_ROW r = mysql_fetch_row(res_);
        if (!r) {
            // An unbuffered read reports a failure (a KILL QUERY, a time-out) only here.
            if (stream_ && *alive_ && mysql_errno(conn_->handle())) {
                MYSQL* m = conn_->handle();
                unsigned n = mysql_errno(m);
                std::string msg = mysql_error(m);
                try {
                    free_result();
                } catch (...) {
                    // The statement's own error is the one to report.
                }
                throw TargetError(ENGINE, std::to_string(n), static_cast<int>(n), msg);
            }
            if (stream_) {
                rowcount_ = fetched_;
                free_result();
            }
            return false;
        }
        ++fetched_;
        unsigned long* lens = mysql_fetch_lengths(res_);
        MYSQL_FIELD* fields = mysql_fetch_fields(res_);
        const size_t n = kinds_.size();
        row.resize(n);
        for (size_t i = 0; i < n; ++i) {
            row[i].clear();
            if (r[i]) decode_into(row[i], kinds_[i], fields[i], r[i], lens[i]);
        }
        return true;
    }
    size_t fetch_each(size_t n, const std::function<void(const Row&)>& each) override {
        size_t done = 0;
        while (done < n && next_into(row_)) {
            each(row_);
            ++done;
        }
        return done;
    }
    std::vector<Row> fetch_many(size_t n) override {
        std::vector<Row> out;
        while (out.size() < n) {
            auto r = fetch_one();
            if (!r) break;
            out.push_back(std::move(*r));
        }
        return out;
    }
    std::vector<Row> fetch_all() override { return fetch_many(SIZE_MAX); }
    int64_t row_count() const override { return rowcount_; }
    // Before execute: the caller reads at most `rows` rows (the editor's page). Such a read
    // keeps to the text protocol: the binary route costs a round trip more, and pays off only
    // for a read of the whole result.
    void read_ahead(int64_t rows) override {
        if (!desc_ && !res_ && !stmt_) planned_ = rows;
    }
    bool binary() const { return stmt_ != nullptr; }
    void close() noexcept override {
        try {
            free_result();
        } catch (...) {
        }
        desc_.reset();
    }

    // Forgets the open unbuffered result without reading its remaining rows. A prepared
    // statement is freed once its connection is closed (closing it now would read the rest).
    void detach() noexcept {
        if (stmt_) detached_ = true;
        if (res_) {
            res_->handle = nullptr;  // mysql_free_result would otherwise read the rest
            mysql_free_result(res_);
            res_ = nullptr;
        }
        desc_.reset();
    }

  private:
    void run(const std::string& sql) {
        close();
        MYSQL* m = conn()->handle();
        const int64_t planned = planned_;
        planned_ = -1;
        if (stream_ && planned < 0 && run_binary(m, sql)) return;
        if (mysql_real_query(m, sql.data(), sql.size())) throw_mysql(m);
        res_ = stream_ ? mysql_use_result(m) : mysql_store_result(m);
        fetched_ = 0;
        if (!res_) {
            if (mysql_field_count(m) != 0) throw_mysql(m);  // a result was due but failed
            my_ulonglong a = mysql_affected_rows(m);
            rowcount_ = a == static_cast<my_ulonglong>(-1) ? -1 : static_cast<int64_t>(a);
            skip_more_results();
            return;
        }
        desc_ = take_columns(mysql_fetch_fields(res_), mysql_num_fields(res_));
        rowcount_ = stream_ ? -1 : static_cast<int64_t>(mysql_num_rows(res_));
        if (!stream_) skip_more_results();
    }

    // The columns of a result, with each one's kind kept in kinds_ for decoding its cells.
    std::vector<Column> take_columns(const MYSQL_FIELD* fields, unsigned n) {
        std::vector<Column> cols;
        kinds_.clear();
        for (unsigned i = 0; i < n; ++i) {
            Column c;
            c.name.assign(fields[i].name, fields[i].name_length);
            c.type_code = fields[i].type;
            c.type_name = type_name(fields[i].type);
            c.kind = kind_of(fields[i]);
            kinds_.push_back(c.kind);
            cols.push_back(std::move(c));
        }
        return cols;
    }

    // A CALL leaves further results (at least its status); the connection runs nothing else
    // until they are read.
    void skip_more_results() {
        MYSQL* m = conn()->handle();
        while (mysql_more_results(m)) {
            if (mysql_next_result(m) > 0) throw_mysql(m);
            if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
        }
    }

    void free_result() {
        if (stmt_) {
            // On a live connection this reads what is left of the result, like the text route.
            mysql_stmt_close(stmt_);
            stmt_ = nullptr;
            detached_ = false;
            return;
        }
        if (!res_) return;
        if (!*alive_) res_->handle = nullptr;  // the connection is gone: free memory only
        mysql_free_result(res_);               // for an unbuffered result this reads the rest
        res_ = nullptr;
        if (stream_ && *alive_) skip_more_results();
    }

    MyConnection* conn() {
        if (!*alive_) {
            throw TargetError(ENGINE, std::to_string(CR_SERVER_GONE_ERROR), CR_SERVER_GONE_ERROR,
                              "connection already closed");
        }
        return conn_;
    }

    MyConnection* conn_;
    std::shared_ptr<std::atomic<bool>> alive_;
    bool stream_;
    MYSQL_RES* res_ = nullptr;
    int64_t rowcount_ = -1;
    int64_t fetched_ = 0;
    std::optional<std::vector<Column>> desc_;
    std::vector<Kind> kinds_;  // kind_of each column of the current result
    Row row_;                  // the row fetch_each decodes into

    // Binary route. A stream read in full runs as a prepared statement whose rows come in the
    // binary protocol, unbuffered like the text route.
    struct Slot {
        BinAs as = BinAs::none;
        std::int64_t i = 0;
        double d = 0;
        float f = 0;
        MYSQL_TIME t{};
        std::string buf;  // strings: the bound room; longer values are fetched apart
        unsigned long length = 0;
        my_bool is_null = 0;
        my_bool error = 0;
    };
    MYSQL_STMT* stmt_ = nullptr;
    bool detached_ = false;
    int64_t planned_ = -1;  // rows announced by read_ahead before execute; -1: all
    std::vector<MYSQL_FIELD> bin_fields_;
    std::vector<Slot> slots_;
    std::vector<MYSQL_BIND> binds_;
    std::string long_value_;

    // Prepares and runs `sql` with binary results. False (nothing run, nothing left open) when
    // the statement cannot be prepared, takes placeholders, returns no result set, or has a
    // column whose text form could not be reproduced: the text route then runs it and reports
    // what the server says. A failure of the statement itself throws.
    bool run_binary(MYSQL* m, const std::string& sql) {
        MYSQL_STMT* st = mysql_stmt_init(m);
        if (!st) return false;
        auto give_up = [&] {
            mysql_stmt_close(st);
            return false;
        };
        if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())))
            return give_up();
        if (mysql_stmt_param_count(st) != 0 || mysql_stmt_field_count(st) == 0) return give_up();
        auto decodable = [&] {
            MYSQL_RES* meta = mysql_stmt_result_metadata(st);
            if (!meta) return false;
            unsigned n = mysql_num_fields(meta);
            MYSQL_FIELD* fields = mysql_fetch_fields(meta);
            bool ok = n > 0;
            for (unsigned i = 0; ok && i < n; ++i) ok = bin_as(fields[i]) != BinAs::none;
            mysql_free_result(meta);
            return ok;
        };
        if (!decodable()) return give_up();
        if (mysql_stmt_execute(st)) {
            // A table changed between prepare and execute: the text route runs it afresh.
            if (mysql_stmt_errno(st) == ER_NEED_REPREPARE) return give_up();
            TargetError e = stmt_failure(st);
            mysql_stmt_close(st);
            throw e;
        }
        // The columns as executed are the ones that count; they rarely differ from the
        // prepared ones, and when one of them cannot be decoded the text route runs instead.
        if (!decodable()) return give_up();
        MYSQL_RES* meta = mysql_stmt_result_metadata(st);
        unsigned n = mysql_num_fields(meta);
        MYSQL_FIELD* fields = mysql_fetch_fields(meta);
        bin_fields_.assign(fields, fields + n);
        std::vector<Column> cols = take_columns(fields, n);
        mysql_free_result(meta);
        slots_.assign(n, Slot());
        binds_.assign(n, MYSQL_BIND());
        for (unsigned i = 0; i < n; ++i) {
            Slot& sl = slots_[i];
            MYSQL_BIND& b = binds_[i];
            std::memset(&b, 0, sizeof b);
            sl.as = bin_as(bin_fields_[i]);
            b.is_null = &sl.is_null;
            b.error = &sl.error;
            b.length = &sl.length;
            switch (sl.as) {
                case BinAs::sint:
                case BinAs::uint:
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &sl.i;
                    b.is_unsigned = sl.as == BinAs::uint;
                    break;
                case BinAs::dbl:
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &sl.d;
                    break;
                case BinAs::flt:
                    b.buffer_type = MYSQL_TYPE_FLOAT;
                    b.buffer = &sl.f;
                    break;
                case BinAs::temporal:
                    b.buffer_type = bin_fields_[i].type;
                    b.buffer = &sl.t;
                    b.buffer_length = sizeof sl.t;
                    break;
                case BinAs::null:
                    b.buffer_type = MYSQL_TYPE_NULL;
                    break;
                default: {
                    // Room for the column's declared width (up to a limit); longer values are
                    // fetched on their own.
                    unsigned long room = std::clamp<unsigned long>(bin_fields_[i].length, 64, 4096);
                    sl.buf.resize(room);
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = sl.buf.data();
                    b.buffer_length = room;
                    break;
                }
            }
        }
        if (mysql_stmt_bind_result(st, binds_.data())) {
            TargetError e = stmt_failure(st);
            mysql_stmt_close(st);
            throw e;
        }
        stmt_ = st;
        fetched_ = 0;
        rowcount_ = -1;
        desc_ = std::move(cols);
        return true;
    }

    // The statement's error; one that the server sends while rows stream is kept by the
    // connection.
    TargetError stmt_failure(MYSQL_STMT* st) {
        unsigned n = mysql_stmt_errno(st);
        std::string msg = mysql_stmt_error(st);
        if (n == 0 && *alive_) {
            MYSQL* m = conn_->handle();
            n = mysql_errno(m);
            msg = mysql_error(m);
        }
        return TargetError(ENGINE, n ? std::to_string(n) : std::string(), static_cast<int>(n), msg);
    }

    bool next_binary(Row& row) {
        if (detached_) return false;
        int rc = mysql_stmt_fetch(stmt_);
        if (rc == MYSQL_NO_DATA) {
            rowcount_ = fetched_;
            free_result();
            return false;
        }
        if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
            // A KILL QUERY or a time-out shows here, as with the text route.
            TargetError e = stmt_failure(stmt_);
            try {
                free_result();
            } catch (...) {
            }
            throw e;
        }
        ++fetched_;
        const size_t n = slots_.size();
        row.resize(n);
        for (size_t i = 0; i < n; ++i) {
            Value& v = row[i];
            reset_cell(v);
            Slot& sl = slots_[i];
            if (sl.is_null) continue;
            switch (sl.as) {
                case BinAs::sint:
                    v.kind = Kind::Int;
                    v.integer = sl.i;
                    break;
                case BinAs::uint: {
                    auto u = static_cast<std::uint64_t>(sl.i);
                    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
                        v.kind = Kind::Int;
                        v.integer = static_cast<int64_t>(u);
                    } else {
                        v.kind = Kind::UInt;
                        v.uinteger = u;
                    }
                    break;
                }
                case BinAs::dbl:
                    v.kind = Kind::Float;
                    v.real = sl.d;
                    break;
                case BinAs::flt:
                    v.kind = Kind::Float;
                    v.real = float_as_text_reads(sl.f);
                    break;
                case BinAs::temporal: {
                    char text[48];
                    size_t len = temporal_text(bin_fields_[i], sl.t, text);
                    decode_into(v, kinds_[i], bin_fields_[i], text, len);
                    break;
                }
                case BinAs::null:
                    break;
                default: {
                    const char* p = sl.buf.data();
                    unsigned long len = sl.length;
                    if (len > sl.buf.size()) {
                        long_value_.resize(len);
                        MYSQL_BIND b;
                        std::memset(&b, 0, sizeof b);
                        unsigned long got = 0;
                        b.buffer_type = MYSQL_TYPE_STRING;
                        b.buffer = long_value_.data();
                        b.buffer_length = len;
                        b.length = &got;
                        if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(i), 0))
                            throw stmt_failure(stmt_);
                        p = long_value_.data();
                    }
                    decode_into(v, kinds_[i], bin_fields_[i], p, len);
                    break;
                }
            }
        }
        return true;
    }
};

std::unique_ptr<TargetCursor> MyConnection::cursor() {
    check_open();
    return std::make_unique<MyCursor>(this, false);
}

// Option-file value between double quotes; backslash first, then the quote, so the file reads
// back to the original text. Line breaks are escaped too: a raw one would end the line and let
// the rest be read as further options.
std::string quoted_option(const std::string& v) {
    std::string s = "\"";
    for (char c : v) {
        if (c == '\\') {
            s += "\\\\";
        } else if (c == '"') {
            s += "\\\"";
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\r') {
            s += "\\r";
        } else {
            s += c;
        }
    }
    return s + "\"";
}

bool plain_option(const std::string& v) {
    for (unsigned char c : v) {
        if (c < 0x20 || c == '"' || c == '\'' || c == '\\' || c == '#' || c == ' ') return false;
    }
    return true;
}

}  // namespace

std::string mysql_interpolate(TargetConnection& conn, const std::string& sql,
                              const std::vector<Value>& params) {
    return interpolate(my(conn).handle(), sql, params);
}

bool mysql_binary_result(const TargetCursor& cursor) {
    auto* c = dynamic_cast<const MyCursor*>(&cursor);
    return c && c->binary();
}

const std::string& MysqlDriver::engine() const {
    return ENGINE;
}
const std::vector<std::string>& MysqlDriver::system_databases() const {
    static const std::vector<std::string> dbs = {"information_schema", "performance_schema",
                                                 "mysql", "sys"};
    return dbs;
}
const std::string& MysqlDriver::dump_ext() const {
    static const std::string ext = ".sql";
    return ext;
}

std::unique_ptr<TargetConnection> MysqlDriver::connect(const DbChoice& db) {
    MYSQL* m = mysql_init(nullptr);
    if (!m) throw DriverError("out of memory");
    unsigned timeout = CONNECT_TIMEOUT;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned no_local = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_local);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", "quorvel");
    // The record names a host and a port: "localhost" must not quietly mean the local socket.
    unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
    std::optional<std::string> dbname;
    if (!db.is_no_db()) {
        dbname = db.name();
        if (!dbname && !info_.default_db.empty()) dbname = info_.default_db;
    }
    const char* pw = info_.password ? info_.password->c_str() : "";
    if (!mysql_real_connect(m, info_.host.c_str(), info_.username.c_str(), pw,
                            dbname ? dbname->c_str() : nullptr, static_cast<unsigned>(info_.port),
                            nullptr, 0)) {
        std::string msg = "(" + std::to_string(mysql_errno(m)) + ") " + mysql_error(m);
        mysql_close(m);
        throw DriverError(msg);
    }
    if (mysql_autocommit(m, 0)) {
        std::string msg = "(" + std::to_string(mysql_errno(m)) + ") " + mysql_error(m);
        mysql_close(m);
        throw DriverError(msg);
    }
    return std::make_unique<MyConnection>(m);
}

void MysqlDriver::apply_timeout(TargetConnection& conn, int seconds) {
    auto cur = conn.cursor();
    try {
        cur->execute("set session max_execution_time = " +
                     std::to_string(static_cast<int64_t>(seconds) * 1000));
    } catch (const TargetError&) {
        try {
            cur->execute("set session max_statement_time = " + std::to_string(seconds));
        } catch (const TargetError&) {
            // A server that knows neither limit runs statements without one.
        }
    }
    cur->close();
    conn.commit();
}

void MysqlDriver::cancel(TargetConnection& conn) {
    auto& c = my(conn);
    if (!c.open_flag()) return;
    unsigned long id = c.thread_id();
    auto other = connect(DbChoice(NO_DB));
    auto cur = other->cursor();
    cur->execute("kill query " + std::to_string(id));
    cur->close();
    other->close();
}

std::string MysqlDriver::tables_sql() const {
    return "select table_schema, table_name, "
           "case when table_type = 'VIEW' then 'view' else 'table' end "
           "from information_schema.tables where table_schema = %s order by table_name";
}

std::string MysqlDriver::columns_sql() const {
    return "select table_schema, table_name, column_name, column_type, is_nullable "
           "from information_schema.columns where table_schema = %s "
           "order by table_name, ordinal_position";
}

std::vector<std::string> MysqlDriver::split_table_text(const std::string& t) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '.' || std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (c == '`') {
            // A backquoted name: one or more (non-backquote | doubled backquote), then a backquote.
            size_t j = i + 1;
            std::string name;
            bool closed = false;
            while (j < t.size()) {
                if (t[j] == '`') {
                    if (j + 1 < t.size() && t[j + 1] == '`') {
                        name += '`';
                        j += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                name += t[j++];
            }
            if (closed && !name.empty()) {
                parts.push_back(name);
                i = j + 1;
                continue;
            }
        }
        // A run of characters that are neither a dot nor white space.
        size_t j = i;
        while (j < t.size() && t[j] != '.' && !std::isspace(static_cast<unsigned char>(t[j]))) {
            ++j;
        }
        if (j == i) ++j;  // defensive: always advance
        parts.push_back(t.substr(i, j - i));
        i = j;
    }
    return parts;
}

bool MysqlDriver::never_editable(const std::string& data_type) {
    static const char* names[] = {
        "bit",        "blob",       "point",        "binary",          "polygon",
        "geometry",   "longblob",   "tinyblob",     "varbinary",       "linestring",
        "mediumblob", "multipoint", "multipolygon", "multilinestring", "geometrycollection"};
    std::string l = lower(data_type);
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return l == n; });
}

std::optional<TableMeta> MysqlDriver::read_table_meta(TargetConnection& conn,
                                                      const std::string& table_text) {
    auto parts = split_table_text(table_text);
    Value schema = Value::null();
    Value table = Value::of_text(parts.empty() ? std::string() : parts[0]);
    if (parts.size() == 2) {
        schema = Value::of_text(parts[0]);
        table = Value::of_text(parts[1]);
    }
    auto cur = conn.cursor();
    cur->execute(
        "select c.table_schema, c.table_name, c.column_name, c.column_type, c.data_type, "
        "c.column_key, c.extra from information_schema.columns c "
        "join information_schema.tables t "
        "on t.table_schema = c.table_schema and t.table_name = c.table_name "
        "where c.table_schema = coalesce(%s, database()) and c.table_name = %s "
        "and t.table_type = 'BASE TABLE' order by c.ordinal_position",
        {schema, table});
    auto rows = cur->fetch_all();
    cur->close();
    if (rows.empty()) return std::nullopt;
    TableMeta meta;
    meta.schema = rows[0][0].param_text();
    meta.name = rows[0][1].param_text();
    for (auto& r : rows) {
        std::string name = r[2].param_text();
        std::string extra = r[6].is_null() ? "" : upper(r[6].param_text());
        bool editable =
            !never_editable(r[4].param_text()) && extra.find("GENERATED") == std::string::npos;
        if (r[5].param_text() == "PRI") meta.pk.push_back(name);
        meta.columns.push_back({name, r[3].param_text(), editable});
    }
    return meta;
}

MysqlDriver::Statement MysqlDriver::update_statement(const TableMeta& meta, const NamedValues& set,
                                                     const NamedValues& key) const {
    Statement st;
    std::string sql = "UPDATE " + quote_my_ident(meta.schema, true) + "." +
                      quote_my_ident(meta.name, true) + " SET ";
    bool first = true;
    for (const auto& [col, v] : set) {
        if (!first) sql += ", ";
        first = false;
        sql += quote_my_ident(col, true) + " = %s";
        st.params.push_back(v);
    }
    sql += " WHERE ";
    first = true;
    for (const auto& [col, v] : key) {
        if (!first) sql += " AND ";
        first = false;
        sql += quote_my_ident(col, true) + " = %s";
        st.params.push_back(v);
    }
    st.sql = sql;
    return st;
}

MysqlDriver::Statement MysqlDriver::exists_statement(const TableMeta& meta,
                                                     const NamedValues& key) const {
    Statement st;
    std::string sql = "SELECT 1 FROM " + quote_my_ident(meta.schema, true) + "." +
                      quote_my_ident(meta.name, true) + " WHERE ";
    bool first = true;
    for (const auto& [col, v] : key) {
        if (!first) sql += " AND ";
        first = false;
        sql += quote_my_ident(col, true) + " = %s";
        st.params.push_back(v);
    }
    st.sql = sql;
    return st;
}

std::string MysqlDriver::render_grid_update(TargetConnection& conn, const TableMeta& meta,
                                            const NamedValues& set, const NamedValues& key) {
    Statement st = update_statement(meta, set, key);
    return mysql_interpolate(conn, st.sql, st.params);
}

bool MysqlDriver::database_exists(const std::string& name) {
    auto conn = short_conn(DbChoice(NO_DB));
    auto cur = conn->cursor();
    cur->execute("select 1 from information_schema.schemata where schema_name = %s",
                 {Value::of_text(name)});
    return cur->fetch_one().has_value();
}

void MysqlDriver::create_database(const std::string& name) {
    auto conn = short_conn(DbChoice(NO_DB));
    auto cur = conn->cursor();
    cur->execute("create database " + quote_my_ident(name, false) + " character set utf8mb4");
}

void MysqlDriver::drop_database(const std::string& name) {
    auto conn = short_conn(DbChoice(NO_DB));
    auto cur = conn->cursor();
    cur->execute("drop database if exists " + quote_my_ident(name, false));
}

std::unique_ptr<TargetCursor> MysqlDriver::stream_cursor(TargetConnection& conn) {
    return std::make_unique<MyCursor>(&my(conn), true);
}

bool MysqlDriver::abandon_stream(TargetConnection& conn, TargetCursor& cursor) {
    if (auto* c = dynamic_cast<MyCursor*>(&cursor)) c->detach();
    my(conn).drop();
    return true;
}

std::string MysqlDriver::option_file_text() const {
    std::string host = plain_option(info_.host) ? info_.host : quoted_option(info_.host);
    return "[client]\n"
           "user=" +
           quoted_option(info_.username) +
           "\n"
           "password=" +
           quoted_option(info_.password.value_or("")) +
           "\n"
           "host=" +
           host +
           "\n"
           "port=" +
           std::to_string(info_.port) + "\n";
}

std::string MysqlDriver::write_option_file() const {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string tmpl = (dir / "quorvel_my_XXXXXX.cnf").string();
    // mkostemps creates the file exclusively with mode 0600.
    int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
    if (fd < 0)
        throw DriverError("Cannot create a temporary option file: " + std::string(strerror(errno)));
    std::string text = option_file_text();
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmpl.c_str());
            throw DriverError("Cannot write a temporary option file.");
        }
        done += n;
    }
    ::close(fd);
    return tmpl;
}

ProgramRequest MysqlDriver::dump_program() {
    return {ProgramRequest::Family::mysql, {"mysqldump", "mariadb-dump"}, std::nullopt, {}};
}

// The dump comes from outside (an upload, an agent): LOCAL INFILE would let it read files of this
// machine, and the client's `\!` command would run shell commands here. MariaDB clients refuse
// both in sandbox mode; MySQL clients since 8.0.40 can switch system commands off. Which of the
// two a copy knows is asked of its --help.
ProgramRequest MysqlDriver::restore_program() {
    return {ProgramRequest::Family::mysql,
            {"mysql", "mariadb"},
            std::nullopt,
            {"sandbox", "system-command"}};
}

ChildCommand MysqlDriver::dump_command(const std::string& database, const std::string& out_path,
                                       const ClientProgram& program) {
    ChildCommand cmd;
    cmd.option_file = write_option_file();
    // Only our option file is read (--defaults-file, never ~/.my.cnf or the global ones), and
    // the home folder is an empty one, so ~/.mylogin.cnf is not read either.
    cmd.env = {{"HOME", client_home()}};
    // "--" ends the options: a database named "-x" or "--foo=bar" stays a database name.
    cmd.argv = {program.path,
                "--defaults-file=" + *cmd.option_file,
                "--protocol=TCP",
                "--single-transaction",
                "--routines",
                "--triggers",
                "--events",
                "--hex-blob",
                "--default-character-set=utf8mb4",
                "--result-file=" + out_path,
                "--",
                database};
    return cmd;
}

ChildCommand MysqlDriver::restore_command(const std::string& database, const std::string&, bool,
                                          const ClientProgram& program) {
    std::string guard;
    if (program.knows("sandbox")) {
        guard = "--sandbox";
    } else if (program.knows("system-command")) {
        guard = "--system-command=OFF";
    }
    ChildCommand cmd;
    cmd.option_file = write_option_file();
    cmd.env = {{"HOME", client_home()}};
    cmd.argv = {program.path, "--defaults-file=" + *cmd.option_file, "--protocol=TCP",
                "--default-character-set=utf8mb4", "--local-infile=0"};
    if (!guard.empty()) cmd.argv.push_back(guard);
    cmd.argv.push_back("--");
    cmd.argv.push_back(database);
    return cmd;
}

}  // namespace quorvel::dbdrivers
