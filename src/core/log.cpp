// Standard-error logging with one mutex so lines from worker threads never interleave.
#include "core/log.h"

#include <cstdio>
#include <mutex>

#include "core/timeutil.h"

namespace quorvel::core {

void log_line(std::string_view level, std::string_view text) {
    static std::mutex mu;
    std::string line = format_timestamp(now());
    line += ' ';
    line += level;
    line += ' ';
    line += text;
    line += '\n';
    std::lock_guard<std::mutex> lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quorvel::core
