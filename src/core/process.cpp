// Child processes on POSIX through posix_spawn: no shell is involved, so arguments reach the
// program exactly as given. Each child gets its own process group (so a kill also reaches the
// programs it starts), and every descriptor above 2 is closed in it, whatever flags the rest of
// the process (or a library) used when opening them.
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace quorvel::core {
namespace {

// The child's environment: ours with the overrides replacing or adding names.
std::vector<std::string> build_env(const EnvOverrides& over) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        std::string name(kv.substr(0, eq));
        if (over.count(name)) continue;
        env.emplace_back(kv);
    }
    for (const auto& [k, v] : over) env.push_back(k + "=" + v);
    return env;
}

std::vector<char*> c_array(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
    posix_spawnattr_t at;
    SpawnAttr() { posix_spawnattr_init(&at); }
    ~SpawnAttr() { posix_spawnattr_destroy(&at); }
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Starts argv with the given descriptors as 0, 1 and 2 (-1: /dev/null). Returns the pid or
// throws ProcessError with the reason.
pid_t spawn(const std::vector<std::string>& argv_in, const EnvOverrides& env_over,
            const std::optional<std::string>& cwd, int in_fd, int out_fd, int err_fd) {
    if (argv_in.empty()) throw ProcessError("no program given");
    std::string prog = argv_in[0];
    if (prog.find('/') == std::string::npos) {
        auto found = which(prog);
        if (!found) throw ProcessError("program not found: " + prog);
        prog = *found;
    }
    std::vector<std::string> argv = argv_in;
    std::vector<std::string> env = build_env(env_over);
    auto cargv = c_array(argv);
    auto cenv = c_array(env);

    FileActions fa;
    SpawnAttr at;
    int fds[3] = {in_fd, out_fd, err_fd};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] >= 0) {
            posix_spawn_file_actions_adddup2(&fa.fa, fds[target], target);
        } else {
            posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    if (cwd) posix_spawn_file_actions_addchdir_np(&fa.fa, cwd->c_str());
    posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);

    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGTERM);
    sigaddset(&def, SIGCHLD);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&at.at, &def);
    posix_spawnattr_setsigmask(&at.at, &none);
    posix_spawnattr_setpgroup(&at.at, 0);
    posix_spawnattr_setflags(
        &at.at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa.fa, &at.at, cargv.data(), cenv.data());
    if (rc != 0) throw ProcessError("cannot start " + argv_in[0] + ": " + std::strerror(rc));
    return pid;
}

void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(std::string("pipe: ") + strerror(errno));
}

// Reads what is available from fd into buf (keeping at most `keep` bytes, the first ones).
// Returns false at end of file or on error.
bool drain(int fd, std::string& buf, size_t keep) {
    char tmp[16384];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    if (buf.size() < keep) buf.append(tmp, std::min<size_t>(n, keep - buf.size()));
    return true;
}

void decode_status(int status, int& exit_code, int& sig) {
    if (WIFEXITED(status)) {
        exit_code = WEXITSTATUS(status);
        sig = 0;
    } else if (WIFSIGNALED(status)) {
        exit_code = -1;
        sig = WTERMSIG(status);
    }
}

}  // namespace

std::optional<std::string> which(const std::string& name,
                                 const std::optional<std::string>& path_env) {
    if (name.empty()) return std::nullopt;
    auto usable = [](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        if (usable(name)) return name;
        return std::nullopt;
    }
    std::string path;
    if (path_env) {
        path = *path_env;
    } else if (const char* p = ::getenv("PATH")) {
        path = p;
    } else {
        path = "/usr/local/bin:/usr/bin:/bin";
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";  // an empty PATH entry means the current folder
        std::string cand = dir + "/" + name;
        if (usable(cand)) return cand;
        start = end + 1;
    }
    return std::nullopt;
}

RunResult run(const RunOptions& opt) {
    RunResult res;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    pid_t pid = -1;
    try {
        make_pipe(out);
        if (opt.capture_stderr) make_pipe(err);
        pid = spawn(opt.argv, opt.env, opt.cwd, -1, out[1], opt.capture_stderr ? err[1] : -1);
    } catch (const ProcessError& e) {
        for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
        res.error = e.what();
        return res;
    }
    res.started = true;
    close_fd(out[1]);
    close_fd(err[1]);

    auto deadline = std::chrono::steady_clock::now() + opt.timeout;
    while (out[0] >= 0 || err[0] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            res.timed_out = true;
            break;
        }
        pollfd pf[2];
        int n = 0;
        if (out[0] >= 0) pf[n++] = {out[0], POLLIN, 0};
        if (err[0] >= 0) pf[n++] = {err[0], POLLIN, 0};
        int rc = ::poll(pf, n, static_cast<int>(std::min<long long>(left, 1000)));
        if (rc < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            bool is_out = pf[i].fd == out[0];
            if (!drain(pf[i].fd, is_out ? res.out : res.err, opt.max_output)) {
                close_fd(is_out ? out[0] : err[0]);
            }
        }
    }
    close_fd(out[0]);
    close_fd(err[0]);

    // Output closed does not mean the program ended (it may have closed its streams); wait for
    // it until the deadline, then kill the whole group.
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        if (res.timed_out || std::chrono::steady_clock::now() >= deadline) {
            res.timed_out = true;
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        ::usleep(2000);
    }
    if (status != -1) decode_status(status, res.exit_code, res.signal);
    return res;
}

Child::Child(const SpawnOptions& opt) : err_keep_(opt.stderr_keep) {
    int in_fd = -1, out_file = -1;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* fd : {&in_fd, &out_file, &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    };
    try {
        if (opt.stdin_path) {
            in_fd = ::open(opt.stdin_path->c_str(), O_RDONLY | O_CLOEXEC);
            if (in_fd < 0) {
                throw ProcessError("cannot open " + *opt.stdin_path + ": " + strerror(errno));
            }
        }
        if (opt.stdout_path) {
            out_file =
                ::open(opt.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out_file < 0) {
                throw ProcessError("cannot create " + *opt.stdout_path + ": " + strerror(errno));
            }
        } else if (opt.stdout_pipe) {
            make_pipe(out);
        }
        if (opt.stderr_fd < 0) make_pipe(err);
        pid_ =
            spawn(opt.argv, opt.env, opt.cwd, in_fd >= 0 ? in_fd : opt.stdin_fd,
                  opt.stdout_path ? out_file : out[1], opt.stderr_fd >= 0 ? opt.stderr_fd : err[1]);
    } catch (...) {
        cleanup();
        throw;
    }
    close_fd(in_fd);
    close_fd(out_file);
    close_fd(out[1]);
    close_fd(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (err_fd_ < 0) {
        err_done_ = true;
        return;
    }
    err_thread_ = std::thread([this] {
        std::string chunk;
        char tmp[8192];
        for (;;) {
            ssize_t n = ::read(err_fd_, tmp, sizeof tmp);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lk(mu_);
            err_buf_.append(tmp, n);
            if (err_buf_.size() > 2 * err_keep_) err_buf_.erase(0, err_buf_.size() - err_keep_);
        }
        err_done_ = true;
    });
}

Child::~Child() {
    if (!status_) {
        kill();
        wait();
    }
    // Programs the child started may still hold standard error open: end them too (the group
    // id cannot be reused while any member lives).
    if (!err_done_ && pid_ > 0) ::kill(-pid_, SIGKILL);
    if (err_thread_.joinable()) err_thread_.join();
    close_fd(out_fd_);
    close_fd(err_fd_);
}

void Child::close_stdout() {
    close_fd(out_fd_);
}

void Child::reap(int status) {
    int code = -1, sig = 0;
    decode_status(status, code, sig);
    {
        std::lock_guard<std::mutex> lk(mu_);
        status_ = code;
        signal_ = sig;
        reaped_ = true;
    }
    // The last lines of standard error may still be in the pipe; a program it started may hold
    // the pipe open, so do not wait for the end of file forever.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!err_done_ && std::chrono::steady_clock::now() < until) ::usleep(2000);
}

// Collects the child's status once it has ended. The exit is first observed without reaping
// (WNOWAIT), and kill() is shut off under the lock before the pid is released, so kill() from
// another thread can never reach a process that later got the same number.
bool Child::collect(bool block) {
    siginfo_t si{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &si, flags)) < 0 && errno == EINTR) {
    }
    if (rc < 0 || si.si_pid != pid_) return false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        reaped_ = true;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reap(status);
    return true;
}

std::optional<int> Child::poll() {
    if (!status_) collect(false);
    return status_;
}

std::optional<int> Child::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (status_) return status_;
    if (!timeout) {
        collect(true);
        return status_;
    }
    auto deadline = std::chrono::steady_clock::now() + *timeout;
    for (;;) {
        if (poll()) return status_;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        ::usleep(5000);
    }
}

void Child::kill() noexcept {
    std::lock_guard<std::mutex> lk(mu_);
    // Once reaped, the pid (and group id) may belong to another process.
    if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

std::string Child::stderr_tail() {
    std::lock_guard<std::mutex> lk(mu_);
    if (err_buf_.size() > err_keep_) return err_buf_.substr(err_buf_.size() - err_keep_);
    return err_buf_;
}

}  // namespace quorvel::core
