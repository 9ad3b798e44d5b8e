// Size, date and number display forms.
#include "core/format.h"

#include <cstdio>

namespace quorvel::core {

std::string format_size(std::optional<double> bytes) {
    if (!bytes) return "-";
    double n = *bytes;
    const char* units[] = {"B", "KB", "MB", "GB"};
    char buf[64];
    // Each round divides by 1024: 1536 becomes 1.5 at i = 1 and prints "1.5 KB". The unit is
    // picked before rounding, so 1048575 prints "1024.0 KB".
    for (int i = 0; i < 4; ++i) {
        if (n < 1024) {
            if (i == 0)
                std::snprintf(buf, sizeof buf, "%.0f B", n);
            else
                std::snprintf(buf, sizeof buf, "%.1f %s", n, units[i]);
            return buf;
        }
        n /= 1024;
    }
    // Four divisions have been made by now, and larger values stay in TB.
    std::snprintf(buf, sizeof buf, "%.1f TB", n);
    return buf;
}

std::string format_dt(std::optional<Timestamp> t) {
    if (!t) return "-";
    CivilTime c = civil(*t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", c.day, c.month, c.year, c.hour,
                  c.minute);
    return buf;
}

std::string group_thousands(std::int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    int count = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        // Digits are collected from the right, so 1234567 builds "765,432,1" before the final
        // reversal. The count test prevents a comma before the first digit taken.
        if (count && count % 3 == 0) out += ',';
        out += *it;
        ++count;
    }
    // Appended last so that the reversal puts it in front.
    if (n < 0) out += '-';
    return std::string(out.rbegin(), out.rend());
}

}  // namespace quorvel::core
