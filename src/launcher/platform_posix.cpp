// The launcher's system facilities on Linux: XDG folders, the browser on PATH with Chromium's
// SingletonLock, xdg-open, zenity/kdialog message boxes, SIGINT/SIGTERM counting.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/process.h"
#include "launcher/platform.h"

extern char** environ;

namespace quorvel::launcher::platform {

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_stop_signals{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int) {
    g_stop_signals.fetch_add(1);
}

fs::path home_dir() {
    if (auto h = get_env("HOME"); h && !h->empty()) return *h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::current_path();
}

// A child in a session of its own (a Ctrl+C in the launcher's terminal does not reach it), with
// the launcher's environment and streams and no other descriptor of this process.
pid_t spawn(const std::vector<std::string>& argv, bool stdin_null) {
    if (argv.empty()) throw std::runtime_error("empty command line");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_null) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t def, none;
    sigemptyset(&def);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGTERM);
    sigaddset(&def, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&at, &def);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &at, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) throw std::runtime_error("Cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// True while the process exists and has not ended: a zombie (ended, not yet reaped by its
// parent) holds no profile.
bool process_alive(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;  // no /proc: trust kill()
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

class PosixProcess : public Process {
  public:
    explicit PosixProcess(pid_t pid) : pid_(pid) {}
    bool running() override {
        if (done_) return false;
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == 0) return true;
        done_ = true;  // ended (reaped now) or not our child any more
        return false;
    }

  private:
    pid_t pid_;
    bool done_ = false;
};

}  // namespace

fs::path program_file() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("Cannot find the program file: " + ec.message());
    return fs::weakly_canonical(exe);
}

fs::path per_user_dir() {
    // The XDG rule: a relative XDG_DATA_HOME is ignored.
    auto xdg = get_env("XDG_DATA_HOME");
    if (xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / "quorvel";
    return home_dir() / ".local" / "share" / "quorvel";
}

std::optional<fs::path> profile_base() {
    return per_user_dir();
}

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}
void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}
void unset_env(const std::string& name) {
    ::unsetenv(name.c_str());
}

std::optional<fs::path> find_browser() {
    for (const char* name : {"microsoft-edge", "chromium", "google-chrome"})
        if (auto p = core::which(name)) return fs::path(*p);
    return std::nullopt;
}

std::unique_ptr<Process> start_process(const std::vector<std::string>& argv) {
    return std::make_unique<PosixProcess>(spawn(argv, true));
}

void open_default_browser(const std::string& url) {
    auto opener = core::which("xdg-open");
    if (!opener) {
        std::fprintf(stderr,
                     "No browser found (microsoft-edge, chromium, google-chrome, xdg-open); open "
                     "%s yourself.\n",
                     url.c_str());
        return;
    }
    PosixProcess p(spawn({*opener, url}, true));
    (void)p;  // xdg-open hands the URL on and ends; it is not waited for
}

bool profile_in_use(const fs::path& profile) {
    // Chromium keeps a symbolic link "SingletonLock" -> "<host>-<pid>" while the profile is open.
    std::error_code ec;
    fs::path target = fs::read_symlink(profile / "SingletonLock", ec);
    if (ec) return false;  // missing, or not a link
    std::string t = target.string();
    size_t dash = t.rfind('-');
    if (dash == std::string::npos) return false;
    std::string host = t.substr(0, dash);
    long pid = std::strtol(t.c_str() + dash + 1, nullptr, 10);
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    if (host != name) return true;  // held from another machine (shared home): leave it alone
    if (pid <= 0) return false;
    return process_alive(static_cast<pid_t>(pid));
}

int message(const std::string& text, int flags) {
    bool display = (get_env("DISPLAY") && !get_env("DISPLAY")->empty()) ||
                   (get_env("WAYLAND_DISPLAY") && !get_env("WAYLAND_DISPLAY")->empty());
    if (!display) return NO_BOX;
    bool yesno = (flags & 0xF) == BOX_YESNO;
    int icon = flags & 0xF0;
    std::vector<std::string> argv;
    if (auto z = core::which("zenity")) {
        const char* kind = yesno                 ? "--question"
                           : icon == BOX_ERROR   ? "--error"
                           : icon == BOX_WARNING ? "--warning"
                                                 : "--info";
        argv = {*z, kind, "--title=Quorvel", "--no-markup", "--text=" + text};
    } else if (auto k = core::which("kdialog")) {
        const char* kind = yesno                 ? "--yesno"
                           : icon == BOX_ERROR   ? "--error"
                           : icon == BOX_WARNING ? "--sorry"
                                                 : "--msgbox";
        argv = {*k, "--title", "Quorvel", kind, text};
    } else {
        return NO_BOX;
    }
    int signals = stop_signal_count();
    auto shown = std::chrono::steady_clock::now();
    pid_t pid;
    try {
        pid = spawn(argv, true);
    } catch (const std::exception&) {
        return NO_BOX;
    }
    int status = 0;
    while (true) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return NO_BOX;
        if (stop_signal_count() != signals) {
            ::kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            return CANCELLED;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!WIFEXITED(status)) return NO_BOX;
    int code = WEXITSTATUS(status);
    // A dialog program that cannot reach the display ends at once, with the status of a "No"
    // or a closed box; nobody answers that fast, so that counts as no box at all.
    if (std::chrono::steady_clock::now() - shown < std::chrono::milliseconds(250)) return NO_BOX;
    if (yesno) return code == 0 ? ANSWER_YES : code == 1 ? ANSWER_NO : NO_BOX;
    return code == 0 || code == 1 ? ANSWER_OK : NO_BOX;
}

void install_stop_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int stop_signal_count() {
    return g_stop_signals.load();
}

long long process_id() {
    return static_cast<long long>(::getpid());
}

bool redirect_std_streams(const fs::path& log_file) {
    if (isatty(STDERR_FILENO)) return false;
    int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return true;
}

bool publish_new_file(const fs::path& part, const fs::path& final) {
    // link() fails when the name exists, so two first starts at once keep one set of keys.
    if (::link(part.c_str(), final.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    throw std::runtime_error("Cannot create " + final.string() + ": " + std::strerror(errno));
}

bool carries_own_client_library() {
    return true;
}

void prepend_library_path(const fs::path& folder) {
    auto old = get_env("LD_LIBRARY_PATH");
    set_env("LD_LIBRARY_PATH", folder.string() + (old && !old->empty() ? ":" + *old : ""));
}

}  // namespace quorvel::launcher::platform
