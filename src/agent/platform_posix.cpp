// POSIX parts of the agent: host name, the XDG configuration folder, owner-only files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "agent/platform.h"

namespace quorvel::agent::platform {

// Four independent functions that wrap system calls and share no state. The lookups fall back to
// an empty name or the current directory, while the file writer throws if opening, writing or
// renaming fails, leaving the old file in place.
std::string local_time(std::time_t t) {
    std::tm lt{};
    localtime_r(&t, &lt);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    return buf;
}

std::string hostname() {
    char buf[256] = {};
    // The last byte stays zero, so even a name that fills the other 255 is terminated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

std::filesystem::path config_dir() {
    // A variable set to an empty string counts as unset.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        return std::filesystem::path(x) / "quorvel-agent";
    if (const char* h = std::getenv("HOME"); h && *h)
        return std::filesystem::path(h) / ".config" / "quorvel-agent";
    return std::filesystem::current_path();
}

void write_private_file(const std::filesystem::path& file, const std::string& data) {
    std::filesystem::path tmp = file;
    // Staying in the same folder lets the rename replace `file` in one step.
    tmp += ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("Cannot write " + tmp.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);  // an older file of that name may have had wider rights
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error("Cannot write " + tmp.string() + ": " + std::strerror(errno));
        }
        // A write may take only part: with 100 bytes left and 60 taken, the next pass sends 40.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("Cannot write " + file.string() + ": " + std::strerror(errno));
    }
}

}  // namespace quorvel::agent::platform
