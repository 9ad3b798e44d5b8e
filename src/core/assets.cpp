// Lookup of the embedded assets, or of the files under QUORVEL_ASSETS_DIR.
#include "core/assets.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/config.h"
#include "core/files.h"

namespace quorvel::core {

namespace fs = std::filesystem;

namespace {
// Splits the path at slashes and compares whole parts, so "a/../b" is refused while "a..b" passes.
// Backslashes and zero bytes are refused as well, the latter because a C string would end there.
bool safe_relative(std::string_view p) {
    if (p.empty() || p[0] == '/' || p.find('\\') != std::string_view::npos ||
        p.find('\0') != std::string_view::npos)
        return false;
    size_t start = 0;
    // The equal case covers a trailing slash: for "a/" the last round sees an empty part at
    // position 2 and stops.
    while (start <= p.size()) {
        size_t e = p.find('/', start);
        std::string_view part =
            p.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
        if (part == ".." || part == ".") return false;
        if (e == std::string_view::npos) break;
        start = e + 1;
    }
    return true;
}

const std::string& assets_dir() {
    return app_config().ASSETS_DIR;
}
}  // namespace

std::optional<std::string> asset(std::string_view path) {
    if (!safe_relative(path)) return std::nullopt;
    // With a folder set, the embedded table is not consulted, so a file missing there is reported
    // as missing.
    if (!assets_dir().empty()) {
        fs::path f = fs::path(assets_dir()) / std::string(path);
        std::error_code ec;
        if (!fs::is_regular_file(f, ec)) return std::nullopt;
        return read_file(f);
    }
    // The table has no length; an entry with a null path ends it.
    for (const EmbeddedAsset* a = kEmbeddedAssets; a->path; ++a)
        if (path == a->path) return std::string(a->data, static_cast<size_t>(*a->size));
    return std::nullopt;
}

std::vector<std::string> asset_list(std::string_view prefix) {
    std::vector<std::string> out;
    if (!assets_dir().empty()) {
        fs::path root(assets_dir());
        std::error_code ec;
        // An error, such as a missing folder, ends the walk and leaves the names found so far
        // instead of throwing.
        for (auto it = fs::recursive_directory_iterator(root / std::string(prefix), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file())
                out.push_back(fs::relative(it->path(), root).generic_string());
    } else {
        for (const EmbeddedAsset* a = kEmbeddedAssets; a->path; ++a)
            if (std::string_view(a->path).rfind(prefix, 0) == 0) out.emplace_back(a->path);
    }
    // Directory order is unspecified, so sorting gives callers a stable order.
    std::sort(out.begin(), out.end());
    return out;
}

long long asset_mtime(std::string_view path) {
    if (!assets_dir().empty()) {
        struct stat st {};
        std::string f = assets_dir() + "/" + std::string(path);
        if (::stat(f.c_str(), &st) == 0) return st.st_mtime;
        return 0;
    }
    // Read once per process and then reused, as the embedded files cannot change while the program
    // runs. The executable's own time stands in for theirs, or 0 if it cannot be read.
    static const long long start = [] {
        struct stat st {};
        if (::stat("/proc/self/exe", &st) == 0) return static_cast<long long>(st.st_mtime);
        return 0LL;
    }();
    return start;
}

}  // namespace quorvel::core
