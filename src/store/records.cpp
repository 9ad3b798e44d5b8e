// Loading and saving the store's records, and their helper operations.
#include "store/records.h"

#include "core/crypto.h"
#include "core/password.h"
#include "store/db.h"

namespace quorvel::store {

const std::vector<std::pair<std::string, std::string>> ENGINES = {{"postgresql", "PostgreSQL"},
                                                                  {"mysql", "MySQL / MariaDB"}};
const std::vector<std::pair<std::string, std::string>> ENVIRONMENTS = {
    {"produksi", "Production"}, {"uji", "Testing"}, {"dev", "Development"}};
const std::vector<std::pair<std::string, std::string>> JOB_STATUSES = {
    {"queued", "Pending"}, {"running", "Running"},
    {"done", "Done"},      {"warning", "Done (with warnings)"},
    {"error", "Failed"},   {"cancelled", "Cancelled"}};

std::string label_of(const std::vector<std::pair<std::string, std::string>>& table,
                     const std::string& key) {
    for (auto& [k, v] : table)
        if (k == key) return v;
    return key;
}

std::string hash_token(const std::string& token) {
    return core::sha256_hex(token);
}

std::optional<std::string> get_backup_password() {
    auto enc = Setting::get("backup_password_enc");
    if (!enc || enc->empty()) return std::nullopt;
    return core::decrypt(enc);
}

void set_backup_password(const std::optional<std::string>& password) {
    Setting::put("backup_password_enc", core::encrypt(password));
    Setting::put("backup_password_set_at", core::format_timestamp(now()));
}

namespace {
Db& db() {
    return Db::current();
}
}  // namespace

// ---- User ----
namespace {
const char* kUserCols =
    "id, username, full_name, password_hash, is_admin, is_system, active, created_at, "
    "last_login_at";
User read_user(const Stmt& s) {
    User u;
    u.id = s.i64(0);
    u.username = s.text(1);
    u.full_name = s.text(2);
    u.password_hash = s.text(3);
    u.is_admin = s.boolean(4);
    u.is_system = s.boolean(5);
    u.active = s.boolean(6);
    u.created_at = s.ts(7);
    u.last_login_at = s.opt_ts(8);
    return u;
}
}  // namespace

std::optional<User> User::find(std::int64_t id) {
    auto s = db().prepare(std::string("SELECT ") + kUserCols + " FROM users WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_user(s);
}

std::optional<User> User::find_by_username(const std::string& username) {
    auto s = db().prepare(std::string("SELECT ") + kUserCols + " FROM users WHERE username = ?");
    s.bind(1, username);
    if (!s.step()) return std::nullopt;
    return read_user(s);
}

std::vector<User> User::all_ordered() {
    auto s = db().prepare(std::string("SELECT ") + kUserCols +
                          " FROM users ORDER BY is_system DESC, username COLLATE BINARY");
    std::vector<User> out;
    while (s.step()) out.push_back(read_user(s));
    return out;
}

std::vector<User> User::all_by_username() {
    auto s = db().prepare(std::string("SELECT ") + kUserCols + " FROM users ORDER BY username");
    std::vector<User> out;
    while (s.step()) out.push_back(read_user(s));
    return out;
}

std::int64_t User::count() {
    auto s = db().prepare("SELECT count(*) FROM users");
    s.step();
    return s.i64(0);
}

void User::save() {
    if (id == 0) {
        db().prepare(
                "INSERT INTO users (username, full_name, password_hash, is_admin, is_system, "
                "active, created_at, last_login_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
            .bind_all(username, full_name, password_hash, is_admin, is_system, active, created_at,
                      last_login_at)
            .run();
        id = db().last_insert_id();
    } else {
        db().prepare(
                "UPDATE users SET username = ?, full_name = ?, password_hash = ?, is_admin = ?, "
                "is_system = ?, active = ?, created_at = ?, last_login_at = ? WHERE id = ?")
            .bind_all(username, full_name, password_hash, is_admin, is_system, active, created_at,
                      last_login_at, id)
            .run();
    }
}

void User::set_password(const std::string& password) {
    password_hash = core::hash_password(password);
}

bool User::check_password(const std::string& password) const {
    return core::verify_password(password_hash, password);
}

bool User::password_long_enough(const std::string& password) {
    return core::utf8_length(password) >= PASSWORD_MIN_CHARS;
}

std::string User::password_rule_text(const std::string& lead) {
    return lead + " must be at least " + std::to_string(PASSWORD_MIN_CHARS) + " characters.";
}

// ---- UserSession ----
namespace {
const char* kSessionCols =
    "id, user_id, token_hash, remote_addr, user_agent, created_at, last_seen_at";
UserSession read_session(const Stmt& s) {
    UserSession u;
    u.id = s.i64(0);
    u.user_id = s.i64(1);
    u.token_hash = s.text(2);
    u.remote_addr = s.text(3);
    u.user_agent = s.text(4);
    u.created_at = s.ts(5);
    u.last_seen_at = s.ts(6);
    return u;
}
}  // namespace

std::string UserSession::open(std::int64_t user_id, const std::string& remote_addr,
                              const std::string& user_agent) {
    std::string raw = core::hex(core::random_bytes(32));
    Timestamp t = now();
    db().prepare(
            "INSERT INTO user_sessions (user_id, token_hash, remote_addr, user_agent, "
            "created_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?)")
        .bind_all(user_id, core::sha256_hex(raw), remote_addr.substr(0, 64),
                  user_agent.substr(0, 255), t, t)
        .run();
    return raw;
}

std::optional<UserSession> UserSession::find_by_token(const std::string& raw_token) {
    if (raw_token.empty()) return std::nullopt;
    auto s = db().prepare(std::string("SELECT ") + kSessionCols +
                          " FROM user_sessions WHERE token_hash = ?");
    s.bind(1, core::sha256_hex(raw_token));
    if (!s.step()) return std::nullopt;
    return read_session(s);
}

std::vector<UserSession> UserSession::for_user(std::int64_t user_id) {
    auto s =
        db().prepare(std::string("SELECT ") + kSessionCols +
                     " FROM user_sessions WHERE user_id = ? ORDER BY last_seen_at DESC, id DESC");
    s.bind(1, user_id);
    std::vector<UserSession> out;
    while (s.step()) out.push_back(read_session(s));
    return out;
}

void UserSession::touch(std::int64_t id, Timestamp at) {
    db().prepare("UPDATE user_sessions SET last_seen_at = ? WHERE id = ?").bind_all(at, id).run();
}

void UserSession::end(std::int64_t id) {
    db().prepare("DELETE FROM user_sessions WHERE id = ?").bind_all(id).run();
}

std::int64_t UserSession::end_all_for_user(std::int64_t user_id, std::int64_t keep) {
    db().prepare("DELETE FROM user_sessions WHERE user_id = ? AND id != ?")
        .bind_all(user_id, keep)
        .run();
    return db().changes();
}

std::int64_t UserSession::end_expired(Timestamp idle_before, Timestamp made_before) {
    db().prepare("DELETE FROM user_sessions WHERE last_seen_at < ? OR created_at < ?")
        .bind_all(idle_before, made_before)
        .run();
    return db().changes();
}

// ---- HeldSession ----
void HeldSession::save() {
    db().prepare(
            "INSERT OR REPLACE INTO held_sessions (session_key, user_id, connection_id, "
            "connection_name, \"database\", since) VALUES (?, ?, ?, ?, ?, ?)")
        .bind_all(session_key, user_id, connection_id, connection_name, database, since)
        .run();
}

void HeldSession::forget(const std::string& session_key) {
    db().prepare("DELETE FROM held_sessions WHERE session_key = ?").bind_all(session_key).run();
}

std::vector<HeldSession> HeldSession::all() {
    auto s = db().prepare(
        "SELECT session_key, user_id, connection_id, connection_name, "
        "\"database\", since FROM held_sessions ORDER BY since, session_key");
    std::vector<HeldSession> out;
    while (s.step()) {
        HeldSession h;
        h.session_key = s.text(0);
        h.user_id = s.i64(1);
        h.connection_id = s.opt_i64(2);
        h.connection_name = s.text(3);
        h.database = s.text(4);
        h.since = s.ts(5);
        out.push_back(h);
    }
    return out;
}

// ---- Connection ----
namespace {
const char* kConnCols =
    "id, name, engine, host, port, username, password_enc, default_db, environment, note, "
    "created_at";
Connection read_conn(const Stmt& s) {
    Connection c;
    c.id = s.i64(0);
    c.name = s.text(1);
    c.engine = s.text(2);
    c.host = s.text(3);
    c.port = s.i32(4);
    c.username = s.text(5);
    c.password_enc = s.opt_text(6);
    c.default_db = s.text(7);
    c.environment = s.text(8);
    c.note = s.text(9);
    c.created_at = s.ts(10);
    return c;
}
}  // namespace

std::optional<Connection> Connection::find(std::int64_t id) {
    auto s = db().prepare(std::string("SELECT ") + kConnCols + " FROM connections WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_conn(s);
}

std::optional<Connection> Connection::find_by_name(const std::string& name) {
    auto s = db().prepare(std::string("SELECT ") + kConnCols + " FROM connections WHERE name = ?");
    s.bind(1, name);
    if (!s.step()) return std::nullopt;
    return read_conn(s);
}

std::vector<Connection> Connection::all_by_name() {
    auto s = db().prepare(std::string("SELECT ") + kConnCols + " FROM connections ORDER BY name");
    std::vector<Connection> out;
    while (s.step()) out.push_back(read_conn(s));
    return out;
}

void Connection::save() {
    if (id == 0) {
        db().prepare(
                "INSERT INTO connections (name, engine, host, port, username, password_enc, "
                "default_db, environment, note, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind_all(name, engine, host, port, username, password_enc, default_db, environment,
                      note, created_at)
            .run();
        id = db().last_insert_id();
    } else {
        db().prepare(
                "UPDATE connections SET name = ?, engine = ?, host = ?, port = ?, username = ?, "
                "password_enc = ?, default_db = ?, environment = ?, note = ?, created_at = ? "
                "WHERE id = ?")
            .bind_all(name, engine, host, port, username, password_enc, default_db, environment,
                      note, created_at, id)
            .run();
    }
}

void Connection::remove() {
    db().prepare("DELETE FROM connections WHERE id = ?").bind(1, id).run();
}

std::optional<std::string> Connection::password() const {
    return core::decrypt(password_enc);
}

void Connection::set_password(const std::optional<std::string>& p) {
    if (!p || p->empty())
        password_enc.reset();
    else
        password_enc = core::encrypt(p);
}

Json Connection::to_public() const {
    return Json{{"id", id},
                {"name", name},
                {"engine", engine},
                {"engine_label", engine_label()},
                {"host", host},
                {"port", port},
                {"default_db", default_db},
                {"environment", environment},
                {"env_label", env_label()}};
}

// ---- QueryLog ----
void QueryLog::save() {
    db().prepare(
            "INSERT INTO query_logs (user_id, connection_id, connection_name, \"database\", sql, "
            "kind, status, \"rows\", duration_ms, error, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind_all(user_id, connection_id, connection_name, database, sql, kind, status, rows,
                  duration_ms, error, created_at)
        .run();
    id = db().last_insert_id();
}

void QueryLog::set_outcome(std::int64_t id, const std::string& status,
                           std::optional<std::int64_t> rows,
                           std::optional<std::int64_t> duration_ms,
                           const std::optional<std::string>& error) {
    db().prepare(
            "UPDATE query_logs SET status = ?, \"rows\" = ?, duration_ms = ?, error = ? "
            "WHERE id = ?")
        .bind_all(status, rows, duration_ms, error, id)
        .run();
}

namespace {
const char* kLogCols =
    "l.id, l.user_id, l.connection_id, l.connection_name, l.\"database\", l.sql, "
    "l.kind, l.status, l.\"rows\", l.duration_ms, l.error, l.created_at";
QueryLog read_log(const Stmt& s) {
    QueryLog q;
    q.id = s.i64(0);
    q.user_id = s.i64(1);
    q.connection_id = s.opt_i64(2);
    q.connection_name = s.text(3);
    q.database = s.text(4);
    q.sql = s.text(5);
    q.kind = s.text(6);
    q.status = s.text(7);
    q.rows = s.opt_i64(8);
    q.duration_ms = s.opt_i64(9);
    q.error = s.opt_text(10);
    q.created_at = s.ts(11);
    return q;
}
}  // namespace

std::vector<QueryLog> QueryLog::latest_for_user(std::int64_t user_id, int limit) {
    auto s = db().prepare(std::string("SELECT ") + kLogCols +
                          " FROM query_logs l WHERE user_id = ? ORDER BY created_at DESC, id DESC "
                          "LIMIT ?");
    s.bind_all(user_id, limit);
    std::vector<QueryLog> out;
    while (s.step()) out.push_back(read_log(s));
    return out;
}

QueryLog::Page QueryLog::page(const Filter& f) {
    // Numbered parameters, so each filter binds its own slot whichever others are set.
    std::string where = "1";
    if (f.user_id) where += " AND l.user_id = ?1";
    if (!f.connection_name.empty()) where += " AND l.connection_name = ?2";
    if (!f.kind.empty()) where += " AND l.kind = ?3";
    if (!f.text.empty()) where += " AND l.sql LIKE '%' || ?4 || '%'";
    auto s = db().prepare(std::string("SELECT ") + kLogCols +
                          ", u.username, u.full_name FROM query_logs l LEFT JOIN users u ON "
                          "u.id = l.user_id WHERE " +
                          where + " ORDER BY l.id DESC LIMIT ?5 OFFSET ?6");
    if (f.user_id) s.bind(1, *f.user_id);
    if (!f.connection_name.empty()) s.bind(2, f.connection_name);
    if (!f.kind.empty()) s.bind(3, f.kind);
    if (!f.text.empty()) s.bind(4, f.text);
    const std::int64_t page = f.page > 1 ? f.page : 1;
    s.bind(5, f.page_size + 1);
    s.bind(6, (page - 1) * f.page_size);
    Page out;
    while (s.step()) {
        if (static_cast<int>(out.entries.size()) == f.page_size) {
            out.has_next = true;
            break;
        }
        constexpr int names = 12;  // the user's columns follow the log's
        out.entries.push_back(Entry{read_log(s), s.is_null(names) ? "" : s.text(names),
                                    s.is_null(names + 1) ? "" : s.text(names + 1)});
    }
    return out;
}

std::vector<std::string> QueryLog::connection_names() {
    auto s = db().prepare(
        "WITH RECURSIVE n(name) AS ("
        " SELECT MIN(connection_name) FROM query_logs"
        " UNION ALL"
        " SELECT (SELECT MIN(connection_name) FROM query_logs WHERE "
        "connection_name > n.name)"
        " FROM n WHERE n.name IS NOT NULL) "
        "SELECT name FROM n WHERE name IS NOT NULL");
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    return out;
}

QueryLog QueryLog::open_export(std::int64_t user_id, const Connection& conn,
                               const std::string& database, const std::string& statement,
                               const std::string& format) {
    QueryLog log;
    log.user_id = user_id;
    log.connection_id = conn.id;
    log.connection_name = conn.name;
    log.database = database;
    log.sql = statement;
    log.kind = "read";  // only reads are exported
    log.status = "ok";
    log.error = "export " + format;
    log.save();
    return log;
}

void QueryLog::close_export(std::int64_t id, const std::string& format, bool ok, std::int64_t rows,
                            bool limit_reached, std::int64_t limit, std::int64_t duration_ms,
                            const std::string& reason) {
    std::string note = "export " + format;
    if (ok && limit_reached)
        note += ": only the first " + std::to_string(limit) + " rows (the export limit)";
    if (!ok) note += " failed: " + reason;
    set_outcome(id, ok ? "ok" : "error", rows, duration_ms, note);
}

// ---- SavedQuery ----
namespace {
SavedQuery read_saved(const Stmt& s) {
    SavedQuery q;
    q.id = s.i64(0);
    q.user_id = s.i64(1);
    q.name = s.text(2);
    q.sql = s.text(3);
    q.shared = s.boolean(4);
    q.created_at = s.ts(5);
    q.updated_at = s.ts(6);
    return q;
}
}  // namespace

std::optional<SavedQuery> SavedQuery::find(std::int64_t id) {
    auto s = db().prepare(
        "SELECT id, user_id, name, sql, shared, created_at, updated_at FROM "
        "saved_queries WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_saved(s);
}

void SavedQuery::save() {
    if (id == 0) {
        db().prepare(
                "INSERT INTO saved_queries (user_id, name, sql, shared, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?)")
            .bind_all(user_id, name, sql, shared, created_at, updated_at)
            .run();
        id = db().last_insert_id();
    } else {
        updated_at = now();
        db().prepare(
                "UPDATE saved_queries SET user_id = ?, name = ?, sql = ?, shared = ?, "
                "created_at = ?, updated_at = ? WHERE id = ?")
            .bind_all(user_id, name, sql, shared, created_at, updated_at, id)
            .run();
    }
}

std::vector<SavedQuery::Listed> SavedQuery::visible_to(std::int64_t user_id) {
    auto s = db().prepare(
        "SELECT q.id, q.user_id, q.name, q.sql, q.shared, q.created_at, "
        "q.updated_at, u.username, u.full_name "
        "FROM saved_queries q JOIN users u ON u.id = q.user_id "
        "WHERE q.shared OR q.user_id = ? ORDER BY q.name, q.id");
    s.bind(1, user_id);
    std::vector<Listed> out;
    while (s.step()) {
        Listed l;
        l.query = read_saved(s);
        l.owner = s.text(8).empty() ? s.text(7) : s.text(8);
        out.push_back(std::move(l));
    }
    return out;
}

void SavedQuery::remove() {
    db().prepare("DELETE FROM saved_queries WHERE id = ?").bind(1, id).run();
}

// ---- Setting ----
std::optional<std::string> Setting::get(const std::string& key, std::optional<std::string> def) {
    auto s = db().prepare("SELECT value FROM settings WHERE \"key\" = ?");
    s.bind(1, key);
    if (s.step() && !s.is_null(0)) return s.text(0);
    return def;
}

void Setting::put(const std::string& key, const std::optional<std::string>& value) {
    db().prepare(
            "INSERT INTO settings (\"key\", value) VALUES (?, ?) "
            "ON CONFLICT(\"key\") DO UPDATE SET value = excluded.value")
        .bind_all(key, value)
        .run();
}

// ---- Agent ----
namespace {
const char* kAgentCols =
    "id, name, pair_code, pair_expires_at, token_hash, paired_at, last_seen_at, hostname, version, "
    "folder, inventory, inventory_at, created_at";
Agent read_agent(const Stmt& s) {
    Agent a;
    a.id = s.i64(0);
    a.name = s.text(1);
    a.pair_code = s.opt_text(2);
    a.pair_expires_at = s.opt_ts(3);
    a.token_hash = s.opt_text(4);
    a.paired_at = s.opt_ts(5);
    a.last_seen_at = s.opt_ts(6);
    a.hostname = s.text(7);
    a.version = s.text(8);
    a.folder = s.text(9);
    a.inventory = Json::parse(s.text(10), nullptr, false);
    if (a.inventory.is_discarded()) a.inventory = Json::array();
    a.inventory_at = s.opt_ts(11);
    a.created_at = s.ts(12);
    return a;
}
}  // namespace

std::optional<Agent> Agent::find(std::int64_t id) {
    auto s = db().prepare(std::string("SELECT ") + kAgentCols + " FROM agents WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_agent(s);
}

std::vector<Agent> Agent::all_by_name() {
    auto s = db().prepare(std::string("SELECT ") + kAgentCols + " FROM agents ORDER BY name, id");
    std::vector<Agent> out;
    while (s.step()) out.push_back(read_agent(s));
    return out;
}

void Agent::save() {
    std::string inv = inventory.dump();
    if (id == 0) {
        db().prepare(
                "INSERT INTO agents (name, pair_code, pair_expires_at, token_hash, paired_at, "
                "last_seen_at, hostname, version, folder, inventory, inventory_at, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind_all(name, pair_code, pair_expires_at, token_hash, paired_at, last_seen_at,
                      hostname, version, folder, inv, inventory_at, created_at)
            .run();
        id = db().last_insert_id();
    } else {
        db().prepare(
                "UPDATE agents SET name = ?, pair_code = ?, pair_expires_at = ?, token_hash = ?, "
                "paired_at = ?, last_seen_at = ?, hostname = ?, version = ?, folder = ?, "
                "inventory = ?, inventory_at = ?, created_at = ? WHERE id = ?")
            .bind_all(name, pair_code, pair_expires_at, token_hash, paired_at, last_seen_at,
                      hostname, version, folder, inv, inventory_at, created_at, id)
            .run();
    }
}

void Agent::remove() {
    db().prepare("DELETE FROM agents WHERE id = ?").bind(1, id).run();
}

bool Agent::is_online() const {
    return last_seen_at && (now().wall - last_seen_at->wall) < ONLINE_SEC;
}

std::string Agent::new_pair_code(int minutes) {
    static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // 32 symbols: the low five bits of each random byte pick one uniformly.
    std::string raw = core::random_bytes(6);
    std::string code;
    for (int i = 0; i < 6; ++i) {
        if (i == 3) code += '-';
        code += alphabet[static_cast<unsigned char>(raw[static_cast<size_t>(i)]) & 31];
    }
    pair_code = code;
    pair_expires_at = now().plus(static_cast<std::int64_t>(minutes) * 60);
    return code;
}

std::string Agent::issue_token() {
    std::string token = core::base64_encode(core::random_bytes(32), true, false);
    token_hash = hash_token(token);
    pair_code.reset();
    pair_expires_at.reset();
    paired_at = now();
    return token;
}

// ---- BackupTarget ----
namespace {
const char* kTargetCols =
    "id, connection_id, \"database\", agent_id, time_of_day, keep_count, enabled, created_at";
BackupTarget read_target(const Stmt& s) {
    BackupTarget t;
    t.id = s.i64(0);
    t.connection_id = s.i64(1);
    t.database = s.text(2);
    t.agent_id = s.i64(3);
    t.time_of_day = s.text(4);
    t.keep_count = s.i32(5);
    t.enabled = s.boolean(6);
    t.created_at = s.ts(7);
    return t;
}
}  // namespace

std::optional<BackupTarget> BackupTarget::find(std::int64_t id) {
    auto s =
        db().prepare(std::string("SELECT ") + kTargetCols + " FROM backup_targets WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_target(s);
}

std::vector<BackupTarget> BackupTarget::all() {
    auto s =
        db().prepare(std::string("SELECT ") + kTargetCols + " FROM backup_targets ORDER BY id");
    std::vector<BackupTarget> out;
    while (s.step()) out.push_back(read_target(s));
    return out;
}

void BackupTarget::save() {
    if (id == 0) {
        db().prepare(
                "INSERT INTO backup_targets (connection_id, \"database\", agent_id, time_of_day, "
                "keep_count, enabled, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
            .bind_all(connection_id, database, agent_id, time_of_day, keep_count, enabled,
                      created_at)
            .run();
        id = db().last_insert_id();
    } else {
        db().prepare(
                "UPDATE backup_targets SET connection_id = ?, \"database\" = ?, agent_id = ?, "
                "time_of_day = ?, keep_count = ?, enabled = ?, created_at = ? WHERE id = ?")
            .bind_all(connection_id, database, agent_id, time_of_day, keep_count, enabled,
                      created_at, id)
            .run();
    }
}

void BackupTarget::remove() {
    db().prepare("DELETE FROM backup_targets WHERE id = ?").bind(1, id).run();
}

Timestamp BackupTarget::last_slot(std::optional<Timestamp> at) const {
    Timestamp when = at ? *at : now();
    int hour = 0, minute = 0;
    auto colon = time_of_day.find(':');
    if (colon != std::string::npos) {
        hour = std::stoi(time_of_day.substr(0, colon));
        minute = std::stoi(time_of_day.substr(colon + 1));
    }
    core::CivilTime c = core::civil(when);
    c.hour = hour;
    c.minute = minute;
    c.second = 0;
    Timestamp slot = core::from_civil(c);
    if (slot > when) slot = slot.plus(-86400);
    return slot;
}

std::optional<Timestamp> BackupTarget::last_success() const {
    auto s = db().prepare(
        "SELECT max(delivered_at) FROM jobs WHERE target_id = ? AND kind = 'backup' "
        "AND delivered_at IS NOT NULL");
    s.bind(1, id);
    if (!s.step() || s.is_null(0)) return std::nullopt;
    return s.opt_ts(0);
}

std::optional<Job> BackupTarget::last_failure() const {
    auto s = db().prepare(
        "SELECT id FROM jobs WHERE target_id = ? AND kind = 'backup' AND "
        "status = 'error' ORDER BY created_at DESC, id DESC LIMIT 1");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return Job::find(s.i64(0));
}

BackupTarget::Judgement BackupTarget::judge(Timestamp at) const {
    Judgement j;
    j.slot = last_slot(at);
    j.last_success = last_success();
    j.due = !j.last_success || *j.last_success < j.slot;
    j.overdue = enabled && j.due;
    return j;
}

std::optional<Job> BackupTarget::open_failure(const std::optional<Timestamp>& success) const {
    std::optional<Job> fail = last_failure();
    if (fail && success && !(fail->created_at > *success)) fail.reset();
    return fail;
}

// ---- Job ----
namespace {
const char* kJobCols =
    "id, kind, status, connection_id, connection_name, \"database\", target_database, "
    "restore_mode, "
    "source_label, \"trigger\", target_id, agent_id, user_id, file_path, file_name, file_size, "
    "sha256, "
    "progress_bytes, message, log, created_at, started_at, finished_at, delivered_at, delivered_to";
Job read_job(const Stmt& s) {
    Job j;
    int i = 0;
    j.id = s.i64(i++);
    j.kind = s.text(i++);
    j.status = s.text(i++);
    j.connection_id = s.opt_i64(i++);
    j.connection_name = s.text(i++);
    j.database = s.text(i++);
    j.target_database = s.opt_text(i++);
    j.restore_mode = s.opt_text(i++);
    j.source_label = s.opt_text(i++);
    j.trigger = s.text(i++);
    j.target_id = s.opt_i64(i++);
    j.agent_id = s.opt_i64(i++);
    j.user_id = s.opt_i64(i++);
    j.file_path = s.opt_text(i++);
    j.file_name = s.opt_text(i++);
    j.file_size = s.opt_i64(i++);
    j.sha256 = s.opt_text(i++);
    j.progress_bytes = s.i64(i++);
    j.message = s.text(i++);
    j.log = s.text(i++);
    j.created_at = s.ts(i++);
    j.started_at = s.opt_ts(i++);
    j.finished_at = s.opt_ts(i++);
    j.delivered_at = s.opt_ts(i++);
    j.delivered_to = s.opt_text(i++);
    return j;
}
}  // namespace

std::optional<Job> Job::find(std::int64_t id) {
    auto s = db().prepare(std::string("SELECT ") + kJobCols + " FROM jobs WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_job(s);
}

std::vector<Job> Job::latest(int limit) {
    auto s = db().prepare(std::string("SELECT ") + kJobCols +
                          " FROM jobs ORDER BY created_at DESC, id DESC LIMIT ?");
    s.bind(1, limit);
    std::vector<Job> out;
    while (s.step()) out.push_back(read_job(s));
    return out;
}

void Job::save() {
    if (id == 0) {
        db().prepare(
                "INSERT INTO jobs (kind, status, connection_id, connection_name, \"database\", "
                "target_database, restore_mode, source_label, \"trigger\", target_id, agent_id, "
                "user_id, file_path, file_name, file_size, sha256, progress_bytes, message, log, "
                "created_at, started_at, finished_at, delivered_at, delivered_to) VALUES "
                "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind_all(kind, status, connection_id, connection_name, database, target_database,
                      restore_mode, source_label, trigger, target_id, agent_id, user_id, file_path,
                      file_name, file_size, sha256, progress_bytes, message, log, created_at,
                      started_at, finished_at, delivered_at, delivered_to)
            .run();
        id = db().last_insert_id();
    } else {
        db().prepare(
                "UPDATE jobs SET kind = ?, status = ?, connection_id = ?, connection_name = ?, "
                "\"database\" = ?, target_database = ?, restore_mode = ?, source_label = ?, "
                "\"trigger\" = ?, target_id = ?, agent_id = ?, user_id = ?, file_path = ?, "
                "file_name = ?, file_size = ?, sha256 = ?, progress_bytes = ?, message = ?, "
                "log = ?, created_at = ?, started_at = ?, finished_at = ?, delivered_at = ?, "
                "delivered_to = ? WHERE id = ?")
            .bind_all(kind, status, connection_id, connection_name, database, target_database,
                      restore_mode, source_label, trigger, target_id, agent_id, user_id, file_path,
                      file_name, file_size, sha256, progress_bytes, message, log, created_at,
                      started_at, finished_at, delivered_at, delivered_to, id)
            .run();
    }
}

bool Job::finished() const {
    return status == "done" || status == "warning" || status == "error" || status == "cancelled";
}

void Job::append_log(const std::string& line) {
    log += "[" + core::clock_hms() + "] " + line + "\n";
}

Json Job::to_dict() const {
    auto ts = [](const std::optional<Timestamp>& t) -> Json {
        return t ? Json(core::format_timestamp(*t)) : Json(nullptr);
    };
    auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
    Json user = nullptr, agent = nullptr;
    if (user_id)
        if (auto u = User::find(*user_id)) user = u->display_name();
    if (agent_id)
        if (auto a = Agent::find(*agent_id)) agent = a->name;
    return Json{{"id", id},
                {"kind", kind},
                {"status", status},
                {"status_label", status_label()},
                {"connection_name", connection_name},
                {"database", database},
                {"target_database", opt(target_database)},
                {"restore_mode", opt(restore_mode)},
                {"source_label", opt(source_label)},
                {"trigger", trigger},
                {"file_name", opt(file_name)},
                {"file_size", opt(file_size)},
                {"sha256", opt(sha256)},
                {"progress_bytes", progress_bytes},
                {"message", message},
                {"log", log},
                {"created_at", core::format_timestamp(created_at)},
                {"started_at", ts(started_at)},
                {"finished_at", ts(finished_at)},
                {"delivered_at", ts(delivered_at)},
                {"delivered_to", opt(delivered_to)},
                {"finished", finished()},
                {"user", user},
                {"agent", agent}};
}

// ---- UploadRequest ----
std::optional<UploadRequest> UploadRequest::find(std::int64_t id) {
    auto s = db().prepare(
        "SELECT id, agent_id, file, job_id, status, created_at FROM upload_requests "
        "WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    UploadRequest r;
    r.id = s.i64(0);
    r.agent_id = s.i64(1);
    r.file = s.text(2);
    r.job_id = s.i64(3);
    r.status = s.text(4);
    r.created_at = s.ts(5);
    return r;
}

void UploadRequest::save() {
    if (id == 0) {
        db().prepare(
                "INSERT INTO upload_requests (agent_id, file, job_id, status, created_at) "
                "VALUES (?, ?, ?, ?, ?)")
            .bind_all(agent_id, file, job_id, status, created_at)
            .run();
        id = db().last_insert_id();
    } else {
        db().prepare(
                "UPDATE upload_requests SET agent_id = ?, file = ?, job_id = ?, status = ?, "
                "created_at = ? WHERE id = ?")
            .bind_all(agent_id, file, job_id, status, created_at, id)
            .run();
    }
}

}  // namespace quorvel::store
