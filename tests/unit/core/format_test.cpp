// The page filters `size` and `dt`, and the timestamp forms they rest on.
#include "core/format.h"

#include <gtest/gtest.h>

#include "core/timeutil.h"

using namespace quorvel::core;

namespace {

// Pins the text that the size and date filters show, and the parsing and printing of timestamps
// under them. Sizes are divided by 1024 until they drop below it or the units run out, so 1536
// becomes 1.5 KB. Timestamps go from text or calendar fields to a count of wall seconds and back,
// with no zone applied. A missing value shows as "-" in both filters.
TEST(SizeFilter, Table) {
    struct Case {
        std::optional<double> in;
        const char* want;
    } cases[] = {
        {std::nullopt, "-"},
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},  // the test against 1024 comes before rounding
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {1099511627775.0, "1024.0 GB"},
        {1099511627776.0, "1.0 TB"},
        {1125899906842624.0, "1024.0 TB"},  // no unit past TB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in ? std::to_string(*c.in) : "none");
        EXPECT_EQ(format_size(c.in), c.want);
    }
}

TEST(DtFilter, DayMonthYearHourMinute) {
    EXPECT_EQ(format_dt(std::nullopt), "-");
    // Seconds are cut off, not rounded: 14:07:59 shows as 14:07.
    EXPECT_EQ(format_dt(from_civil({2024, 3, 5, 14, 7, 59})), "05/03/2024 14:07");
    EXPECT_EQ(format_dt(from_civil({1999, 12, 31, 0, 0, 0})), "31/12/1999 00:00");
    auto t = parse_timestamp("2024-03-05 14:07:09");
    ASSERT_TRUE(t);
    EXPECT_EQ(format_dt(*t), "05/03/2024 14:07");
}

TEST(Timestamps, StoredFormRoundTripsAndRejectsJunk) {
    for (const char* s : {"2024-03-05 14:07:09", "2000-02-29 23:59:59", "1970-01-01 00:00:00"}) {
        auto t = parse_timestamp(s);
        ASSERT_TRUE(t) << s;
        EXPECT_EQ(format_timestamp(*t), s);
    }
    // A 'T' between date and time and a fraction of a second are both accepted on input, but
    // neither survives printing.
    EXPECT_EQ(format_timestamp(*parse_timestamp("2024-03-05T14:07:09.123")), "2024-03-05 14:07:09");
    for (const char* s : {"", "yesterday", "2024-13-01 00:00:00", "2024-03-05 25:00:00"})
        EXPECT_FALSE(parse_timestamp(s)) << s;
    // Wall seconds: one day later is exactly 86400 more, whatever the local zone does.
    auto a = *parse_timestamp("2024-03-30 12:00:00"), b = *parse_timestamp("2024-03-31 12:00:00");
    EXPECT_EQ(b.wall - a.wall, 86400);
}

TEST(Timestamps, NowIsTheLocalWallClock) {
    std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    CivilTime c = civil(now());
    // std::tm counts years from 1900 and months from 0, while CivilTime holds them as written.
    EXPECT_EQ(c.year, lt.tm_year + 1900);
    EXPECT_EQ(c.month, lt.tm_mon + 1);
    EXPECT_EQ(c.day, lt.tm_mday);
    EXPECT_EQ(c.hour, lt.tm_hour);
}

TEST(GroupThousands, Commas) {
    EXPECT_EQ(group_thousands(0), "0");
    EXPECT_EQ(group_thousands(999), "999");
    EXPECT_EQ(group_thousands(1000), "1,000");
    EXPECT_EQ(group_thousands(1234567), "1,234,567");
    // The sign is not counted as a digit, so no comma follows it.
    EXPECT_EQ(group_thousands(-1234567), "-1,234,567");
}

}  // namespace
