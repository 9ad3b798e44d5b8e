// The records of the internal store and their helpers. Records are plain values loaded and saved
// through the calling thread's store connection; none of these functions commits (the caller's
// UnitOfWork does). A record object never crosses threads: reload by id instead.
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/timeutil.h"

namespace quorvel::store {

using core::Timestamp;
using Json = nlohmann::json;

// Label tables; a key that is not listed is shown as itself.
extern const std::vector<std::pair<std::string, std::string>> ENGINES;
extern const std::vector<std::pair<std::string, std::string>> ENVIRONMENTS;
extern const std::vector<std::pair<std::string, std::string>> JOB_STATUSES;
std::string label_of(const std::vector<std::pair<std::string, std::string>>& table,
                     const std::string& key);

// The current local wall-clock time, whole seconds.
inline Timestamp now() {
    return core::now();
}
// SHA-256 of the token's UTF-8 bytes as 64 lowercase hex digits.
std::string hash_token(const std::string& token);
// The archive password (decrypted), or nullopt when unset; throws CoreError on a key mismatch.
std::optional<std::string> get_backup_password();
void set_backup_password(const std::optional<std::string>& password);

struct User {
    // The shortest password accepted anywhere (first-run setup, the account forms, the password
    // change and the command line), in characters; the forms show it too.
    static constexpr std::size_t PASSWORD_MIN_CHARS = 8;

    std::int64_t id = 0;
    std::string username;
    std::string full_name;
    std::string password_hash;
    bool is_admin = false;
    bool is_system = false;
    bool active = true;
    Timestamp created_at = now();
    std::optional<Timestamp> last_login_at;

    static std::optional<User> find(std::int64_t id);
    static std::optional<User> find_by_username(const std::string& username);
    // All users, system accounts first, then by user name in byte order.
    static std::vector<User> all_ordered();
    // All users by user name (the history page's user filter).
    static std::vector<User> all_by_username();
    static std::int64_t count();
    void save();  // insert when id is 0, else update every column

    void set_password(const std::string& password);
    bool check_password(const std::string& password) const;
    // True when `password` has PASSWORD_MIN_CHARS characters (UTF-8) or more.
    static bool password_long_enough(const std::string& password);
    // "<lead> must be at least 8 characters." with the rule's length.
    static std::string password_rule_text(const std::string& lead = "Password");
    bool is_active() const { return active; }
    std::string display_name() const { return full_name.empty() ? username : full_name; }
};

struct Connection {
    std::int64_t id = 0;
    std::string name;
    std::string engine;
    std::string host;
    int port = 0;
    std::string username;
    std::optional<std::string> password_enc;
    std::string default_db;
    std::string environment = "produksi";
    std::string note;
    Timestamp created_at = now();

    static std::optional<Connection> find(std::int64_t id);
    static std::optional<Connection> find_by_name(const std::string& name);
    static std::vector<Connection> all_by_name();
    void save();
    void remove();  // the store's delete rules clear or cascade the references

    std::optional<std::string> password() const;             // decrypts
    void set_password(const std::optional<std::string>& p);  // "" or none stores null
    std::string engine_label() const { return label_of(ENGINES, engine); }
    std::string env_label() const { return label_of(ENVIRONMENTS, environment); }
    Json to_public() const;
};

struct QueryLog {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::optional<std::int64_t> connection_id;
    std::string connection_name;
    std::string database;
    std::string sql;
    std::string kind;
    std::string status;
    std::optional<std::int64_t> rows;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> error;
    Timestamp created_at = now();

    void save();
    // Records how the statement of an already saved row ended.
    static void set_outcome(std::int64_t id, const std::string& status,
                            std::optional<std::int64_t> rows,
                            std::optional<std::int64_t> duration_ms,
                            const std::optional<std::string>& error);
    static std::vector<QueryLog> latest_for_user(std::int64_t user_id, int limit);

    // The history page's question: newest first, `page_size` rows of page `page` (1-based),
    // restricted by whichever filters are set. `text` matches anywhere in the statement with
    // LIKE, so % and _ typed by the user keep their wildcard meaning.
    struct Filter {
        std::optional<std::int64_t> user_id;
        std::string connection_name;  // empty: any
        std::string kind;             // empty: any
        std::string text;             // empty: any
        std::int64_t page = 1;
        int page_size = 100;
    };
    // One row with its user's names, and one page of rows (defined below).
    struct Entry;
    struct Page;
    static Page page(const Filter& filter);
    // Every distinct connection name of the whole log, ascending. Walks the name index from one
    // name to the next, so the cost grows with the names, not with the log.
    static std::vector<std::string> connection_names();

    // The audit row of one export, saved (not committed) before the first row is read: kind
    // "read", status "ok", error "export <format>" until close_export records how it ended.
    static QueryLog open_export(std::int64_t user_id, const Connection& conn,
                                const std::string& database, const std::string& statement,
                                const std::string& format);
    // Ends an export's row: "ok" with the rows written (noting a result cut at `limit`), or
    // "error" with the reason ("export csv failed: <reason>").
    static void close_export(std::int64_t id, const std::string& format, bool ok, std::int64_t rows,
                             bool limit_reached, std::int64_t limit, std::int64_t duration_ms,
                             const std::string& reason);
};

struct QueryLog::Entry {
    QueryLog log;
    std::string username;  // "" when the user no longer exists
    std::string full_name;
    std::string display_name() const { return full_name.empty() ? username : full_name; }
};

// Reads one row past the page instead of counting the matches, to learn whether a next page
// exists.
struct QueryLog::Page {
    std::vector<Entry> entries;
    bool has_next = false;
};

// One signed-in browser: the cookie carries a random id, the row its SHA-256 (hex), so the store
// never holds a usable cookie value.
struct UserSession {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string token_hash;
    std::string remote_addr;
    std::string user_agent;
    Timestamp created_at = now();
    Timestamp last_seen_at = now();

    // Creates the row for a new sign-in and returns the raw id for the cookie.
    static std::string open(std::int64_t user_id, const std::string& remote_addr,
                            const std::string& user_agent);
    static std::optional<UserSession> find_by_token(const std::string& raw_token);
    static std::vector<UserSession> for_user(std::int64_t user_id);  // newest first
    static void touch(std::int64_t id, Timestamp at);
    static void end(std::int64_t id);
    // Ends every session of the user except `keep` (0: all); returns how many ended.
    static std::int64_t end_all_for_user(std::int64_t user_id, std::int64_t keep = 0);
    // Deletes sessions idle since before `idle_before` or made before `made_before`.
    static std::int64_t end_expired(Timestamp idle_before, Timestamp made_before);
};

// An editor tab holding uncommitted changes, recorded while it holds them (see held_sessions).
struct HeldSession {
    std::string session_key;
    std::int64_t user_id = 0;
    std::optional<std::int64_t> connection_id;
    std::string connection_name;
    std::string database;
    Timestamp since = now();

    void save();  // inserts or replaces the row of the key
    static void forget(const std::string& session_key);
    static std::vector<HeldSession> all();
};

struct SavedQuery {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::string sql;
    bool shared = true;
    Timestamp created_at = now();
    Timestamp updated_at = now();

    // Names are cut to this many characters when saved.
    static constexpr std::size_t NAME_MAX_CHARS = 120;

    static std::optional<SavedQuery> find(std::int64_t id);
    void save();  // an update sets updated_at to now()
    void remove();

    // Visibility decides only the list: the shared queries and the user's own, by name then id,
    // each with its owner's display name.
    struct Listed;
    static std::vector<Listed> visible_to(std::int64_t user_id);
    // Ownership decides changes and deletion: the owner, or an administrator (who never takes
    // the record over).
    bool may_change(const User& user) const { return user_id == user.id || user.is_admin; }
};

struct SavedQuery::Listed {
    SavedQuery query;
    std::string owner;
};

struct Setting {
    static std::optional<std::string> get(const std::string& key,
                                          std::optional<std::string> def = std::nullopt);
    static void put(const std::string& key, const std::optional<std::string>& value);
};

struct Agent {
    static constexpr int ONLINE_SEC = 90;
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> pair_code;
    std::optional<Timestamp> pair_expires_at;
    std::optional<std::string> token_hash;
    std::optional<Timestamp> paired_at;
    std::optional<Timestamp> last_seen_at;
    std::string hostname;
    std::string version;
    std::string folder;
    Json inventory = Json::array();
    std::optional<Timestamp> inventory_at;
    Timestamp created_at = now();

    static std::optional<Agent> find(std::int64_t id);
    static std::vector<Agent> all_by_name();
    void save();
    void remove();

    bool is_online() const;
    bool is_paired() const { return token_hash && !token_hash->empty(); }
    std::string new_pair_code(int minutes = 30);
    std::string issue_token();
};

struct Job;

struct BackupTarget {
    std::int64_t id = 0;
    std::int64_t connection_id = 0;
    std::string database;
    std::int64_t agent_id = 0;
    std::string time_of_day = "12:00";
    int keep_count = 7;
    bool enabled = true;
    Timestamp created_at = now();

    static std::optional<BackupTarget> find(std::int64_t id);
    static std::vector<BackupTarget> all();
    void save();
    void remove();

    Timestamp last_slot(std::optional<Timestamp> at = std::nullopt) const;
    std::optional<Timestamp> last_success() const;
    std::optional<Job> last_failure() const;

    // How the schedule stands at `at`: its last daily slot, the last delivery, `due` when that
    // slot is still undelivered (never delivered, or last delivered before it), and `overdue`
    // when an enabled schedule is due. Every schedule of one page is judged against one moment.
    struct Judgement {
        Timestamp slot;
        std::optional<Timestamp> last_success;
        bool due = true;
        bool overdue = false;
    };
    Judgement judge(Timestamp at) const;
    // The newest failed backup that no delivery has made good yet: a failure in the same second
    // as the delivery `last_success`, or before it, does not count.
    std::optional<Job> open_failure(const std::optional<Timestamp>& last_success) const;
};

struct Job {
    std::int64_t id = 0;
    std::string kind;
    std::string status = "queued";
    std::optional<std::int64_t> connection_id;
    std::string connection_name;
    std::string database;
    std::optional<std::string> target_database;
    std::optional<std::string> restore_mode;
    std::optional<std::string> source_label;
    std::string trigger = "manual";
    std::optional<std::int64_t> target_id;
    std::optional<std::int64_t> agent_id;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> file_path;
    std::optional<std::string> file_name;
    std::optional<std::int64_t> file_size;
    std::optional<std::string> sha256;
    std::int64_t progress_bytes = 0;
    std::string message;
    std::string log;
    Timestamp created_at = now();
    std::optional<Timestamp> started_at;
    std::optional<Timestamp> finished_at;
    std::optional<Timestamp> delivered_at;
    std::optional<std::string> delivered_to;

    static std::optional<Job> find(std::int64_t id);
    static std::vector<Job> latest(int limit);
    void save();

    std::string status_label() const { return label_of(JOB_STATUSES, status); }
    bool finished() const;
    void append_log(const std::string& line);
};

struct UploadRequest {
    std::int64_t id = 0;
    std::int64_t agent_id = 0;
    std::string file;
    std::int64_t job_id = 0;
    std::string status = "pending";
    Timestamp created_at = now();

    static std::optional<UploadRequest> find(std::int64_t id);
    void save();
};

}  // namespace quorvel::store
