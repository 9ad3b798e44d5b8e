// The hidden prompt fed from a pipe, as scripts feed create-user: one line per call, the line end
// (LF or CR LF) dropped, end of input giving what came before it, the prompt on standard error.
#include "core/prompt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace quorvel::core;

namespace {

// Runs `body` with standard input reading `input` from a pipe and standard error captured.
std::string with_stdin(const std::string& input, const std::function<void()>& body) {
    int in[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(err), 0);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    const int saved_in = ::dup(STDIN_FILENO), saved_err = ::dup(STDERR_FILENO);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(in[0]);
    ::close(err[1]);
    std::clearerr(stdin);
    body();
    std::fflush(stderr);
    ::dup2(saved_in, STDIN_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_in);
    ::close(saved_err);
    std::clearerr(stdin);
    std::string said;
    char buf[256];
    ssize_t n;
    while ((n = ::read(err[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    return said;
}

TEST(HiddenPrompt, ReadsOneLinePerCallFromAPipe) {
    struct Case {
        std::string input;
        std::vector<std::string> want;  // one answer per call
    } cases[] = {
        {"secret\n", {"secret"}},
        {"pass word\r\n", {"pass word"}},
        {"first\nsecond\n", {"first", "second"}},
        {"no line end", {"no line end"}},
        {"", {""}},
        {"\n", {""}},
        {"P\xc3\xa4ss \xe2\x82\xac\n", {"P\xc3\xa4ss \xe2\x82\xac"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<std::string> got;
        std::string said = with_stdin(c.input, [&] {
            for (size_t i = 0; i < c.want.size(); ++i)
                got.push_back(read_hidden_from_stdin("Password: "));
        });
        EXPECT_EQ(got, c.want);
        std::string prompts;
        for (size_t i = 0; i < c.want.size(); ++i) prompts += "Password: ";
        EXPECT_EQ(said, prompts);
    }
}

}  // namespace
