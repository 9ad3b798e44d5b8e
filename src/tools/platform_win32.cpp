// Client-program discovery on Windows: programs end in ".exe", and file names ignore case and
// accept either slash.
#include <cctype>

#include "tools/platform.h"

namespace quorvel::tools::platform {

const char* exe_suffix() {
    return ".exe";
}

std::string norm_case(const std::string& path) {
    std::string r = path;
    for (auto& c : r) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '/') c = '\\';
    }
    return r;
}

}  // namespace quorvel::tools::platform
