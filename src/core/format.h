// Display forms used by pages and job logs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/timeutil.h"

namespace quorvel::core {

// Byte count as text: "-" for none, "0 B", "1023 B", "1.5 KB", "1024.0 KB", "1.0 TB".
std::string format_size(std::optional<double> bytes);
// "05/03/2024 14:07", or "-" for none.
std::string format_dt(std::optional<Timestamp> t);
// 1234567 -> "1,234,567".
std::string group_thousands(std::int64_t n);

}  // namespace quorvel::core
