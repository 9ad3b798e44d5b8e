// Client-program discovery on POSIX systems: programs have no file ending and paths are
// case-sensitive.
#include "tools/platform.h"

namespace quorvel::tools::platform {

const char* exe_suffix() {
    return "";
}

std::string norm_case(const std::string& path) {
    return path;
}

}  // namespace quorvel::tools::platform
