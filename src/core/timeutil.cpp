// Local wall-clock timestamps and their text forms.
#include "core/timeutil.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quorvel::core {

namespace {
// Days from civil date (proleptic Gregorian), after H. Hinnant's algorithm.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and the
    // leap day comes last.
    y -= m <= 2;
    // Integer division rounds toward zero; the shift by 399 makes it round down for negative
    // years, so `yoe` stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March. With March as month 0, (153 * month + 2) / 5 gives the days before it:
    // 31 for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
}  // namespace

Timestamp from_civil(const CivilTime& c) {
    std::int64_t days = days_from_civil(c.year, c.month, c.day);
    return Timestamp{days * 86400 + c.hour * 3600 + c.minute * 60 + c.second};
}

CivilTime civil(Timestamp t) {
    // Rounds down for times before 1970, so `secs` is never negative: wall -1 gives day -1 and
    // second 86399, that is 1969-12-31 23:59:59.
    std::int64_t z = t.wall >= 0 ? t.wall / 86400 : (t.wall - 86399) / 86400;
    std::int64_t secs = t.wall - z * 86400;
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far in the era, so that dividing by 365 gives the right
    // year even on the last day of a leap year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    CivilTime c{};
    c.year = static_cast<int>(y + (m <= 2));
    c.month = static_cast<int>(m);
    c.day = static_cast<int>(d);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    return c;
}

Timestamp now() {
    std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    return from_civil(
        CivilTime{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec});
}

std::string format_timestamp(Timestamp t) {
    CivilTime c = civil(t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    return buf;
}

std::optional<Timestamp> parse_timestamp(std::string_view text) {
    CivilTime c{};
    char sep = 0;
    std::string s(text);
    // A bare date converts three fields and means midnight. Text after the seconds is not looked
    // at, which is how a fraction is ignored.
    int n = std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &c.year, &c.month, &c.day, &sep,
                        &c.hour, &c.minute, &c.second);
    if (n == 3) {
        c.hour = c.minute = c.second = 0;
    } else if (n != 7 || (sep != ' ' && sep != 'T')) {
        return std::nullopt;
    }
    // Second 60 is let through and carries over in from_civil: 23:59:60 becomes 00:00:00 of the
    // next day.
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour > 23 || c.minute > 59 ||
        c.second > 60)
        return std::nullopt;
    return from_civil(c);
}

std::string clock_hms() {
    CivilTime c = civil(now());
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
    return buf;
}

double monotonic_seconds() {
    using namespace std::chrono;
    // The clock's starting point is arbitrary, so only differences between two results mean
    // something.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace quorvel::core
