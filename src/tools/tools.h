// Discovery of the database engines' client programs (pg_dump, pg_restore, mysqldump /
// mariadb-dump, mysql / mariadb). Copies are looked for in the tools folder (one sub-folder per
// client version), in the folders of the `tool_dirs` setting, in the PG/MySQL bin folders of the
// configuration and on PATH; each copy's version is learned by running it with --version once per
// modification time (a process-wide cache guarded by a mutex). All functions are thread-safe and
// take the folders as a ToolConfig, read afresh by the caller on every call.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "dbdrivers/driver.h"

namespace quorvel::tools {

inline const std::vector<std::string> PG_NAMES = {"pg_dump", "pg_restore"};
inline const std::vector<std::string> MYSQL_NAMES = {"mysqldump", "mariadb-dump", "mysql",
                                                     "mariadb"};

// Time limit of one `--version` probe, in seconds.
inline constexpr int PROBE_TIMEOUT_SEC = 15;

// The folders to search: TOOLS_DIR, PG_BIN_DIR, MYSQL_BIN_DIR of the configuration and the text
// of the setting `tool_dirs` (one folder per line). Empty texts mean "not set".
struct ToolConfig {
    std::string tools_dir;
    std::string pg_bin_dir;
    std::string mysql_bin_dir;
    std::string tool_dirs;
    // PATH value used for the last lookup; absent means the process's PATH.
    std::optional<std::string> path_env;
};

// No usable copy of a program was found; what() is the message for the user.
class ToolError : public core::Error {
  public:
    explicit ToolError(const std::string& name);
    const char* type_name() const noexcept override { return "ToolError"; }
};

// One found copy of a program.
struct Tool {
    std::string name;     // program name without file ending, as asked for
    std::string path;     // full path of the program file
    std::string source;   // "tools", "folder setting", ".env" or "PATH"
    std::string version;  // what it printed for --version, trimmed
    int major = 0;        // never 0 for a Tool that is handed out

    // First "digits.digits[.digits]" in version, else the whole version text.
    std::string number() const;
    // The folder that holds the program file.
    std::string folder() const;
};

struct SearchFolder {
    std::string path;
    std::string source;
    bool exists = false;
};

// The folders named in tool_dirs: lines trimmed, empty lines dropped.
std::vector<std::string> extra_dirs(const ToolConfig& cfg);

// Search folders in priority order without duplicates (`exists` is filled in).
std::vector<SearchFolder> search_folders(const ToolConfig& cfg);

// Every usable copy of `name` in priority order (possibly empty).
std::vector<Tool> find(const ToolConfig& cfg, const std::string& name);

// The pg_dump/pg_restore copy to use: with a server major (not 0), the oldest copy at least that
// new; otherwise (or when none is) the newest. Throws ToolError.
Tool pg_tool(const ToolConfig& cfg, const std::string& name,
             std::optional<int> server_major = std::nullopt);

// The first copy of the first of `names` that has any copy. Throws ToolError for names[0].
Tool mysql_tool(const ToolConfig& cfg, const std::vector<std::string>& names);

struct Inventory {
    std::vector<Tool> tools;  // find() of pg_dump, pg_restore, mysqldump, mariadb-dump, mysql,
                              // mariadb, in that order
    std::vector<SearchFolder> folders;
};
Inventory inventory(const ToolConfig& cfg);

// Text and major of the program's `--version` answer (standard output only), cached per path and
// modification time; ("", 0) when it cannot be learned.
std::pair<std::string, int> probe_version(const std::string& path);

// What the program prints for `--help` (standard output, 15 s limit), cached per path and
// modification time like the version; empty when it cannot be learned. Used to find out whether a
// client supports a safety option before putting it on a command line.
std::string help_text(const std::string& path);

// True when help_text(path) lists the long option (given without its leading dashes).
bool has_option(const std::string& path, const std::string& option);

// The major version in a version text (digits before the first "digits.digits"); 0 when none.
int major_of(const std::string& version_text);

// ---- Programs for the drivers' command lines ----

// The copy a driver's request names: pg_tool for PostgreSQL programs, mysql_tool for MySQL ones,
// with the request's ask_options looked up in the copy's --help. Throws dbdrivers::DriverError
// carrying ToolError's message when no copy is found (the drivers' contract: a missing client
// program is a DriverError).
dbdrivers::ClientProgram find_program(const ToolConfig& cfg,
                                      const dbdrivers::ProgramRequest& request);

// The driver's dump / restore command line with its program found in cfg's folders. Start
// nothing; DriverError as find_program (or as the driver's dump_program for PostgreSQL).
dbdrivers::ChildCommand dump_command(dbdrivers::BaseDriver& driver, const std::string& database,
                                     const std::string& out_path, const ToolConfig& cfg);
dbdrivers::ChildCommand restore_command(dbdrivers::BaseDriver& driver, const std::string& database,
                                        const std::string& in_path, bool keep_owner,
                                        const ToolConfig& cfg);

}  // namespace quorvel::tools
