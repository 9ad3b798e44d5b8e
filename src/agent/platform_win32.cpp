// Windows parts of the agent: computer name, the roaming application-data folder, and a
// configuration file in the user's own profile (whose folder rights already keep other users
// out).
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "agent/platform.h"

namespace quorvel::agent::platform {

std::string local_time(std::time_t t) {
    std::tm lt{};
    localtime_s(&lt, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    return buf;
}

std::string hostname() {
    char buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD n = sizeof buf;
    if (!GetComputerNameA(buf, &n)) return "";
    return std::string(buf, n);
}

std::filesystem::path config_dir() {
    if (const char* a = std::getenv("APPDATA"); a && *a)
        return std::filesystem::path(a) / "Quorvel" / "agent";
    return std::filesystem::current_path();
}

void write_private_file(const std::filesystem::path& file, const std::string& data) {
    std::filesystem::path tmp = file;
    tmp += L".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(data.data(), static_cast<std::streamsize>(data.size())))
            throw std::runtime_error("Cannot write " + tmp.string());
    }
    if (!MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(tmp.c_str());
        throw std::runtime_error("Cannot write " + file.string());
    }
}

}  // namespace quorvel::agent::platform
