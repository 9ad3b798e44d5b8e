// The values that target-database drivers deliver: one cell of a result row, or one parameter of
// a statement. A `Value` keeps what the client library reported with no loss (exact decimals as
// their text, byte strings as raw bytes, timestamps with or without their UTC offset, arrays with
// their element kind), so that the editor can convert every cell exactly once, in one place.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::dbdrivers {

enum class Kind {
    Null,
    Bool,       // boolean
    Int,        // integer (int64 in `integer`)
    UInt,       // unsigned integer above INT64_MAX (MySQL BIGINT UNSIGNED), in `uinteger`
    Float,      // floating point, in `real` (may be NaN or infinite)
    Decimal,    // exact decimal: `text` holds the server's text ("12.50", "NaN", "-0.001")
    Text,       // character data, UTF-8 in `text`; also anything the drivers do not model
    Bytes,      // byte string: raw bytes in `text`
    Date,       // `date`
    Time,       // time of day: `time` (with `time.offset_seconds` for time with time zone)
    Timestamp,  // `date` + `time` (offset set for timestamp with time zone)
    Duration,   // PostgreSQL interval / MySQL TIME: `duration`
    Uuid,       // canonical lower-case text with hyphens in `text`
    Inet,       // network address or network, standard text ("10.0.0.1", "10.0.0.0/8") in `text`
    Json,       // JSON document text, exactly as the server sent it, in `text`
    Array,      // PostgreSQL array: `items`, element kind in `element`
};

// Returns the lower-case name of a kind ("null", "int", "timestamp", ...). Thread-safe.
const char* kind_name(Kind k);

struct Date {
    int year = 1;  // 1..9999; dates the model cannot hold (BC, infinity) arrive as Kind::Text
    int month = 1;
    int day = 1;
};

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    std::optional<int> offset_seconds;  // UTC offset east of Greenwich, when the value carries one
};

// A signed span normalised like a day/second pair: `days` may be negative, `microseconds` is
// always in [0, 86400e6). Minus one hour is days = -1, microseconds = 23 h. PostgreSQL month and
// year parts count as 30 and 365 days.
struct Duration {
    int64_t days = 0;
    int64_t microseconds = 0;
};

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    int64_t integer = 0;
    uint64_t uinteger = 0;
    double real = 0;
    std::string text;  // Decimal, Text, Bytes, Uuid, Inet, Json; for temporal kinds the raw text
    Date date;
    TimeOfDay time;
    Duration duration;
    std::vector<Value> items;   // Array elements (nested arrays are Arrays themselves)
    Kind element = Kind::Text;  // Array element kind

    bool is_null() const { return kind == Kind::Null; }
    // Back to a null value (equal to Value()), keeping the text's buffer for the next use.
    void clear() {
        kind = Kind::Null;
        boolean = false;
        integer = 0;
        uinteger = 0;
        real = 0;
        text.clear();
        date = Date();
        time = TimeOfDay();
        duration = Duration();
        if (!items.empty()) items.clear();
        element = Kind::Text;
    }

    static Value null() { return Value{}; }
    static Value of_bool(bool b);
    static Value of_int(int64_t i);
    static Value of_float(double d);
    static Value of_text(std::string s);
    static Value of_bytes(std::string raw);
    static Value of_decimal(std::string s);

    // Parameter from a JSON value of the result grid: null, boolean, integer (unsigned above
    // INT64_MAX), floating point or text; arrays and objects become Kind::Json with their dump.
    static Value from_json(const nlohmann::json& j);

    // Plain text of the value as it would be sent as a statement parameter: numbers in decimal,
    // booleans "true"/"false", texts unchanged. Null gives an empty text (check is_null first).
    std::string param_text() const;

    bool operator==(const Value& o) const;
};

using Row = std::vector<Value>;

// Ordered (name, value) pairs: the order is the order of the generated SQL.
using NamedValues = std::vector<std::pair<std::string, Value>>;

}  // namespace quorvel::dbdrivers
