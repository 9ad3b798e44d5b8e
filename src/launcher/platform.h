// What the desktop launcher needs from the operating system, behind one interface: the program
// file, the per-user folders, environment changes, the browser and its profile lock, the default
// browser, message boxes, stop signals and the client-library search path. platform_posix.cpp
// serves Linux, platform_win32.cpp serves Windows; nothing above this file tests the system.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::launcher::platform {

// Message box flags and answers (the values of the Windows message box).
inline constexpr int BOX_OK = 0;
inline constexpr int BOX_YESNO = 4;
inline constexpr int BOX_INFORMATION = 64;
inline constexpr int BOX_WARNING = 48;
inline constexpr int BOX_ERROR = 16;
inline constexpr int BOX_FOREGROUND = 65536;
inline constexpr int ANSWER_OK = 1;
inline constexpr int ANSWER_YES = 6;
inline constexpr int ANSWER_NO = 7;
// message() answers these when no box could be shown, or when a stop signal closed the box.
inline constexpr int NO_BOX = -1;
inline constexpr int CANCELLED = -2;

// The running program file as an absolute path with links resolved.
std::filesystem::path program_file();

// The per-user data folder: %LOCALAPPDATA%\Quorvel (home folder when unset) on Windows,
// $XDG_DATA_HOME/quorvel (default ~/.local/share/quorvel) elsewhere. Not created here.
std::filesystem::path per_user_dir();

// The folder that holds the browser profiles (edge-<tag>): the per-user Quorvel folder, or
// nothing when the system names none (then the data folder holds the profile).
std::optional<std::filesystem::path> profile_base();

std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// The browser used in application mode: msedge.exe by its three candidates on Windows; the first
// of microsoft-edge, chromium, google-chrome on PATH elsewhere.
std::optional<std::filesystem::path> find_browser();

// A started program that is not waited for.
class Process {
  public:
    virtual ~Process() = default;
    virtual bool running() = 0;
};

// Starts argv (argv[0] is the program path) with this process's environment and streams.
// Throws std::runtime_error when it cannot be started.
std::unique_ptr<Process> start_process(const std::vector<std::string>& argv);

// Opens the URL in the system's default browser (the shell's open action, xdg-open).
void open_default_browser(const std::string& url);

// True while a browser holds the profile: the exclusive `lockfile` on Windows; Chromium's
// `SingletonLock` link naming a live process (or another host) elsewhere.
bool profile_in_use(const std::filesystem::path& profile);

// Shows a message box with the caption "Quorvel" and `flags` (MB_SETFOREGROUND added) and
// returns the button pressed. NO_BOX when this system cannot show one (no display, no dialog
// program); CANCELLED when a stop signal arrived while the box was open.
int message(const std::string& text, int flags);

// Counts SIGINT/SIGTERM (console close and Ctrl+C on Windows) from now on; never ends the
// process by itself.
void install_stop_signals();
int stop_signal_count();

long long process_id();

// Sends what the process writes to standard output and standard error to the log file when the
// launcher is not attached to a terminal (a development run from a console keeps its console).
// Returns true when the streams now go to the log.
bool redirect_std_streams(const std::filesystem::path& log_file);

// True when this build carries its own PostgreSQL client library, so that no folder has to be
// put in front of the search path.
bool carries_own_client_library();
// Gives the complete file `part` the name `final` unless a file of that name exists (then
// false, and `part` stays). Throws std::runtime_error on any other failure.
bool publish_new_file(const std::filesystem::path& part, const std::filesystem::path& final);

// Puts `folder` in front of the library search path for libraries loaded later.
void prepend_library_path(const std::filesystem::path& folder);

}  // namespace quorvel::launcher::platform
