// What client-program discovery does differently per platform; platform_posix.cpp and
// platform_win32.cpp implement it, so tools.cpp has no #ifdef.
#pragma once
#include <string>

namespace quorvel::tools::platform {

// Appended to a program name to form its file name: ".exe" on Windows, "" elsewhere.
const char* exe_suffix();

// The key under which two spellings of one path compare equal: lower case with backslashes on
// Windows (whose file names ignore case), the path unchanged elsewhere.
std::string norm_case(const std::string& path);

}  // namespace quorvel::tools::platform
