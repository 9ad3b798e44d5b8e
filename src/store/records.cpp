// Loading and saving the store's records, and their helper operations.
#include "store/records.h"

#include "core/crypto.h"
#include "core/password.h"
#include "store/columns.h"
#include "store/db.h"

namespace quorvel::store {

// These tables pair a stored code with the label shown for it; label_of looks the code up.
const std::vector<std::pair<std::string, std::string>> ENGINES = {{"postgresql", "PostgreSQL"},
                                                                  {"mysql", "MySQL / MariaDB"}};
const std::vector<std::pair<std::string, std::string>> ENVIRONMENTS = {
    {"produksi", "Production"}, {"uji", "Testing"}, {"dev", "Development"}};
const std::vector<std::pair<std::string, std::string>> JOB_STATUSES = {
    {"queued", "Pending"}, {"running", "Running"},
    {"done", "Done"},      {"warning", "Done (with warnings)"},
    {"error", "Failed"},   {"cancelled", "Cancelled"}};

// Scans in order and returns the first match. An unknown key comes back unchanged, so a code
// missing from the table is still shown as itself.
std::string label_of(const std::vector<std::pair<std::string, std::string>>& table,
                     const std::string& key) {
    for (auto& [k, v] : table)
        if (k == key) return v;
    return key;
}

// The digest has no salt, so the same token gives the same text and a stored row can be found by
// equality.
std::string hash_token(const std::string& token) {
    return core::sha256_hex(token);
}

// A missing row, a NULL value and an empty text all read as no password, and decrypt is not called
// for them.
std::optional<std::string> get_backup_password() {
    auto enc = Setting::get("backup_password_enc");
    if (!enc || enc->empty()) return std::nullopt;
    return core::decrypt(enc);
}

// The password and its time are two separate writes. They succeed or fail together only when the
// caller has a unit of work open.
void set_backup_password(const std::optional<std::string>& password) {
    Setting::put("backup_password_enc", core::encrypt(password));
    Setting::put("backup_password_set_at", core::format_timestamp(now()));
}

namespace {
// Asks for the connection at each call. A kept reference would be wrong on another thread, and
// would dangle once set_path makes this thread reopen.
Db& db() {
    return Db::current();
}
}  // namespace

// ---- User ----
namespace {
using columns::field;
// Built on first use and then shared by all threads, which works because it holds only SQL text
// and function pointers; compiled statements stay with each thread's connection. The id must be
// first in the list: the table leaves column 0 out of inserts and updates. The tables below with a
// generated id follow the same rule.
const columns::Table<User>& users() {
    static const columns::Table<User> t(
        "users",
        {field<&User::id>("id"), field<&User::username>("username"),
         field<&User::full_name>("full_name"), field<&User::password_hash>("password_hash"),
         field<&User::is_admin>("is_admin"), field<&User::is_system>("is_system"),
         field<&User::active>("active"), field<&User::created_at>("created_at"),
         field<&User::last_login_at>("last_login_at")});
    return t;
}
}  // namespace

std::optional<User> User::find(std::int64_t id) {
    return users().find(id);
}

std::optional<User> User::find_by_username(const std::string& username) {
    auto s = db().prepare(users().select() + " WHERE username = ?");
    s.bind(1, username);
    if (!s.step()) return std::nullopt;
    return users().read(s);
}

std::vector<User> User::all_ordered() {
    // System users come first. BINARY compares bytes, so "Zoe" sorts before "adam".
    auto s = db().prepare(users().select() + " ORDER BY is_system DESC, username COLLATE BINARY");
    return users().read_all(s);
}

std::vector<User> User::all_by_username() {
    auto s = db().prepare(users().select() + " ORDER BY username");
    return users().read_all(s);
}

std::int64_t User::count() {
    auto s = db().prepare("SELECT count(*) FROM users");
    // An aggregate without GROUP BY gives exactly one row, even on an empty table, so the result
    // of step needs no test.
    s.step();
    return s.i64(0);
}

// A record with id 0 is inserted and receives its id. Any other id rewrites the whole row, so
// saving a copy loaded earlier puts its old values back over changes made since.
void User::save() {
    users().save(*this);
}

// Changes only this object; the new hash reaches the store with the next save.
void User::set_password(const std::string& password) {
    password_hash = core::hash_password(password);
}

bool User::check_password(const std::string& password) const {
    return core::verify_password(password_hash, password);
}

bool User::password_long_enough(const std::string& password) {
    // The length comes from utf8_length because size() counts bytes, and a letter such as "é"
    // takes two of them in UTF-8.
    return core::utf8_length(password) >= PASSWORD_MIN_CHARS;
}

// The lead is the subject of the sentence, such as "Password" or "The new password".
std::string User::password_rule_text(const std::string& lead) {
    return lead + " must be at least " + std::to_string(PASSWORD_MIN_CHARS) + " characters.";
}

// ---- UserSession ----
namespace {
const columns::Table<UserSession>& user_sessions() {
    static const columns::Table<UserSession> t(
        "user_sessions", {field<&UserSession::id>("id"), field<&UserSession::user_id>("user_id"),
                          field<&UserSession::token_hash>("token_hash"),
                          field<&UserSession::remote_addr>("remote_addr"),
                          field<&UserSession::user_agent>("user_agent"),
                          field<&UserSession::created_at>("created_at"),
                          field<&UserSession::last_seen_at>("last_seen_at")});
    return t;
}
}  // namespace

// Returns the raw token, 32 random bytes as 64 hex digits, and stores only its digest. The caller
// must hand the token on now, since it cannot be recovered from the row.
std::string UserSession::open(std::int64_t user_id, const std::string& remote_addr,
                              const std::string& user_agent) {
    std::string raw = core::hex(core::random_bytes(32));
    UserSession row;
    row.user_id = user_id;
    row.token_hash = core::sha256_hex(raw);
    // Both texts come from the request and are cut to 64 and 255 bytes; shorter ones stay whole.
    row.remote_addr = remote_addr.substr(0, 64);
    row.user_agent = user_agent.substr(0, 255);
    // Both times start equal, so end_expired can judge a session that has not been touched yet.
    row.created_at = row.last_seen_at = now();
    user_sessions().insert(row);
    return raw;
}

std::optional<UserSession> UserSession::find_by_token(const std::string& raw_token) {
    if (raw_token.empty()) return std::nullopt;
    // Every signed-in request asks for its cookie's record: the digest of the token asked for
    // last on this thread is kept. The kept token may be another browser's credential, so it is
    // compared in constant time.
    struct Last {
        std::string token, hash;
    };
    thread_local Last last;
    // An empty hash means this thread has kept nothing yet. Only the digest is reused: the row is
    // queried on each call, so a session that was ended is no longer found even when its token is
    // the kept one.
    if (last.hash.empty() || !core::equal_constant_time(last.token, raw_token))
        last = Last{raw_token, core::sha256_hex(raw_token)};
    auto s = db().prepare(user_sessions().select() + " WHERE token_hash = ?");
    s.bind(1, last.hash);
    if (!s.step()) return std::nullopt;
    return user_sessions().read(s);
}

std::vector<UserSession> UserSession::for_user(std::int64_t user_id) {
    auto s = db().prepare(user_sessions().select() +
                          " WHERE user_id = ? ORDER BY last_seen_at DESC, id DESC");
    s.bind(1, user_id);
    return user_sessions().read_all(s);
}

// Writes the one column, leaving the rest of the row alone. If the session has ended meanwhile, no
// row matches and nothing happens.
void UserSession::touch(std::int64_t id, Timestamp at) {
    db().prepare("UPDATE user_sessions SET last_seen_at = ? WHERE id = ?").bind_all(at, id).run();
}

void UserSession::end(std::int64_t id) {
    db().prepare("DELETE FROM user_sessions WHERE id = ?").bind_all(id).run();
}

// Ends the user's sessions except the one with id `keep`, and returns how many went. A `keep` that
// matches none of them, such as 0, spares nothing.
std::int64_t UserSession::end_all_for_user(std::int64_t user_id, std::int64_t keep) {
    db().prepare("DELETE FROM user_sessions WHERE user_id = ? AND id != ?")
        .bind_all(user_id, keep)
        .run();
    // SQLite reports the count of the latest write on this connection, so it must be read before
    // another statement writes.
    return db().changes();
}

// Either limit alone ends a session. With an idle limit of one hour and an age limit of seven
// days, a session used a minute ago but made eight days ago is deleted. Times are bound as text,
// so the comparison relies on format_timestamp giving texts that sort in time order.
std::int64_t UserSession::end_expired(Timestamp idle_before, Timestamp made_before) {
    db().prepare("DELETE FROM user_sessions WHERE last_seen_at < ? OR created_at < ?")
        .bind_all(idle_before, made_before)
        .run();
    return db().changes();
}

// ---- HeldSession ----
namespace {
// The key comes from the caller, so generated_id is false and session_key is written like the
// other columns. Such a table has no UPDATE statement; rows change through replace. The column
// name database is an SQL keyword and carries its own quotes.
const columns::Table<HeldSession>& held_sessions() {
    static const columns::Table<HeldSession> t(
        "held_sessions",
        {field<&HeldSession::session_key>("session_key"), field<&HeldSession::user_id>("user_id"),
         field<&HeldSession::connection_id>("connection_id"),
         field<&HeldSession::connection_name>("connection_name"),
         field<&HeldSession::database>("\"database\""), field<&HeldSession::since>("since")},
        /*generated_id=*/false);
    return t;
}
}  // namespace

// A row with the same key is deleted and written anew, so every member must be filled in, not just
// the changed ones.
void HeldSession::save() {
    held_sessions().replace(*this);
}

// An unknown key deletes nothing and is no error, so forgetting twice does no harm.
void HeldSession::forget(const std::string& session_key) {
    db().prepare("DELETE FROM held_sessions WHERE session_key = ?").bind_all(session_key).run();
}

// Oldest first; the key settles equal times so that the order is stable.
std::vector<HeldSession> HeldSession::all() {
    auto s = db().prepare(held_sessions().select() + " ORDER BY since, session_key");
    return held_sessions().read_all(s);
}

// ---- Connection ----
namespace {
const columns::Table<Connection>& connections() {
    static const columns::Table<Connection> t(
        "connections",
        {field<&Connection::id>("id"), field<&Connection::name>("name"),
         field<&Connection::engine>("engine"), field<&Connection::host>("host"),
         field<&Connection::port>("port"), field<&Connection::username>("username"),
         field<&Connection::password_enc>("password_enc"),
         field<&Connection::default_db>("default_db"),
         field<&Connection::environment>("environment"), field<&Connection::note>("note"),
         field<&Connection::created_at>("created_at")});
    return t;
}
}  // namespace

std::optional<Connection> Connection::find(std::int64_t id) {
    return connections().find(id);
}

std::optional<Connection> Connection::find_by_name(const std::string& name) {
    auto s = db().prepare(connections().select() + " WHERE name = ?");
    s.bind(1, name);
    if (!s.step()) return std::nullopt;
    return connections().read(s);
}

std::vector<Connection> Connection::all_by_name() {
    auto s = db().prepare(connections().select() + " ORDER BY name");
    return connections().read_all(s);
}

void Connection::save() {
    connections().save(*this);
}

// Deletes the row and leaves this object as it was. Foreign keys are enforced, so the schema's
// delete rules act on rows that refer to it, and a reference that forbids the delete makes this
// throw.
void Connection::remove() {
    db().prepare("DELETE FROM connections WHERE id = ?").bind(1, id).run();
}

std::optional<std::string> Connection::password() const {
    return core::decrypt(password_enc);
}

// No password and an empty one are the same thing here: both store NULL instead of an encrypted
// empty text. The change is kept in the object until save.
void Connection::set_password(const std::optional<std::string>& p) {
    if (!p || p->empty())
        password_enc.reset();
    else
        password_enc = core::encrypt(p);
}

// The keys are listed by hand, which keeps the username, the note and the encrypted password out
// of the result. A new member stays hidden until it is added here.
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
namespace {
const columns::Table<QueryLog>& query_logs() {
    static const columns::Table<QueryLog> t(
        "query_logs",
        {field<&QueryLog::id>("id"), field<&QueryLog::user_id>("user_id"),
         field<&QueryLog::connection_id>("connection_id"),
         field<&QueryLog::connection_name>("connection_name"),
         field<&QueryLog::database>("\"database\""), field<&QueryLog::sql>("sql"),
         field<&QueryLog::kind>("kind"), field<&QueryLog::status>("status"),
         field<&QueryLog::rows>("\"rows\""), field<&QueryLog::duration_ms>("duration_ms"),
         field<&QueryLog::error>("error"), field<&QueryLog::created_at>("created_at")});
    return t;
}
}  // namespace

// Always inserts, even when the id is already set, so a second call adds a second row. Later
// changes to a logged query go through set_outcome.
void QueryLog::save() {
    query_logs().insert(*this);
}

// All four outcome columns are overwritten: an absent row count, duration or error is bound as
// NULL and clears what was there.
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

std::vector<QueryLog> QueryLog::latest_for_user(std::int64_t user_id, int limit) {
    // The id decides between entries of the same time, so the newest insert comes first. SQLite
    // takes a negative LIMIT as no limit.
    auto s = db().prepare(query_logs().select() +
                          " WHERE user_id = ? ORDER BY created_at DESC, id DESC LIMIT ?");
    s.bind_all(user_id, limit);
    return query_logs().read_all(s);
}

// Builds the WHERE text from the filters that are set, then asks for one row more than the page
// holds to learn whether another page follows, without a separate count.
QueryLog::Page QueryLog::page(const Filter& f) {
    // Numbered parameters, so each filter binds its own slot whichever others are set.
    std::string where = "1";
    // The starting "1" is a true condition, so each filter can begin with AND. Four optional
    // filters give at most 16 different texts, few enough for the statement cache to keep.
    if (f.user_id) where += " AND l.user_id = ?1";
    if (!f.connection_name.empty()) where += " AND l.connection_name = ?2";
    if (!f.kind.empty()) where += " AND l.kind = ?3";
    // The search finds the text anywhere in the statement and ignores case for ASCII letters; %
    // and _ within it keep their LIKE meaning.
    if (!f.text.empty()) where += " AND l.sql LIKE '%' || ?4 || '%'";
    static const std::string cols = query_logs().columns("l.");
    auto s = db().prepare("SELECT " + cols +
                          ", u.username, u.full_name FROM query_logs l LEFT JOIN users u ON "
                          "u.id = l.user_id WHERE " +
                          where + " ORDER BY l.id DESC LIMIT ?5 OFFSET ?6");
    // These tests must match the ones that built the text. A slot left out is not mentioned in the
    // WHERE, so it may stay unbound.
    if (f.user_id) s.bind(1, *f.user_id);
    if (!f.connection_name.empty()) s.bind(2, f.connection_name);
    if (!f.kind.empty()) s.bind(3, f.kind);
    if (!f.text.empty()) s.bind(4, f.text);
    // Page numbers start at 1, and zero or a negative number is read as the first page, which
    // keeps the offset from going below zero.
    const std::int64_t page = f.page > 1 ? f.page : 1;
    s.bind(5, f.page_size + 1);
    // Page 3 with 50 entries a page skips (3 - 1) * 50 = 100 rows.
    s.bind(6, (page - 1) * f.page_size);
    Page out;
    while (s.step()) {
        // With a page size of 50, the 51st row only sets has_next and is not returned. The
        // statement is left before its end, and its destructor resets it.
        if (static_cast<int>(out.entries.size()) == f.page_size) {
            out.has_next = true;
            break;
        }
        // The log has 12 columns, numbered 0 to 11, so the username is column 12 and the full name
        // column 13. The LEFT JOIN gives NULL for both when the user's row is missing, and the
        // entry then carries empty names.
        const int names = static_cast<int>(query_logs().size());  // the user's follow the log's
        out.entries.push_back(Entry{query_logs().read(s), s.is_null(names) ? "" : s.text(names),
                                    s.is_null(names + 1) ? "" : s.text(names + 1)});
    }
    return out;
}

std::vector<std::string> QueryLog::connection_names() {
    // Steps from name to name: it starts at the smallest and each round takes the smallest one
    // above the last. Rows named a, a, b give a, then b, then NULL, which stops the recursion and
    // is filtered out. With an index on connection_name this avoids reading every log row, as
    // DISTINCT might. An empty table gives NULL at once and so an empty list.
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

// Logs the export as it starts. The returned record carries the new id, which the caller passes to
// close_export at the end.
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
    // The error column holds a note on the export even while the status is "ok", so a filled
    // column does not by itself mean failure.
    log.error = "export " + format;
    log.save();
    return log;
}

// Replaces the opening note with the final one. For csv and a limit of 1000 a cut export reads
// "export csv: only the first 1000 rows (the export limit)", and a failed one "export csv failed:
// " with the reason. On failure limit_reached is ignored, while the row count is still stored.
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
const columns::Table<SavedQuery>& saved_queries() {
    static const columns::Table<SavedQuery> t(
        "saved_queries",
        {field<&SavedQuery::id>("id"), field<&SavedQuery::user_id>("user_id"),
         field<&SavedQuery::name>("name"), field<&SavedQuery::sql>("sql"),
         field<&SavedQuery::shared>("shared"), field<&SavedQuery::created_at>("created_at"),
         field<&SavedQuery::updated_at>("updated_at")});
    return t;
}
}  // namespace

std::optional<SavedQuery> SavedQuery::find(std::int64_t id) {
    return saved_queries().find(id);
}

void SavedQuery::save() {
    // Does not use the table's own save because a change must also move updated_at. A first insert
    // keeps the updated_at the object already has.
    if (id == 0) {
        saved_queries().insert(*this);
    } else {
        updated_at = now();
        saved_queries().update(*this);
    }
}

// Lists shared queries and the user's own, by name. The inner join leaves out a query whose owner
// has no row.
std::vector<SavedQuery::Listed> SavedQuery::visible_to(std::int64_t user_id) {
    static const std::string cols = saved_queries().columns("q.");
    auto s = db().prepare("SELECT " + cols +
                          ", u.username, u.full_name "
                          "FROM saved_queries q JOIN users u ON u.id = q.user_id "
                          "WHERE q.shared OR q.user_id = ? ORDER BY q.name, q.id");
    s.bind(1, user_id);
    // The query has seven columns, 0 to 6, so the username is column 7 and the full name column 8.
    const int names = static_cast<int>(saved_queries().size());  // the owner's follow the query's
    std::vector<Listed> out;
    while (s.step()) {
        Listed l;
        l.query = saved_queries().read(s);
        // The full name is preferred. Stmt::text reads NULL as an empty text, so a missing name
        // and an empty one both fall back to the username.
        l.owner = s.text(names + 1).empty() ? s.text(names) : s.text(names + 1);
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
    // A missing row and a NULL value both give the default, but a stored empty text is returned as
    // it is.
    if (s.step() && !s.is_null(0)) return s.text(0);
    return def;
}

void Setting::put(const std::string& key, const std::optional<std::string>& value) {
    // One statement inserts or updates, so two writers cannot both find the key missing and then
    // collide. An absent value is stored as NULL, which get answers with its default.
    db().prepare(
            "INSERT INTO settings (\"key\", value) VALUES (?, ?) "
            "ON CONFLICT(\"key\") DO UPDATE SET value = excluded.value")
        .bind_all(key, value)
        .run();
}

// ---- Agent ----
namespace {
// The inventory is stored as JSON text; text that does not parse reads as an empty list.
columns::Column<Agent> inventory_column() {
    // Written by hand because read_value has no overload for JSON. It takes its place in the
    // column list like a field, so select, read and bind still agree on its position.
    return {"inventory",
            [](Agent& a, const Stmt& s, int i) {
                // The last argument turns exceptions off, and bad text yields a discarded value
                // instead. A NULL column reads as an empty text, which is not JSON either, so it
                // too becomes an empty array.
                a.inventory = Json::parse(s.text(i), nullptr, false);
                if (a.inventory.is_discarded()) a.inventory = Json::array();
            },
            [](const Agent& a, Stmt& s, int i) { s.bind(i, a.inventory.dump()); }};
}
const columns::Table<Agent>& agents() {
    static const columns::Table<Agent> t(
        "agents",
        {field<&Agent::id>("id"), field<&Agent::name>("name"),
         field<&Agent::pair_code>("pair_code"), field<&Agent::pair_expires_at>("pair_expires_at"),
         field<&Agent::token_hash>("token_hash"), field<&Agent::paired_at>("paired_at"),
         field<&Agent::last_seen_at>("last_seen_at"), field<&Agent::hostname>("hostname"),
         field<&Agent::version>("version"), field<&Agent::folder>("folder"), inventory_column(),
         field<&Agent::inventory_at>("inventory_at"), field<&Agent::created_at>("created_at")});
    return t;
}
}  // namespace

std::optional<Agent> Agent::find(std::int64_t id) {
    return agents().find(id);
}

std::vector<Agent> Agent::all_by_name() {
    auto s = db().prepare(agents().select() + " ORDER BY name, id");
    return agents().read_all(s);
}

void Agent::save() {
    agents().save(*this);
}

void Agent::remove() {
    db().prepare("DELETE FROM agents WHERE id = ?").bind(1, id).run();
}

bool Agent::is_online() const {
    // An agent that was never seen is offline, and so is one last seen exactly ONLINE_SEC ago.
    return last_seen_at && (now().wall - last_seen_at->wall) < ONLINE_SEC;
}

// Sets a new code and its expiry on this object, replacing an earlier code; the agent must be
// saved before the code can be matched against the store.
std::string Agent::new_pair_code(int minutes) {
    // I, O, 0 and 1 are left out because they are easily misread. The length must stay 32 for the
    // mask below to reach each symbol equally.
    static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // 32 symbols: the low five bits of each random byte pick one uniformly.
    std::string raw = core::random_bytes(6);
    std::string code;
    for (int i = 0; i < 6; ++i) {
        // The dash goes in before the fourth symbol, giving the form ABC-DEF: seven characters,
        // six of them random.
        if (i == 3) code += '-';
        // A byte of 43 gives 43 & 31 = 11, the letter M. The cast keeps bytes above 127 from
        // becoming negative.
        code += alphabet[static_cast<unsigned char>(raw[static_cast<size_t>(i)]) & 31];
    }
    pair_code = code;
    // plus counts in seconds, so 10 minutes add 600. Widening before the multiplication keeps a
    // large number of minutes from overflowing an int.
    pair_expires_at = now().plus(static_cast<std::int64_t>(minutes) * 60);
    return code;
}

// Completes the pairing: only the token's digest is kept, and the pair code is cleared so that it
// cannot be used again. The caller must save the agent and pass the token on, as it cannot be read
// back later.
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
const columns::Table<BackupTarget>& backup_targets() {
    static const columns::Table<BackupTarget> t(
        "backup_targets",
        {field<&BackupTarget::id>("id"), field<&BackupTarget::connection_id>("connection_id"),
         field<&BackupTarget::database>("\"database\""), field<&BackupTarget::agent_id>("agent_id"),
         field<&BackupTarget::time_of_day>("time_of_day"),
         field<&BackupTarget::keep_count>("keep_count"), field<&BackupTarget::enabled>("enabled"),
         field<&BackupTarget::created_at>("created_at")});
    return t;
}
}  // namespace

std::optional<BackupTarget> BackupTarget::find(std::int64_t id) {
    return backup_targets().find(id);
}

std::vector<BackupTarget> BackupTarget::all() {
    auto s = db().prepare(backup_targets().select() + " ORDER BY id");
    return backup_targets().read_all(s);
}

void BackupTarget::save() {
    backup_targets().save(*this);
}

void BackupTarget::remove() {
    db().prepare("DELETE FROM backup_targets WHERE id = ?").bind(1, id).run();
}

// Finds the latest moment, at or before `at`, when the daily backup was to start. With time_of_day
// "02:30", 03:00 on the 5th gives 02:30 on the 5th, while 01:00 on the 5th gives 02:30 on the 4th.
Timestamp BackupTarget::last_slot(std::optional<Timestamp> at) const {
    Timestamp when = at ? *at : now();
    int hour = 0, minute = 0;
    auto colon = time_of_day.find(':');
    // Without a colon the slot is midnight. With one, digits must follow on each side, or stoi
    // throws.
    if (colon != std::string::npos) {
        hour = std::stoi(time_of_day.substr(0, colon));
        minute = std::stoi(time_of_day.substr(colon + 1));
    }
    core::CivilTime c = core::civil(when);
    c.hour = hour;
    c.minute = minute;
    c.second = 0;
    Timestamp slot = core::from_civil(c);
    // Today's slot is still ahead, so yesterday's is the last one. A time exactly on the slot
    // counts as reached and is not moved back.
    if (slot > when) slot = slot.plus(-86400);
    return slot;
}

// Success is judged by delivery, not by the job's status. max gives one row even when no job
// matches, with NULL in it, hence the test for NULL as well as for a row.
std::optional<Timestamp> BackupTarget::last_success() const {
    auto s = db().prepare(
        "SELECT max(delivered_at) FROM jobs WHERE target_id = ? AND kind = 'backup' "
        "AND delivered_at IS NOT NULL");
    s.bind(1, id);
    if (!s.step() || s.is_null(0)) return std::nullopt;
    return s.opt_ts(0);
}

// Picks only the id of the newest failed backup and loads the job through Job::find, so the column
// list stays in one place.
std::optional<Job> BackupTarget::last_failure() const {
    auto s = db().prepare(
        "SELECT id FROM jobs WHERE target_id = ? AND kind = 'backup' AND "
        "status = 'error' ORDER BY created_at DESC, id DESC LIMIT 1");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return Job::find(s.i64(0));
}

// A backup is due when nothing was delivered since the last slot. With the slot at 02:30 on the
// 5th, a delivery at 02:40 on the 4th leaves it due, and one at 02:30 on the 5th or later does
// not. A disabled target can be due but is never overdue.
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
    // A failure stays open only if its job was made after the last success. A job made at 02:35
    // that failed is settled by a delivery at 02:40, and equal times count as settled too. With no
    // success at all the failure stands.
    if (fail && success && !(fail->created_at > *success)) fail.reset();
    return fail;
}

// ---- Job ----
namespace {
// The names database and trigger are SQL keywords, so they carry quotes here, and each statement
// built from the list gets them.
const columns::Table<Job>& jobs() {
    static const columns::Table<Job> t("jobs", {field<&Job::id>("id"),
                                                field<&Job::kind>("kind"),
                                                field<&Job::status>("status"),
                                                field<&Job::connection_id>("connection_id"),
                                                field<&Job::connection_name>("connection_name"),
                                                field<&Job::database>("\"database\""),
                                                field<&Job::target_database>("target_database"),
                                                field<&Job::restore_mode>("restore_mode"),
                                                field<&Job::source_label>("source_label"),
                                                field<&Job::trigger>("\"trigger\""),
                                                field<&Job::target_id>("target_id"),
                                                field<&Job::agent_id>("agent_id"),
                                                field<&Job::user_id>("user_id"),
                                                field<&Job::file_path>("file_path"),
                                                field<&Job::file_name>("file_name"),
                                                field<&Job::file_size>("file_size"),
                                                field<&Job::sha256>("sha256"),
                                                field<&Job::progress_bytes>("progress_bytes"),
                                                field<&Job::message>("message"),
                                                field<&Job::log>("log"),
                                                field<&Job::created_at>("created_at"),
                                                field<&Job::started_at>("started_at"),
                                                field<&Job::finished_at>("finished_at"),
                                                field<&Job::delivered_at>("delivered_at"),
                                                field<&Job::delivered_to>("delivered_to")});
    return t;
}
}  // namespace

std::optional<Job> Job::find(std::int64_t id) {
    return jobs().find(id);
}

std::vector<Job> Job::latest(int limit) {
    auto s = db().prepare(jobs().select() + " ORDER BY created_at DESC, id DESC LIMIT ?");
    s.bind(1, limit);
    return jobs().read_all(s);
}

// Writes the whole row, log and progress included, so a job held in two places must not be saved
// from the older copy.
void Job::save() {
    jobs().save(*this);
}

// These are the four end states. Any other status, even one not in JOB_STATUSES, counts as not
// finished.
bool Job::finished() const {
    return status == "done" || status == "warning" || status == "error" || status == "cancelled";
}

// Adds one line with the clock time in brackets to the log in memory; it is stored at the next
// save.
void Job::append_log(const std::string& line) {
    log += "[" + core::clock_hms() + "] " + line + "\n";
}

// ---- UploadRequest ----
namespace {
const columns::Table<UploadRequest>& upload_requests() {
    static const columns::Table<UploadRequest> t(
        "upload_requests",
        {field<&UploadRequest::id>("id"), field<&UploadRequest::agent_id>("agent_id"),
         field<&UploadRequest::file>("file"), field<&UploadRequest::job_id>("job_id"),
         field<&UploadRequest::status>("status"), field<&UploadRequest::created_at>("created_at")});
    return t;
}
}  // namespace

std::optional<UploadRequest> UploadRequest::find(std::int64_t id) {
    return upload_requests().find(id);
}

// The first save inserts the request and sets its id; later ones rewrite its row, which is how a
// new status or job is stored.
void UploadRequest::save() {
    upload_requests().save(*this);
}

}  // namespace quorvel::store
