// Binary-format decoding of PostgreSQL values. Each decoder writes the value the text decoder
// builds from the server's text output of the same datum: where that value keeps text (exact
// decimals, dates and timestamps), the text is rebuilt the way the server's output functions
// write it, so both routes give the same bytes.
#include "dbdrivers/pg_binary.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "dbdrivers/driver.h"
#include "dbdrivers/pg_decode.h"

namespace quorvel::dbdrivers::pg {
namespace {

enum Op : uint8_t {
    UNKNOWN,
    BOOL,
    INT2,
    INT4,
    INT8,
    UINT4,  // oid, xid
    UINT8,  // xid8
    FLOAT4,
    FLOAT8,
    NUMERIC,
    TEXT,  // text, varchar, bpchar, name: the bytes themselves
    CHAR,  // "char"
    BYTES,
    UUID,
    JSON,
    JSONB,
    DATE,
    TIME,
    TIMETZ,
    TIMESTAMP,
    TIMESTAMPTZ,  // written for a session in UTC
    INET,         // inet, cidr
    MACADDR,
    MACADDR8,
    TID,
    BITS,  // bit, varbit
    ARRAY,
};

constexpr int64_t DAY_US = 86400LL * 1000000LL;
constexpr int64_t DAYS_1970_TO_2000 = 10957;

Op op_of(uint32_t oid) {
    switch (oid) {
        case 16:
            return BOOL;
        case 17:
            return BYTES;
        case 18:
            return CHAR;
        case 19:
        case 25:
        case 1042:
        case 1043:
            return TEXT;
        case 20:
            return INT8;
        case 21:
            return INT2;
        case 23:
            return INT4;
        case 26:
        case 28:
            return UINT4;
        case 5069:
            return UINT8;
        case 114:
            return JSON;
        case 3802:
            return JSONB;
        case 700:
            return FLOAT4;
        case 701:
            return FLOAT8;
        case 1700:
            return NUMERIC;
        case 2950:
            return UUID;
        case 1082:
            return DATE;
        case 1083:
            return TIME;
        case 1266:
            return TIMETZ;
        case 1114:
            return TIMESTAMP;
        case 1184:
            return TIMESTAMPTZ;
        case 869:
        case 650:
            return INET;
        case 829:
            return MACADDR;
        case 774:
            return MACADDR8;
        case 27:
            return TID;
        case 1560:
        case 1562:
            return BITS;
        default:
            return UNKNOWN;
    }
}

// Whether the scalar type's binary decoder is exact on a server of that version (0: any), in a
// session whose time zone is UTC or not.
bool scalar_safe(uint32_t oid, int server_version, bool utc) {
    switch (op_of(oid)) {
        case UNKNOWN:
            return false;
        case TIMESTAMPTZ:
            return utc;
        case FLOAT4:
            // Before 12, extra_float_digits 3 gives nine significant digits, not the shortest.
            return server_version >= 120000;
        case CHAR:
            // Before 15, bytes above 127 are written as themselves.
            return server_version >= 150000;
        default:
            return true;
    }
}

[[noreturn]] void malformed(uint32_t oid, const char* what) {
    throw TargetError("postgresql", "22P03", 0,
                      "malformed binary value of type " + type_name(oid) + ": " + what);
}

inline uint16_t get16(const char* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}
inline uint32_t get32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline uint64_t get64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void need(uint32_t oid, int len, int n) {
    if (len != n) malformed(oid, "wrong length");
}

// Writes v in decimal with at least `width` digits (zero-padded); returns the end.
inline char* put_uint(char* p, uint64_t v, int width) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n < width) tmp[n++] = '0';
    while (n) *p++ = tmp[--n];
    return p;
}
inline char* put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// Proleptic Gregorian calendar date of a day count from 2000-01-01; year 0 is 1 BC.
void civil_from_days(int64_t days, int64_t& y, int& m, int& d) {
    if (days >= -2451545 && days <= 200000000) {
        // From 4713 BC (the first day the server takes) on, in 32-bit steps (Neri and
        // Schneider's Euclidean affine form, its years shifted by 82 x 400 to stay unsigned);
        // beyond, the general form.
        constexpr uint32_t SHIFT = 719468 + 146097 * 82, YEARS = 400 * 82;
        const uint32_t n = static_cast<uint32_t>(days + DAYS_1970_TO_2000) + SHIFT;
        const uint32_t n1 = 4 * n + 3, century = n1 / 146097, in_century = n1 % 146097 / 4;
        const uint64_t p2 = uint64_t{2939745} * (4 * in_century + 3);
        const auto year_of_century = static_cast<uint32_t>(p2 >> 32);
        const auto day_of_year = static_cast<uint32_t>(p2 & 0xffffffffu) / 2939745 / 4;
        const uint32_t n3 = 2141 * day_of_year + 197913, month = n3 / 65536;
        const uint32_t january = day_of_year >= 306;
        y = static_cast<int64_t>(100 * century + year_of_century) - YEARS + january;
        m = static_cast<int>(january ? month - 12 : month);
        d = static_cast<int>(n3 % 65536 / 2141 + 1);
        return;
    }
    int64_t z = days + DAYS_1970_TO_2000 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    if (m <= 2) ++y;
}

// The date as DateStyle ISO writes it, without the " BC" suffix (the caller adds it). Returns
// the end; `bc` tells whether the year is before 1.
char* put_date(char* p, int64_t days, int64_t& year, int& month, int& day, bool& bc) {
    // The dates of a column's cells often repeat (a day's timestamps): the last one is kept.
    struct Last {
        int64_t days = INT64_MIN;
        int64_t year = 0;
        int month = 0, day = 0;
        char text[24] = {};
        int len = 0;
    };
    thread_local Last last;
    if (days == last.days) {
        year = last.year;
        month = last.month;
        day = last.day;
        bc = year <= 0;
        std::memcpy(p, last.text, sizeof last.text);
        return p + last.len;
    }
    civil_from_days(days, year, month, day);
    bc = year <= 0;
    char* const start = p;
    if (year >= 1000 && year <= 9999) {
        p = put2(p, static_cast<int>(year / 100));
        p = put2(p, static_cast<int>(year % 100));
    } else {
        p = put_uint(p, static_cast<uint64_t>(bc ? 1 - year : year), 4);
    }
    *p++ = '-';
    p = put2(p, month);
    *p++ = '-';
    p = put2(p, day);
    last.days = days;
    last.year = year;
    last.month = month;
    last.day = day;
    last.len = static_cast<int>(p - start);
    std::memcpy(last.text, start, static_cast<size_t>(last.len));
    return p;
}

// HH:MM:SS and, when not zero, the fraction without its trailing zeros.
char* put_time(char* p, int64_t us, TimeOfDay& t) {
    const auto secs = static_cast<uint32_t>(us / 1000000);  // at most one day
    const auto frac = static_cast<uint32_t>(us - int64_t{secs} * 1000000);
    t.hour = static_cast<int>(secs / 3600);
    t.minute = static_cast<int>(secs / 60 % 60);
    t.second = static_cast<int>(secs % 60);
    t.microsecond = static_cast<int>(frac);
    p = put2(p, t.hour);
    *p++ = ':';
    p = put2(p, t.minute);
    *p++ = ':';
    p = put2(p, t.second);
    if (frac) {
        *p++ = '.';
        p = put2(p, static_cast<int>(frac / 10000));
        p = put2(p, static_cast<int>(frac / 100 % 100));
        p = put2(p, static_cast<int>(frac % 100));
        while (p[-1] == '0') --p;
    }
    return p;
}

// A UTC offset as the server writes it after a time: +HH, +HH:MM when minutes are set, +HH:MM:SS
// when seconds are. `west` is the stored zone (seconds west of Greenwich).
char* put_zone(char* p, int32_t west) {
    int sec = west < 0 ? -west : west;
    int min = sec / 60;
    sec -= min * 60;
    const int hour = min / 60;
    min -= hour * 60;
    *p++ = west <= 0 ? '+' : '-';
    p = put2(p, hour);
    if (sec != 0 || min != 0) {
        *p++ = ':';
        p = put2(p, min);
    }
    if (sec != 0) {
        *p++ = ':';
        p = put2(p, sec);
    }
    return p;
}

void text_value(Value& out, Kind kind, const char* s, size_t n) {
    out.kind = kind;
    out.text.assign(s, n);
}

// The numeric's text exactly as the server's output function builds it from the same digits.
[[gnu::noinline]] void decode_numeric(const char* data, int len, Value& out) {
    constexpr uint32_t OID = 1700;
    if (len < 8) malformed(OID, "short header");
    const int ndigits = static_cast<int16_t>(get16(data));
    const int weight = static_cast<int16_t>(get16(data + 2));
    const uint16_t sign = get16(data + 4);
    const int dscale = get16(data + 6);
    if (ndigits < 0 || len != 8 + 2 * ndigits) malformed(OID, "wrong length");
    if (dscale > 0x3FFF) malformed(OID, "bad scale");
    out.kind = Kind::Decimal;
    switch (sign) {
        case 0x0000:
        case 0x4000:
            break;
        case 0xC000:
            out.text.assign("NaN");
            return;
        case 0xD000:
            out.text.assign("Infinity");
            return;
        case 0xF000:
            out.text.assign("-Infinity");
            return;
        default:
            malformed(OID, "bad sign");
    }
    const char* digits = data + 8;
    for (int i = 0; i < ndigits; ++i) {
        if (get16(digits + 2 * i) > 9999) malformed(OID, "bad digit");
    }
    auto digit = [&](int d) -> int { return d >= 0 && d < ndigits ? get16(digits + 2 * d) : 0; };
    const size_t cap = static_cast<size_t>(weight >= 0 ? (weight + 1) * 4 : 1) +
                       static_cast<size_t>(dscale) + 4 + 2;
    // Usual values are written on the stack and copied once; long ones in place.
    char local[128];
    const bool in_place = cap > sizeof local;
    if (in_place) out.text.resize(cap);
    char* const start = in_place ? out.text.data() : local;
    char* p = start;
    if (sign == 0x4000) *p++ = '-';
    int d;
    if (weight < 0) {
        d = weight + 1;
        *p++ = '0';
    } else {
        // The first group without its leading zeros, the others with all four digits.
        const int first = digit(0);
        if (first >= 1000) {
            p = put2(p, first / 100);
            p = put2(p, first % 100);
        } else if (first >= 100) {
            *p++ = static_cast<char>('0' + first / 100);
            p = put2(p, first % 100);
        } else if (first >= 10) {
            p = put2(p, first);
        } else {
            *p++ = static_cast<char>('0' + first);
        }
        for (d = 1; d <= weight; ++d) {
            const int dig = digit(d);
            p = put2(p, dig / 100);
            p = put2(p, dig % 100);
        }
    }
    if (dscale > 0) {
        *p++ = '.';
        char* const end = p + dscale;
        for (int i = 0; i < dscale; ++d, i += 4) {
            const int dig = digit(d);
            p = put2(p, dig / 100);
            p = put2(p, dig % 100);
        }
        p = end;
    }
    const auto n = static_cast<size_t>(p - start);
    if (in_place) {
        out.text.resize(n);
    } else {
        out.text.assign(start, n);
    }
}

// A decimal D x 10^E (D > 0).
struct Decimal {
    uint64_t digits = 0;
    int exp = 0;
};

// The digits and exponent of to_chars' scientific form ("1.2345e-07").
Decimal decimal_of(const char* s, const char* end) {
    Decimal d;
    int n = 0;
    for (; s < end && *s != 'e'; ++s) {
        if (*s == '.') continue;
        d.digits = d.digits * 10 + static_cast<uint64_t>(*s - '0');
        ++n;
    }
    int e = 0;
    std::from_chars(s + 1 + (s[1] == '+'), end, e);
    d.exp = e - (n - 1);
    return d;
}

// Whether the decimal is exactly the (positive, finite) double m.
bool decimal_is(Decimal d, double m) {
    int b;
    const double fr = std::frexp(m, &b);
    auto mant = static_cast<uint64_t>(std::ldexp(fr, 53));
    b -= 53;
    while (!(mant & 1)) {
        mant >>= 1;
        ++b;
    }
    int twos = 0;
    while (!(d.digits & 1)) {
        d.digits >>= 1;
        ++twos;
    }
    // d = odd x 5^exp x 2^(exp + twos); m = mant x 2^b, both odd parts in lowest terms.
    if (d.exp >= 0) {
        for (int i = 0; i < d.exp; ++i) {
            if (d.digits > (uint64_t{1} << 53)) return false;
            d.digits *= 5;
        }
    } else {
        for (int i = 0; i < -d.exp; ++i) {
            if (d.digits % 5) return false;
            d.digits /= 5;
        }
    }
    return d.digits == mant && b == d.exp + twos;
}

// The text decoder's reading of a real's text.
double read_double(const char* s, const char* end) {
    double d;
    auto [p, ec] = std::from_chars(s, end, d);
    if (ec == std::errc() && p == end) return d;
    return std::strtod(std::string(s, end).c_str(), nullptr);
}

// "{digits}e{exp}" into t; returns the end.
char* put_decimal(char* t, char* end, Decimal c) {
    char* p = std::to_chars(t, end, c.digits).ptr;
    *p++ = 'e';
    return std::to_chars(p, end, c.exp).ptr;
}

// A real's text is its shortest decimal that lies strictly between the real's rounding bounds
// (the midpoints to its neighbours), which the text decoder reads as a double. to_chars gives the
// same shortest digits except that, for an even mantissa, it also takes a decimal lying exactly
// on a bound; then the next candidates are tried as the server does. (Scientific form: the fixed
// form writes a large integral value with all its digits, not the shortest ones.)
[[gnu::noinline]] double float4_as_text_reads(float f) {
    if (std::isnan(f)) return std::numeric_limits<double>::quiet_NaN();
    if (std::isinf(f)) return f < 0 ? -HUGE_VAL : HUGE_VAL;
    if (f == 0) return std::signbit(f) ? -0.0 : 0.0;
    const double sign = std::signbit(f) ? -1.0 : 1.0;
    const float a = std::fabs(f);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    uint32_t bits;
    std::memcpy(&bits, &a, 4);
    if (bits & 1) return sign * read_double(buf, r.ptr);
    const double x = a;
    const double below = std::nextafter(a, 0.0f);
    const double above = a == std::numeric_limits<float>::max()
                             ? x + (x - below)
                             : static_cast<double>(std::nextafter(a, HUGE_VALF));
    const double low = x - (x - below) / 2, high = x + (above - x) / 2;
    Decimal d = decimal_of(buf, r.ptr);
    if (!decimal_is(d, low) && !decimal_is(d, high)) return sign * read_double(buf, r.ptr);
    // Strictly inside the bounds: reads back as the real (ties go to the even real, which this
    // one is) and is neither bound itself.
    char t[48];
    auto inside = [&](Decimal c) {
        char* e = put_decimal(t, t + sizeof t, c);
        float back;
        auto [p, ec] = std::from_chars(t, e, back);
        return ec == std::errc() && back == a && !decimal_is(c, low) && !decimal_is(c, high);
    };
    int n = 1;
    for (uint64_t v = d.digits; v >= 10; v /= 10) ++n;
    for (int prec = n; prec <= 9; ++prec) {
        r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, prec - 1);
        const Decimal c = decimal_of(buf, r.ptr);
        if (inside(c)) return sign * read_double(buf, r.ptr);
        // The nearest candidate on the other side of the real.
        Decimal o = c;
        uint64_t lowest = 1;
        for (int i = 1; i < prec; ++i) lowest *= 10;
        if (read_double(buf, r.ptr) > x) {
            if (o.digits == lowest) {
                o.digits = lowest * 10 - 1;
                --o.exp;
            } else {
                --o.digits;
            }
        } else {
            ++o.digits;
        }
        if (inside(o)) return sign * read_double(t, put_decimal(t, t + sizeof t, o));
    }
    return sign * x;  // nine digits always lie inside; not reached
}

// An address as the server writes it: IPv4 as four decimal octets, IPv6 as hexadecimal groups
// with the longest run of two or more zero groups (the first of equal runs) written "::" and an
// embedded IPv4 address in dotted form after six zero groups, after five and ffff, or after seven
// when the last group is not 1; then "/bits" unless all bits count, and always for cidr.
[[gnu::noinline]] void decode_inet(uint32_t oid, const char* data, int len, Value& out) {
    if (len < 4) malformed(oid, "short header");
    const auto family = static_cast<unsigned char>(data[0]);
    const auto bits = static_cast<unsigned char>(data[1]);
    const bool cidr = data[2] != 0;
    const int nb = static_cast<unsigned char>(data[3]);
    const auto* a = reinterpret_cast<const unsigned char*>(data + 4);
    const int max_bits = family == 2 ? 32 : 128;
    if ((family != 2 && family != 3) || nb != max_bits / 8 || len != 4 + nb || bits > max_bits) {
        malformed(oid, "bad address");
    }
    char buf[64];
    char* p = buf;
    auto dotted = [&](const unsigned char* q) {
        for (int i = 0; i < 4; ++i) {
            if (i) *p++ = '.';
            p = put_uint(p, q[i], 1);
        }
    };
    if (family == 2) {
        dotted(a);
    } else {
        static const char hex[] = "0123456789abcdef";
        unsigned words[8];
        for (int i = 0; i < 8; ++i) words[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
        int best = -1, best_len = 0;
        for (int i = 0; i < 8;) {
            if (words[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && words[j] == 0) ++j;
            if (j - i > best_len) {
                best = i;
                best_len = j - i;
            }
            i = j;
        }
        if (best_len < 2) best = -1;
        for (int i = 0; i < 8; ++i) {
            if (best != -1 && i >= best && i < best + best_len) {
                if (i == best) *p++ = ':';
                continue;
            }
            if (i != 0) *p++ = ':';
            if (i == 6 && best == 0 &&
                (best_len == 6 || (best_len == 7 && words[7] != 1) ||
                 (best_len == 5 && words[5] == 0xffff))) {
                dotted(a + 12);
                break;
            }
            bool lead = true;
            for (int shift = 12; shift >= 0; shift -= 4) {
                const unsigned nib = (words[i] >> shift) & 15;
                if (lead && nib == 0 && shift > 0) continue;
                lead = false;
                *p++ = hex[nib];
            }
        }
        if (best != -1 && best + best_len == 8) *p++ = ':';
    }
    if (cidr || bits != max_bits) {
        *p++ = '/';
        p = put_uint(p, bits, 1);
    }
    text_value(out, Kind::Inet, buf, static_cast<size_t>(p - buf));
}

// A date or timestamp whose text is `buf`: the model holds years 1 to 9999, the others stay
// texts, as in text format. False for such a text.
bool date_value(Value& out, Kind kind, const char* buf, size_t n, int64_t year, int month, int day,
                bool bc) {
    if (bc || year > 9999) {
        text_value(out, Kind::Text, buf, n);
        return false;
    }
    out.date.year = static_cast<int>(year);
    out.date.month = month;
    out.date.day = day;
    text_value(out, kind, buf, n);
    return true;
}

[[gnu::noinline]] void decode_date(uint32_t oid, const char* data, int len, Value& out) {
    need(oid, len, 4);
    const auto days = static_cast<int32_t>(get32(data));
    if (days == INT32_MIN) return text_value(out, Kind::Text, "-infinity", 9);
    if (days == INT32_MAX) return text_value(out, Kind::Text, "infinity", 8);
    char buf[32];
    int64_t year;
    int month, day;
    bool bc;
    char* p = put_date(buf, days, year, month, day, bc);
    if (bc) {
        std::memcpy(p, " BC", 3);
        p += 3;
    }
    date_value(out, Kind::Date, buf, static_cast<size_t>(p - buf), year, month, day, bc);
}

[[gnu::noinline]] void decode_time(uint32_t oid, const char* data, int len, Value& out) {
    need(oid, len, 8);
    const auto us = static_cast<int64_t>(get64(data));
    if (us < 0 || us > DAY_US) malformed(oid, "out of range");
    char buf[32];
    TimeOfDay t;
    char* p = put_time(buf, us, t);
    const size_t n = static_cast<size_t>(p - buf);
    if (t.hour > 23) return text_value(out, Kind::Text, buf, n);  // 24:00:00
    out.time = t;
    return text_value(out, Kind::Time, buf, n);
}

[[gnu::noinline]] void decode_timetz(uint32_t oid, const char* data, int len, Value& out) {
    need(oid, len, 12);
    const auto us = static_cast<int64_t>(get64(data));
    const auto west = static_cast<int32_t>(get32(data + 8));
    if (us < 0 || us > DAY_US) malformed(oid, "out of range");
    if (west < -86400 || west > 86400) malformed(oid, "zone out of range");
    char buf[48];
    TimeOfDay t;
    char* p = put_time(buf, us, t);
    p = put_zone(p, west);
    const size_t n = static_cast<size_t>(p - buf);
    if (t.hour > 23) return text_value(out, Kind::Text, buf, n);
    t.offset_seconds = -west;
    out.time = t;
    return text_value(out, Kind::Time, buf, n);
}

// A timestamp; with a zone, as a session in UTC writes it (the offset +00 before any BC).
[[gnu::noinline]] void decode_timestamp(uint32_t oid, const char* data, int len, Value& out) {
    need(oid, len, 8);
    const auto ts = static_cast<int64_t>(get64(data));
    if (ts == INT64_MIN) return text_value(out, Kind::Text, "-infinity", 9);
    if (ts == INT64_MAX) return text_value(out, Kind::Text, "infinity", 8);
    int64_t days = ts / DAY_US;
    int64_t us = ts - days * DAY_US;
    if (us < 0) {
        us += DAY_US;
        --days;
    }
    char buf[48];
    int64_t year;
    int month, day;
    bool bc;
    char* p = put_date(buf, days, year, month, day, bc);
    *p++ = ' ';
    TimeOfDay t;
    p = put_time(p, us, t);
    const bool zone = oid == 1184;
    if (zone) {
        std::memcpy(p, "+00", 3);
        p += 3;
        t.offset_seconds = 0;
    }
    if (bc) {
        std::memcpy(p, " BC", 3);
        p += 3;
    }
    if (date_value(out, Kind::Timestamp, buf, static_cast<size_t>(p - buf), year, month, day, bc))
        out.time = t;
}

[[gnu::noinline]] void decode_uuid(uint32_t oid, const char* data, int len, Value& out) {
    need(oid, len, 16);
    static const char hex[] = "0123456789abcdef";
    char buf[36];
    char* p = buf;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        const auto b = static_cast<unsigned char>(data[i]);
        *p++ = hex[b >> 4];
        *p++ = hex[b & 15];
    }
    return text_value(out, Kind::Uuid, buf, sizeof buf);
}

[[gnu::noinline]] void decode_bits(uint32_t oid, const char* data, int len, Value& out) {
    // One '0' or '1' per bit, the first bit the highest of the first byte.
    if (len < 4) malformed(oid, "short header");
    const auto bits = static_cast<int32_t>(get32(data));
    if (bits < 0 || (bits + 7) / 8 != len - 4) malformed(oid, "wrong length");
    out.kind = Kind::Text;
    out.text.resize(static_cast<size_t>(bits));
    for (int32_t i = 0; i < bits; ++i) {
        out.text[static_cast<size_t>(i)] = (data[4 + i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    }
    return;
}

void decode_scalar(uint32_t oid, Op op, const char* data, int len, Value& out) {
    switch (op) {
        case BOOL:
            need(oid, len, 1);
            out.kind = Kind::Bool;
            out.boolean = data[0] != 0;
            return;
        case INT2:
            need(oid, len, 2);
            out.kind = Kind::Int;
            out.integer = static_cast<int16_t>(get16(data));
            return;
        case INT4:
            need(oid, len, 4);
            out.kind = Kind::Int;
            out.integer = static_cast<int32_t>(get32(data));
            return;
        case INT8:
            need(oid, len, 8);
            out.kind = Kind::Int;
            out.integer = static_cast<int64_t>(get64(data));
            return;
        case UINT4:
            need(oid, len, 4);
            out.kind = Kind::Int;
            out.integer = get32(data);
            return;
        case UINT8: {
            need(oid, len, 8);
            const uint64_t u = get64(data);
            if (u <= static_cast<uint64_t>(INT64_MAX)) {
                out.kind = Kind::Int;
                out.integer = static_cast<int64_t>(u);
            } else {
                out.kind = Kind::UInt;
                out.uinteger = u;
            }
            return;
        }
        case FLOAT4: {
            need(oid, len, 4);
            const uint32_t bits = get32(data);
            float f;
            std::memcpy(&f, &bits, 4);
            out.kind = Kind::Float;
            out.real = float4_as_text_reads(f);
            return;
        }
        case FLOAT8: {
            need(oid, len, 8);
            const uint64_t bits = get64(data);
            double d;
            std::memcpy(&d, &bits, 8);
            out.kind = Kind::Float;
            // Every NaN is written "NaN", which reads back as the one quiet NaN.
            out.real = std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d;
            return;
        }
        case NUMERIC:
            return decode_numeric(data, len, out);
        case TEXT:
            return text_value(out, Kind::Text, data, static_cast<size_t>(len));
        case CHAR: {
            need(oid, len, 1);
            const auto c = static_cast<unsigned char>(data[0]);
            out.kind = Kind::Text;
            if (c == 0) {
                out.text.clear();
            } else if (c & 0x80) {
                const char esc[4] = {'\\', static_cast<char>('0' + (c >> 6)),
                                     static_cast<char>('0' + ((c >> 3) & 7)),
                                     static_cast<char>('0' + (c & 7))};
                out.text.assign(esc, 4);
            } else {
                out.text.assign(1, static_cast<char>(c));
            }
            return;
        }
        case BYTES:
            return text_value(out, Kind::Bytes, data, static_cast<size_t>(len));
        case UUID:
            return decode_uuid(oid, data, len, out);
        case JSON:
            return text_value(out, Kind::Json, data, static_cast<size_t>(len));
        case JSONB:
            if (len < 1 || data[0] != 1) malformed(oid, "unknown jsonb version");
            return text_value(out, Kind::Json, data + 1, static_cast<size_t>(len - 1));
        case DATE:
            return decode_date(oid, data, len, out);
        case TIME:
            return decode_time(oid, data, len, out);
        case TIMETZ:
            return decode_timetz(oid, data, len, out);
        case TIMESTAMP:
        case TIMESTAMPTZ:
            return decode_timestamp(oid, data, len, out);
        case INET:
            return decode_inet(oid, data, len, out);
        case MACADDR:
        case MACADDR8: {
            // Lower-case hexadecimal byte pairs joined by colons.
            const int n = op == MACADDR ? 6 : 8;
            need(oid, len, n);
            static const char hex[] = "0123456789abcdef";
            char buf[24];
            char* p = buf;
            for (int i = 0; i < n; ++i) {
                if (i) *p++ = ':';
                const auto b = static_cast<unsigned char>(data[i]);
                *p++ = hex[b >> 4];
                *p++ = hex[b & 15];
            }
            return text_value(out, Kind::Text, buf, static_cast<size_t>(p - buf));
        }
        case TID: {
            // (block,offset)
            need(oid, len, 6);
            char buf[24];
            char* p = buf;
            *p++ = '(';
            p = put_uint(p, get32(data), 1);
            *p++ = ',';
            p = put_uint(p, get16(data + 4), 1);
            *p++ = ')';
            return text_value(out, Kind::Text, buf, static_cast<size_t>(p - buf));
        }
        case BITS:
            return decode_bits(oid, data, len, out);
        case ARRAY:
        case UNKNOWN:
            break;
    }
    malformed(oid, "no binary decoder for this type");
}

// The elements of one dimension (and the dimensions below it) from `p`.
void decode_dims(const BinaryDecoder& col, const int32_t* dims, int ndim, const char*& p,
                 const char* end, Value& out) {
    out.kind = Kind::Array;
    out.element = col.elem_kind;
    out.items.reserve(static_cast<size_t>(dims[0]));
    for (int i = 0; i < dims[0]; ++i) {
        out.items.emplace_back();
        Value& item = out.items.back();
        if (ndim > 1) {
            decode_dims(col, dims + 1, ndim - 1, p, end, item);
            continue;
        }
        if (end - p < 4) malformed(col.oid, "truncated element");
        const auto n = static_cast<int32_t>(get32(p));
        p += 4;
        if (n == -1) continue;  // null element
        if (n < 0 || end - p < n) malformed(col.oid, "truncated element");
        decode_scalar(col.elem, static_cast<Op>(col.elem_op), p, n, item);
        p += n;
    }
}

void decode_array(const BinaryDecoder& col, const char* data, int len, Value& out) {
    constexpr int MAX_DIMS = 6;
    if (len < 12) malformed(col.oid, "short header");
    const auto ndim = static_cast<int32_t>(get32(data));
    const uint32_t flags = get32(data + 4);
    const uint32_t elem = get32(data + 8);
    if (ndim < 0 || ndim > MAX_DIMS || flags > 1) malformed(col.oid, "bad header");
    if (elem != col.elem) malformed(col.oid, "unexpected element type");
    if (len < 12 + 8 * ndim) malformed(col.oid, "short header");
    int32_t dims[MAX_DIMS];
    for (int i = 0; i < ndim; ++i) {
        dims[i] = static_cast<int32_t>(get32(data + 12 + 8 * i));
        if (dims[i] < 0 || dims[i] > len) malformed(col.oid, "bad dimension");
    }
    out.kind = Kind::Array;
    out.element = col.elem_kind;
    if (ndim == 0) return;
    const char* p = data + 12 + 8 * ndim;
    const char* end = data + len;
    decode_dims(col, dims, ndim, p, end, out);
    if (p != end) malformed(col.oid, "trailing bytes");
}

}  // namespace

bool binary_safe(uint32_t type_oid) {
    return binary_safe(type_oid, 0);
}

bool binary_safe(uint32_t type_oid, int server_version) {
    return binary_safe(type_oid, server_version, std::string_view());
}

bool binary_safe(uint32_t type_oid, int server_version, std::string_view time_zone) {
    // The zones whose offset is zero at every instant.
    static constexpr std::string_view UTC_ZONES[] = {
        "UTC",     "Etc/UTC",   "UCT",           "Etc/UCT", "GMT",
        "Etc/GMT", "Universal", "Etc/Universal", "Zulu",    "Etc/Zulu"};
    bool utc = false;
    for (std::string_view z : UTC_ZONES) utc = utc || time_zone == z;
    if (op_of(type_oid) != UNKNOWN) return scalar_safe(type_oid, server_version, utc);
    const ColumnDecoder text = decoder_for(type_oid);
    return text.array && scalar_safe(text.elem, server_version, utc);
}

BinaryDecoder binary_decoder_for(uint32_t type_oid) {
    BinaryDecoder d;
    d.oid = type_oid;
    d.op = op_of(type_oid);
    if (d.op == UNKNOWN) {
        // Arrays as the text decoder knows them: its element type and kind.
        const ColumnDecoder text = decoder_for(type_oid);
        if (text.array && op_of(text.elem) != UNKNOWN) {
            d.op = ARRAY;
            d.elem = text.elem;
            d.elem_op = op_of(text.elem);
            d.elem_kind = text.elem_kind;
        }
    }
    return d;
}

void decode_binary(const BinaryDecoder& column, const char* data, int len, Value& out) {
    if (column.op == ARRAY) return decode_array(column, data, len, out);
    if (column.op == UNKNOWN) malformed(column.oid, "no binary decoder for this type");
    decode_scalar(column.oid, static_cast<Op>(column.op), data, len, out);
}

void decode_binary(uint32_t type_oid, const char* data, int len, Value& out) {
    out.clear();
    const Op op = op_of(type_oid);
    if (op != UNKNOWN) return decode_scalar(type_oid, op, data, len, out);
    decode_binary(binary_decoder_for(type_oid), data, len, out);
}

}  // namespace quorvel::dbdrivers::pg
