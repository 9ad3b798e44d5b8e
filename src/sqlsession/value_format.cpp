// The one formatter of database values (see value_format.h): `jsonable` and the grid's JSON
// text, the plain text of that JSON value, CSV fields and XLSX cells. Values arrive exactly as
// the drivers decoded them (see dbdrivers/value.h); here they take the forms the page and the
// files show: numbers stay numbers in JSON only while a browser can hold them exactly, temporal
// values and decimals become text in fixed layouts, and nested data (JSON documents, arrays)
// becomes one JSON text written with ", " and ": " between items.
//
// The kind of a value is told apart in one place, format_value; each output is a small class
// with one member per group of kinds. The writers append into the caller's buffer and avoid
// making a text of their own for the common kinds, because an export writes millions of cells.
#include "sqlsession/value_format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "core/text.h"
#include "sqlsession/sqlsession.h"

namespace quorvel::sqlsession {

using dbdrivers::Kind;
using dbdrivers::Value;

namespace {

constexpr std::int64_t TWO_POW_53 = 9007199254740992LL;

// Two decimal digits of v (0..99) at p.
void put2(char* p, int v) {
    p[0] = static_cast<char>('0' + (v / 10) % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

void two(std::string& out, int v) {
    char buf[2];
    put2(buf, v);
    out.append(buf, 2);
}

void append_date(std::string& out, const dbdrivers::Date& d) {
    if (d.year < 0 || d.year > 9999) {
        out += std::to_string(d.year) + "-";
        two(out, d.month);
        out += '-';
        two(out, d.day);
        return;
    }
    char buf[10];  // written whole, then appended once
    put2(buf, d.year / 100);
    put2(buf + 2, d.year % 100);
    buf[4] = '-';
    put2(buf + 5, d.month);
    buf[7] = '-';
    put2(buf + 8, d.day);
    out.append(buf, sizeof buf);
}

void append_micro(std::string& out, std::int64_t us) {
    if (us == 0) return;
    char buf[7];
    for (int i = 5; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + us % 10);
        us /= 10;
    }
    out += '.';
    out.append(buf, 6);
}

void append_time(std::string& out, const dbdrivers::TimeOfDay& t) {
    char buf[8];
    put2(buf, t.hour);
    buf[2] = ':';
    put2(buf + 3, t.minute);
    buf[5] = ':';
    put2(buf + 6, t.second);
    out.append(buf, sizeof buf);
    append_micro(out, t.microsecond);
    if (t.offset_seconds) {
        int off = *t.offset_seconds;
        out += off < 0 ? '-' : '+';
        int a = std::abs(off);
        two(out, a / 3600);
        out += ':';
        two(out, (a % 3600) / 60);
        if (a % 60) {  // historical local-mean-time offsets carry seconds
            out += ':';
            two(out, a % 60);
        }
    }
}

std::string duration_text(const dbdrivers::Duration& d) {
    constexpr std::int64_t DAY_US = 86400LL * 1000000LL;
    std::int64_t days = d.days + d.microseconds / DAY_US;
    std::int64_t us = d.microseconds % DAY_US;
    if (us < 0) {
        us += DAY_US;
        --days;
    }
    std::string out;
    if (days != 0) {
        out += std::to_string(days);
        out += (days == 1 || days == -1) ? " day, " : " days, ";
    }
    std::int64_t secs = us / 1000000;
    out += std::to_string(secs / 3600);
    out += ':';
    two(out, static_cast<int>((secs / 60) % 60));
    out += ':';
    two(out, static_cast<int>(secs % 60));
    append_micro(out, us % 1000000);
    return out;
}

std::string bytes_text(const std::string& raw) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\\x";
    size_t n = std::min<size_t>(raw.size(), 32);
    out.reserve(2 + 2 * n + 24);
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(raw[i]);
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    if (raw.size() > 32) out += "\xE2\x80\xA6";  // …
    out += " (" + std::to_string(raw.size()) + " bytes)";
    return out;
}

std::string dump_scalar(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// JSON text with ", " between items and ": " after keys, members in document order.
void write_doc(std::string& out, const nlohmann::ordered_json& j) {
    if (j.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += dump_scalar(nlohmann::ordered_json(it.key()));
            out += ": ";
            write_doc(out, it.value());
        }
        out += '}';
    } else if (j.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : j) {
            if (!first) out += ", ";
            first = false;
            write_doc(out, e);
        }
        out += ']';
    } else {
        out += dump_scalar(j);
    }
}

// Rewrites a JSON document with ", " and ": " between items in one pass, without building a
// tree: strings without escapes and plain integers are copied as they are, anything else is
// normalised through the JSON library. Returns false when the text is not one JSON value.
//
// With `quoted`, the rewritten text is written as the inside of a JSON string (each double quote
// escaped), as append_quoted would write it, but only for the plain documents that need no
// normalising: a string with an escape or a number that is not a plain integer makes it give up
// (false), and the caller takes the general way. Plain documents hold no backslash and no control
// character, so the double quote is the only character to escape.
class Respacer {
  public:
    Respacer(std::string_view in, std::string& out, bool quoted = false)
        : in_(in), out_(out), quoted_(quoted) {}
    bool run() {
        ws();
        if (!value(0)) return false;
        ws();
        return pos_ == in_.size();
    }

  private:
    void ws() {
        while (pos_ < in_.size() &&
               (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
            ++pos_;
    }
    bool lit(std::string_view w) {
        if (in_.substr(pos_, w.size()) != w) return false;
        out_ += w;
        pos_ += w.size();
        return true;
    }
    bool string() {
        size_t start = pos_++;
        bool escaped = false;
        while (pos_ < in_.size() && in_[pos_] != '"') {
            auto c = static_cast<unsigned char>(in_[pos_]);
            if (c < 0x20) return false;
            if (c == '\\') {
                escaped = true;
                if (++pos_ >= in_.size()) return false;
            }
            ++pos_;
        }
        if (pos_ >= in_.size()) return false;
        ++pos_;
        std::string_view tok = in_.substr(start, pos_ - start);
        if (quoted_) {
            if (escaped) return false;
            out_.append("\\\"", 2);
            out_.append(tok.data() + 1, tok.size() - 2);
            out_.append("\\\"", 2);
            return true;
        }
        if (!escaped) {
            out_ += tok;
            return true;
        }
        auto j = nlohmann::ordered_json::parse(tok, nullptr, false);
        if (!j.is_string()) return false;
        out_ += dump_scalar(j);
        return true;
    }
    bool number() {
        size_t start = pos_;
        bool plain = true;
        if (in_[pos_] == '-') ++pos_;
        while (pos_ < in_.size()) {
            char c = in_[pos_];
            if (c >= '0' && c <= '9') {
                ++pos_;
            } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
                plain = false;
                ++pos_;
            } else {
                break;
            }
        }
        std::string_view tok = in_.substr(start, pos_ - start);
        if (tok.empty() || tok == "-") return false;
        if (plain && !(tok.size() > 1 && tok[0] == '0') &&
            !(tok.size() > 2 && tok[0] == '-' && tok[1] == '0')) {
            out_ += tok;
            return true;
        }
        if (quoted_) return false;
        auto j = nlohmann::ordered_json::parse(tok, nullptr, false);
        if (j.is_discarded() || !j.is_number()) return false;
        if (j.is_number_float()) {
            out_ += float_text(j.get<double>());
        } else {
            out_ += dump_scalar(j);
        }
        return true;
    }
    bool value(int depth) {
        if (depth > 512 || pos_ >= in_.size()) return false;
        char c = in_[pos_];
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            out_ += c;
            ++pos_;
            ws();
            if (pos_ < in_.size() && in_[pos_] == close) {
                out_ += close;
                ++pos_;
                return true;
            }
            for (;;) {
                ws();
                if (c == '{') {
                    if (pos_ >= in_.size() || in_[pos_] != '"' || !string()) return false;
                    ws();
                    if (pos_ >= in_.size() || in_[pos_] != ':') return false;
                    ++pos_;
                    out_ += ": ";
                    ws();
                }
                if (!value(depth + 1)) return false;
                ws();
                if (pos_ >= in_.size()) return false;
                if (in_[pos_] == ',') {
                    out_ += ", ";
                    ++pos_;
                    continue;
                }
                if (in_[pos_] != close) return false;
                out_ += close;
                ++pos_;
                return true;
            }
        }
        if (c == '"') return string();
        if (c == 't') return lit("true");
        if (c == 'f') return lit("false");
        if (c == 'n') return lit("null");
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return false;
    }
    // A float the way a JSON writer that keeps the shortest round-trip form prints it.
    static std::string float_text(double d) {
        if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
        return nlohmann::json(d).dump();
    }

    std::string_view in_;
    std::string& out_;
    const bool quoted_;
    size_t pos_ = 0;
};

// JSON text of a document that is an object or an array, or nothing for other documents.
std::optional<std::string> respaced(std::string_view text) {
    size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    if (i >= text.size() || (text[i] != '{' && text[i] != '[')) return std::nullopt;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    Respacer r(text, out);
    if (!r.run()) return std::nullopt;
    if (!core::is_valid_utf8(out)) return core::valid_utf8(out);
    return out;
}

// True when `s` is an object or an array already written the way the respacer writes a plain
// document (see Respacer's `quoted`): ", " between items and ": " after keys, no other blank, no
// blank around the whole, strings without an escape or a control character, numbers that are
// plain integers. The respaced text is then `s` itself. PostgreSQL writes jsonb values this way,
// so the common document needs one scan and one copy. Nesting deeper than the check follows is
// refused too; the general way takes such documents.
bool already_respaced(std::string_view s) {
    constexpr int kDepth = 64;
    char close[kDepth];
    int depth = 0;
    const size_t n = s.size();
    size_t i = 0;
    if (n == 0 || (s[0] != '{' && s[0] != '[')) return false;
    auto string_at = [&]() {
        if (i >= n || s[i] != '"') return false;
        for (++i; i < n; ++i) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c < 0x20 || c == '\\') return false;
        }
        return false;
    };
    auto key_at = [&]() {
        if (!string_at() || i + 1 >= n || s[i] != ':' || s[i + 1] != ' ') return false;
        i += 2;
        return true;
    };
    for (;;) {
        // A value starts at i.
        if (i >= n) return false;
        const char c = s[i];
        if (c == '{' || c == '[') {
            if (depth == kDepth) return false;
            close[depth++] = c == '{' ? '}' : ']';
            ++i;
            if (i < n && s[i] == close[depth - 1]) {
                ++i;
                --depth;
            } else {
                if (c == '{' && !key_at()) return false;
                continue;
            }
        } else if (c == '"') {
            if (!string_at()) return false;
        } else if (c == 't' || c == 'f' || c == 'n') {
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (s.substr(i, word.size()) != word) return false;
            i += word.size();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // The respacer reads a number as the longest run of these characters, and copies
            // it only when it is an integer without a leading zero.
            if (c == '-') ++i;
            const size_t digits = i;
            while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
            if (i == digits || (s[digits] == '0' && i - digits > 1)) return false;
            if (i < n && (s[i] == '.' || s[i] == 'e' || s[i] == 'E' || s[i] == '+' || s[i] == '-'))
                return false;
        } else {
            return false;
        }
        // After a value: the end of the document, of its container, or the next item.
        for (;;) {
            if (depth == 0) return i == n;
            if (i >= n) return false;
            if (s[i] != close[depth - 1]) break;
            ++i;
            --depth;
        }
        if (s[i] != ',' || i + 1 >= n || s[i + 1] != ' ') return false;
        i += 2;
        if (close[depth - 1] == '}' && !key_at()) return false;
    }
}

// Writes at p the JSON string of a document for which already_respaced holds: the text between
// double quotes, each double quote in it escaped (it holds no backslash and no control
// character). p has 2 * text.size() + 2 bytes of room; returns the end.
char* put_respaced_quoted(char* p, std::string_view text) {
    *p++ = '"';
    for (char c : text) {
        if (c == '"') *p++ = '\\';
        *p++ = c;
    }
    *p++ = '"';
    return p;
}

// Appends the JSON string of respaced(text) when the document is a plain object or array (see
// Respacer's `quoted`) and valid UTF-8; false, with `out` as it was, otherwise.
bool append_plain_document(std::string& out, std::string_view text) {
    if (already_respaced(text) && core::is_valid_utf8(text)) {
        const size_t at = out.size();
        out.resize(at + 2 * text.size() + 2);
        char* end = put_respaced_quoted(out.data() + at, text);
        out.resize(static_cast<size_t>(end - out.data()));
        return true;
    }
    size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    if (i >= text.size() || (text[i] != '{' && text[i] != '[')) return false;
    // The rewriting copies string contents as they are: the text is valid UTF-8 exactly when
    // the rewritten one is.
    if (!core::is_valid_utf8(text)) return false;
    const size_t mark = out.size();
    out += '"';
    Respacer r(text, out, true);
    if (!r.run()) {
        out.resize(mark);
        return false;
    }
    out += '"';
    return true;
}

std::string float_json(double d) {
    // As a JSON text writer that allows them would: the page only ever sees this inside a text.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
    return nlohmann::json(d).dump();
}

// A JSON string of valid UTF-8 text, escaped as the JSON library escapes it without ensure_ascii:
// the two-character escapes for \b \t \n \f \r \" \\, \u00xx for other control characters, every
// other byte as it is.
void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
        }
    }
    out.append(s.data() + start, s.size() - start);
    out += '"';
}

void append_string(std::string& out, std::string_view s) {
    if (core::is_valid_utf8(s))
        append_quoted(out, s);
    else
        append_quoted(out, core::valid_utf8(s));
}

bool plain_decimal(std::string_view s) {
    size_t i = s.size() && s[0] == '-' ? 1 : 0;
    if (i >= s.size() || s[i] < '1' || s[i] > '9') return false;
    bool point = false;
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '.') {
            if (point || i + 1 == s.size()) return false;
            point = true;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

// True when the server's text already is its to-scientific-string form: an optional minus, a
// first digit that is not zero, digits and at most one inner point (the usual case).
bool is_plain_decimal(std::string_view s) {
    return plain_decimal(s);
}

std::string decimal_text(std::string_view s) {
    if (plain_decimal(s)) return std::string(s);
    std::string_view t = s;
    while (!t.empty() && (t.front() == ' ')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ')) t.remove_suffix(1);
    bool neg = false;
    size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
    std::string_view body = t.substr(i);
    auto ieq = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t k = 0; k < a.size(); ++k)
            if (std::tolower(static_cast<unsigned char>(a[k])) != b[k]) return false;
        return true;
    };
    if (ieq(body, "nan")) return "NaN";
    if (ieq(body, "snan")) return "sNaN";
    if (ieq(body, "infinity") || ieq(body, "inf")) return neg ? "-Infinity" : "Infinity";
    std::string digits;
    long long exponent = 0;
    bool seen_point = false, any = false;
    size_t k = 0;
    for (; k < body.size(); ++k) {
        char c = body[k];
        if (c >= '0' && c <= '9') {
            digits += c;
            any = true;
            if (seen_point) --exponent;
        } else if (c == '.' && !seen_point) {
            seen_point = true;
        } else {
            break;
        }
    }
    if (!any) return std::string(s);
    if (k < body.size()) {
        if (body[k] != 'e' && body[k] != 'E') return std::string(s);
        std::string e(body.substr(k + 1));
        char* end = nullptr;
        long long ev = std::strtoll(e.c_str(), &end, 10);
        if (e.empty() || *end != '\0') return std::string(s);
        exponent += ev;
    }
    size_t nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    long long nd = static_cast<long long>(digits.size());
    long long adjusted = exponent + nd - 1;
    std::string out = neg ? "-" : "";
    if (exponent <= 0 && adjusted >= -6) {
        if (exponent == 0) return out + digits;
        long long p = nd + exponent;  // digits before the point
        if (p > 0) return out + digits.substr(0, p) + "." + digits.substr(p);
        return out + "0." + std::string(static_cast<size_t>(-p), '0') + digits;
    }
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += adjusted >= 0 ? "E+" : "E-";
    out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
    return out;
}

void append_json_string(std::string& out, std::string_view s) {
    append_string(out, s);
}

// ---------------------------------------------------------------- the formatter

namespace {

template <typename T>
void append_number(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A finite double the way the JSON library writes it (shortest round trip, "1.0", "1e+16").
void append_json_float(std::string& out, double d) {
    char buf[40];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, end);
}

bool is_ascii(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) & 0x80) return false;
    return true;
}

// The one place that tells a value's kind apart. Each output (below) is a class with one member
// per kind group, saying what that output makes of it.
template <typename Out>
void format_value(const Value& v, Out& o) {
    switch (v.kind) {
        case Kind::Null:
            return o.null();
        case Kind::Bool:
            return o.boolean(v.boolean);
        case Kind::Int:
            return o.integer(v.integer);
        case Kind::UInt:
            return o.uinteger(v.uinteger);
        case Kind::Float:
            return o.real(v.real);
        case Kind::Decimal:
            return o.decimal(v.text);
        case Kind::Text:
            return o.text(v.text, true);
        case Kind::Uuid:
        case Kind::Inet:
            return o.text(v.text, false);
        case Kind::Date:
        case Kind::Time:
        case Kind::Timestamp:
            return o.temporal(v);
        case Kind::Duration:
            return o.duration(v.duration);
        case Kind::Bytes:
            return o.bytes(v.text);
        case Kind::Json:
            return o.document(v);
        case Kind::Array:
            return o.array(v);
    }
    o.text(v.text, false);
}

void append_temporal(std::string& out, const Value& v) {
    if (v.kind != Kind::Time) append_date(out, v.date);
    if (v.kind == Kind::Timestamp) out += ' ';
    if (v.kind != Kind::Date) append_time(out, v.time);
}

// The text of jsonable(v) for kinds that become text.
struct TextOut {
    std::string& out;
    void null() { out += "None"; }
    void boolean(bool b) { out += b ? "True" : "False"; }
    void integer(std::int64_t i) { append_number(out, i); }
    void uinteger(std::uint64_t u) { append_number(out, u); }
    void real(double d) {
        if (std::isnan(d))
            out += "nan";
        else if (std::isinf(d))
            out += d < 0 ? "-inf" : "inf";
        else
            append_json_float(out, d);
    }
    void decimal(const std::string& t) {
        if (plain_decimal(t))
            out += t;
        else
            out += decimal_text(t);
    }
    void text(const std::string& t, bool) {
        if (core::is_valid_utf8(t))
            out += t;
        else
            out += core::valid_utf8(t);
    }
    void temporal(const Value& v) { append_temporal(out, v); }
    void duration(const dbdrivers::Duration& d) { out += duration_text(d); }
    void bytes(const std::string& raw) { out += bytes_text(raw); }
    void document(const Value& v) {
        if (auto r = respaced(v.text)) {
            out += *r;
            return;
        }
        auto doc = nlohmann::ordered_json::parse(v.text, nullptr, false);
        if (doc.is_discarded())
            out += core::valid_utf8(v.text);
        else if (doc.is_string())
            out += core::valid_utf8(doc.get<std::string>());
        else
            write_doc(out, doc);
    }
    void array(const Value& v);
};

// One element inside the JSON text of an array.
struct ItemOut {
    std::string& out;
    void null() { out += "null"; }
    void boolean(bool b) { out += b ? "true" : "false"; }
    void integer(std::int64_t i) { append_number(out, i); }
    void uinteger(std::uint64_t u) { append_number(out, u); }
    void real(double d) { out += float_json(d); }
    void as_text(const Value& v) {
        std::string t;
        TextOut{t}.temporal(v);
        append_string(out, t);
    }
    void decimal(const std::string& t) { append_string(out, decimal_text(t)); }
    void text(const std::string& t, bool) {
        if (core::is_valid_utf8(t))
            append_string(out, t);
        else
            append_string(out, core::valid_utf8(t));
    }
    void temporal(const Value& v) { as_text(v); }
    void duration(const dbdrivers::Duration& d) { append_string(out, duration_text(d)); }
    void bytes(const std::string& raw) { append_string(out, bytes_text(raw)); }
    void document(const Value& v) {
        if (auto r = respaced(v.text)) {
            out += *r;
            return;
        }
        auto doc = nlohmann::ordered_json::parse(v.text, nullptr, false);
        if (!doc.is_discarded()) {
            write_doc(out, doc);
            return;
        }
        append_string(out, core::valid_utf8(v.text));
    }
    void array(const Value& v) {
        out += '[';
        for (size_t i = 0; i < v.items.size(); ++i) {
            if (i) out += ", ";
            format_value(v.items[i], *this);
        }
        out += ']';
    }
};

void TextOut::array(const Value& v) {
    ItemOut{out}.array(v);
}

// The JSON text of jsonable(v).
struct JsonOut {
    std::string& out;
    void null() { out += "null"; }
    void boolean(bool b) { out += b ? "true" : "false"; }
    void integer(std::int64_t i) {
        if (i >= -TWO_POW_53 && i <= TWO_POW_53) return append_number(out, i);
        out += '"';
        append_number(out, i);
        out += '"';
    }
    void uinteger(std::uint64_t u) {
        if (u <= static_cast<std::uint64_t>(TWO_POW_53)) return append_number(out, u);
        out += '"';
        append_number(out, u);
        out += '"';
    }
    void real(double d) {
        // As the JSON library writes a value it cannot represent.
        if (!std::isfinite(d)) {
            out += "null";
            return;
        }
        append_json_float(out, d);
    }
    void decimal(const std::string& t) {
        if (plain_decimal(t)) {
            out += '"';
            out += t;  // digits, a minus and a point: nothing to escape
            out += '"';
            return;
        }
        append_string(out, decimal_text(t));
    }
    void text(const std::string& t, bool) {
        if (core::is_valid_utf8(t))
            append_quoted(out, t);
        else
            append_quoted(out, core::valid_utf8(t));
    }
    void temporal(const Value& v) {
        out += '"';
        append_temporal(out, v);
        out += '"';
    }
    void duration(const dbdrivers::Duration& d) { append_string(out, duration_text(d)); }
    void bytes(const std::string& raw) { append_string(out, bytes_text(raw)); }
    void document(const Value& v) {
        // The common case: a plain document, rewritten straight into the answer.
        if (append_plain_document(out, v.text)) return;
        // A document the respacer rewrites (valid UTF-8).
        if (auto r = respaced(v.text)) {
            append_quoted(out, *r);
            return;
        }
        Json j = jsonable(v);
        if (j.is_string())
            append_string(out, j.get_ref<const std::string&>());
        else
            out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    void array(const Value& v) {
        std::string t;
        ItemOut{t}.array(v);
        append_string(out, t);
    }
};

// jsonable(v) as a JSON value.
struct DocOut {
    Json result;
    void null() { result = nullptr; }
    void boolean(bool b) { result = b; }
    void integer(std::int64_t i) {
        if (i >= -TWO_POW_53 && i <= TWO_POW_53)
            result = i;
        else
            result = std::to_string(i);
    }
    void uinteger(std::uint64_t u) {
        if (u <= static_cast<std::uint64_t>(TWO_POW_53))
            result = u;
        else
            result = std::to_string(u);
    }
    void real(double d) { result = d; }
    template <typename T>
    void as_text(const T& arg) {
        std::string t;
        TextOut o{t};
        if constexpr (std::is_same_v<T, Value>)
            o.temporal(arg);
        else
            o.duration(arg);
        result = std::move(t);
    }
    void decimal(const std::string& t) { result = decimal_text(t); }
    void text(const std::string& t, bool) {
        if (core::is_valid_utf8(t))
            result = t;
        else
            result = core::valid_utf8(t);
    }
    void temporal(const Value& v) { as_text(v); }
    void duration(const dbdrivers::Duration& d) { as_text(d); }
    void bytes(const std::string& raw) { result = bytes_text(raw); }
    void document(const Value& v) {
        // A scalar document is delivered as the scalar itself; only maps and lists become text.
        if (auto r = respaced(v.text)) {
            result = std::move(*r);
            return;
        }
        auto doc = nlohmann::ordered_json::parse(v.text, nullptr, false);
        if (doc.is_discarded()) {
            result = core::valid_utf8(v.text);
        } else if (doc.is_object() || doc.is_array()) {
            std::string out;
            write_doc(out, doc);
            result = std::move(out);
        } else if (doc.is_string()) {
            result = core::valid_utf8(doc.get<std::string>());
        } else if (doc.is_number_unsigned()) {
            uinteger(doc.get<std::uint64_t>());
        } else if (doc.is_number_integer()) {
            integer(doc.get<std::int64_t>());
        } else {
            result = Json::parse(dump_scalar(doc), nullptr, false);
        }
    }
    void array(const Value& v) {
        std::string t;
        ItemOut{t}.array(v);
        result = std::move(t);
    }
};

// The text of a value in an export file, quoted as a CSV field when Csv is true.
template <bool Csv>
struct ExportOut {
    std::string& out;
    bool filled = true;  // false after a null or an empty text
    void field(std::string_view t) {
        if constexpr (Csv)
            append_csv_field(out, t);
        else
            out += t;
        filled = !t.empty();
    }
    void null() { filled = false; }
    void boolean(bool b) { out += b ? "True" : "False"; }
    void integer(std::int64_t i) { append_number(out, i); }
    void uinteger(std::uint64_t u) { append_number(out, u); }
    void real(double d) { append_float_csv(out, d); }
    void decimal(const std::string& t) {
        if (plain_decimal(t))
            out += t;  // digits, a minus and a point: nothing to quote
        else
            field(decimal_text(t));
    }
    void text(const std::string& t, bool) {
        if (is_ascii(t) || core::is_valid_utf8(t))
            field(t);
        else
            field(core::valid_utf8(t));
    }
    // Digits, signs, colons, points and a space: nothing to quote.
    void temporal(const Value& v) { append_temporal(out, v); }
    void duration(const dbdrivers::Duration& d) { field(duration_text(d)); }
    // A file holds the data itself: binary values whole, not the grid's short preview.
    void bytes(const std::string& raw) { append_whole_bytes(out, raw); }
    void document(const Value& v) {
        DocOut d;
        d.document(v);
        const Json& j = d.result;
        switch (j.type()) {
            case Json::value_t::null:
                return null();
            case Json::value_t::boolean:
                return boolean(j.get<bool>());
            case Json::value_t::string:
                return field(j.get_ref<const std::string&>());
            case Json::value_t::number_integer:
                return integer(j.get<std::int64_t>());
            case Json::value_t::number_unsigned:
                return uinteger(j.get<std::uint64_t>());
            case Json::value_t::number_float:
                return real(j.get<double>());
            default:
                return field(j.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
    }
    void array(const Value& v) {
        std::string t;
        ItemOut{t}.array(v);
        field(t);
    }
};

// The XLSX cell of a value.
struct XlsxOut {
    XlsxCell cell;
    std::string& scratch;
    void set_text(std::string_view t, size_t limit) {
        cell.type = XlsxCell::Type::text;
        cell.text = t;
        cell.limit = limit;
    }
    void export_text(const Value& v, size_t limit) {
        scratch.clear();
        ExportOut<false> o{scratch};
        format_value(v, o);
        set_text(scratch, limit);
    }
    void number(double d) {
        cell.type = XlsxCell::Type::number;
        cell.number = d;
    }
    void null() {}
    void boolean(bool b) {
        cell.type = XlsxCell::Type::boolean;
        cell.boolean = b;
    }
    void integer(std::int64_t i) { number(static_cast<double>(i)); }
    void uinteger(std::uint64_t u) { number(static_cast<double>(u)); }
    // The format has no NaN or infinity: such values are written as their text.
    void real(double d) {
        if (std::isfinite(d)) return number(d);
        scratch.clear();
        append_float_csv(scratch, d);
        set_text(scratch, XLSX_TEXT_CHARS);
    }
    void decimal(const std::string& t) {
        double d = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), d);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(d))
            return number(d);
        scratch.clear();
        ExportOut<false>{scratch}.decimal(t);
        set_text(scratch, XLSX_TEXT_CHARS);
    }
    void text(const std::string& t, bool cut) { set_text(t, cut ? XLSX_TEXT_CHARS : SIZE_MAX); }
    void temporal(const Value& v) {
        // Excel's calendar starts in 1900; earlier dates are kept as text, without the offset.
        if (v.kind != Kind::Time && v.date.year < 1900) {
            Value naive = v;
            naive.time.offset_seconds.reset();
            scratch.clear();
            append_temporal(scratch, naive);
            return set_text(scratch, XLSX_TEXT_CHARS);
        }
        cell.type = v.kind == Kind::Date   ? XlsxCell::Type::date
                    : v.kind == Kind::Time ? XlsxCell::Type::time
                                           : XlsxCell::Type::timestamp;
        if (v.kind != Kind::Time) {
            cell.year = v.date.year;
            cell.month = v.date.month;
            cell.day = v.date.day;
        }
        if (v.kind != Kind::Date) {
            cell.hour = v.time.hour;
            cell.minute = v.time.minute;
            cell.second = v.time.second + v.time.microsecond / 1e6;
        }
    }
    void duration(const dbdrivers::Duration& d) {
        scratch = duration_text(d);
        set_text(scratch, SIZE_MAX);
    }
    void bytes(const std::string& raw) {
        // Whole when it fits the cell; else cut, and the cell says so.
        scratch.clear();
        append_whole_bytes(scratch, raw);
        if (scratch.size() > XLSX_TEXT_CHARS) {
            constexpr size_t kept = (XLSX_TEXT_CHARS - 120) / 2;
            scratch.resize(2 + kept * 2);
            scratch += " [cut: " + std::to_string(raw.size()) +
                       " bytes in all, the cell holds the first " + std::to_string(kept) + "]";
        }
        set_text(scratch, SIZE_MAX);
    }
    void document(const Value& v) { export_text(v, SIZE_MAX); }
    void array(const Value& v) { export_text(v, SIZE_MAX); }
};

}  // namespace

void append_json(std::string& out, const Value& v) {
    JsonOut o{out};
    format_value(v, o);
}

void append_text(std::string& out, const Value& v) {
    TextOut o{out};
    format_value(v, o);
}

bool append_csv(std::string& out, const Value& v) {
    ExportOut<true> o{out};
    format_value(v, o);
    return o.filled;
}

void append_export_text(std::string& out, const Value& v) {
    ExportOut<false> o{out};
    format_value(v, o);
}

XlsxCell xlsx_cell(const Value& v, std::string& scratch) {
    XlsxOut o{XlsxCell{}, scratch};
    format_value(v, o);
    return o.cell;
}

Json jsonable(const Value& v) {
    DocOut o;
    format_value(v, o);
    return std::move(o.result);
}

std::string jsonable_text(const Value& v) {
    std::string out;
    append_text(out, v);
    return out;
}

void append_jsonable_text(std::string& out, const Value& v) {
    append_text(out, v);
}

void append_jsonable(std::string& out, const Value& v) {
    append_json(out, v);
}

void append_csv_field(std::string& out, std::string_view s) {
    size_t i = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == ',' || c == '"' || c == '\r' || c == '\n') break;
    }
    if (i == s.size()) {
        out.append(s);
        return;
    }
    out += '"';
    out.append(s.data(), i);
    for (; i < s.size(); ++i) {
        if (s[i] == '"') out += '"';
        out += s[i];
    }
    out += '"';
}

void append_whole_bytes(std::string& out, std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    size_t at = out.size();
    out.resize(at + 2 + bytes.size() * 2);
    char* p = out.data() + at;
    *p++ = '\\';
    *p++ = 'x';
    for (unsigned char c : bytes) {
        *p++ = digits[c >> 4];
        *p++ = digits[c & 15];
    }
}

void append_float_csv(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "nan";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* end = r.ptr;
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(end - buf)));
    int exp = 0;
    std::from_chars(e + 1 + (e[1] == '+'), end, exp);
    if (exp < -4 || exp >= 16) {
        out.append(buf, static_cast<size_t>(end - buf));
        return;
    }
    // The mantissa's digits without sign and point.
    const char* m = buf;
    if (*m == '-') {
        out += '-';
        ++m;
    }
    char digits[24];
    int n = 0;
    for (const char* p = m; p < e; ++p)
        if (*p != '.') digits[n++] = *p;
    if (exp >= 0) {
        if (n <= exp + 1) {
            // A whole number keeps one decimal place ("1.0"), as the shortest round-trip form of
            // a floating-point value is usually written, so it stays apart from integers.
            out.append(digits, static_cast<size_t>(n));
            out.append(static_cast<size_t>(exp + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits, static_cast<size_t>(exp + 1));
            out += '.';
            out.append(digits + exp + 1, static_cast<size_t>(n - exp - 1));
        }
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out.append(digits, static_cast<size_t>(n));
    }
}

// ---------------------------------------------------------------- grids

namespace {

// Printable ASCII without a double quote or a backslash: a JSON string of it is the text itself
// between double quotes.
bool plain_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7f || c == '"' || c == '\\') return false;
    return true;
}

// Room the direct form of a cell takes at most (put_cell); 0 for the kinds only the general
// writer handles.
size_t cell_room(const Value& v) {
    switch (v.kind) {
        case Kind::Null:
        case Kind::Bool:
            return 5;
        case Kind::Int:
        case Kind::UInt:
            return 24;
        case Kind::Float:
            return 40;
        case Kind::Decimal:
        case Kind::Text:
        case Kind::Uuid:
        case Kind::Inet:
            return v.text.size() + 2;
        case Kind::Date:
        case Kind::Time:
        case Kind::Timestamp:
            return 48;
        case Kind::Json:
            return 2 * v.text.size() + 2;
        default:
            return 0;
    }
}

char* put_int(char* p, std::int64_t i) {
    return std::to_chars(p, p + 21, i).ptr;
}

char* put_time(char* p, const dbdrivers::TimeOfDay& t) {
    put2(p, t.hour);
    p[2] = ':';
    put2(p + 3, t.minute);
    p[5] = ':';
    put2(p + 6, t.second);
    p += 8;
    if (std::int64_t us = t.microsecond) {
        *p++ = '.';
        for (int i = 5; i >= 0; --i) {
            p[i] = static_cast<char>('0' + us % 10);
            us /= 10;
        }
        p += 6;
    }
    if (t.offset_seconds) {
        int off = *t.offset_seconds;
        *p++ = off < 0 ? '-' : '+';
        int a = std::abs(off);
        put2(p, a / 3600);
        p[2] = ':';
        put2(p + 3, (a % 3600) / 60);
        p += 5;
        if (a % 60) {
            *p++ = ':';
            put2(p, a % 60);
            p += 2;
        }
    }
    return p;
}

// The JSON text of jsonable(v) written at p, exactly as JsonOut writes it, for the common kinds
// whose form needs no escaping; the end of it, or nullptr (nothing written) for a value the
// general writer must take. p has cell_room(v) bytes of room.
char* put_cell(char* p, const Value& v) {
    switch (v.kind) {
        case Kind::Null:
            std::memcpy(p, "null", 4);
            return p + 4;
        case Kind::Bool:
            if (v.boolean) {
                std::memcpy(p, "true", 4);
                return p + 4;
            }
            std::memcpy(p, "false", 5);
            return p + 5;
        case Kind::Int: {
            const bool exact = v.integer >= -TWO_POW_53 && v.integer <= TWO_POW_53;
            if (!exact) *p++ = '"';
            p = put_int(p, v.integer);
            if (!exact) *p++ = '"';
            return p;
        }
        case Kind::UInt: {
            const bool exact = v.uinteger <= static_cast<std::uint64_t>(TWO_POW_53);
            if (!exact) *p++ = '"';
            p = std::to_chars(p, p + 21, v.uinteger).ptr;
            if (!exact) *p++ = '"';
            return p;
        }
        case Kind::Float:
            if (!std::isfinite(v.real)) {
                std::memcpy(p, "null", 4);
                return p + 4;
            }
            return nlohmann::detail::to_chars(p, p + 40, v.real);
        case Kind::Decimal:
        case Kind::Text:
        case Kind::Uuid:
        case Kind::Inet:
            if (v.kind == Kind::Decimal ? !plain_decimal(v.text) : !plain_ascii(v.text))
                return nullptr;
            *p++ = '"';
            std::memcpy(p, v.text.data(), v.text.size());
            p += v.text.size();
            *p++ = '"';
            return p;
        case Kind::Date:
        case Kind::Time:
        case Kind::Timestamp:
            if (v.kind != Kind::Time && (v.date.year < 0 || v.date.year > 9999)) return nullptr;
            *p++ = '"';
            if (v.kind != Kind::Time) {
                put2(p, v.date.year / 100);
                put2(p + 2, v.date.year % 100);
                p[4] = '-';
                put2(p + 5, v.date.month);
                p[7] = '-';
                put2(p + 8, v.date.day);
                p += 10;
            }
            if (v.kind == Kind::Timestamp) *p++ = ' ';
            if (v.kind != Kind::Date) p = put_time(p, v.time);
            *p++ = '"';
            return p;
        case Kind::Json:
            if (!already_respaced(v.text) || !core::is_valid_utf8(v.text)) return nullptr;
            return put_respaced_quoted(p, v.text);
        default:
            return nullptr;
    }
}

}  // namespace

// The row is written in place for the common kinds (room made once per row); any other value
// goes through append_json.
void GridWriter::row(const dbdrivers::Row& row) {
    const size_t n = row.size();
    size_t room = 3 + n;  // a comma before the row, the brackets, the commas between cells
    for (const auto& v : row) room += cell_room(v);
    size_t at = out_.size();
    out_.resize(at + room);
    char* p = out_.data() + at;
    if (!first_) *p++ = ',';
    first_ = false;
    *p++ = '[';
    for (size_t x = 0; x < n; ++x) {
        if (x) *p++ = ',';
        const Value& v = row[x];
        // put_cell writes nothing for the kinds cell_room made no room for.
        if (char* end = put_cell(p, v)) {
            p = end;
            continue;
        }
        out_.resize(static_cast<size_t>(p - out_.data()));
        append_json(out_, v);
        size_t rest = 1 + (n - x);
        for (size_t y = x + 1; y < n; ++y) rest += cell_room(row[y]);
        at = out_.size();
        out_.resize(at + rest);
        p = out_.data() + at;
    }
    *p++ = ']';
    out_.resize(static_cast<size_t>(p - out_.data()));
}

void append_grid(std::string& out, const std::vector<dbdrivers::Row>& rows) {
    GridWriter w(out);
    for (const auto& row : rows) w.row(row);
    w.finish();
}

}  // namespace quorvel::sqlsession
