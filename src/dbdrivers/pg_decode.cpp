// Text-format decoding of PostgreSQL values. Only forms the server writes under the session
// settings the driver pins are accepted; anything else (infinity, BC dates, years past 9999, the
// time 24:00:00, unknown types) is delivered as its text so nothing is ever silently changed.
#include "dbdrivers/pg_decode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace quorvel::dbdrivers::pg {
namespace {

// Microseconds in one day, 86,400,000,000. That is past the 32-bit range, hence the LL factors.
// parse_interval divides by it to carry whole days out of the time part.
constexpr int64_t DAY_US = 86400LL * 1000000LL;

// Array type OID -> element type OID for the built-in types.
bool array_elem(uint32_t oid, uint32_t& elem) {
    // `elem` is written only when the result is true; type_name and kind_of declare it
    // uninitialised and read it only after a true return. An array type not listed here is not
    // split: kind_of gives it Kind::Text, and decode_into then keeps the whole literal as one
    // text. A new entry also needs its element type in type_name and, unless it reads as text, in
    // kind_of.
    switch (oid) {
        case 1000:
            elem = 16;
            return true;  // bool
        case 1001:
            elem = 17;
            return true;  // bytea
        case 1002:
            elem = 18;
            return true;  // char
        case 1003:
            elem = 19;
            return true;  // name
        case 1005:
            elem = 21;
            return true;  // int2
        case 1007:
            elem = 23;
            return true;  // int4
        case 1009:
            elem = 25;
            return true;  // text
        case 1014:
            elem = 1042;
            return true;  // bpchar
        case 1015:
            elem = 1043;
            return true;  // varchar
        case 1016:
            elem = 20;
            return true;  // int8
        case 1021:
            elem = 700;
            return true;  // float4
        case 1022:
            elem = 701;
            return true;  // float8
        case 1028:
            elem = 26;
            return true;  // oid
        case 1115:
            elem = 1114;
            return true;  // timestamp
        case 1182:
            elem = 1082;
            return true;  // date
        case 1183:
            elem = 1083;
            return true;  // time
        case 1185:
            elem = 1184;
            return true;  // timestamptz
        case 1187:
            elem = 1186;
            return true;  // interval
        case 1231:
            elem = 1700;
            return true;  // numeric
        case 1270:
            elem = 1266;
            return true;  // timetz
        case 2951:
            elem = 2950;
            return true;  // uuid
        case 1041:
            elem = 869;
            return true;  // inet
        case 651:
            elem = 650;
            return true;  // cidr
        case 199:
            elem = 114;
            return true;  // json
        case 3807:
            elem = 3802;
            return true;  // jsonb
        case 1040:
            elem = 829;
            return true;  // macaddr
        case 791:
            elem = 790;
            return true;  // money
        default:
            return false;
    }
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    // Reads exactly n digits. The length test comes first so the loop never indexes past the end,
    // and `out` is left alone on failure.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

template <typename T>
bool to_num(std::string_view s, T& out) {
    // The whole of s has to be consumed, so "12a" fails even though its start parses. from_chars
    // takes no leading '+' or space, reports overflow as an error, and accepts '-' only for signed
    // types.
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int days_in_month(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Needs m in 1..12, as it indexes d[m - 1]; parse_date tests the month first. Leap years
    // follow the Gregorian rule: 2000 has 29 days in February, 1900 has 28.
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return d[m - 1];
}

// Parses "+HH", "+HH:MM" or "+HH:MM:SS" at the start of s.
bool parse_offset(std::string_view s, int& secs) {
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
    int sign = s[0] == '-' ? -1 : 1;
    int h = 0, m = 0, sec = 0;
    if (!digits(s, 1, 2, h)) return false;
    size_t pos = 3;
    if (pos < s.size()) {
        if (s[pos] != ':' || !digits(s, pos + 1, 2, m)) return false;
        pos += 3;
    }
    if (pos < s.size()) {
        if (s[pos] != ':' || !digits(s, pos + 1, 2, sec)) return false;
        pos += 3;
    }
    // Anything left after the optional minutes and seconds makes the offset invalid, so parse_time
    // can pass the rest of its text here and rely on all of it having been read.
    if (pos != s.size()) return false;
    // The sign applies to the whole sum, not to the hours alone: "-03:30" gives -(10800 + 1800) =
    // -12600, and "-00:30" still comes out negative.
    secs = sign * (h * 3600 + m * 60 + sec);
    return true;
}

// Splits an array literal ("{a,b}", "{{1,2},{3,4}}", "[0:1]={7,8}") into values of the
// element type `elem`; `item` is scratch space for quoted elements.
bool parse_array(std::string_view s, size_t& pos, const ColumnDecoder& elem, char delim, Value& out,
                 std::string& item) {
    // One call reads one brace level, starting on its '{' and leaving `pos` just past the matching
    // '}'. On false, `out` may hold part of the elements; decode_into then replaces it with the
    // plain text.
    if (pos >= s.size() || s[pos] != '{') return false;
    ++pos;
    out.kind = Kind::Array;
    // Each nested level also records the kind of the innermost elements, because `elem` is passed
    // down unchanged.
    out.element = elem.kind;
    if (pos < s.size() && s[pos] == '}') {
        ++pos;
        return true;
    }
    for (;;) {
        if (pos >= s.size()) return false;
        if (s[pos] == '{') {
            out.items.emplace_back();
            // The reference to items.back() stays valid during the recursion, since the inner call
            // grows only its own items and not this vector.
            if (!parse_array(s, pos, elem, delim, out.items.back(), item)) return false;
        } else if (s[pos] == '"') {
            item.clear();
            ++pos;
            while (pos < s.size() && s[pos] != '"') {
                if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
                item += s[pos++];
            }
            if (pos >= s.size()) return false;
            ++pos;
            out.items.emplace_back();
            // A quoted element goes straight to decoding without the null test, so "NULL" in
            // quotes stays a string. `item` can be shared by all levels because it is decoded here
            // before the next element refills it.
            decode_into(out.items.back(), elem, item);
        } else {
            size_t start = pos;
            while (pos < s.size() && s[pos] != delim && s[pos] != '}') ++pos;
            std::string_view text = s.substr(start, pos - start);
            out.items.emplace_back();
            // An unquoted NULL leaves the new element as constructed, with no decoding. The length
            // and first letter are tested first to spare most elements the string comparisons.
            if (!(text.size() == 4 && (text[0] == 'N' || text[0] == 'n') &&
                  (text == "NULL" || text == "null" || text == "Null"))) {
                decode_into(out.items.back(), elem, text);
            }
        }
        if (pos >= s.size()) return false;
        if (s[pos] == delim) {
            ++pos;
            continue;
        }
        if (s[pos] == '}') {
            ++pos;
            return true;
        }
        // After an element only the delimiter or '}' may follow; stray characters, such as those
        // after a closing quote, reject the whole literal.
        return false;
    }
}

}  // namespace

std::string type_name(uint32_t oid) {
    switch (oid) {
        case 16:
            return "bool";
        case 17:
            return "bytea";
        case 18:
            return "char";
        case 19:
            return "name";
        case 20:
            return "int8";
        case 21:
            return "int2";
        case 23:
            return "int4";
        case 25:
            return "text";
        case 26:
            return "oid";
        case 114:
            return "json";
        case 650:
            return "cidr";
        case 700:
            return "float4";
        case 701:
            return "float8";
        case 790:
            return "money";
        case 829:
            return "macaddr";
        case 869:
            return "inet";
        case 1042:
            return "bpchar";
        case 1043:
            return "varchar";
        case 1082:
            return "date";
        case 1083:
            return "time";
        case 1114:
            return "timestamp";
        case 1184:
            return "timestamptz";
        case 1186:
            return "interval";
        case 1266:
            return "timetz";
        case 1700:
            return "numeric";
        case 2950:
            return "uuid";
        case 3802:
            return "jsonb";
        default:
            break;
    }
    uint32_t elem;
    // An array type is named after its element with a leading underscore: 1007 has element 23, so
    // it gives "_int4".
    if (array_elem(oid, elem)) {
        std::string e = type_name(elem);
        // An element without a name comes back as its number. The array then falls through to its
        // own OID rather than getting a name such as "_" plus digits.
        if (e != std::to_string(elem)) return "_" + e;
    }
    return std::to_string(oid);
}

Kind kind_of(uint32_t oid) {
    uint32_t elem;
    // Arrays are tested first, so Kind::Array is returned for exactly the OIDs array_elem knows,
    // and decoder_for sets `array` for the same ones.
    if (array_elem(oid, elem)) return Kind::Array;
    switch (oid) {
        case 16:
            return Kind::Bool;
        case 20:
        case 21:
        case 23:
        case 26:
        case 28:
        case 5069:
            return Kind::Int;  // int8 int2 int4 oid xid xid8
        case 700:
        case 701:
            return Kind::Float;
        case 1700:
            return Kind::Decimal;
        case 17:
            return Kind::Bytes;
        case 1082:
            return Kind::Date;
        case 1083:
        case 1266:
            // Types with and without a zone share one kind here; decode_into tells them apart by
            // OID (1266 and 1184) when it decides whether an offset is required.
            return Kind::Time;
        case 1114:
        case 1184:
            return Kind::Timestamp;
        case 1186:
            return Kind::Duration;
        case 2950:
            return Kind::Uuid;
        case 869:
        case 650:
            return Kind::Inet;
        case 114:
        case 3802:
            return Kind::Json;
        default:
            return Kind::Text;
    }
}

bool parse_date(std::string_view s, Date& d) {
    // YYYY-MM-DD; BC dates and years of five digits are not representable here.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    // The fields are written as they are read, so after a failure `d` may be partly filled.
    // Callers must discard it, as decode_into does through as_text.
    if (!digits(s, 0, 4, d.year) || !digits(s, 5, 2, d.month) || !digits(s, 8, 2, d.day)) {
        return false;
    }
    // The month range has to be tested before days_in_month is called, as that function indexes a
    // table with it.
    if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 ||
        d.day > days_in_month(d.year, d.month)) {
        return false;
    }
    return true;
}

bool parse_time(std::string_view s, TimeOfDay& t, bool with_zone) {
    if (s.size() < 8 || s[2] != ':' || s[5] != ':') return false;
    if (!digits(s, 0, 2, t.hour) || !digits(s, 3, 2, t.minute) || !digits(s, 6, 2, t.second)) {
        return false;
    }
    // Refuses 24:00:00 and a seconds value of 60, which decode_into then keeps as text.
    if (t.hour > 23 || t.minute > 59 || t.second > 59) return false;
    size_t pos = 8;
    t.microsecond = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0, us = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // The digits are gathered as an integer and then padded to six places: ".5" gives 5
            // with n = 1, and five multiplications by ten make it 500000. Digits past the sixth
            // are counted but not added, so `us` cannot overflow before the length is refused.
            if (n < 6) us = us * 10 + (s[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0 || n > 6) return false;
        for (; n < 6; ++n) us *= 10;
        t.microsecond = us;
    }
    t.offset_seconds.reset();
    if (with_zone) {
        int off = 0;
        // With a zone the offset is mandatory and must fill the rest of the text: "12:30:00+02"
        // gives 7200 seconds.
        if (!parse_offset(s.substr(pos), off)) return false;
        t.offset_seconds = off;
        return true;
    }
    // Without a zone nothing may follow the time, which is also what turns away a timestamp ending
    // in " BC".
    return pos == s.size();
}

bool parse_interval(std::string_view s, Duration& d) {
    // postgres style: [N year[s]] [N mon[s]] [N day[s]] [[+-]H:MM:SS[.ffffff]]
    int64_t days = 0;
    // The time part is summed apart from the days, since it may have the opposite sign; the two
    // are joined only in the normalising step at the end.
    int64_t time_us = 0;
    size_t pos = 0;
    bool any = false;
    while (pos < s.size()) {
        while (pos < s.size() && s[pos] == ' ') ++pos;
        if (pos >= s.size()) break;
        size_t start = pos;
        if (s[pos] == '+' || s[pos] == '-') ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        std::string_view num = s.substr(start, pos - start);
        // A colon right after the number marks the time part; otherwise a unit word is expected.
        if (pos < s.size() && s[pos] == ':') {
            // time part: sign, hours (any number of digits), minutes, seconds
            int sign = 1;
            std::string_view h = num;
            if (!h.empty() && (h[0] == '+' || h[0] == '-')) {
                // The sign is taken off the hours and applied to the whole time, so "-00:00:01" is
                // minus one second and not lost in a zero hour count.
                sign = h[0] == '-' ? -1 : 1;
                h.remove_prefix(1);
            }
            int64_t hours;
            int m, sec;
            if (h.empty() || !to_num(h, hours)) return false;
            // `pos` is on the first colon here: minutes are at pos + 1, the second colon at pos +
            // 3 and seconds at pos + 4, which is why 6 is added afterwards.
            if (!digits(s, pos + 1, 2, m) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
                !digits(s, pos + 4, 2, sec)) {
                return false;
            }
            pos += 6;
            int64_t us = 0;
            if (pos < s.size() && s[pos] == '.') {
                ++pos;
                int n = 0;
                while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                    // Digits beyond the sixth are dropped here, whereas parse_time refuses them.
                    if (n < 6) us = us * 10 + (s[pos] - '0');
                    ++n;
                    ++pos;
                }
                if (n == 0) return false;
                for (; n < 6; ++n) us *= 10;
            }
            if (hours > 2562047788LL) return false;
            time_us += sign * ((hours * 3600 + m * 60 + sec) * 1000000LL + us);
            any = true;
            continue;
        }
        int64_t n;
        // A leading '+' is removed because from_chars does not accept one; '-' is left for it to
        // read. Text that does not start with a number, such as "infinity", ends here with false.
        if (num.empty() || !to_num(num[0] == '+' ? num.substr(1) : num, n)) return false;
        while (pos < s.size() && s[pos] == ' ') ++pos;
        size_t ustart = pos;
        while (pos < s.size() && s[pos] >= 'a' && s[pos] <= 'z') ++pos;
        std::string_view unit = s.substr(ustart, pos - ustart);
        if (unit == "year" || unit == "years") {
            // Years and months become fixed lengths of 365 and 30 days, so the Duration fields are
            // an approximation; decode_into keeps the server's text beside them.
            days += n * 365;
        } else if (unit == "mon" || unit == "mons") {
            days += n * 30;
        } else if (unit == "day" || unit == "days") {
            days += n;
        } else {
            return false;
        }
        any = true;
    }
    // Empty or all-blank text is not an interval of zero.
    if (!any) return false;
    // Normalise: microseconds into [0, one day), the rest into days (floor division).
    int64_t extra = time_us / DAY_US;
    int64_t rem = time_us % DAY_US;
    // Division truncates toward zero, so a negative time leaves a negative remainder. "1 day
    // -01:00:00" has time_us = -3,600,000,000 and extra = 0; the correction makes that
    // 82,800,000,000 microseconds and extra = -1, so the result is 0 days and 23 hours.
    if (rem < 0) {
        rem += DAY_US;
        extra -= 1;
    }
    d.days = days + extra;
    d.microseconds = rem;
    return true;
}

bool parse_bytea_hex(std::string_view s, std::string& out) {
    // The "\x" prefix is two characters long, so an even total means whole byte pairs, and s[i +
    // 1] below is always in range. "\x" alone is valid and gives an empty value.
    if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2) return false;
    out.clear();
    out.reserve((s.size() - 2) / 2);
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 2; i < s.size(); i += 2) {
        int a = hex(s[i]), b = hex(s[i + 1]);
        if (a < 0 || b < 0) return false;
        out += static_cast<char>(a * 16 + b);
    }
    return true;
}

namespace {

// Makes a fresh value of `out` hold the text itself (what a cell the parsers cannot read
// becomes); anything a parser already wrote is cleared.
void as_text(Value& out, std::string_view s, Kind kind = Kind::Text) {
    // `s` must not point into out.text, because this assignment drops the old contents before the
    // text is copied.
    out = Value();
    out.kind = kind;
    out.text.assign(s);
}

// The same for a value nothing was written to yet.
void set_text(Value& out, std::string_view s, Kind kind) {
    // Only kind and text are touched, so a value that a parser has partly filled needs as_text
    // instead.
    out.kind = kind;
    out.text.assign(s);
}

}  // namespace

ColumnDecoder decoder_for(uint32_t oid) {
    ColumnDecoder d;
    d.oid = oid;
    d.kind = kind_of(oid);
    // array_elem fills d.elem only for arrays, so the element kind is looked up after it and only
    // when it returned true.
    d.array = array_elem(oid, d.elem);
    if (d.array) d.elem_kind = kind_of(d.elem);
    return d;
}

void decode_into(Value& v, uint32_t oid, std::string_view s) {
    // Works out the column decoder on every call; for many cells of one column, call decoder_for
    // once and use the other overload.
    decode_into(v, decoder_for(oid), s);
}

void decode_into(Value& v, const ColumnDecoder& col, std::string_view s) {
    // `v` is expected to be fresh, since the successful paths set only the fields their kind uses.
    // Text that does not fit the column's type is not an error: it ends in as_text, so the caller
    // has to look at v.kind rather than assume the column's kind.
    const uint32_t oid = col.oid;
    if (col.array) {
        size_t pos = 0;
        // Arrays with non-default bounds carry a "[lo:hi]=" prefix.
        if (!s.empty() && s[0] == '[') {
            size_t eq = s.find('=');
            if (eq == std::string_view::npos) return as_text(v, s);
            // For "[0:1]={7,8}" the '=' is at index 5, so parsing starts at 6. The bounds
            // themselves are not kept in the value.
            pos = eq + 1;
        }
        ColumnDecoder elem;
        // The element's OID is needed as well as its kind, because timetz and timestamptz elements
        // are recognised by OID.
        elem.oid = col.elem;
        elem.kind = col.elem_kind;
        std::string item;
        // The closing brace must also end the text. On failure as_text drops the elements already
        // gathered and keeps the full literal, prefix included.
        if (!parse_array(s, pos, elem, ',', v, item) || pos != s.size()) return as_text(v, s);
        return;
    }
    switch (col.kind) {
        case Kind::Bool:
            if (s.size() == 1 && (s[0] == 't' || s[0] == 'f')) {
                v.kind = Kind::Bool;
                v.boolean = s[0] == 't';
                return;
            }
            return as_text(v, s);
        case Kind::Int: {
            int64_t i;
            // Signed is tried first, so UInt appears only for values that do not fit:
            // 9223372036854775807 is an Int, 9223372036854775808 a UInt.
            if (to_num(s, i)) {
                v.kind = Kind::Int;
                v.integer = i;
                return;
            }
            uint64_t u;  // xid8 above INT64_MAX
            if (to_num(s, u)) {
                v.kind = Kind::UInt;
                v.uinteger = u;
                return;
            }
            return as_text(v, s);
        }
        case Kind::Float: {
            // The server writes plain decimal or exponent notation: read it in place; anything
            // else (Infinity, NaN, out of range) takes the C library's reading as before.
            if (!s.empty() && s[0] != '+' && s[0] != 'I' && s[0] != 'N' &&
                !(s[0] == '-' && s.size() > 1 && s[1] == 'I')) {
                double d;
                auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
                if (ec == std::errc() && p == s.data() + s.size()) {
                    v.kind = Kind::Float;
                    v.real = d;
                    return;
                }
            }
            // strtod needs a terminated string, which a string_view does not promise, hence the
            // copy.
            std::string tmp(s);
            char* end = nullptr;
            double d = std::strtod(tmp.c_str(), &end);
            if (end != tmp.c_str() + tmp.size()) return as_text(v, s);
            v.kind = Kind::Float;
            v.real = d;
            return;
        }
        case Kind::Decimal:
            // Numerics stay as the server's digits, which keeps their full precision and scale;
            // NaN passes through the same way.
            return set_text(v, s, Kind::Decimal);
        case Kind::Bytes:
            v.kind = Kind::Bytes;
            // Decodes straight into v.text. If a bad digit turns up halfway, as_text clears both
            // the partial bytes and the kind set above.
            if (!parse_bytea_hex(s, v.text)) return as_text(v, s);
            return;
        case Kind::Date:
            if (!parse_date(s, v.date)) return as_text(v, s);
            v.kind = Kind::Date;
            // The server's text is kept next to the parsed fields, as it is for times, timestamps
            // and intervals.
            v.text.assign(s);
            return;
        case Kind::Time:
            if (!parse_time(s, v.time, oid == 1266)) return as_text(v, s);
            v.kind = Kind::Time;
            v.text.assign(s);
            return;
        case Kind::Timestamp:
            // The length test guards s[10] and both substr calls. In "2024-03-05 07:08:09.5" the
            // first ten characters are the date, index 10 is the space and the time starts at 11.
            // For 1184 an offset must follow.
            if (s.size() < 19 || s[10] != ' ' || !parse_date(s.substr(0, 10), v.date) ||
                !parse_time(s.substr(11), v.time, oid == 1184)) {
                return as_text(v, s);
            }
            v.kind = Kind::Timestamp;
            v.text.assign(s);
            return;
        case Kind::Duration:
            if (!parse_interval(s, v.duration)) return as_text(v, s);
            v.kind = Kind::Duration;
            v.text.assign(s);
            return;
        case Kind::Uuid:
            return set_text(v, s, Kind::Uuid);
        case Kind::Inet:
            return set_text(v, s, Kind::Inet);
        case Kind::Json:
            return set_text(v, s, Kind::Json);
        default:
            return set_text(v, s, Kind::Text);
    }
}

Value decode(uint32_t oid, std::string_view s) {
    Value v;
    // Starts from a new Value, which meets the need of decode_into for a fresh one.
    decode_into(v, oid, s);
    return v;
}

}  // namespace quorvel::dbdrivers::pg
