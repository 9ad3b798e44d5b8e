// Hidden prompts on the Windows console: the console's echo mode off while the line is read.
#include <windows.h>

#include <cstdio>
#include <string>

#include "core/prompt.h"

namespace quorvel::core {

namespace {

// Reads one byte at a time so that nothing after the newline is taken from the handle. A failed
// read and end of input (zero bytes) both end the loop, and the bytes gathered so far are
// returned.
std::string read_line(HANDLE in) {
    std::string line;
    char c;
    DWORD got = 0;
    while (::ReadFile(in, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string read_hidden(HANDLE in, std::string_view prompt) {
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
    DWORD saved = 0;
    // GetConsoleMode fails on a pipe or a file, so `console` also tells whether there is an echo
    // to switch off and a mode to restore.
    const bool console = ::GetConsoleMode(in, &saved) != 0;
    if (console) ::SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::string line = read_line(in);
    if (console) {
        ::SetConsoleMode(in, saved);
        // With the echo off, the user's Enter does not move the cursor, so the line break is
        // written here.
        std::fputs("\n", stderr);
    }
    return line;
}

}  // namespace

std::string read_hidden_from_stdin(std::string_view prompt) {
    return read_hidden(::GetStdHandle(STD_INPUT_HANDLE), prompt);
}

std::string read_hidden_from_terminal(std::string_view prompt) {
    HANDLE con =
        ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (con == INVALID_HANDLE_VALUE) return read_hidden_from_stdin(prompt);
    std::string line = read_hidden(con, prompt);
    ::CloseHandle(con);
    return line;
}

}  // namespace quorvel::core
