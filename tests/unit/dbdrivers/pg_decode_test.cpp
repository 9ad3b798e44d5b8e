// Decoding of PostgreSQL text-format values: the forms the pinned session settings produce, and
// the texts that must stay texts rather than be read wrongly.
#include "dbdrivers/pg_decode.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dbdrivers/driver.h"
#include "dbdrivers/postgres.h"

namespace qd = quorvel::dbdrivers;
namespace pg = quorvel::dbdrivers::pg;
using qd::Kind;

TEST(PgDecode, Intervals) {
    // Microseconds in an hour.
    constexpr int64_t H = 3600LL * 1000000;
    // Only the day count carries a sign: the microseconds stay from 0 up to, but not including, 24
    // hours. So "-01:00:00" is day -1 plus 23 hours, "1 day -00:00:01" is day 0 plus 86399
    // seconds, and "100:00:00" is 4 days and 4 hours. A year counts as 365 days and a month as 30,
    // so 1 year 2 mons 3 days makes 428.
    struct {
        const char* text;
        int64_t days;
        int64_t us;
    } cases[] = {
        {"00:00:00", 0, 0},
        {"1 year 2 mons 3 days 04:05:06.789", 365 + 60 + 3, 4 * H + 5 * 60000000LL + 6789000},
        {"-1 days +02:00:00", -1, 2 * H},
        {"-01:00:00", -1, 23 * H},
        {"-00:00:00.000001", -1, 24 * H - 1},
        {"100:00:00", 4, 4 * H},
        {"-2 years -1 mons", -730 - 30, 0},
        {"3 days", 3, 0},
        {"1 day -00:00:01", 0, 24 * H - 1000000},
    };
    for (auto& c : cases) {
        qd::Duration d;
        ASSERT_TRUE(pg::parse_interval(c.text, d)) << c.text;
        EXPECT_EQ(d.days, c.days) << c.text;
        EXPECT_EQ(d.microseconds, c.us) << c.text;
    }
    // An empty text, the ISO form, an unknown unit, one-digit minutes and a clock part without
    // seconds are refused rather than read in part.
    for (const char* bad : {"", "P1Y", "1 fortnight", "12:3", "1 year 02:00"}) {
        qd::Duration d;
        EXPECT_FALSE(pg::parse_interval(bad, d)) << bad;
    }
    EXPECT_EQ(pg::decode(1186, "@ 1 hour").kind, Kind::Text);  // another IntervalStyle
}

TEST(PgDecode, DatesTimesTimestamps) {
    auto ts = pg::decode(1184, "2024-07-01 14:34:56.789012+05:30");
    ASSERT_EQ(ts.kind, Kind::Timestamp);
    EXPECT_EQ(ts.date.year, 2024);
    EXPECT_EQ(ts.time.microsecond, 789012);
    // 5 hours 30 minutes east is 5 * 3600 + 30 * 60 = 19800 seconds; west of UTC is negative.
    EXPECT_EQ(ts.time.offset_seconds, 19800);
    auto neg = pg::decode(1184, "2024-07-01 14:34:56-03");
    EXPECT_EQ(neg.time.offset_seconds, -10800);
    EXPECT_EQ(neg.time.microsecond, 0);
    auto plain = pg::decode(1114, "2024-07-01 14:34:56.5");
    EXPECT_EQ(plain.time.microsecond, 500000);
    // A timestamp without zone leaves the offset unset, which is different from an offset of 0.
    EXPECT_FALSE(plain.time.offset_seconds);
    auto tz = pg::decode(1266, "10:00:00+05:45:30");
    EXPECT_EQ(tz.time.offset_seconds, 5 * 3600 + 45 * 60 + 30);
    // Not representable: stay texts, unchanged.
    for (auto [oid, text] :
         std::vector<std::pair<uint32_t, const char*>>{{1114, "infinity"},
                                                       {1184, "-infinity"},
                                                       {1082, "0044-03-15 BC"},
                                                       {1082, "12024-01-01"},
                                                       {1082, "2023-02-29"},
                                                       {1083, "24:00:00"},
                                                       {1114, "2024-07-01T14:34:56"}}) {
        // 2023 has no 29 February, "24:00:00" lies past the last time of day, and the T form is
        // not the server's blank-separated one. The caller gets the server's text back instead of
        // an error.
        auto v = pg::decode(oid, text);
        EXPECT_EQ(v.kind, Kind::Text) << text;
        EXPECT_EQ(v.text, text);
    }
}

TEST(PgDecode, NumbersBytesAndArrays) {
    // The lowest int64 has no positive counterpart, so a parser that reads the digits first and
    // negates afterwards would overflow here.
    EXPECT_EQ(pg::decode(20, "-9223372036854775808").integer, INT64_MIN);
    EXPECT_EQ(pg::decode(5069, "18446744073709551615").kind, Kind::UInt);
    EXPECT_TRUE(std::isnan(pg::decode(701, "NaN").real));
    EXPECT_TRUE(std::isinf(pg::decode(701, "-Infinity").real));
    // Decimals keep their digits as text, so no places are lost to a double.
    EXPECT_EQ(pg::decode(1700, "0.00000000000000000001").text, "0.00000000000000000001");
    // The length is given because the expected bytes start with a zero, at which a plain literal
    // would end.
    EXPECT_EQ(pg::decode(17, "\\x00ff10").text, std::string("\x00\xff\x10", 3));
    EXPECT_EQ(pg::decode(17, "\\x").text, "");
    // An odd number of hex digits is no whole byte, so the value stays text.
    EXPECT_EQ(pg::decode(17, "\\x0").kind, Kind::Text);

    // Only the unquoted NULL is a null element; the quoted "NULL" is a text of four letters.
    auto a = pg::decode(1009, R"({"a b","c\"d",NULL,"NULL","",plain,"back\\slash"})");
    ASSERT_EQ(a.kind, Kind::Array);
    ASSERT_EQ(a.items.size(), 7u);
    EXPECT_EQ(a.items[1].text, "c\"d");
    EXPECT_TRUE(a.items[2].is_null());
    EXPECT_EQ(a.items[3].text, "NULL");
    EXPECT_EQ(a.items[5].text, "plain");
    EXPECT_EQ(a.items[6].text, "back\\slash");
    // The bounds before the equals sign do not shift the items: the rows are still items 0 and 1.
    auto nested = pg::decode(1007, "[0:1][1:2]={{1,2},{3,NULL}}");
    ASSERT_EQ(nested.items.size(), 2u);
    EXPECT_EQ(nested.items[1].items[0].integer, 3);
    EXPECT_TRUE(nested.items[1].items[1].is_null());
    EXPECT_EQ(pg::decode(1231, "{1.50,NaN}").items[0].kind, Kind::Decimal);
    EXPECT_EQ(pg::decode(1007, "{}").items.size(), 0u);
    // The array's own quoting doubles the backslash, so the element has to be unescaped before its
    // hex form is decoded.
    EXPECT_EQ(pg::decode(1001, R"({"\\x0102"})").items[0].text, "\x01\x02");
    EXPECT_EQ(pg::decode(1007, "{1,2").kind, Kind::Text);
    EXPECT_EQ(pg::type_name(1184), "timestamptz");
    EXPECT_EQ(pg::type_name(1009), "_text");
    EXPECT_EQ(pg::type_name(424242), "424242");
}

// A result's cells are decoded into the same values row after row, through decoders worked
// out once per column: what a cell held before (a parsed date, array items, a longer text, a
// failed parse) must leave no trace in the next value.
TEST(PgDecode, ReusedCellsMatchFreshDecoding) {
    // Failing texts stand between or after good ones, such as "infinity" between two timestamps,
    // so that a failed parse both follows and precedes a successful one.
    const std::vector<std::pair<uint32_t, std::vector<const char*>>> columns = {
        {1184, {"2024-07-01 14:34:56.789012+05:30", "infinity", "2024-07-01 14:34:56-03"}},
        {1114, {"2024-07-01 14:34:56.5", "2024-07-01 14:34:56"}},
        {1082, {"2024-02-29", "0044-03-15 BC", "2024-03-01"}},
        {1266, {"10:00:00+05:45:30", "23:59:59.999999-12"}},
        {1186, {"1 year 2 mons 3 days 04:05:06.789", "@ 1 hour", "-1 days +02:00:00"}},
        {701, {"1.5", "-Infinity", "1e-320", "0.1"}},  // NaN is never equal to itself
        {20, {"-9223372036854775808", "12"}},
        {5069, {"18446744073709551615", "7"}},
        {16, {"t", "f"}},
        {17, {"\\x00ff10", "\\x0", "\\x"}},
        {1700, {"0.00000000000000000001", "NaN", "1.50"}},
        {3802, {R"({"k": 1, "tag": "a long enough document"})", "[]"}},
        {1009, {R"({"a b","c\"d",NULL,"NULL","",plain})", "{x}", "{1,2", "{}"}},
        {1007, {"[0:1][1:2]={{1,2},{3,NULL}}", "{7}", "{{1},{2}}"}},
        {1182, {"{2024-01-01,NULL}", "{0044-03-15 BC}"}},
        {424242, {"anything", ""}},
    };
    for (const auto& [oid, texts] : columns) {
        const pg::ColumnDecoder col = pg::decoder_for(oid);
        EXPECT_EQ(col.kind, pg::kind_of(oid)) << oid;
        qd::Value cell;
        // The second pass also decodes the first text of a column after its last one, for example
        // the long text array after "{}".
        for (int pass = 0; pass < 2; ++pass) {
            for (const char* text : texts) {
                // The cell is cleared before each decoding, and the comparison with a fresh value
                // holds for that order of calls.
                cell.clear();
                pg::decode_into(cell, col, text);
                const qd::Value fresh = pg::decode(oid, text);
                EXPECT_EQ(cell, fresh) << oid << " " << text;
                // Text, item count and element kind are also compared one by one, so a leftover
                // shows whatever Value's own equality takes into account.
                EXPECT_EQ(cell.text, fresh.text) << oid << " " << text;
                EXPECT_EQ(cell.items.size(), fresh.items.size()) << oid << " " << text;
                EXPECT_EQ(cell.element, fresh.element) << oid << " " << text;
            }
        }
    }
}

TEST(PgDriverText, QuotingAndDatabaseArgument) {
    EXPECT_EQ(qd::quote_pg_ident("a\"b"), "\"a\"\"b\"");
    // The inner quote is escaped, so " host=evil" stays part of the database name and does not
    // become a connection keyword.
    EXPECT_EQ(qd::PostgresDriver::dbname_arg("x' host=evil"), "dbname='x\\' host=evil'");
    EXPECT_EQ(qd::PostgresDriver::dbname_arg("a\\b"), "dbname='a\\\\b'");
    qd::TargetError e("postgresql", "57014", 0, "  canceling statement due to user request\n");
    // Blanks and line ends around the server's message are trimmed.
    EXPECT_EQ(qd::error_text(e), "canceling statement due to user request");
    EXPECT_EQ(e.code(), "57014");
}
