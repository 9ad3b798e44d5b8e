#pragma once
// Helpers for the archive tests: a scratch folder per test, file contents, running programs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "archive/archive.h"

namespace quorvel::archive::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(gen() & 0xFF);
    return s;
}

inline std::string sql_text(std::size_t n) {
    std::string s;
    std::mt19937 gen(7);
    for (int i = 0; s.size() < n; ++i)
        s += "INSERT INTO `t` VALUES (" + std::to_string(i) + ",'name " +
             std::to_string(gen() % 1000) + "','2024-03-05 14:07:09');\n";
    s.resize(n);
    return s;
}

struct CommandResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Runs a shell command line; the caller quotes its arguments.
inline CommandResult run(const std::string& cmd) {
    CommandResult r;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline bool have_7z() {
    return run("command -v 7z").status == 0;
}

inline std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

// A fresh scratch folder for each test, removed afterwards.
class ScratchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorvel-archive-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Lists every path below `root`, relative to it, for "nothing was written" checks.
    static std::vector<std::string> tree(const fs::path& root) {
        std::vector<std::string> out;
        if (!fs::exists(root)) return out;
        for (auto& e : fs::recursive_directory_iterator(root))
            out.push_back(fs::relative(e.path(), root).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir;
};

// Expects `body` to throw ArchiveError of `kind`.
template <typename F>
void expect_failure(FailureKind kind, F&& body, const std::string& context = "") {
    try {
        body();
        ADD_FAILURE() << "no failure " << context;
    } catch (const ArchiveError& e) {
        EXPECT_EQ(e.kind(), kind) << e.what() << " " << context;
    }
}

}  // namespace quorvel::archive::testing
