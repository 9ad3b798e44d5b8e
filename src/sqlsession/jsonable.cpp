// The one conversion of database values into JSON values, shared by the editor's result grid and
// the exports. Values arrive exactly as the drivers decoded them (see dbdrivers/value.h); here
// they take the forms the page shows: numbers stay numbers only while a browser can hold them
// exactly, temporal values and decimals become text in fixed layouts, and nested data (JSON
// documents, arrays) becomes one JSON text written with ", " and ": " between items.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "sqlsession/sqlsession.h"

namespace quorvel::sqlsession {

using dbdrivers::Kind;
using dbdrivers::Value;

namespace {

// Integers up to this magnitude fit a double without loss. Both limits are inclusive:
// 9007199254740992 stays a number, while 9007199254740993 becomes text in jsonable and
// CellWriter::cell.
constexpr std::int64_t TWO_POW_53 = 9007199254740992LL;
// U+FFFD in UTF-8; valid_utf8 writes one for each byte that starts no valid sequence.
constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8_seq(std::string_view s, size_t i) {
    // b takes an absolute index, and i must be below s.size(). The tests on n come first in each
    // condition, so a sequence cut off by the end is refused before cont reads past it: E2 82 AC
    // gives 3, a final E2 82 gives 0.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = s.size() - i;
    auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    // What is left cannot start a sequence: the stray continuation bytes 80 to BF, then C0, C1 and
    // F5 to FF.
    return 0;
}

// Empty text counts as valid. valid_utf8 decides by the same utf8_seq, so text refused here gets
// at least one replacement there.
bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // Plain ASCII dominates database text; skip it eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            // Copying into w avoids an unaligned read. The mask tests the top bit of each of the
            // eight bytes, so the machine's byte order does not matter.
            std::memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        // The eight-byte steps may stop exactly at the end, where utf8_seq would have no byte to
        // read.
        if (i >= s.size()) break;
        size_t n = utf8_seq(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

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
    // The fixed buffer below has room for four year digits and no sign. Other years are written
    // unpadded at their own length, so year -44 gives "-44-03-15".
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

// Expects 0 to 999999. Digits are filled in from the right so that leading zeros survive: 1500
// gives ".001500". Zero writes nothing, so whole seconds carry no fraction.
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
    // A time without an offset gets no suffix. The sign is written first and the parts come from
    // the absolute value, since dividing a negative number would give negative digits: -12600
    // becomes "-03:30".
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
    // Whole days hidden in the microseconds move into the day count. Division truncates toward
    // zero, so the remainder below can still be negative.
    std::int64_t days = d.days + d.microseconds / DAY_US;
    std::int64_t us = d.microseconds % DAY_US;
    // Borrows one day so that the clock part is never negative: 0 days and -1 microsecond become
    // "-1 day, 23:59:59.999999".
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
    // Hours are not padded and stay below 24, because full days were taken out above: 3723 seconds
    // give "1:02:03".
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
    // At most 32 bytes are shown, while the count at the end is of the whole value. 40 bytes give
    // 64 hex digits, the ellipsis and " (40 bytes)".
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
    // The replace handler turns invalid UTF-8 into U+FFFD; the library's default handler would
    // throw. The false keeps non-ASCII characters unescaped.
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
            // The key is wrapped in a JSON value so that it gets the same quoting and escaping as
            // any string.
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
class Respacer {
  public:
    // The input is held as a view and the output by reference, so both must outlive this object.
    Respacer(std::string_view in, std::string& out) : in_(in), out_(out) {}
    // On failure the output already holds the part rewritten so far, so the caller has to discard
    // it. Text left over after the value also counts as failure.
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
    // Does not look at what follows the word: in "[nullx]" the word matches, and the container
    // loop in value() then refuses the x.
    bool lit(std::string_view w) {
        if (in_.substr(pos_, w.size()) != w) return false;
        out_ += w;
        pos_ += w.size();
        return true;
    }
    bool string() {
        // Expects pos_ on the opening quote and leaves it just past the closing one.
        size_t start = pos_++;
        bool escaped = false;
        while (pos_ < in_.size() && in_[pos_] != '"') {
            auto c = static_cast<unsigned char>(in_[pos_]);
            if (c < 0x20) return false;
            if (c == '\\') {
                escaped = true;
                // Steps over the character after a backslash, so that an escaped quote does not
                // end the string. Whether the escape itself is valid is left to the JSON parser
                // below.
                if (++pos_ >= in_.size()) return false;
            }
            ++pos_;
        }
        if (pos_ >= in_.size()) return false;
        ++pos_;
        std::string_view tok = in_.substr(start, pos_ - start);
        // The raw copy may carry invalid UTF-8, which respaced repairs once the whole document is
        // written.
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
        // The scan is loose and takes any run of digits, points, exponent letters and signs. A run
        // such as 1-2 is no longer plain, so the parser gets to refuse it.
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
        // Leading zeros are not valid JSON, so 01 and -01 go to the parser and fail there, while 0
        // and -0 pass. Copying the digits also keeps integers too long for 64 bits exact.
        if (plain && !(tok.size() > 1 && tok[0] == '0') &&
            !(tok.size() > 2 && tok[0] == '-' && tok[1] == '0')) {
            out_ += tok;
            return true;
        }
        auto j = nlohmann::ordered_json::parse(tok, nullptr, false);
        if (j.is_discarded() || !j.is_number()) return false;
        // Floats take the shortest form that reads back as the same double: 1.50 becomes 1.5 and
        // 1e2 becomes 100.0.
        if (j.is_number_float()) {
            out_ += float_text(j.get<double>());
        } else {
            out_ += dump_scalar(j);
        }
        return true;
    }
    bool value(int depth) {
        // Bounds the recursion. A document nested more deeply fails here, and the callers of
        // respaced fall back to the library's parser.
        if (depth > 512 || pos_ >= in_.size()) return false;
        char c = in_[pos_];
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            out_ += c;
            ++pos_;
            ws();
            // Empty containers are settled before the loop, which demands an item on each turn.
            // That is why "[1,]" fails: after the comma, value() meets the bracket.
            if (pos_ < in_.size() && in_[pos_] == close) {
                out_ += close;
                ++pos_;
                return true;
            }
            for (;;) {
                ws();
                if (c == '{') {
                    // Keys are copied as they come, so a repeated key appears as often as in the
                    // source.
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
    size_t pos_ = 0;
};

// JSON text of a document that is an object or an array, or nothing for other documents.
std::optional<std::string> respaced(std::string_view text) {
    size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    // Scalar documents are turned away so that callers can treat them separately, for instance by
    // delivering a string without its quotes.
    if (i >= text.size() || (text[i] != '{' && text[i] != '[')) return std::nullopt;
    std::string out;
    // The extra eighth is room for the spaces added after commas and colons.
    out.reserve(text.size() + text.size() / 8);
    Respacer r(text, out);
    if (!r.run()) return std::nullopt;
    // Strings without escapes were copied unchecked, so invalid bytes are replaced here, once for
    // the whole text.
    if (!is_valid_utf8(out)) return valid_utf8(out);
    return out;
}

std::string float_json(double d) {
    // As a JSON text writer that allows them would: the page only ever sees this inside a text.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
    return nlohmann::json(d).dump();
}

// One element of an array inside the JSON text of the array.
void write_item(std::string& out, const Value& v) {
    // Integers are written at full length without the 2^53 limit, because the array reaches the
    // page as one text and not as numbers.
    switch (v.kind) {
        case Kind::Null:
            out += "null";
            return;
        case Kind::Bool:
            out += v.boolean ? "true" : "false";
            return;
        case Kind::Int:
            out += std::to_string(v.integer);
            return;
        case Kind::UInt:
            out += std::to_string(v.uinteger);
            return;
        case Kind::Float:
            out += float_json(v.real);
            return;
        case Kind::Text:
            out += dump_scalar(nlohmann::ordered_json(valid_utf8(v.text)));
            return;
        case Kind::Array: {
            out += '[';
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ", ";
                write_item(out, v.items[i]);
            }
            out += ']';
            return;
        }
        // A nested document is inserted as JSON, not as a quoted string. If it does not parse, it
        // leaves the switch and is written as a quoted string below.
        case Kind::Json: {
            if (auto r = respaced(v.text)) {
                out += *r;
                return;
            }
            auto doc = nlohmann::ordered_json::parse(v.text, nullptr, false);
            if (!doc.is_discarded()) {
                write_doc(out, doc);
                return;
            }
            break;
        }
        default:
            break;
    }
    // Kinds without a JSON form of their own, such as decimals, dates and bytes, become quoted
    // strings. Arrays never get here, which matters because jsonable_text calls back into this
    // function for them.
    out += dump_scalar(nlohmann::ordered_json(jsonable_text(v)));
}

}  // namespace

std::string valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    size_t i = 0;
    while (i < text.size()) {
        size_t n = utf8_seq(text, i);
        // Advances a single byte, so decoding resumes at the next possible start. A truncated E2
        // 82 yields two replacement characters.
        if (n == 0) {
            out += REPLACEMENT;
            ++i;
        } else {
            out.append(text.data() + i, n);
            i += n;
        }
    }
    return out;
}

// Declared ahead because the wrapper below uses it before its definition.
static bool plain_decimal(std::string_view s);

// True when the server's text already is its to-scientific-string form: an optional minus, a
// first digit that is not zero, digits and at most one inner point (the usual case).
bool is_plain_decimal(std::string_view s) {
    return plain_decimal(s);
}

// Gives the same text as jsonable_text, but writes temporal values straight into out without a
// temporary string. A change to a temporal layout here must be made there too.
void append_jsonable_text(std::string& out, const Value& v) {
    switch (v.kind) {
        case Kind::Date:
            append_date(out, v.date);
            return;
        case Kind::Time:
            append_time(out, v.time);
            return;
        case Kind::Timestamp:
            append_date(out, v.date);
            out += ' ';
            append_time(out, v.time);
            return;
        default:
            out += jsonable_text(v);
    }
}

static bool plain_decimal(std::string_view s) {
    // "0", "0.5" and "007" are refused on purpose: a leading zero may call for a rewrite, as in
    // "0.0000001", which becomes "1E-7". decimal_text works those out the long way.
    size_t i = s.size() && s[0] == '-' ? 1 : 0;
    if (i >= s.size() || s[i] < '1' || s[i] > '9') return false;
    bool point = false;
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '.') {
            // Refuses a second point and a point at the end, so "5." takes the long way and
            // becomes "5".
            if (point || i + 1 == s.size()) return false;
            point = true;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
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
    // Ignores case in the first argument only; the second must be given in lower case.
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
            // The number is held as digits times ten to the exponent, so each digit after the
            // point lowers the exponent by one: "12.50E1" gives digits 1250 and, with the written
            // exponent added, -1.
            if (seen_point) --exponent;
        } else if (c == '.' && !seen_point) {
            seen_point = true;
        } else {
            break;
        }
    }
    // Text without a digit is not a number this function knows, so it is returned unchanged. A
    // malformed exponent below is treated alike.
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
    // Leading zeros go, but the exponent stays, so a zero keeps its scale: "0.00" has digits "0"
    // and exponent -2 and comes out as "0.00" again.
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    long long nd = static_cast<long long>(digits.size());
    // The power of ten of the first digit: digits 12345 with exponent -2 stand for 123.45, so
    // adjusted is 2.
    long long adjusted = exponent + nd - 1;
    std::string out = neg ? "-" : "";
    // Plain notation is used when no zeros would have to be added on the right and the first digit
    // is at most six places after the point. So "0.000001" stays as it is, and "1E3" becomes
    // "1E+3".
    if (exponent <= 0 && adjusted >= -6) {
        if (exponent == 0) return out + digits;
        long long p = nd + exponent;  // digits before the point
        if (p > 0) return out + digits.substr(0, p) + "." + digits.substr(p);
        // Here p is zero or negative, and -p zeros fill the gap: digits 5 with exponent -3 give p
        // = -2 and "0.005".
        return out + "0." + std::string(static_cast<size_t>(-p), '0') + digits;
    }
    // Scientific form with one digit before the point, trailing zeros kept: "1200E5" becomes
    // "1.200E+8".
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += adjusted >= 0 ? "E+" : "E-";
    out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
    return out;
}

// The plain text form of any value. Null, booleans and non-finite floats are spelled differently
// here than in write_item, so the two cannot stand in for each other.
std::string jsonable_text(const Value& v) {
    switch (v.kind) {
        case Kind::Null:
            return "None";
        case Kind::Bool:
            return v.boolean ? "True" : "False";
        case Kind::Int:
            return std::to_string(v.integer);
        case Kind::UInt:
            return std::to_string(v.uinteger);
        case Kind::Float: {
            if (std::isnan(v.real)) return "nan";
            if (std::isinf(v.real)) return v.real < 0 ? "-inf" : "inf";
            return nlohmann::json(v.real).dump();
        }
        case Kind::Decimal:
            return decimal_text(v.text);
        case Kind::Bytes:
            return bytes_text(v.text);
        case Kind::Date: {
            std::string out;
            out.reserve(15);
            append_date(out, v.date);
            return out;
        }
        case Kind::Time: {
            std::string out;
            out.reserve(32);
            append_time(out, v.time);
            return out;
        }
        case Kind::Timestamp: {
            std::string out;
            out.reserve(40);
            append_date(out, v.date);
            out += ' ';
            append_time(out, v.time);
            return out;
        }
        case Kind::Duration:
            return duration_text(v.duration);
        case Kind::Json: {
            if (auto r = respaced(v.text)) return *r;
            auto doc = nlohmann::ordered_json::parse(v.text, nullptr, false);
            if (doc.is_discarded()) return valid_utf8(v.text);
            // A string document gives its content without the JSON quotes; other scalars go
            // through write_doc, so a JSON null gives "null".
            if (doc.is_string()) return valid_utf8(doc.get<std::string>());
            std::string out;
            write_doc(out, doc);
            return out;
        }
        case Kind::Array: {
            std::string out;
            write_item(out, v);
            return out;
        }
        case Kind::Text:
        case Kind::Uuid:
        case Kind::Inet:
            return valid_utf8(v.text);
    }
    return valid_utf8(v.text);
}

// CellWriter::cell writes these same results directly as text, so a rule changed here must be
// changed there as well.
Json jsonable(const Value& v) {
    switch (v.kind) {
        case Kind::Null:
            return nullptr;
        case Kind::Bool:
            return v.boolean;
        case Kind::Text:
            if (is_valid_utf8(v.text)) return v.text;
            return valid_utf8(v.text);
        case Kind::Int:
            if (v.integer >= -TWO_POW_53 && v.integer <= TWO_POW_53) return v.integer;
            return std::to_string(v.integer);
        case Kind::UInt:
            if (v.uinteger <= static_cast<std::uint64_t>(TWO_POW_53)) return v.uinteger;
            return std::to_string(v.uinteger);
        case Kind::Float:
            // NaN and infinities stay floats here; the JSON library writes them as null.
            return v.real;
        case Kind::Json: {
            // A scalar document is delivered as the scalar itself; only maps and lists become text.
            if (auto r = respaced(v.text)) return *r;
            auto doc = nlohmann::ordered_json::parse(v.text, nullptr, false);
            if (doc.is_discarded()) return valid_utf8(v.text);
            if (doc.is_object() || doc.is_array()) {
                std::string out;
                write_doc(out, doc);
                return out;
            }
            if (doc.is_string()) return valid_utf8(doc.get<std::string>());
            if (doc.is_number_integer() && !doc.is_number_unsigned())
                return jsonable(Value::of_int(doc.get<std::int64_t>()));
            // Whole numbers go back through jsonable so that the 2^53 limit holds for them too:
            // the document 9007199254740993 is delivered as text.
            if (doc.is_number_unsigned()) {
                Value u;
                u.kind = Kind::UInt;
                u.uinteger = doc.get<std::uint64_t>();
                return jsonable(u);
            }
            // Booleans, null and floats are left; they are written out and read again as a Json
            // value.
            return Json::parse(dump_scalar(doc), nullptr, false);
        }
        default:
            return jsonable_text(v);
    }
}

namespace {

// A JSON string of valid UTF-8 text, escaped as the JSON library escapes it without ensure_ascii:
// the two-character escapes for \b \t \n \f \r \" \\, \u00xx for other control characters, every
// other byte as it is.
void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    // start marks the first byte not yet copied. Runs without special characters are appended in
    // one piece: for a"b, the a is copied, then the escape, and the b after the loop.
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

void append_text(std::string& out, std::string_view s) {
    // append_quoted does not check its input, so invalid text is repaired first. Valid text is
    // quoted without a copy.
    if (is_valid_utf8(s))
        append_quoted(out, s);
    else
        append_quoted(out, valid_utf8(s));
}

template <typename T>
void append_number(std::string& out, T v) {
    // The longest 64-bit integers take 20 characters, so to_chars always has room. It writes no
    // terminator, hence the append up to r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Writes cells to one text; the JSON library's writer (for numbers it formats, documents) is made
// once per text rather than once per cell.
class CellWriter {
  public:
    // The text is held by reference and must outlive the writer.
    explicit CellWriter(std::string& out) : out_(out) {}

    void dump(const Json& j) {
        // Made on first use, so a text without floats or documents that need it never pays for it.
        // It writes into the same out_, which keeps its output in order with the direct appends.
        if (!ser_)
            ser_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ',
                         Json::error_handler_t::replace);
        ser_->dump(j, false, false, 0);
    }

    void cell(const Value& v) {
        std::string& out = out_;
        switch (v.kind) {
            case Kind::Null:
                out += "null";
                return;
            case Kind::Bool:
                out += v.boolean ? "true" : "false";
                return;
            case Kind::Int:
                // Outside the limits the digits are quoted, matching the text that jsonable
                // returns for such integers.
                if (v.integer >= -TWO_POW_53 && v.integer <= TWO_POW_53) {
                    append_number(out, v.integer);
                } else {
                    out += '"';
                    append_number(out, v.integer);
                    out += '"';
                }
                return;
            case Kind::UInt:
                if (v.uinteger <= static_cast<std::uint64_t>(TWO_POW_53)) {
                    append_number(out, v.uinteger);
                } else {
                    out += '"';
                    append_number(out, v.uinteger);
                    out += '"';
                }
                return;
            case Kind::Float:
                dump(Json(v.real));
                return;
            case Kind::Text:
            case Kind::Uuid:
            case Kind::Inet:
                append_text(out, v.text);
                return;
            case Kind::Decimal:
                if (plain_decimal(v.text)) {
                    out += '"';
                    out += v.text;  // digits, a minus and a point: nothing to escape
                    out += '"';
                    return;
                }
                append_text(out, decimal_text(v.text));
                return;
            case Kind::Date:
                out += '"';
                append_date(out, v.date);
                out += '"';
                return;
            case Kind::Time:
                out += '"';
                append_time(out, v.time);
                out += '"';
                return;
            case Kind::Timestamp:
                out += '"';
                append_date(out, v.date);
                out += ' ';
                append_time(out, v.time);
                out += '"';
                return;
            case Kind::Json: {
                // The common case of jsonable: a document the respacer rewrites (valid UTF-8).
                if (auto r = respaced(v.text)) {
                    // respaced returns valid UTF-8, so the check in append_text can be skipped.
                    append_quoted(out, *r);
                    return;
                }
                Json j = jsonable(v);
                // Scalar documents and text that does not parse end up here. Strings are quoted
                // directly; numbers, booleans and null go through the library's writer.
                if (j.is_string())
                    append_text(out, j.get_ref<const std::string&>());
                else
                    dump(j);
                return;
            }
            // These kinds take the general path: jsonable turns them into text, which is then
            // dumped as a JSON string.
            case Kind::Bytes:
            case Kind::Duration:
            case Kind::Array:
                break;
        }
        dump(jsonable(v));
    }

  private:
    std::string& out_;
    std::optional<nlohmann::detail::serializer<Json>> ser_;
};

}  // namespace

// Builds a new writer for each call; for many cells GridWriter keeps one and reuses its
// serializer.
void append_jsonable(std::string& out, const Value& v) {
    CellWriter(out).cell(v);
}

struct GridWriter::Cells : CellWriter {
    using CellWriter::CellWriter;
};

// Opens the outer array at once, so finish() must follow even when there are no rows; an empty
// grid is then "[]".
GridWriter::GridWriter(std::string& out) : out_(out), cells_(std::make_unique<Cells>(out)) {
    out_ += '[';
}

// Defined here because destroying the unique_ptr needs the complete type Cells.
GridWriter::~GridWriter() = default;

void GridWriter::row(const dbdrivers::Row& row) {
    // The comma goes before each row except the first, so no trailing comma has to be removed at
    // the end.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '[';
    for (size_t x = 0; x < row.size(); ++x) {
        if (x) out_ += ',';
        cells_->cell(row[x]);
    }
    out_ += ']';
}

// Call once, after the last row. The destructor does not write the closing bracket.
void GridWriter::finish() {
    out_ += ']';
}

void append_grid(std::string& out, const std::vector<dbdrivers::Row>& rows) {
    GridWriter w(out);
    for (const auto& row : rows) w.row(row);
    w.finish();
}

}  // namespace quorvel::sqlsession
