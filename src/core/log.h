// The application log: one line per event on standard error, with the local time. Thread-safe.
#pragma once
#include <fmt/format.h>

#include <string_view>

namespace quorvel::core {

void log_line(std::string_view level, std::string_view text);

template <typename... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
    log_line("INFO", fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
    log_line("ERROR", fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quorvel::core
