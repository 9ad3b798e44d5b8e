// Finding the client programs of the database engines and choosing the copy to run. Each copy's
// version is learned by running it with --version; the answer is cached per path and file
// modification time for the life of the process, so repeated lookups only list folders.
#include "tools/tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "core/process.h"
#include "core/text.h"
#include "tools/platform.h"

namespace quorvel::tools {
namespace fs = std::filesystem;

namespace {

using platform::norm_case;

// The error_code overload keeps an unreadable path from throwing; it simply counts as no folder.
bool is_dir(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

// De-duplication key: the resolved absolute path when the folder exists, else as written.
std::string folder_key(const std::string& p) {
    // canonical resolves symbolic links and ".." parts, so two routes to one folder give one key.
    // A folder that vanishes between the check and this call falls through to its written
    // spelling.
    std::error_code ec;
    if (is_dir(p)) {
        auto c = fs::canonical(p, ec);
        if (!ec) return norm_case(c.string());
    }
    return norm_case(p);
}

// One remembered --version answer. It holds only while the file's mtime matches to the nanosecond,
// so replacing a program in place leads to a new probe.
struct CacheEntry {
    struct timespec mtime;
    std::string text;
    int major;
};
std::mutex cache_mu;
// Hold cache_mu for as long as the returned reference is in use, as both blocks in probe_version
// do.
std::map<std::string, CacheEntry>& cache() {
    static std::map<std::string, CacheEntry> c;
    return c;
}

}  // namespace

ToolError::ToolError(const std::string& name)
    : core::Error("Program '" + name +
                      "' not found. Copy the PostgreSQL/MySQL client bin folder into "
                      "tools\\<name> next to the application, or add its folder under "
                      "Backup & Restore > Backup programs.",
                  core::codes::internal, 500) {}

std::string Tool::number() const {
    // The third group is optional but greedy: "pg_dump (PostgreSQL) 16.3" gives "16.3", while
    // "8.0.36" is taken whole.
    static const std::regex re(R"(\d+\.\d+(\.\d+)?)");
    std::smatch m;
    if (std::regex_search(version, m, re)) return m.str();
    return version;
}

std::string Tool::folder() const {
    return fs::path(path).parent_path().string();
}

int major_of(const std::string& text) {
    // A digit must follow the dot: "pg_dump (PostgreSQL) 9.6.24" gives 9, and a text without such
    // a pair gives 0, which makes find drop the copy.
    static const std::regex re(R"((\d+)\.\d)");
    std::smatch m;
    if (!std::regex_search(text, m, re)) return 0;
    try {
        return std::stoi(m.str(1));
    } catch (...) {
        return 0;  // absurdly long digit runs
    }
}

std::vector<std::string> extra_dirs(const ToolConfig& cfg) {
    std::vector<std::string> out;
    size_t start = 0;
    const std::string& t = cfg.tool_dirs;
    // With <=, the piece after the last newline is visited too. For "a\n" the second pass starts
    // at 2, the text's size, where substr is still valid and yields an empty line that is dropped.
    while (start <= t.size()) {
        size_t end = t.find('\n', start);
        if (end == std::string::npos) end = t.size();
        std::string line = core::trim(t.substr(start, end - start));
        if (!line.empty()) out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::vector<SearchFolder> search_folders(const ToolConfig& cfg) {
    // Pairs of folder and source label, collected in priority order before duplicates are removed.
    std::vector<std::pair<std::string, std::string>> raw;
    if (is_dir(cfg.tools_dir)) {
        std::vector<std::string> subs;
        std::error_code ec;
        // A listing error ends the loop instead of throwing, and the sub-folders gathered so far
        // are still used.
        for (fs::directory_iterator it(cfg.tools_dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code ec2;
            if (it->is_directory(ec2)) subs.push_back(it->path().string());
        }
        // Directory iteration has no defined order, so sorting makes the priority repeatable. The
        // order is by text, not by number: "10" comes before "9".
        std::sort(subs.begin(), subs.end(), [](const std::string& a, const std::string& b) {
            return norm_case(a) < norm_case(b);
        });
        for (auto& s : subs) raw.emplace_back(s, "tools");
        // The tools folder itself follows its sub-folders, so a copy in a version sub-folder is
        // preferred to one lying loose beside them.
        raw.emplace_back(cfg.tools_dir, "tools");
    }
    for (auto& d : extra_dirs(cfg)) raw.emplace_back(d, "folder setting");
    if (!cfg.pg_bin_dir.empty()) raw.emplace_back(cfg.pg_bin_dir, ".env");
    if (!cfg.mysql_bin_dir.empty()) raw.emplace_back(cfg.mysql_bin_dir, ".env");

    std::vector<SearchFolder> out;
    std::set<std::string> seen;
    for (auto& [path, label] : raw) {
        // The first mention of a folder wins and keeps its label: one that is both under tools and
        // in the folder setting is reported as "tools".
        if (!seen.insert(folder_key(path)).second) continue;
        // Missing folders stay in the list with exists false, so that inventory can show them;
        // find skips them.
        out.push_back({path, label, is_dir(path)});
    }
    return out;
}

std::pair<std::string, int> probe_version(const std::string& path) {
    struct stat st;
    // A file that cannot be examined has no mtime to cache under, so nothing is stored and the
    // next call tries again.
    if (::stat(path.c_str(), &st) != 0) return {"", 0};
    {
        std::lock_guard<std::mutex> lk(cache_mu);
        auto it = cache().find(path);
        if (it != cache().end() && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
            it->second.mtime.tv_nsec == st.st_mtim.tv_nsec) {
            return {it->second.text, it->second.major};
        }
    }
    // The program runs with the lock released, so a slow one does not hold up lookups of others.
    // Two threads may probe the same file at once; the later result then replaces the earlier.
    core::RunOptions opt;
    opt.argv = {path, "--version"};
    opt.timeout = std::chrono::seconds(PROBE_TIMEOUT_SEC);
    opt.capture_stderr = false;
    opt.max_output = 64 * 1024;
    core::RunResult r = core::run(opt);
    // The exit code is not consulted. A failed start or a time-out becomes an empty text with
    // major 0, and that is cached as well until the file's mtime changes.
    std::string text = (r.started && !r.timed_out) ? core::trim(r.out) : std::string();
    int major = major_of(text);
    {
        std::lock_guard<std::mutex> lk(cache_mu);
        cache()[path] = CacheEntry{st.st_mtim, text, major};
    }
    return {text, major};
}

std::string help_text(const std::string& path) {
    // A separate lock and map from the version cache; the steps are the same as in probe_version,
    // but the text is kept untrimmed and may be larger.
    static std::mutex mu;
    static std::map<std::string, std::pair<struct timespec, std::string>> helps;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "";
    {
        std::lock_guard<std::mutex> lk(mu);
        auto it = helps.find(path);
        if (it != helps.end() && it->second.first.tv_sec == st.st_mtim.tv_sec &&
            it->second.first.tv_nsec == st.st_mtim.tv_nsec) {
            return it->second.second;
        }
    }
    core::RunOptions opt;
    opt.argv = {path, "--help"};
    opt.timeout = std::chrono::seconds(PROBE_TIMEOUT_SEC);
    opt.max_output = 1024 * 1024;
    core::RunResult r = core::run(opt);
    std::string text = (r.started && !r.timed_out) ? r.out : std::string();
    std::lock_guard<std::mutex> lk(mu);
    helps[path] = {st.st_mtim, text};
    return text;
}

bool has_option(const std::string& path, const std::string& option) {
    static const std::string word_chars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    std::string text = help_text(path);
    std::string needle = "--" + option;
    // Each hit must stand alone as a word. For "ssl", the hit inside "--ssl-mode" is refused
    // because "-" counts as a word character, and the search goes on one position later.
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
        size_t end = pos + needle.size();
        bool starts = pos == 0 || word_chars.find(text[pos - 1]) == std::string::npos;
        bool ends = end >= text.size() || word_chars.find(text[end]) == std::string::npos;
        if (starts && ends) return true;
    }
    return false;
}

std::vector<Tool> find(const ToolConfig& cfg, const std::string& name) {
    std::vector<Tool> found;
    // Normalised paths already met in the folders, so that a copy also reachable through PATH is
    // listed once, under its folder's label.
    std::set<std::string> noted;
    const std::string file = name + platform::exe_suffix();
    for (const auto& f : search_folders(cfg)) {
        if (!f.exists) continue;
        std::string p = (fs::path(f.path) / file).string();
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) continue;
        // Noted before the probe, so even a copy whose version cannot be learned is not tried
        // again through PATH.
        noted.insert(norm_case(p));
        auto [text, major] = probe_version(p);
        found.push_back({name, p, f.source, text, major});
    }
    if (auto p = core::which(file, cfg.path_env)) {
        if (!noted.count(norm_case(*p))) {
            auto [text, major] = probe_version(*p);
            found.push_back({name, *p, "PATH", text, major});
        }
    }
    // Copies with major 0 did not give a readable version. Removing them here keeps them out of
    // the choices made by pg_tool and mysql_tool.
    found.erase(
        std::remove_if(found.begin(), found.end(), [](const Tool& t) { return t.major == 0; }),
        found.end());
    return found;
}

Tool pg_tool(const ToolConfig& cfg, const std::string& name, std::optional<int> server_major) {
    auto copies = find(cfg, name);
    if (copies.empty()) throw ToolError(name);
    // Points into copies, so the result has to be returned by value.
    const Tool* best = nullptr;
    if (server_major && *server_major != 0) {
        for (const auto& t : copies) {
            // With copies 14, 16 and 17, server 15 picks 16. The strict comparison leaves the
            // earlier copy in place on a tie, so folder priority decides between equal majors.
            if (t.major >= *server_major && (!best || t.major < best->major)) best = &t;
        }
    }
    // Reached without a server major, or when every copy is older than the server: with 14, 16 and
    // 17, server 18 gets 17.
    if (!best) {
        for (const auto& t : copies) {
            if (!best || t.major > best->major) best = &t;
        }
    }
    return *best;
}

Tool mysql_tool(const ToolConfig& cfg, const std::vector<std::string>& names) {
    for (const auto& n : names) {
        // The order of names outranks folder priority: a later name is tried only when the earlier
        // ones have no usable copy at all.
        auto copies = find(cfg, n);
        if (!copies.empty()) return copies.front();
    }
    throw ToolError(names.empty() ? std::string() : names.front());
}

Inventory inventory(const ToolConfig& cfg) {
    Inventory inv;
    for (const char* n :
         {"pg_dump", "pg_restore", "mysqldump", "mariadb-dump", "mysql", "mariadb"}) {
        auto t = find(cfg, n);
        inv.tools.insert(inv.tools.end(), t.begin(), t.end());
    }
    // Listed anew after the lookups; find works from its own listing on each call.
    inv.folders = search_folders(cfg);
    return inv;
}

dbdrivers::ClientProgram find_program(const ToolConfig& cfg,
                                      const dbdrivers::ProgramRequest& request) {
    using Family = dbdrivers::ProgramRequest::Family;
    dbdrivers::ClientProgram program;
    try {
        // A PostgreSQL request must hold at least one name, and only the first is used; a MySQL
        // request may offer several alternatives.
        Tool tool = request.family == Family::postgresql
                        ? pg_tool(cfg, request.names.at(0), request.server_major)
                        : mysql_tool(cfg, request.names);
        program.path = tool.path;
    } catch (const ToolError& e) {
        // Only the message crosses over; ToolError's code and status do not.
        throw dbdrivers::DriverError(e.what());
    }
    // Options the chosen copy does not list are left out, so the driver can see which ones it may
    // use. The request's order is kept.
    for (const auto& option : request.ask_options)
        if (has_option(program.path, option)) program.options.push_back(option);
    return program;
}

dbdrivers::ChildCommand dump_command(dbdrivers::BaseDriver& driver, const std::string& database,
                                     const std::string& out_path, const ToolConfig& cfg) {
    // The driver is asked twice: first which program it needs, then for the command line built
    // around the copy found.
    return driver.dump_command(database, out_path, find_program(cfg, driver.dump_program()));
}

dbdrivers::ChildCommand restore_command(dbdrivers::BaseDriver& driver, const std::string& database,
                                        const std::string& in_path, bool keep_owner,
                                        const ToolConfig& cfg) {
    // Same two steps as dump_command, with the driver's restore request.
    return driver.restore_command(database, in_path, keep_owner,
                                  find_program(cfg, driver.restore_program()));
}

}  // namespace quorvel::tools
