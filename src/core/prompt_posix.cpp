// Hidden prompts on POSIX terminals: termios echo off (ECHONL keeps the newline visible).
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/prompt.h"

namespace quorvel::core {

namespace {

// Writes the prompt to `out`, reads one line from `in` with the echo off when `in` is a terminal.
std::string read_hidden(FILE* in, FILE* out, std::string_view prompt) {
    std::fwrite(prompt.data(), 1, prompt.size(), out);
    std::fflush(out);
    const int fd = ::fileno(in);
    termios saved{};
    const bool tty = ::isatty(fd) && ::tcgetattr(fd, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string line;
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') line += static_cast<char>(c);
    if (tty) ::tcsetattr(fd, TCSAFLUSH, &saved);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::string read_hidden_from_stdin(std::string_view prompt) {
    return read_hidden(stdin, stderr, prompt);
}

std::string read_hidden_from_terminal(std::string_view prompt) {
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty) return read_hidden(stdin, stderr, prompt);
    std::string line = read_hidden(tty, tty, prompt);
    std::fclose(tty);
    return line;
}

}  // namespace quorvel::core
