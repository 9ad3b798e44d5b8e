// The value conversion on values built by hand: the boundaries and layouts that servers rarely
// produce on demand (2^53 edges, day-count signs, bytes at the 32-byte cut, broken UTF-8).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sqlsession/sqlsession.h"

namespace quorvel::sqlsession {
namespace {

using dbdrivers::Kind;
using dbdrivers::Value;

// Sets the tag alone. The builders below each start from this and then fill the field that belongs
// to their kind, so a new builder has to do both for the conversion to have something to read.
Value of(Kind k) {
    Value v;
    v.kind = k;
    return v;
}
// Unsigned values travel in their own field, which lets a case go past the signed maximum, up to
// 18446744073709551615.
Value uint_of(std::uint64_t u) {
    Value v = of(Kind::UInt);
    v.uinteger = u;
    return v;
}
// Days and microseconds are stored exactly as given, with no carrying between them. That lets a
// case hold 100 hours in the microseconds alone, or a negative microsecond part, and leaves the
// normalising to the code under test.
Value dur(std::int64_t days, std::int64_t us) {
    Value v = of(Kind::Duration);
    v.duration = {days, us};
    return v;
}
// The offset is in seconds east of UTC: 7 * 3600 is expected as +07:00 and -12600 as -03:30. An
// empty offset gives no suffix at all, while an offset of 0 gives +00:00. Nothing is
// range-checked, so hour 24 and year 12345 can be passed too.
Value ts(int y, int mo, int d, int h, int mi, int s, int us, std::optional<int> off) {
    Value v = of(Kind::Timestamp);
    v.date = {y, mo, d};
    v.time = {h, mi, s, us, off};
    return v;
}
// Serves the kinds whose payload is plain text, here Text, Json, Uuid and Inet. A literal with a
// NUL inside must come in as a std::string with an explicit length, because conversion from a char
// pointer stops at the first NUL.
Value text_of(Kind k, std::string t) {
    Value v = of(k);
    v.text = std::move(t);
    return v;
}
// The element kind is given separately from the items, so an empty array still has one. For a
// nested array the outer call names the innermost kind: the 2 by 2 integer case passes Kind::Int
// at both levels.
Value array_of(Kind elem, std::vector<Value> items) {
    Value v = of(Kind::Array);
    v.element = elem;
    v.items = std::move(items);
    return v;
}

TEST(Jsonable, ValuesBuiltByHand) {
    // Up to 2^53 a double holds every integer exactly; 2^53 + 1 would round back to
    // 9007199254740992 in a reader that uses doubles. So both signs are expected as bare numbers
    // at the edge and as quoted strings one step beyond it.
    constexpr std::int64_t P53 = 9007199254740992LL;
    // The 64 hex digits of 32 bytes of 0xff. The 32-byte and 40-byte cases share this prefix; only
    // the longer one gets an ellipsis, and its suffix still gives the full size of 40 bytes.
    std::string hex32;
    for (int i = 0; i < 32; ++i) hex32 += "ff";
    // The expected text is the complete JSON dump, so a value that converts to a string carries
    // its surrounding quotes and its escapes here as well.
    struct Case {
        Value v;
        std::string json;
    };
    // Durations borrow from the day so that only the day count is negative: minus one second is -1
    // day plus 86399 s, hence "-1 day, 23:59:59", and 100 hours become 4 days and 4 hours. Arrays
    // and JSON objects become one string holding JSON text, so inner quotes are escaped once more
    // and the backslash of a bytes cell appears four times in the dump. Inside that string 2^53 +
    // 1 stays unquoted, and NaN and Infinity appear as bare words.
    std::vector<Case> cases = {
        {Value::null(), "null"},
        {Value::of_bool(true), "true"},
        {Value::of_bool(false), "false"},
        {Value::of_int(P53), "9007199254740992"},
        {Value::of_int(-P53), "-9007199254740992"},
        {Value::of_int(P53 + 1), "\"9007199254740993\""},
        {Value::of_int(-P53 - 1), "\"-9007199254740993\""},
        {Value::of_int(std::numeric_limits<std::int64_t>::min()), "\"-9223372036854775808\""},
        {uint_of(18446744073709551615ULL), "\"18446744073709551615\""},
        {Value::of_float(0.5), "0.5"},
        {Value::of_decimal("12.50"), "\"12.50\""},
        {Value::of_decimal("-0.001"), "\"-0.001\""},
        {Value::of_decimal("0.0000001"), "\"1E-7\""},
        {Value::of_decimal("0.00000010"), "\"1.0E-7\""},
        {Value::of_decimal("1000"), "\"1000\""},
        {Value::of_decimal("1E+3"), "\"1E+3\""},
        {Value::of_decimal("-0"), "\"-0\""},
        {Value::of_decimal("NaN"), "\"NaN\""},
        {Value::of_decimal("-Infinity"), "\"-Infinity\""},
        {ts(2024, 3, 5, 14, 7, 9, 0, std::nullopt), "\"2024-03-05 14:07:09\""},
        {ts(2024, 3, 5, 14, 7, 9, 120, std::nullopt), "\"2024-03-05 14:07:09.000120\""},
        {ts(2024, 3, 5, 14, 7, 9, 0, 7 * 3600), "\"2024-03-05 14:07:09+07:00\""},
        {ts(2024, 3, 5, 14, 7, 9, 500000, -(3 * 3600 + 1800)),
         "\"2024-03-05 14:07:09.500000-03:30\""},
        {ts(1, 1, 1, 0, 0, 0, 0, 0), "\"0001-01-01 00:00:00+00:00\""},
        {dur(0, 0), "\"0:00:00\""},
        {dur(-1, 23LL * 3600 * 1000000), "\"-1 day, 23:00:00\""},
        {dur(1, 0), "\"1 day, 0:00:00\""},
        {dur(-2, 1), "\"-2 days, 0:00:00.000001\""},
        {dur(0, 100LL * 3600 * 1000000), "\"4 days, 4:00:00\""},
        {dur(0, -1000000), "\"-1 day, 23:59:59\""},
        {Value::of_bytes(std::string(32, '\xff')), "\"\\\\x" + hex32 + " (32 bytes)\""},
        {Value::of_bytes(std::string(40, '\xff')), "\"\\\\x" + hex32 + "\u2026 (40 bytes)\""},
        {Value::of_bytes(""), "\"\\\\x (0 bytes)\""},
        {text_of(Kind::Json, "{\"z\":1,\"a\":{\"k\":[true,null,\"\u00e9\"]}}"),
         "\"{\\\"z\\\": 1, \\\"a\\\": {\\\"k\\\": [true, null, \\\"\u00e9\\\"]}}\""},
        {text_of(Kind::Json, "[]"), "\"[]\""},
        {text_of(Kind::Json, "\"s\""), "\"s\""},
        {text_of(Kind::Json, "12345678901234567"), "\"12345678901234567\""},
        {text_of(Kind::Json, "not json"), "\"not json\""},
        {array_of(Kind::Decimal,
                  {Value::of_decimal("1.5"), Value::of_decimal("0.0000001"), Value::null()}),
         "\"[\\\"1.5\\\", \\\"1E-7\\\", null]\""},
        {array_of(Kind::Float, {Value::of_float(std::nan("")), Value::of_float(INFINITY)}),
         "\"[NaN, Infinity]\""},
        {array_of(Kind::Int, {Value::of_int(P53 + 1)}), "\"[9007199254740993]\""},
        {array_of(Kind::Bytes, {Value::of_bytes("\x01")}), "\"[\\\"\\\\\\\\x01 (1 bytes)\\\"]\""},
        {text_of(Kind::Uuid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
         "\"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11\""},
        {text_of(Kind::Text, "ok \xC3\xA9 \xF0\x9F\x98\x80"), "\"ok \xC3\xA9 \xF0\x9F\x98\x80\""},
        // Broken UTF-8 is replaced sequence by sequence: a stray byte, a cut sequence, an
        // overlong form and an encoded surrogate.
        {text_of(Kind::Text,
                 "a\xff"
                 "b\xC3"),
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
        {text_of(Kind::Text, "\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {text_of(Kind::Text, "\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        Json j = jsonable(c.v);
        // Called without arguments, dump() throws on invalid UTF-8, so the broken-text cases pass
        // only if jsonable has already put in the U+FFFD replacements. The kind and text are
        // printed because all cases share this one assertion.
        EXPECT_EQ(j.dump(), c.json)
            << "kind " << dbdrivers::kind_name(c.v.kind) << " text " << c.v.text;
    }
    EXPECT_TRUE(jsonable(Value::of_bool(true)).is_boolean());
    // A non-finite number is dumped as null, so comparing text could not tell a kept NaN from a
    // null value. The stored double is read back instead, and with isnan, since NaN never equals
    // itself.
    EXPECT_TRUE(std::isnan(jsonable(Value::of_float(std::nan(""))).get<double>()));
}

// The offset may have a seconds part: the case 3600 + 2 * 60 + 3 is one hour, two minutes and
// three seconds east.
Value time_of(int h, int mi, int s, int us, std::optional<int> off) {
    Value v = of(Kind::Time);
    v.time = {h, mi, s, us, off};
    return v;
}
Value date_of(int y, int mo, int d) {
    Value v = of(Kind::Date);
    v.date = {y, mo, d};
    return v;
}

// The grid writer takes its own path for most kinds; whatever path a value takes, its text must be
// the dump of jsonable, byte for byte, and a grid must be the dump of the array of those values.
TEST(Jsonable, AppendedTextIsTheDumpOfJsonable) {
    // Used below through both the signed and the unsigned field, so each integer kind is tried at
    // the edge and just past it.
    constexpr std::int64_t P53 = 9007199254740992LL;
    // Holds the 32 control characters and the quote and backslash, which JSON requires to be
    // escaped, plus DEL and the slash, which may stay as they are. Characters are appended one at
    // a time, so the leading NUL is kept.
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    controls += "\x7f\"\\/";
    // No expected text is written here: it is computed from jsonable, so a new value needs just
    // one entry. In turn, a mistake that jsonable and the writer share goes unnoticed by this
    // test; exact layouts are pinned by the hand-written cases above.
    const std::vector<Value> values = {
        Value::null(),
        Value::of_bool(true),
        Value::of_bool(false),
        Value::of_int(0),
        Value::of_int(P53),
        Value::of_int(-P53),
        Value::of_int(P53 + 1),
        Value::of_int(-P53 - 1),
        Value::of_int(std::numeric_limits<std::int64_t>::max()),
        Value::of_int(std::numeric_limits<std::int64_t>::min()),
        uint_of(static_cast<std::uint64_t>(P53)),
        uint_of(static_cast<std::uint64_t>(P53) + 1),
        uint_of(std::numeric_limits<std::uint64_t>::max()),
        Value::of_float(0.1),
        Value::of_float(-0.0),
        Value::of_float(1e300),
        Value::of_float(5e-324),
        Value::of_float(123456789012345680.0),
        Value::of_float(std::nan("")),
        Value::of_float(INFINITY),
        Value::of_float(-INFINITY),
        Value::of_decimal("12.50"),
        Value::of_decimal("0"),
        Value::of_decimal("-0"),
        Value::of_decimal("0.5"),
        Value::of_decimal("1.5E+10"),
        Value::of_decimal("1e-10"),
        Value::of_decimal("-12.345e3"),
        Value::of_decimal("0.0000001"),
        Value::of_decimal("NaN"),
        Value::of_decimal("Infinity"),
        Value::of_decimal("-Infinity"),
        Value::of_decimal(" 7 "),
        Value::of_decimal("1.2.3"),
        text_of(Kind::Text, ""),
        text_of(Kind::Text, controls),
        text_of(Kind::Text, std::string("nul\0inside", 10)),
        text_of(Kind::Text, "ok \xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8"),
        text_of(Kind::Text,
                "a\xff"
                "b\xC3"),
        text_of(Kind::Text, "\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80"),
        text_of(Kind::Text, "12345678\x80"),
        text_of(Kind::Uuid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
        text_of(Kind::Inet, "10.0.0.0/8"),
        text_of(Kind::Inet, "bad\xfe"),
        Value::of_bytes(""),
        Value::of_bytes(std::string("\x00\x01\"\\", 4)),
        Value::of_bytes(std::string(33, '\x80')),
        date_of(2024, 2, 29),
        date_of(1, 1, 1),
        date_of(9999, 12, 31),
        time_of(0, 0, 0, 0, std::nullopt),
        time_of(23, 59, 59, 999999, std::nullopt),
        time_of(12, 0, 0, 1, 0),
        time_of(12, 0, 0, 0, -(9 * 3600 + 30 * 60)),
        time_of(12, 0, 0, 0, 3600 + 2 * 60 + 3),
        ts(2024, 3, 5, 14, 7, 9, 0, std::nullopt),
        ts(2024, 3, 5, 14, 7, 9, 120, 5 * 3600 + 45 * 60),
        ts(1, 1, 1, 0, 0, 0, 0, -(0 * 3600 + 17 * 60 + 30)),
        ts(12345, 6, 7, 8, 9, 10, 11, std::nullopt),
        ts(2024, 3, 5, 24, 0, 0, 999999, -(14 * 3600)),
        dur(0, 0),
        dur(-1, 1),
        dur(-10000, 86399999999LL),
        dur(3, 123456),
        text_of(Kind::Json, "{\"z\":1,\"a\":{\"k\":[true,null,\"\u00e9\"]}}"),
        text_of(Kind::Json, " { \"a\" : [ 1 , 2.50 , -0 , 1e2 , 1E400 , 12345678901234567890 ] } "),
        text_of(Kind::Json, "{\"esc\":\"tab\\there \\u00e9 \\ud83d\\ude00 \\u0001\"}"),
        text_of(Kind::Json, "{\"bad\":\"\xff\"}"),
        text_of(Kind::Json, "[[],[{}],[[[\"deep\"]]]]"),
        text_of(Kind::Json, "[01]"),
        text_of(Kind::Json, "{\"a\":1,}"),
        text_of(Kind::Json, "{\"a\":1,\"a\":2}"),
        text_of(Kind::Json, "\"s\""),
        text_of(Kind::Json, "\"line\\nbreak \\u0000\""),
        text_of(Kind::Json, "12345678901234567"),
        text_of(Kind::Json, "-9223372036854775809"),
        text_of(Kind::Json, "18446744073709551615"),
        text_of(Kind::Json, "42"),
        text_of(Kind::Json, "1.5e3"),
        text_of(Kind::Json, "-0"),
        text_of(Kind::Json, "true"),
        text_of(Kind::Json, "null"),
        text_of(Kind::Json, "not json"),
        text_of(Kind::Json, "\xff not json"),
        text_of(Kind::Json, ""),
        // Documents written straight into the grid, and ones that leave that way half written.
        text_of(Kind::Json, "{\"k\": 1, \"tag\": \"x1\"}"),
        text_of(Kind::Json, "{}"),
        text_of(Kind::Json, " [ ] "),
        text_of(Kind::Json, "\t{\"a\":\r\n[-1,0,true,false,null,{\"\":\"\"}]}\n"),
        text_of(Kind::Json, "{\"\xC3\xA9t\xC3\xA9\": \"\xF0\x9F\x98\x80 \x7f /\"}"),
        text_of(Kind::Json, "[1, \"two\", [3, [4, {\"five\": [6]}]], 7.5]"),
        text_of(Kind::Json, "[1, \"tw\\\"o\"]"),
        text_of(Kind::Json, "[\"a\", -01]"),
        text_of(Kind::Json, "[\"a\", 1e5]"),
        text_of(Kind::Json, "[\"raw\ttab\"]"),
        text_of(Kind::Json, "[\"open"),
        text_of(Kind::Json, "{\"a\": 1} x"),
        text_of(Kind::Json, "{\"a\" 1}"),
        text_of(Kind::Json, "[\"\xff\"]"),
        text_of(Kind::Json, std::string(600, '[') + std::string(600, ']')),
        text_of(Kind::Json, std::string(400, '[') + std::string(400, ']')),
        // Already written with ", " and ": " (as PostgreSQL writes jsonb), and near misses of
        // that form: a blank too many or too few, escapes, non-integers, broken words, trailing
        // text, and nesting on either side of the depth the one-scan copy follows.
        text_of(Kind::Json, "[1, [2, [3]], {\"b\": {}}, [], \"\"]"),
        text_of(Kind::Json, "{\"a\": \"b\", \"c\": [true, false, null, 0, -0, -12, 10]}"),
        text_of(Kind::Json, "{\"\xC3\xA9\": \"\xE2\x82\xAC x\"}"),
        text_of(Kind::Json, "{\"a\":1}"),
        text_of(Kind::Json, "{\"a\": 1,\"b\": 2}"),
        text_of(Kind::Json, "{\"a\":  1}"),
        text_of(Kind::Json, "{\"a\": 1 }"),
        text_of(Kind::Json, "[ 1]"),
        text_of(Kind::Json, "[1, 2] "),
        text_of(Kind::Json, "{\"a\": \"say \\\"hi\\\"\"}"),
        text_of(Kind::Json, "[1.0, 2]"),
        text_of(Kind::Json, "[1e3]"),
        text_of(Kind::Json, "[-]"),
        text_of(Kind::Json, "[00]"),
        text_of(Kind::Json, "[-00]"),
        text_of(Kind::Json, "[1-2]"),
        text_of(Kind::Json, "[tru]"),
        text_of(Kind::Json, "[nulls]"),
        text_of(Kind::Json, "{\"a\": 1}{"),
        text_of(Kind::Json, "{\"a\"}"),
        text_of(Kind::Json, "{\"a\": }"),
        text_of(Kind::Json, "[1, ]"),
        text_of(Kind::Json, "[, 1]"),
        text_of(Kind::Json, "{1: 2}"),
        text_of(Kind::Json, "[\"a\", \"b\xff\"]"),
        text_of(Kind::Json, std::string(64, '[') + std::string(64, ']')),
        text_of(Kind::Json, std::string(65, '[') + std::string(65, ']')),
        text_of(Kind::Json, std::string(64, '[') + std::string(63, ']')),
        array_of(Kind::Int, {}),
        array_of(Kind::Int, {Value::of_int(1), Value::null(), Value::of_int(P53 + 1)}),
        array_of(Kind::Int, {array_of(Kind::Int, {Value::of_int(1), Value::of_int(2)}),
                             array_of(Kind::Int, {Value::of_int(3), Value::of_int(4)})}),
        array_of(Kind::Float, {Value::of_float(std::nan("")), Value::of_float(-INFINITY),
                               Value::of_float(0.25)}),
        array_of(Kind::Text, {text_of(Kind::Text, "a,\"b\"\n"), text_of(Kind::Text, "\xff")}),
        array_of(Kind::Decimal, {Value::of_decimal("1E+3"), Value::of_decimal("NaN")}),
        array_of(Kind::Bytes, {Value::of_bytes("\x01"), Value::null()}),
        array_of(Kind::Timestamp, {ts(2024, 1, 2, 3, 4, 5, 6, 3600)}),
        array_of(Kind::Duration, {dur(-1, 0)}),
        array_of(Kind::Json, {text_of(Kind::Json, "{\"k\":[1,2]}"), text_of(Kind::Json, "7")}),
        array_of(Kind::Bool, {Value::of_bool(true), Value::of_bool(false)}),
    };
    // Compact output with non-ASCII characters left as they are. The replace handler turns invalid
    // UTF-8 into U+FFFD where the default one would throw and end the test before the remaining
    // values were compared.
    auto dump = [](const Json& j) {
        return j.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    // The expected grid and the input rows grow in step in the loop below, one row per value.
    Json grid = Json::array();
    std::vector<dbdrivers::Row> rows;
    for (const auto& v : values) {
        // Starting from a non-empty string shows that the call appends and leaves what was there
        // untouched, even for values whose direct path is abandoned halfway.
        std::string out = "prefix";
        append_jsonable(out, v);
        EXPECT_EQ(out, "prefix" + dump(jsonable(v)))
            << "kind " << dbdrivers::kind_name(v.kind) << " text " << v.text;
        // Two equal cells per row, so the separator between cells is checked for every value, and
        // so is a value that follows itself.
        grid.push_back(Json::array({jsonable(v), jsonable(v)}));
        rows.push_back({v, v});
    }
    std::string text;
    append_grid(text, rows);
    EXPECT_EQ(text, dump(grid));
    // One row of every value: cells written in place and cells of the general writer follow
    // each other in every order.
    Json wide = Json::array();
    for (const auto& v : values) wide.push_back(jsonable(v));
    // The bracket is existing content, like the prefix above, and not the start of the grid. The
    // writer adds its own, so the finished text begins with three: this one, the grid's and the
    // first row's.
    std::string wide_text = "[";
    GridWriter w(wide_text);
    w.row(values);
    // The same values backwards, so each pair of neighbours is also written in the opposite order.
    w.row(dbdrivers::Row(values.rbegin(), values.rend()));
    // A row without cells must still appear, as [] after a separator.
    w.row({});
    // Rows arrive one by one, so the writer learns only here that no more will follow. The text is
    // compared after this call, when the outer array has to be closed.
    w.finish();
    Json reversed = Json::array();
    for (auto it = values.rbegin(); it != values.rend(); ++it) reversed.push_back(jsonable(*it));
    EXPECT_EQ(wide_text, "[" + dump(Json::array({wide, reversed, Json::array()})));
    std::string empty;
    // With no rows at all the result must still be a valid empty array, not an empty string.
    append_grid(empty, {});
    EXPECT_EQ(empty, "[]");
}

}  // namespace
}  // namespace quorvel::sqlsession
