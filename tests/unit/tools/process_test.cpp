// The child-process runner: captured output, exit codes, environment, time-outs that kill the
// whole group, descriptors that must not leak, and the long-running Child.
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qc = quorvel::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProcessRun, OutputExitCodeEnvironmentAndFolder) {
    qc::RunOptions o;
    o.argv = {"/bin/sh", "-c", "echo out; echo err >&2; echo \"$QV_X\"; pwd; exit 3"};
    o.env = {{"QV_X", "a b;$(c)"}};
    o.cwd = "/tmp";
    auto r = qc::run(o);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out\na b;$(c)\n/tmp\n");
    EXPECT_EQ(r.err, "");  // discarded unless asked for
    o.capture_stderr = true;
    EXPECT_EQ(qc::run(o).err, "err\n");
    // Arguments reach the program as given: no shell in between.
    o.argv = {"/bin/echo", "$HOME", "a;b", "*"};
    EXPECT_EQ(qc::run(o).out, "$HOME a;b *\n");
}

TEST(ProcessRun, TimeoutKillsTheWholeGroup) {
    auto marker = fs::temp_directory_path() / ("qv_proc_" + std::to_string(::getpid()));
    fs::remove(marker);
    qc::RunOptions o;
    // The grandchild would write the marker after 2 s if it survived the kill.
    o.argv = {"/bin/sh", "-c", "(sleep 2; touch " + marker.string() + ") & sleep 30"};
    o.timeout = 300ms;
    auto t0 = std::chrono::steady_clock::now();
    auto r = qc::run(o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcessRun, ProgramThatCannotStart) {
    qc::RunOptions o;
    o.argv = {"/nonexistent/program", "--version"};
    auto r = qc::run(o);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.error.empty());
    o.argv = {};
    EXPECT_FALSE(qc::run(o).started);
}

TEST(ProcessRun, NoDescriptorLeaksIntoChildren) {
    // A descriptor opened without O_CLOEXEC (as some libraries do) must still not reach it.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    int high = ::dup2(fd, 57);
    ASSERT_EQ(high, 57);
    qc::RunOptions o;
    o.argv = {"/bin/ls", "/proc/self/fd"};
    auto r = qc::run(o);
    ::close(fd);
    ::close(high);
    EXPECT_EQ(r.exit_code, 0);
    // 0, 1, 2 and the folder ls itself opened.
    EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(ProcessRun, OutputLimit) {
    qc::RunOptions o;
    o.argv = {"/bin/sh", "-c", "head -c 100000 /dev/zero"};
    o.max_output = 1000;
    auto r = qc::run(o);
    EXPECT_EQ(r.exit_code, 0);  // the rest was read and dropped, the program was not stuck
    EXPECT_EQ(r.out.size(), 1000u);
}

TEST(ProcessWhich, FindsExecutablesOnThePath) {
    EXPECT_EQ(qc::which("sh", std::string("/nonexistent:/bin")), "/bin/sh");
    EXPECT_FALSE(qc::which("sh", std::string("/nonexistent")));
    EXPECT_FALSE(qc::which("passwd", std::string("/etc")));  // a file, but not executable
    EXPECT_EQ(qc::which("/bin/sh"), "/bin/sh");
    EXPECT_FALSE(qc::which(""));
}

TEST(ProcessChild, RedirectionsWaitAndStderrTail) {
    auto dir = fs::temp_directory_path() / ("qv_child_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "in.txt") << "hello\n";
    qc::SpawnOptions o;
    o.argv = {"/bin/sh", "-c",
              "tr a-z A-Z; i=0; while [ $i -lt 3000 ]; do echo line$i >&2; "
              "i=$((i+1)); done; exit 4"};
    o.stdin_path = (dir / "in.txt").string();
    o.stdout_path = (dir / "out.txt").string();
    o.stderr_keep = 100;
    qc::Child c(o);
    EXPECT_EQ(c.wait(10s), 4);
    EXPECT_EQ(c.poll(), 4);
    std::ifstream f(dir / "out.txt");
    std::string line;
    std::getline(f, line);
    EXPECT_EQ(line, "HELLO");
    auto tail = c.stderr_tail();
    EXPECT_LE(tail.size(), 100u);
    EXPECT_NE(tail.find("line2999\n"), std::string::npos);
    fs::remove_all(dir);
}

TEST(ProcessChild, PipeAndKillFromAnotherThread) {
    qc::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "echo ready; sleep 30 & wait"};
    o.stdout_pipe = true;
    qc::Child c(o);
    char buf[6] = {};
    ASSERT_EQ(::read(c.stdout_fd(), buf, 5), 5);
    EXPECT_STREQ(buf, "ready");
    EXPECT_FALSE(c.poll());
    EXPECT_FALSE(c.wait(50ms));
    std::thread killer([&] { c.kill(); });
    killer.join();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.wait(5s), -1);
    EXPECT_EQ(c.term_signal(), SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    c.kill();  // harmless after the end
    EXPECT_THROW(qc::Child(qc::SpawnOptions{{"/nonexistent"}, {}, {}, {}, {}, false, 10}),
                 qc::ProcessError);
}
