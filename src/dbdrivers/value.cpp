// Construction helpers of the driver value model, and the small shared pieces of the driver
// contract that do not depend on an engine (error text, identifier quoting, the short scope).
#include "dbdrivers/value.h"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "dbdrivers/driver.h"

namespace quorvel::dbdrivers {

// Pure mapping with no shared state: each case returns a string literal, so the pointer stays
// valid for the whole run and must not be freed.
const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Int:
            return "int";
        case Kind::UInt:
            return "uint";
        case Kind::Float:
            return "float";
        case Kind::Decimal:
            return "decimal";
        case Kind::Text:
            return "text";
        case Kind::Bytes:
            return "bytes";
        case Kind::Date:
            return "date";
        case Kind::Time:
            return "time";
        case Kind::Timestamp:
            return "timestamp";
        case Kind::Duration:
            return "duration";
        case Kind::Uuid:
            return "uuid";
        case Kind::Inet:
            return "inet";
        case Kind::Json:
            return "json";
        case Kind::Array:
            return "array";
    }
    // Reached only when `k` holds a number that is not one of the enumerators, for example after a
    // cast.
    return "?";
}

Value Value::of_bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
}
Value Value::of_int(int64_t i) {
    Value v;
    v.kind = Kind::Int;
    v.integer = i;
    return v;
}
Value Value::of_float(double d) {
    Value v;
    v.kind = Kind::Float;
    v.real = d;
    return v;
}
Value Value::of_text(std::string s) {
    Value v;
    v.kind = Kind::Text;
    v.text = std::move(s);
    return v;
}
Value Value::of_bytes(std::string raw) {
    Value v;
    v.kind = Kind::Bytes;
    v.text = std::move(raw);
    return v;
}
Value Value::of_decimal(std::string s) {
    Value v;
    v.kind = Kind::Decimal;
    v.text = std::move(s);
    return v;
}

// The order of the tests matters: `is_number_integer` is also true for unsigned numbers, so the
// unsigned test must come first or a value above INT64_MAX would be read as a signed one.
Value Value::from_json(const nlohmann::json& j) {
    if (j.is_null()) return null();
    if (j.is_boolean()) return of_bool(j.get<bool>());
    if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        // Unsigned numbers that fit become Int, so 5 has the same kind whether the parser stored
        // it signed or unsigned. 9223372036854775808, one above INT64_MAX, becomes UInt. This
        // matters because operator== never treats two different kinds as equal.
        if (u <= static_cast<uint64_t>(INT64_MAX)) return of_int(static_cast<int64_t>(u));
        Value v;
        v.kind = Kind::UInt;
        v.uinteger = u;
        return v;
    }
    if (j.is_number_integer()) return of_int(j.get<int64_t>());
    if (j.is_number_float()) return of_float(j.get<double>());
    if (j.is_string()) return of_text(j.get<std::string>());
    Value v;
    v.kind = Kind::Json;
    v.text = j.dump();
    return v;
}

namespace {
std::string fmt_double(double d) {
    // Shortest text that reads back to the same double.
    char buf[64];
    // Fifteen digits are enough for a value such as 0.1, which gives "0.1"; 0.1 + 0.2 needs 17 and
    // gives "0.30000000000000004". NaN compares unequal to itself, so it runs through all three
    // precisions and keeps the last text.
    for (int prec = 15; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    return buf;
}

std::string two(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

// The fraction appears only when it is not zero, and then with six digits: 5 microseconds give
// ".000005". An offset is written even when it is zero ("+00:00"), so a time with an offset of
// zero differs from a time without one.
std::string time_text(const TimeOfDay& t) {
    std::string s = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
    if (t.microsecond) {
        char b[16];
        std::snprintf(b, sizeof b, ".%06d", t.microsecond);
        s += b;
    }
    if (t.offset_seconds) {
        int o = *t.offset_seconds;
        s += o < 0 ? "-" : "+";
        // The sign is already written, so the parts are computed from the absolute value. An
        // offset of -19800 gives "-", then 19800 / 3600 = 5 and 19800 / 60 % 60 = 30, so "-05:30".
        // Dividing the negative number would put a minus sign into both parts.
        o = o < 0 ? -o : o;
        s += two(o / 3600) + ":" + two(o / 60 % 60);
        if (o % 60) s += ":" + two(o % 60);
    }
    return s;
}
std::string date_text(const Date& d) {
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d", d.year, d.month, d.day);
    return b;
}
}  // namespace

std::string Value::param_text() const {
    switch (kind) {
        case Kind::Null:
            return "";
        case Kind::Bool:
            return boolean ? "true" : "false";
        case Kind::Int:
            return std::to_string(integer);
        case Kind::UInt:
            return std::to_string(uinteger);
        case Kind::Float:
            return fmt_double(real);
        case Kind::Date:
            return date_text(date);
        case Kind::Time:
            return time_text(time);
        case Kind::Timestamp:
            return date_text(date) + " " + time_text(time);
        case Kind::Duration: {
            int64_t us = duration.microseconds;
            return std::to_string(duration.days) + " days " + std::to_string(us / 3600000000LL) +
                   ":" + two(static_cast<int>(us / 60000000 % 60)) + ":" +
                   two(static_cast<int>(us / 1000000 % 60)) + "." + std::to_string(us % 1000000);
        }
        case Kind::Array: {
            // PostgreSQL array literal; elements quoted.
            std::string s = "{";
            for (size_t i = 0; i < items.size(); ++i) {
                if (i) s += ",";
                // A null element is the bare word NULL. A text element that happens to read NULL
                // is quoted below, which keeps the two apart for PostgreSQL.
                if (items[i].is_null()) {
                    s += "NULL";
                    continue;
                }
                s += '"';
                for (char c : items[i].param_text()) {
                    // Quotes and backslashes would otherwise end or alter the quoted element. The
                    // text a"b becomes "a\"b" inside the braces.
                    if (c == '"' || c == '\\') s += '\\';
                    s += c;
                }
                s += '"';
            }
            return s + "}";
        }
        // The remaining kinds (Decimal, Text, Bytes, Uuid, Inet, Json) already hold their form in
        // `text`. For Bytes this is the raw data, which may contain zero bytes, so callers must
        // use the string's length.
        default:
            return text;
    }
}

// Kinds are compared first, so Int 1 and Float 1.0 are unequal. Floats follow the language's rule,
// by which NaN is not equal to itself.
bool Value::operator==(const Value& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::Null:
            return true;
        case Kind::Bool:
            return boolean == o.boolean;
        case Kind::Int:
            return integer == o.integer;
        case Kind::UInt:
            return uinteger == o.uinteger;
        case Kind::Float:
            return real == o.real;
        case Kind::Date:
            return param_text() == o.param_text();
        case Kind::Time:
        case Kind::Timestamp:
            // Comparing the written form includes the offset: 12:00:00+00:00 and 13:00:00+01:00
            // name the same moment but are unequal here.
            return param_text() == o.param_text();
        case Kind::Duration:
            return duration.days == o.duration.days &&
                   duration.microseconds == o.duration.microseconds;
        case Kind::Array:
            return element == o.element && items == o.items;
        default:
            return text == o.text;
    }
}

// ---- shared pieces of the driver contract ----

std::string error_text(const std::exception& e) {
    // Only a MySQL error with a nonzero number gets the "(number) " prefix, and its message is not
    // trimmed. Other exceptions lose surrounding white space, and a message of white space alone
    // becomes empty.
    if (auto* t = dynamic_cast<const TargetError*>(&e);
        t && t->engine() == "mysql" && t->number() != 0) {
        return "(" + std::to_string(t->number()) + ") " + t->what();
    }
    std::string s = e.what();
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t end = s.find_last_not_of(" \t\r\n");
    return s.substr(b, end - b + 1);
}

// An embedded double quote is doubled so that it cannot end the identifier: a"b becomes "a""b".
std::string quote_pg_ident(const std::string& name) {
    std::string s = "\"";
    for (char c : name) {
        if (c == '"') s += '"';
        s += c;
    }
    return s + "\"";
}

// With `for_params` each percent sign is doubled as well, for statement text in which a single %
// would introduce a placeholder. The name a%b becomes `a%%b` with the flag and `a%b` without it.
std::string quote_my_ident(const std::string& name, bool for_params) {
    std::string s = "`";
    for (char c : name) {
        if (c == '`') s += '`';
        if (c == '%' && for_params) s += '%';
        s += c;
    }
    return s + "`";
}

// Exact, case-sensitive search that returns the first match or null. The pointer refers into
// `columns`, so it is valid only while that vector is neither changed nor destroyed.
const TableColumn* TableMeta::column(const std::string& n) const {
    for (const auto& c : columns) {
        if (c.name == n) return &c;
    }
    return nullptr;
}

// Whatever was not committed is rolled back before the connection is closed. The rollback's
// exceptions stop here because one leaving a destructor would end the process, and because `close`
// must still be reached.
ShortConnection::~ShortConnection() {
    if (!conn_) return;
    try {
        conn_->rollback();
    } catch (...) {
        // A failing rollback (lost connection) changes nothing for the caller.
    }
    conn_->close();
}

}  // namespace quorvel::dbdrivers
