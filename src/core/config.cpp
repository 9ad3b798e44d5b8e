// Reading the QUORVEL_* settings and the `.env` file.
#include "core/config.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace quorvel::core {

namespace fs = std::filesystem;

#ifndef QUORVEL_SOURCE_DIR
// Without a build setting the path is empty, which makes server_dir pass over the source folder.
#define QUORVEL_SOURCE_DIR ""
#endif

// Tries the source folder, then the folder of the executable, then the current folder. The source
// folder counts only if it exists, so a binary moved to another machine falls through to its own
// location.
fs::path server_dir() {
    std::error_code ec;
    fs::path src = QUORVEL_SOURCE_DIR;
    if (!src.empty() && fs::is_directory(src, ec)) return src;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
    return fs::current_path();
}

// Works line by line and skips what it cannot read instead of failing. Pairs keep their order and
// repeated names are kept, which leaves the choice between them to the caller.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    // Windows editors save UTF-8 with a byte-order mark; it must not become part of the first name.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t pos = 0;
    // The last line needs no newline: for "A=1" the end is taken as 3, and the next position, 4,
    // ends the loop.
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t a = 0;
        while (a < line.size() && (line[a] == ' ' || line[a] == '\t')) ++a;
        line.remove_prefix(a);
        if (line.empty() || line[0] == '#') continue;
        if (line.substr(0, 7) == "export ") line.remove_prefix(7);
        // Splits at the first '=', so a value may contain more of them, as padded base64 keys do.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(line.substr(0, eq));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        // A name consists of letters, digits and underscores and does not start with a digit;
        // "A-B=1" and "1A=1" are dropped.
        bool valid = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
        for (char c : name)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) valid = false;
        if (!valid) continue;
        std::string_view raw = line.substr(eq + 1);
        size_t b = 0;
        while (b < raw.size() && (raw[b] == ' ' || raw[b] == '\t')) ++b;
        raw.remove_prefix(b);
        std::string value;
        // Quotes keep blanks and '#' as part of the value. Text after the closing quote is
        // ignored.
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            char q = raw[0];
            size_t i = 1;
            bool closed = false;
            for (; i < raw.size(); ++i) {
                char c = raw[i];
                if (c == q) {
                    closed = true;
                    break;
                }
                // Only double quotes know escapes: \n becomes a line break, and any other escaped
                // character stands for itself, so an escaped quote does not end the value.
                if (q == '"' && c == '\\' && i + 1 < raw.size()) {
                    char e = raw[++i];
                    value += e == 'n' ? '\n' : e;
                    continue;
                }
                value += c;
            }
            if (!closed) value = std::string(raw);  // unbalanced quote: keep the text as written
        } else {
            value = std::string(raw);
            // "MAX_ROWS=500  # per page" must give 500, not an unparsable text that silently
            // falls back to the default; a '#' inside a word ("a#b") stays.
            for (size_t h = 1; h < value.size(); ++h) {
                // For "500  # per page" the '#' is at index 5 after a blank; the cut leaves "500
                // " and the loop below trims it to "500".
                if (value[h] == '#' && (value[h - 1] == ' ' || value[h - 1] == '\t')) {
                    value.resize(h);
                    break;
                }
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
        }
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

void apply_dotenv_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The file is optional, so one that cannot be opened is passed over silently.
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    // The final 0 forbids overwriting: the real environment wins over the file, and the first of
    // two lines with the same name wins over the second.
    for (auto& [name, value] : parse_dotenv(ss.str())) setenv(name.c_str(), value.c_str(), 0);
}

fs::path Config::sqlite_path() const {
    const std::string prefix = "sqlite:///";
    if (DATABASE_URL.rfind(prefix, 0) != 0) return {};
    return fs::path(DATABASE_URL.substr(prefix.size()));
}

Config Config::from_lookup(const std::function<std::optional<std::string>(const std::string&)>& get,
                           const fs::path& sdir) {
    Config c;
    // The default applies only to an unset variable; one set to nothing gives an empty text.
    auto text = [&](const char* name, std::string def = "") {
        auto v = get(name);
        return v ? *v : def;
    };
    // Falls back to the default both when the variable is unset and when its text is not a whole
    // number, without reporting it.
    auto whole = [&](const char* name, long def) {
        auto v = get(name);
        if (!v) return def;
        auto n = parse_whole_number(*v);
        return n ? *n : def;
    };
    auto inst = get("QUORVEL_INSTANCE_DIR");
    // Comes first because the default database URL and data folder are built from it. Here an
    // empty value counts as unset.
    c.INSTANCE_DIR = inst && !inst->empty() ? fs::path(*inst) : sdir / "instance";
    c.SECRET_KEY = text("QUORVEL_SECRET_KEY");
    c.FERNET_KEY = text("QUORVEL_FERNET_KEY");
    c.DATABASE_URL = text("QUORVEL_DATABASE_URL",
                          "sqlite:///" + (c.INSTANCE_DIR / "quorvel.sqlite").generic_string());
    auto data = get("QUORVEL_DATA_DIR");
    c.DATA_DIR = data ? fs::path(*data) : c.INSTANCE_DIR / "data";
    c.TOOLS_DIR = text("QUORVEL_TOOLS_DIR", (sdir.parent_path() / "tools").string());
    c.PG_BIN_DIR = text("QUORVEL_PG_BIN_DIR");
    c.MYSQL_BIN_DIR = text("QUORVEL_MYSQL_BIN_DIR");
    c.QUERY_TIMEOUT_SEC = whole("QUORVEL_QUERY_TIMEOUT_SEC", 60);
    c.MAX_ROWS = whole("QUORVEL_MAX_ROWS", 1000);
    c.EXPORT_MAX_ROWS = whole("QUORVEL_EXPORT_MAX_ROWS", 1000000);
    c.TXN_IDLE_TIMEOUT_SEC = whole("QUORVEL_TXN_IDLE_TIMEOUT_SEC", 120);
    c.STAGING_KEEP_HOURS = whole("QUORVEL_STAGING_KEEP_HOURS", 24);
    c.MAX_PARALLEL_JOBS = whole("QUORVEL_MAX_PARALLEL_JOBS", 2);
    c.SESSION_IDLE_HOURS = whole("QUORVEL_SESSION_IDLE_HOURS", 12);
    c.SESSION_MAX_DAYS = whole("QUORVEL_SESSION_MAX_DAYS", 7);
    c.DESKTOP = text("QUORVEL_DESKTOP") == "1";
    c.START_BACKGROUND = true;
    c.HOST = text("QUORVEL_HOST", "127.0.0.1");
    c.PORT = whole("QUORVEL_PORT", 8080);
    c.THREADS = whole("QUORVEL_THREADS", 32);
    c.ARCHIVE_THREADS = whole("QUORVEL_ARCHIVE_THREADS", 0);
    c.ASSETS_DIR = text("QUORVEL_ASSETS_DIR");
    return c;
}

// If loading throws, call_once does not count the attempt as done, so the next call tries again
// and throws to its own caller.
const Config& config() {
    static std::once_flag once;
    static Config cfg;
    std::call_once(once, [] {
        fs::path sdir = server_dir();
        // Must come before the lookup, which sees only the process environment.
        apply_dotenv_file(sdir / ".env");
        cfg = Config::from_lookup(
            [](const std::string& n) -> std::optional<std::string> {
                const char* v = std::getenv(n.c_str());
                if (!v) return std::nullopt;
                return std::string(v);
            },
            sdir);
    });
    return cfg;
}

bool is_serving_process() {
    const char* v = std::getenv("QUORVEL_SERVING");
    return v && std::string_view(v) == "1";
}

}  // namespace quorvel::core

namespace quorvel::core {
namespace {
// Guards the list below against concurrent writers; readers go through the atomic pointer and take
// no lock.
std::mutex g_app_mutex;
std::vector<std::unique_ptr<Config>> g_app_configs;  // kept alive: readers may hold references
std::atomic<const Config*> g_app_config{nullptr};
}  // namespace

const Config& app_config() {
    const Config* c = g_app_config.load();
    return c ? *c : config();
}

// Stores a copy, so the caller's object may go away. Earlier copies are kept, and each has its own
// allocation, so references from app_config stay valid when the list grows.
void set_app_config(const Config& cfg) {
    std::lock_guard<std::mutex> lock(g_app_mutex);
    g_app_configs.push_back(std::make_unique<Config>(cfg));
    // Published last, so a reader sees either the previous configuration or the complete new one.
    g_app_config.store(g_app_configs.back().get());
}
}  // namespace quorvel::core
