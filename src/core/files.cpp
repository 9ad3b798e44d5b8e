// Reading and writing whole files safely.
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/errors.h"

namespace quorvel::core {

namespace fs = std::filesystem;

// A file that cannot be opened gives nullopt, while an empty one gives an empty string, so callers
// can tell the two apart.
std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file_atomic(const fs::path& p, std::string_view data, int mode) {
    fs::path part = p;
    // The temporary name sits in the same folder as the target, so the rename stays on one
    // filesystem and replaces the old file in a single step.
    part += ".part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw CoreError("Cannot write " + p.string());
    size_t off = 0;
    bool ok = true;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) {
            ok = false;
            break;
        }
        // write() may accept only part of the data, so the loop resumes from the first unwritten
        // byte.
        off += static_cast<size_t>(n);
    }
    // Flushing comes before the rename; otherwise a crash could leave the final name on incomplete
    // content.
    if (ok && ::fsync(fd) != 0) ok = false;
    ::close(fd);
    std::error_code ec;
    if (ok) fs::rename(part, p, ec);
    if (!ok || ec) {
        fs::remove(part, ec);
        throw CoreError("Cannot write " + p.string());
    }
}

void ensure_dir(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec && !fs::is_directory(p))
        throw CoreError("Cannot create folder " + p.string() + ": " + ec.message());
}

void ensure_private_dir(const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return;
    // Missing parents get the default mode; only the last folder is made with 0700.
    if (p.has_parent_path()) ensure_dir(p.parent_path());
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
        throw CoreError("Cannot create folder " + p.string() + ": " + std::strerror(errno));
    // EEXIST may also mean a plain file holds the name, so the result is checked.
    if (!fs::is_directory(p, ec)) throw CoreError("Cannot create folder " + p.string());
}

}  // namespace quorvel::core
