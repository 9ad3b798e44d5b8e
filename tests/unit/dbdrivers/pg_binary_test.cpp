// Binary-format cells that no server sends for the column's type are refused with the driver's
// error (SQLSTATE 22P03) rather than read past their end or turned into a wrong value; and every
// day of the calendar the date decoder covers, against the standard library's calendar. That
// well-formed cells decode as the text route does is shown against a real server
// (tests/integration/dbdrivers/pg_binary_test.cpp).
#include "dbdrivers/pg_binary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "dbdrivers/driver.h"

namespace qd = quorvel::dbdrivers;
namespace pg = quorvel::dbdrivers::pg;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// A one-dimensional int4[] header with `n` elements declared, followed by `tail`.
std::string int4_array(int n, const std::string& tail) {
    return bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 23, 0, 0, 0, n, 0, 0, 0, 1}) + tail;
}

}  // namespace

TEST(PgBinaryMalformed, RefusedWithTheDriversError) {
    struct Case {
        const char* what;
        uint32_t oid;
        std::string data;
    } cases[] = {
        {"bool of two bytes", 16, bytes({0, 1})},
        {"int4 of three bytes", 23, bytes({0, 0, 1})},
        {"int8 of four bytes", 20, bytes({0, 0, 0, 1})},
        {"float8 of four bytes", 701, bytes({0, 0, 0, 0})},
        {"uuid of fifteen bytes", 2950, std::string(15, 'a')},
        {"date of eight bytes", 1082, std::string(8, '\0')},
        {"time past a day", 1083, bytes({0, 0, 0, 0x14, 0x1d, 0xd7, 0x60, 0x01})},
        {"negative time", 1083, bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        {"timetz without its zone", 1266, std::string(8, '\0')},
        {"jsonb of version 2", 3802, bytes({2, '{', '}'})},
        {"empty jsonb", 3802, ""},
        {"numeric header cut short", 1700, bytes({0, 1, 0, 0})},
        {"numeric with fewer digits than declared", 1700, bytes({0, 2, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"numeric with an unknown sign", 1700, bytes({0, 0, 0, 0, 0x80, 0, 0, 0})},
        {"numeric digit above 9999", 1700, bytes({0, 1, 0, 0, 0, 0, 0, 0, 0x27, 0x10})},
        {"array of another element type", 1007,
         bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"array cut inside an element", 1007, int4_array(1, bytes({0, 0, 0, 4, 0, 0}))},
        {"array with fewer elements than declared", 1007,
         int4_array(2, bytes({0, 0, 0, 4, 0, 0, 0, 7}))},
        {"array with bytes after its elements", 1007,
         int4_array(1, bytes({0, 0, 0, 4, 0, 0, 0, 7, 0}))},
        {"array element of the wrong length", 1007, int4_array(1, bytes({0, 0, 0, 2, 0, 7}))},
        {"array with too many dimensions", 1007, bytes({0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 23})},
        {"inet of an unknown family", 869, bytes({9, 32, 0, 4, 10, 0, 0, 1})},
        {"inet with a prefix longer than its address", 869, bytes({2, 33, 0, 4, 10, 0, 0, 1})},
        {"inet with fewer address bytes than its family", 869, bytes({3, 128, 0, 4, 10, 0, 0, 1})},
        {"tid of four bytes", 27, bytes({0, 0, 0, 1})},
        {"varbit with more bits than bytes", 1562, bytes({0, 0, 0, 9, 0xff})},
        {"macaddr of eight bytes", 829, std::string(8, '\0')},
        {"type without a binary decoder", 1186, std::string(16, '\0')},
        {"array of a type without a decoder", 1187, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0xa2})},
    };
    for (const auto& c : cases) {
        for (bool by_column : {false, true}) {
            qd::Value out;
            try {
                if (by_column) {
                    pg::decode_binary(pg::binary_decoder_for(c.oid), c.data.data(),
                                      static_cast<int>(c.data.size()), out);
                } else {
                    pg::decode_binary(c.oid, c.data.data(), static_cast<int>(c.data.size()), out);
                }
                ADD_FAILURE() << c.what << ": accepted as " << qd::kind_name(out.kind) << " '"
                              << out.text << "'";
            } catch (const qd::TargetError& e) {
                EXPECT_EQ(e.code(), "22P03") << c.what;
            }
        }
    }
}

// Day by day from the first day the server takes (4713-11-24 BC) to past the year 10000: the
// fields of dates in years 1 to 9999, and the texts of the others (BC dates
// with the year counted from 1 BC, five-digit years).
TEST(PgBinaryDates, EveryDayMatchesTheStandardCalendar) {
    using namespace std::chrono;
    const sys_days epoch = sys_days(year(2000) / January / 1);
    const auto first =
        static_cast<int32_t>((sys_days(year(-4712) / November / 24) - epoch).count());
    const auto last = static_cast<int32_t>((sys_days(year(10100) / December / 31) - epoch).count());
    int failures = 0;
    qd::Value v;
    for (int32_t n = first; n <= last && failures < 5; ++n) {
        const year_month_day ymd(epoch + days(n));
        const int y = static_cast<int>(ymd.year());
        const auto m = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
        char want[32];
        std::snprintf(want, sizeof want, "%04d-%02u-%02u%s", y > 0 ? y : 1 - y, m, d,
                      y > 0 ? "" : " BC");
        const uint32_t be = __builtin_bswap32(static_cast<uint32_t>(n));
        pg::decode_binary(1082, reinterpret_cast<const char*>(&be), 4, v);
        const bool in_model = y >= 1 && y <= 9999;
        const bool ok = v.text == want && v.kind == (in_model ? qd::Kind::Date : qd::Kind::Text) &&
                        (!in_model || (v.date.year == y && v.date.month == static_cast<int>(m) &&
                                       v.date.day == static_cast<int>(d)));
        if (!ok) {
            ++failures;
            ADD_FAILURE() << "day " << n << ": want " << want << ", got " << qd::kind_name(v.kind)
                          << " '" << v.text << "' " << v.date.year << "-" << v.date.month << "-"
                          << v.date.day;
        }
    }
}
