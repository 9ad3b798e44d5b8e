// The launcher's system facilities on Windows: the module file name, %LOCALAPPDATA%, Edge by its
// three install candidates, CreateProcessW with the usual argument quoting, the profile's
// exclusive `lockfile`, the shell's open action, MessageBoxW and the console control handler.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "launcher/platform.h"

namespace quorvel::launcher::platform {

namespace fs = std::filesystem;

namespace {

// The console control handler runs on a thread that the system starts for it, so the count is
// atomic. It only grows; a waiting caller compares it with the value it saw at its start.
std::atomic<int> g_stop_signals{0};

// The first call measures, the second fills. The length is passed explicitly, so no terminating
// zero is counted or written. Empty input returns early because the conversion call treats a
// length of 0 as an error.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The reverse of widen(), again measuring first. The last two arguments must be null for UTF-8,
// otherwise the call fails.
std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

// The measuring call counts the terminating zero, the reading call does not: for `C:\Users` n is 9
// and got is 8, and the resize drops the extra character. An unset variable gives 0 at once and so
// nothing.
std::optional<std::wstring> wide_env(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring v(n, L'\0');
    DWORD got = GetEnvironmentVariableW(name, v.data(), n);
    v.resize(got);
    return v;
}

// One argument quoted by the rules that CommandLineToArgvW reads back.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
    // An empty argument has to be quoted as well, or it would vanish from the command line and
    // shift the ones after it.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    // The end is tested inside the loop, after a run of backslashes has been counted, because a
    // run at the very end needs its own treatment.
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            // Doubled so that the closing quote still closes: `C:\my dir\` becomes `"C:\my
            // dir\\"`.
            cmd.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            // Each backslash is doubled and one more escapes the quote, so one backslash before a
            // quote becomes three.
            cmd.append(backslashes * 2 + 1, L'\\');
        } else {
            cmd.append(backslashes, L'\\');
        }
        cmd += arg[i];
    }
    cmd += L'"';
}

// Owns the process handle. Closing it does not end the process; keeping it open lets running()
// still be asked after the process has ended.
class WinProcess : public Process {
  public:
    explicit WinProcess(HANDLE h) : h_(h) {}
    ~WinProcess() override { CloseHandle(h_); }
    // A zero timeout polls without blocking. A process handle becomes signalled when the process
    // ends, so a timeout means it still runs.
    bool running() override { return WaitForSingleObject(h_, 0) == WAIT_TIMEOUT; }

  private:
    HANDLE h_;
};

// TRUE marks the event as handled; after Ctrl+C or Ctrl+Break the system's default handler would
// otherwise end the process. Other events are passed on.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            g_stop_signals.fetch_add(1);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

fs::path program_file() {
    // Large enough for the longest extended-length path. The call returns the length without the
    // terminating zero, and the resize cuts the buffer to it.
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw std::runtime_error("Cannot find the program file.");
    buf.resize(n);
    return fs::weakly_canonical(fs::path(buf));
}

fs::path per_user_dir() {
    if (auto local = wide_env(L"LOCALAPPDATA")) return fs::path(*local) / L"Quorvel";
    if (auto home = wide_env(L"USERPROFILE")) return fs::path(*home) / L"Quorvel";
    return fs::current_path() / L"Quorvel";
}

// Unlike per_user_dir() this has no fallback: the empty result makes browser_profile() use the
// data folder.
std::optional<fs::path> profile_base() {
    if (auto local = wide_env(L"LOCALAPPDATA")) return fs::path(*local) / L"Quorvel";
    return std::nullopt;
}

std::optional<std::string> get_env(const std::string& name) {
    auto v = wide_env(widen(name).c_str());
    if (!v) return std::nullopt;
    return narrow(*v);
}

void set_env(const std::string& name, const std::string& value) {
    std::wstring n = widen(name), v = widen(value);
    // This changes the block that wide_env() reads and child processes inherit; the next call
    // updates the C runtime's copy, which std::getenv reads.
    SetEnvironmentVariableW(n.c_str(), v.c_str());
    _wputenv_s(n.c_str(), v.c_str());
}

void unset_env(const std::string& name) {
    std::wstring n = widen(name);
    // A null value deletes the variable here, while the C runtime call below deletes it on an
    // empty string.
    SetEnvironmentVariableW(n.c_str(), nullptr);
    _wputenv_s(n.c_str(), L"");
}

std::optional<fs::path> find_browser() {
    const fs::path tail = fs::path(L"Microsoft") / L"Edge" / L"Application" / L"msedge.exe";
    fs::path candidates[] = {
        fs::path(wide_env(L"ProgramFiles(x86)").value_or(L"C:\\Program Files (x86)")) / tail,
        fs::path(wide_env(L"ProgramFiles").value_or(L"C:\\Program Files")) / tail,
        // No default here: without LOCALAPPDATA the bare relative path is tried.
        wide_env(L"LOCALAPPDATA") ? fs::path(*wide_env(L"LOCALAPPDATA")) / tail : tail,
    };
    // The first existing file wins. With the error code given, a folder that cannot be examined
    // counts as a miss instead of throwing.
    for (auto& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) return c;
    }
    return std::nullopt;
}

std::unique_ptr<Process> start_process(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::runtime_error("empty command line");
    std::wstring cmd;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) cmd += L' ';
        append_quoted(cmd, widen(argv[i]));
    }
    // The program is named separately from the command line, so a path with blanks is not split
    // while searching for the executable.
    std::wstring program = widen(argv[0]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, hence the mutable buffer. No handles are
    // inherited, and the null environment and folder give the child those of this process.
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
        throw std::runtime_error("Cannot start " + argv[0] + " (error " +
                                 std::to_string(GetLastError()) + ").");
    // Only the process handle is needed; WinProcess takes it over and closes it.
    CloseHandle(pi.hThread);
    return std::make_unique<WinProcess>(pi.hProcess);
}

void open_default_browser(const std::string& url) {
    std::wstring w = widen(url);
    ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

bool profile_in_use(const fs::path& profile) {
    fs::path lock = profile / L"lockfile";
    // Sharing is as wide as possible, so a refusal comes from the holder's exclusive open.
    // OPEN_EXISTING never creates the file, and a lock file left behind without a holder opens
    // normally, which means not in use.
    HANDLE h = CreateFileW(lock.wstring().c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) return true;
    // Any other error leaves the state unknown, so it is reported rather than taken for free or
    // held.
    throw std::runtime_error("Cannot open " + lock.string() + " (error " + std::to_string(err) +
                             ").");
}

int message(const std::string& text, int flags) {
    std::wstring w = widen(text);
    return MessageBoxW(nullptr, w.c_str(), L"Quorvel", static_cast<UINT>(flags | MB_SETFOREGROUND));
}

void install_stop_signals() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

int stop_signal_count() {
    return g_stop_signals.load();
}

long long process_id() {
    return static_cast<long long>(GetCurrentProcessId());
}

bool redirect_std_streams(const fs::path& log_file) {
    // A development run from a console keeps it; the windowed program has none.
    if (GetConsoleWindow() != nullptr) return false;
    // Append mode puts each write at the current end of the file, so both streams can share it
    // with other appending writers. Binary mode leaves line ends as they are.
    std::wstring w = log_file.wstring();
    if (!_wfreopen(w.c_str(), L"ab", stdout)) return false;
    if (!_wfreopen(w.c_str(), L"ab", stderr)) return false;
    // Without buffers, output reaches the file at once and the two streams keep their order.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return true;
}

bool publish_new_file(const fs::path& part, const fs::path& final) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (MoveFileExW(part.wstring().c_str(), final.wstring().c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    // A taken name is an expected outcome, for instance when two first starts race: the caller
    // gets false and `part` still exists.
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    throw std::runtime_error("Cannot create " + final.string() + " (error " + std::to_string(err) +
                             ").");
}

// The Windows build loads libpq.dll from the tools folder that holds the matching pg_dump.
bool carries_own_client_library() {
    return false;
}

void prepend_library_path(const fs::path& folder) {
    // With `C:\pg\bin` and a PATH of `C:\Windows` the result is `C:\pg\bin;C:\Windows`. An empty
    // PATH gets no separator. Libraries already loaded are not affected.
    std::wstring path = wide_env(L"PATH").value_or(L"");
    std::wstring v = folder.wstring() + (path.empty() ? L"" : L";" + path);
    SetEnvironmentVariableW(L"PATH", v.c_str());
    _wputenv_s(L"PATH", v.c_str());
}

}  // namespace quorvel::launcher::platform
