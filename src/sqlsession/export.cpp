// Export of one read query's full result: the row source on its own read-only connection and the
// CSV and XLSX writers.
//
// The row source is built for results far larger than memory: rows come from the driver's
// streaming cursor in batches and are handed on at once. Ending a read early must not cost the
// remaining rows: on PostgreSQL closing the server-side cursor and rolling back ends it, but a
// MySQL unbuffered result can only be left by dropping the connection (reading the rest would keep
// the server sending for as long as the full result takes), so an unfinished MySQL stream is
// abandoned through the driver, which closes the socket without reading.
#include "sqlsession/export.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/config.h"
#include "sqltext/sqltext.h"

namespace quorvel::sqlsession {

using dbdrivers::Kind;
using dbdrivers::Row;
using dbdrivers::Value;

// ---------------------------------------------------------------- value text

namespace {

void append_2(std::string& out, int v) {
    out += static_cast<char>('0' + (v / 10) % 10);
    out += static_cast<char>('0' + v % 10);
}

void append_int(std::string& out, long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_date(std::string& out, const dbdrivers::Date& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-", d.year);
    out += buf;
    append_2(out, d.month);
    out += '-';
    append_2(out, d.day);
}

void append_time(std::string& out, const dbdrivers::TimeOfDay& t) {
    append_2(out, t.hour);
    out += ':';
    append_2(out, t.minute);
    out += ':';
    append_2(out, t.second);
    if (t.microsecond) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
        out += buf;
    }
    if (t.offset_seconds) {
        int off = *t.offset_seconds;
        out += off < 0 ? '-' : '+';
        off = std::abs(off);
        append_2(out, off / 3600);
        out += ':';
        append_2(out, (off / 60) % 60);
    }
}

// The to-scientific-string form of the General Decimal Arithmetic Specification for the text a
// server sends for an exact decimal ("12.50", "-0.001", "1e5", "NaN", "Infinity").
std::string decimal_text(const std::string& s) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    std::string digits;
    long long exponent = 0;
    bool point = false, any = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            any = true;
            if (point) --exponent;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E') && any) {
        long long e = 0;
        auto r = std::from_chars(s.data() + i + 1 + (s[i + 1] == '+'), s.data() + s.size(), e);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return s;
        exponent += e;
        i = s.size();
    }
    if (!any || i != s.size()) return s;  // NaN, Infinity and anything unexpected stay as sent
    size_t nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    long long n = static_cast<long long>(digits.size());
    long long adjusted = exponent + n - 1;
    std::string out = neg ? "-" : "";
    if (exponent <= 0 && adjusted >= -6) {
        if (exponent == 0) {
            out += digits;
        } else if (n > -exponent) {
            out += digits.substr(0, static_cast<size_t>(n + exponent));
            out += '.';
            out += digits.substr(static_cast<size_t>(n + exponent));
        } else {
            out += "0.";
            out.append(static_cast<size_t>(-exponent - n), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'E';
    out += adjusted >= 0 ? '+' : '-';
    append_int(out, std::llabs(adjusted));
    return out;
}

std::string duration_text(const dbdrivers::Duration& d) {
    std::string out;
    if (d.days != 0) {
        append_int(out, d.days);
        out += (d.days == 1 || d.days == -1) ? " day, " : " days, ";
    }
    int64_t us = d.microseconds;
    int64_t secs = us / 1000000;
    append_int(out, secs / 3600);
    out += ':';
    append_2(out, static_cast<int>((secs / 60) % 60));
    out += ':';
    append_2(out, static_cast<int>(secs % 60));
    if (us % 1000000) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(us % 1000000));
        out += buf;
    }
    return out;
}

std::string bytes_text(const std::string& raw) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\\x";
    size_t n = std::min<size_t>(raw.size(), 32);
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(raw[i]);
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    if (raw.size() > 32) out += "\xE2\x80\xA6";
    out += " (" + std::to_string(raw.size()) + " bytes)";
    return out;
}

void json_string(std::string& out, std::string_view s) {
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// JSON text with ", " between items and ": " after keys, non-ASCII written as itself.
void json_text(std::string& out, const nlohmann::json& j) {
    if (j.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            json_string(out, it.key());
            out += ": ";
            json_text(out, it.value());
        }
        out += '}';
    } else if (j.is_array()) {
        out += '[';
        for (size_t i = 0; i < j.size(); ++i) {
            if (i) out += ", ";
            json_text(out, j[i]);
        }
        out += ']';
    } else if (j.is_number_float()) {
        out += format_float(j.get<double>());
    } else {
        out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

void array_text(std::string& out, const Value& v) {
    out += '[';
    for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        const Value& e = v.items[i];
        switch (e.kind) {
            case Kind::Null: out += "null"; break;
            case Kind::Bool: out += e.boolean ? "true" : "false"; break;
            case Kind::Int: append_int(out, e.integer); break;
            case Kind::UInt: out += std::to_string(e.uinteger); break;
            case Kind::Float:
                out += std::isfinite(e.real) ? format_float(e.real)
                                             : (std::isnan(e.real) ? "NaN"
                                                                   : (e.real < 0 ? "-Infinity" : "Infinity"));
                break;
            case Kind::Array: array_text(out, e); break;
            case Kind::Json: {
                auto j = nlohmann::json::parse(e.text, nullptr, false);
                if (j.is_discarded()) json_string(out, e.text);
                else json_text(out, j);
                break;
            }
            default: json_string(out, value_text(e)); break;
        }
    }
    out += ']';
}

}  // namespace

std::string format_float(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    size_t e = sci.find('e');
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    if (exp < -4 || exp >= 16) return std::string(sci);
    std::string_view mant = sci.substr(0, e);
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.remove_prefix(1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    int n = static_cast<int>(digits.size());
    if (exp >= 0) {
        if (n <= exp + 1) {
            out += digits;
            out.append(static_cast<size_t>(exp + 1 - n), '0');
        } else {
            out += digits.substr(0, static_cast<size_t>(exp + 1));
            out += '.';
            out += digits.substr(static_cast<size_t>(exp + 1));
        }
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

std::string value_text(const Value& v) {
    std::string out;
    switch (v.kind) {
        case Kind::Null: return "";
        case Kind::Bool: return v.boolean ? "True" : "False";
        case Kind::Int: return std::to_string(v.integer);
        case Kind::UInt: return std::to_string(v.uinteger);
        case Kind::Float: return format_float(v.real);
        case Kind::Decimal: return decimal_text(v.text);
        case Kind::Date: append_date(out, v.date); return out;
        case Kind::Time: append_time(out, v.time); return out;
        case Kind::Timestamp:
            append_date(out, v.date);
            out += ' ';
            append_time(out, v.time);
            return out;
        case Kind::Duration: return duration_text(v.duration);
        case Kind::Bytes: return bytes_text(v.text);
        case Kind::Json: {
            auto j = nlohmann::json::parse(v.text, nullptr, false);
            if (j.is_discarded()) return v.text;
            if (j.is_string()) return j.get<std::string>();
            if (j.is_boolean()) return j.get<bool>() ? "True" : "False";
            if (j.is_null()) return "";
            json_text(out, j);
            return out;
        }
        case Kind::Array: array_text(out, v); return out;
        default: return v.text;  // Text, Uuid, Inet
    }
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

    void end() noexcept {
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
        dbdrivers::ConnInfo info{record.engine, record.host,       record.port, record.username,
                                 std::nullopt,  record.default_db, record.name};
        info.password = record.password();
        driver = dbdrivers::driver_for(info);
        conn = driver->connect(dbdrivers::DbChoice(database));
        const auto& cfg = core::app_config();
        driver->apply_timeout(*conn, static_cast<int>(std::max(cfg.QUERY_TIMEOUT_SEC, EXPORT_MIN_TIMEOUT_SEC)));
        {
            auto c = conn->cursor();
            c->execute(record.engine == "mysql" ? "start transaction read only" : "set transaction read only");
            c->close();
        }
        streamed = sqltext::streamable(sql);
        cursor = streamed ? driver->stream_cursor(*conn) : conn->cursor();
        cursor->execute(sql);
        const auto& desc = cursor->description();
        if (!desc || desc->empty()) {
            exhausted = true;
            throw SqlError("The query did not return a result set.");
        }
        columns = *desc;
        for (auto& c : columns) names.push_back(c.name);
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

RowSource::~RowSource() { finish(); }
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

const std::vector<dbdrivers::Column>& RowSource::column_info() const { return s_->columns; }

std::int64_t RowSource::count() const { return s_->count; }

bool RowSource::next(std::vector<Row>& out) {
    out.clear();
    if (!s_->started) columns();
    if (s_->done) return false;
    if (s_->count >= s_->max_rows) {
        s_->end();
        return false;
    }
    size_t want = static_cast<size_t>(std::min<std::int64_t>(EXPORT_BATCH, s_->max_rows - s_->count));
    try {
        out = s_->cursor->fetch_many(want);
    } catch (...) {
        s_->exhausted = false;
        s_->end();
        throw;
    }
    if (out.size() < want) s_->exhausted = true;
    if (out.empty()) {
        s_->end();
        return false;
    }
    s_->count += static_cast<std::int64_t>(out.size());
    return true;
}

RowSource export_rows(const store::Connection& record, const std::string& database,
                      const std::string& sql, std::int64_t max_rows) {
    return RowSource(record, database, sql, max_rows);
}

// ---------------------------------------------------------------- CSV

namespace {

// Characters of UTF-8 text: every byte that does not continue a sequence starts one.
size_t utf8_chars(const char* p, size_t n) {
    size_t c = 0;
    for (size_t i = 0; i < n; ++i) c += (static_cast<unsigned char>(p[i]) & 0xC0) != 0x80;
    return c;
}

bool needs_quotes(std::string_view s) {
    for (char c : s)
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
    return false;
}

}  // namespace

CsvWriter::CsvWriter() {
    buf_.reserve(CSV_CHUNK_CHARS * 2);
    buf_ = "\xEF\xBB\xBF";
    chars_ = 1;
}

void CsvWriter::field(std::string_view text) {
    if (!needs_quotes(text)) {
        buf_.append(text);
        return;
    }
    buf_ += '"';
    for (char c : text) {
        if (c == '"') buf_ += '"';
        buf_ += c;
    }
    buf_ += '"';
}

void CsvWriter::end_row(size_t fields, bool last_empty) {
    // A row of one empty field would otherwise be an empty line, which readers skip.
    if (fields == 1 && last_empty) buf_ += "\"\"";
    buf_ += "\r\n";
}

void CsvWriter::header(const std::vector<std::string>& names) {
    size_t start = buf_.size();
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) buf_ += ',';
        field(names[i]);
    }
    end_row(names.size(), names.size() == 1 && names[0].empty());
    chars_ += utf8_chars(buf_.data() + start, buf_.size() - start);
}

void CsvWriter::row(const Row& values) {
    size_t start = buf_.size();
    bool last_empty = false;
    char num[32];
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) buf_ += ',';
        const Value& v = values[i];
        last_empty = false;
        switch (v.kind) {
            case Kind::Null: last_empty = true; break;
            case Kind::Bool: buf_ += v.boolean ? "True" : "False"; break;
            case Kind::Int: {
                auto r = std::to_chars(num, num + sizeof num, v.integer);
                buf_.append(num, r.ptr);
                break;
            }
            case Kind::UInt: {
                auto r = std::to_chars(num, num + sizeof num, v.uinteger);
                buf_.append(num, r.ptr);
                break;
            }
            case Kind::Text:
            case Kind::Uuid:
            case Kind::Inet:
                field(v.text);
                last_empty = v.text.empty();
                break;
            default: {
                std::string t = value_text(v);
                field(t);
                last_empty = t.empty();
                break;
            }
        }
    }
    end_row(values.size(), last_empty);
    chars_ += utf8_chars(buf_.data() + start, buf_.size() - start);
}

std::string CsvWriter::take() {
    std::string out;
    out.reserve(CSV_CHUNK_CHARS * 2);
    out.swap(buf_);
    chars_ = 0;
    return out;
}

// ---------------------------------------------------------------- XLSX

namespace {

// Valid UTF-8 for the workbook's XML: invalid sequences become U+FFFD, and control characters
// that XML 1.0 cannot hold become U+FFFD too; at most `limit` characters are kept.
std::string clean_text(std::string_view s, size_t limit) {
    std::string out;
    out.reserve(std::min(s.size(), limit * 4));
    size_t chars = 0, i = 0;
    while (i < s.size() && chars < limit) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok) {
            static const uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < min_of[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
                cp == 0xFFFE || cp == 0xFFFF)
                ok = false;
            if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') ok = false;
        }
        if (ok) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
        ++chars;
    }
    return out;
}

}  // namespace

struct XlsxWriter::State {
    lxw_workbook* wb = nullptr;
    lxw_worksheet* ws = nullptr;
    lxw_format* date_fmt = nullptr;
    lxw_format* time_fmt = nullptr;
    lxw_format* ts_fmt = nullptr;
    std::string tmpdir;
    lxw_row_t next_row = 0;

    void check(lxw_error err) {
        if (err != LXW_NO_ERROR) throw SqlError(std::string("XLSX writer: ") + lxw_strerror(err));
    }
    void text(lxw_col_t col, std::string_view s, size_t limit) {
        std::string t = clean_text(s, limit);
        if (t.empty()) return;
        check(worksheet_write_string(ws, next_row, col, t.c_str(), nullptr));
    }
};

XlsxWriter::XlsxWriter(const std::filesystem::path& file, const std::filesystem::path& tmp_dir)
    : s_(std::make_unique<State>()) {
    s_->tmpdir = tmp_dir.string();
    lxw_workbook_options opt{};
    opt.constant_memory = LXW_TRUE;
    opt.tmpdir = s_->tmpdir.data();
    opt.use_zip64 = LXW_TRUE;
    s_->wb = workbook_new_opt(file.string().c_str(), &opt);
    if (!s_->wb) throw SqlError("XLSX writer: the workbook could not be created.");
    s_->ws = workbook_add_worksheet(s_->wb, "result");
    s_->date_fmt = workbook_add_format(s_->wb);
    format_set_num_format(s_->date_fmt, "yyyy-mm-dd");
    s_->time_fmt = workbook_add_format(s_->wb);
    format_set_num_format(s_->time_fmt, "hh:mm:ss");
    s_->ts_fmt = workbook_add_format(s_->wb);
    format_set_num_format(s_->ts_fmt, "yyyy-mm-dd hh:mm:ss");
}

XlsxWriter::~XlsxWriter() {
    // A workbook that was never closed still holds temporary files; closing writes and frees it.
    if (s_ && s_->wb) workbook_close(s_->wb);
}

void XlsxWriter::header(const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i)
        s_->text(static_cast<lxw_col_t>(i), names[i], SIZE_MAX);
    ++s_->next_row;
}

void XlsxWriter::row(const Row& values) {
    auto& s = *s_;
    for (size_t i = 0; i < values.size(); ++i) {
        auto col = static_cast<lxw_col_t>(i);
        const Value& v = values[i];
        switch (v.kind) {
            case Kind::Null: break;
            case Kind::Bool: s.check(worksheet_write_boolean(s.ws, s.next_row, col, v.boolean, nullptr)); break;
            case Kind::Int:
                s.check(worksheet_write_number(s.ws, s.next_row, col, static_cast<double>(v.integer), nullptr));
                break;
            case Kind::UInt:
                s.check(worksheet_write_number(s.ws, s.next_row, col, static_cast<double>(v.uinteger), nullptr));
                break;
            case Kind::Float:
            case Kind::Decimal: {
                double d = v.real;
                if (v.kind == Kind::Decimal) {
                    auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
                    if (r.ec != std::errc() || r.ptr != v.text.data() + v.text.size())
                        d = std::nan("");
                }
                // The format has no NaN or infinity: such values are written as their text.
                if (std::isfinite(d))
                    s.check(worksheet_write_number(s.ws, s.next_row, col, d, nullptr));
                else
                    s.text(col, value_text(v), XLSX_TEXT_CHARS);
                break;
            }
            case Kind::Text: s.text(col, v.text, XLSX_TEXT_CHARS); break;
            case Kind::Date:
            case Kind::Timestamp:
            case Kind::Time: {
                // Excel's calendar starts in 1900; earlier dates are kept as text.
                if (v.kind != Kind::Time && v.date.year < 1900) {
                    std::string t;
                    append_date(t, v.date);
                    if (v.kind == Kind::Timestamp) {
                        dbdrivers::TimeOfDay tod = v.time;
                        tod.offset_seconds.reset();
                        t += ' ';
                        append_time(t, tod);
                    }
                    s.text(col, t, XLSX_TEXT_CHARS);
                    break;
                }
                lxw_datetime dt{};
                if (v.kind != Kind::Time) {
                    dt.year = v.date.year;
                    dt.month = v.date.month;
                    dt.day = v.date.day;
                }
                if (v.kind != Kind::Date) {
                    dt.hour = v.time.hour;
                    dt.min = v.time.minute;
                    dt.sec = v.time.second + v.time.microsecond / 1e6;
                }
                lxw_format* f = v.kind == Kind::Date ? s.date_fmt : v.kind == Kind::Time ? s.time_fmt : s.ts_fmt;
                s.check(worksheet_write_datetime(s.ws, s.next_row, col, &dt, f));
                break;
            }
            default: {
                std::string t = clean_text(value_text(v), SIZE_MAX);
                if (!t.empty()) s.check(worksheet_write_string(s.ws, s.next_row, col, t.c_str(), nullptr));
                break;
            }
        }
    }
    ++s.next_row;
}

void XlsxWriter::close() {
    lxw_workbook* wb = s_->wb;
    s_->wb = nullptr;
    if (wb) s_->check(workbook_close(wb));
}

}  // namespace quorvel::sqlsession
