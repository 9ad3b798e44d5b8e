// Wall-clock time of the site. Stored timestamps carry no zone: they are the server's local time,
// truncated to whole seconds. We keep them as "wall seconds": the local calendar fields read as if
// they were UTC, so differences and offsets are plain subtraction with no daylight-saving shifts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core {

struct Timestamp {
    std::int64_t wall = 0;  // seconds since 1970-01-01 00:00:00 of the local calendar
    auto operator<=>(const Timestamp&) const = default;
    Timestamp plus(std::int64_t seconds) const { return Timestamp{wall + seconds}; }
};

// The current local wall-clock time, whole seconds. Thread-safe.
Timestamp now();

// "2024-03-05 14:07:09". This is the stored and the JSON form.
std::string format_timestamp(Timestamp t);
// Parses the stored form (also accepts a 'T' separator and ignores fractional seconds);
// nullopt when the text is not a timestamp.
std::optional<Timestamp> parse_timestamp(std::string_view text);
// "14:07:09" of the current local time (job log lines).
std::string clock_hms();
// Broken-down fields of a timestamp.
struct CivilTime {
    int year, month, day, hour, minute, second;
};
CivilTime civil(Timestamp t);
Timestamp from_civil(const CivilTime& c);

// Monotonic seconds for throttling and idle timers.
double monotonic_seconds();

}  // namespace quorvel::core
