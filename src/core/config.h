// Configuration of one process. Settings come from QUORVEL_* environment variables; `.env` in the
// server folder only fills variables that are not set yet. The values are fixed at first load.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"  // parse_whole_number, the form of whole-number settings

namespace quorvel::core {

inline constexpr const char* VERSION = "0.3.1";

struct Config {
    std::string SECRET_KEY;
    std::string FERNET_KEY;
    std::string DATABASE_URL;
    std::filesystem::path INSTANCE_DIR;
    std::filesystem::path DATA_DIR;
    std::string TOOLS_DIR;
    std::string PG_BIN_DIR;
    std::string MYSQL_BIN_DIR;
    long QUERY_TIMEOUT_SEC = 60;
    long MAX_ROWS = 1000;
    long EXPORT_MAX_ROWS = 1000000;
    long TXN_IDLE_TIMEOUT_SEC = 120;
    long STAGING_KEEP_HOURS = 24;
    long MAX_PARALLEL_JOBS = 2;
    long SESSION_IDLE_HOURS = 12;  // a sign-in unused this long ends
    long SESSION_MAX_DAYS = 7;     // and every sign-in ends this long after it began
    bool DESKTOP = false;
    bool START_BACKGROUND = true;

    // Settings of the plain server and the archive writer (not part of the page configuration).
    std::string HOST = "127.0.0.1";
    long PORT = 8080;
    long THREADS = 32;
    long ARCHIVE_THREADS = 0;  // 0 = all cores
    std::string ASSETS_DIR;    // read templates/static/migrations from here instead of the binary

    // Path of the SQLite file when DATABASE_URL is an sqlite URL, else empty.
    std::filesystem::path sqlite_path() const;

    // Builds a configuration from a variable lookup (the process environment in production,
    // a map in tests). Reads no files and changes nothing.
    static Config from_lookup(
        const std::function<std::optional<std::string>(const std::string&)>& get,
        const std::filesystem::path& server_dir);
};

// The folder that holds the program's shipped files and `.env`: the repository root for a
// development build, else the folder of the executable.
std::filesystem::path server_dir();

// Loads the configuration once per process (thread-safe): reads `.env` from the server folder
// into the environment where unset, then the variables. Later calls return the same object.
const Config& config();

// The configuration of the running application: the one given to the last assembly, or
// config() before any. Thread-safe; the object stays alive for the process.
const Config& app_config();
void set_app_config(const Config& cfg);

// Parses `.env` text into NAME/value pairs (a leading UTF-8 byte-order mark is skipped): blank
// lines and lines starting with '#' are ignored, an optional "export " prefix is allowed, and a
// value in single or double quotes is unquoted (double quotes understand \" \\ \n). In an
// unquoted value, a '#' after a blank starts a comment. Lines without '=' or with an invalid
// name are skipped.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Applies `.env` pairs to the process environment without overwriting set variables.
void apply_dotenv_file(const std::filesystem::path& file);

// The serving test: QUORVEL_SERVING is exactly "1".
bool is_serving_process();

}  // namespace quorvel::core
