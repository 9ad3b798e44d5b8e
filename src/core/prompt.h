// Hidden password prompts of the command-line tools. The prompt goes to standard error (or the
// terminal), never to standard output, so it cannot mix with a command's output; the typed line
// is never echoed. The two functions differ only in where the line comes from.
#pragma once
#include <string>
#include <string_view>

namespace quorvel::core {

// Writes `prompt` to standard error and reads one line from standard input, with the echo off
// when standard input is a terminal. From a pipe or a file the line is read as it comes, so a
// script can feed the answer. End of input gives what was read so far (possibly nothing); a
// trailing CR is dropped. Not thread-safe (it changes the terminal's mode).
std::string read_hidden_from_stdin(std::string_view prompt);

// Like read_hidden_from_stdin, but asks the process's controlling terminal whenever there is
// one, even when standard input is redirected (standard input then stays free for data); without
// a terminal it reads standard input.
std::string read_hidden_from_terminal(std::string_view prompt);

}  // namespace quorvel::core
