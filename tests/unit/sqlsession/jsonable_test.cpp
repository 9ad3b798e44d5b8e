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

Value of(Kind k) {
    Value v;
    v.kind = k;
    return v;
}
Value uint_of(std::uint64_t u) {
    Value v = of(Kind::UInt);
    v.uinteger = u;
    return v;
}
Value dur(std::int64_t days, std::int64_t us) {
    Value v = of(Kind::Duration);
    v.duration = {days, us};
    return v;
}
Value ts(int y, int mo, int d, int h, int mi, int s, int us, std::optional<int> off) {
    Value v = of(Kind::Timestamp);
    v.date = {y, mo, d};
    v.time = {h, mi, s, us, off};
    return v;
}
Value text_of(Kind k, std::string t) {
    Value v = of(k);
    v.text = std::move(t);
    return v;
}
Value array_of(Kind elem, std::vector<Value> items) {
    Value v = of(Kind::Array);
    v.element = elem;
    v.items = std::move(items);
    return v;
}

TEST(Jsonable, ValuesBuiltByHand) {
    constexpr std::int64_t P53 = 9007199254740992LL;
    std::string hex32;
    for (int i = 0; i < 32; ++i) hex32 += "ff";
    struct Case {
        Value v;
        std::string json;
    };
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
        EXPECT_EQ(j.dump(), c.json)
            << "kind " << dbdrivers::kind_name(c.v.kind) << " text " << c.v.text;
    }
    EXPECT_TRUE(jsonable(Value::of_bool(true)).is_boolean());
    EXPECT_TRUE(std::isnan(jsonable(Value::of_float(std::nan(""))).get<double>()));
}

}  // namespace
}  // namespace quorvel::sqlsession
