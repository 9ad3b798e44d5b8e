// The few things the agent does differently per operating system; platform_posix.cpp and
// platform_win32.cpp implement them.
#pragma once
#include <ctime>
#include <filesystem>
#include <string>

namespace quorvel::agent::platform {

// "YYYY-MM-DD HH:MM:SS" of `t` in local time.
std::string local_time(std::time_t t);
// This computer's name, as the server shows it.
std::string hostname();
// The folder for this user's configuration of the agent (not created).
std::filesystem::path config_dir();
// Writes `data` to `file` so that only the owner can read it: a new file beside it, created
// with owner-only rights, then renamed over `file`. Throws std::runtime_error on failure.
void write_private_file(const std::filesystem::path& file, const std::string& data);

}  // namespace quorvel::agent::platform
