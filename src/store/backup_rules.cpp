// Rules of the backup page: checks in the order the forms state them, and the record changes of
// each request. Nothing here commits; the caller's unit of work does.
#include "store/backup_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/config.h"
#include "core/text.h"
#include "store/db.h"

namespace quorvel::store::backup_rules {

namespace fs = std::filesystem;

namespace {

// Lower-cases byte by byte. The cast to unsigned char is needed because std::tolower is undefined
// for negative values, which bytes above 127 would be where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing, so
// one bad folder line cannot stop a save in save_tool_dirs.
bool is_dir(const std::string& p) {
    std::error_code ec;
    return fs::is_directory(fs::path(p), ec);
}

}  // namespace

bool valid_db_name(std::string_view name) {
    if (name.empty() || name.size() > 63) return false;
    auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    // The first character is tested without the hyphen that later positions allow: "shop-2"
    // passes, "-shop" does not. Since accepted characters are all ASCII, the byte count above is
    // also the character count.
    if (!word(name[0])) return false;
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return word(c) || c == '-'; });
}

// Both separators count on every platform, so "C:\dumps\shop.7z" and "dumps/shop.7z" both give
// "shop.7z". A path that ends in a separator gives empty text.
std::string last_component(std::string_view path) {
    size_t cut_at = path.find_last_of("/\\");
    return std::string(cut_at == std::string_view::npos ? path : path.substr(cut_at + 1));
}

std::optional<std::string> source_extension(std::string_view name) {
    size_t dot = name.rfind('.');
    // "name.7z" has an extension; ".7z" (its only point is its first character) does not.
    if (dot == std::string_view::npos || name.find_first_not_of('.') > dot) return std::nullopt;
    // Only the text from the last point on is compared: "Shop.SQL" gives ".sql", while
    // "shop.sql.gz" gives ".gz" and is not accepted.
    std::string ext = lower(name.substr(dot));
    for (const char* ok : {".7z", ".dump", ".sql", ".backup"})
        if (ext == ok) return ext;
    return std::nullopt;
}

// `limit` applies to the cleaned name alone. The time stamp and its underscore add 16 characters
// in front for a four-digit year.
std::string stored_upload_name(core::Timestamp at, const std::string& cleaned,
                               const std::string& extension, std::size_t limit) {
    auto c = core::civil(at);
    std::string name = cleaned;
    if (name.size() > limit) {
        // The ending is compared in lower case because `extension` is lower-cased while `cleaned`
        // may still read ".DUMP".
        bool ends_in_ext = !extension.empty() && name.size() > extension.size() &&
                           lower(name.substr(name.size() - extension.size())) == extension;
        // Requiring limit to exceed the extension keeps the unsigned subtraction below from
        // wrapping and leaves at least one character before the extension. With limit 120, a
        // 130-byte name ending in ".DUMP" keeps its first 115 bytes plus ".DUMP", in its own
        // letter case.
        if (ends_in_ext && limit > extension.size()) {
            std::string ext = name.substr(name.size() - extension.size());
            name = name.substr(0, limit - ext.size()) + ext;
        } else {
            name.resize(limit);
        }
    }
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}_{}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second, name);
}

std::vector<std::string> parse_tool_dirs(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    // With `<=`, text without a final line ending still yields its last line. The loop ends
    // because that line sets end to text.size(), which moves start one past it.
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string line = core::trim(text.substr(start, end - start));
        if (!line.empty()) {
            size_t b = 0, e = line.size();
            while (b < e && line[b] == '"') ++b;
            while (e > b && line[e - 1] == '"') --e;
            // Blanks are trimmed before the quotes come off, so blanks inside the quotes stay part
            // of the folder. A line of nothing but quotes becomes empty here, hence the second
            // empty test.
            line = line.substr(b, e - b);
            if (!line.empty()) out.push_back(line);
        }
        // "\r\n" counts as one line ending.
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() &&
            text[end + 1] == '\n')
            ++end;
        start = end + 1;
    }
    return out;
}

bool valid_time_of_day(std::string_view t) {
    auto d = [](char c) { return c >= '0' && c <= '9'; };
    // The length test comes first, so short-circuiting keeps the index accesses inside the text.
    // "7:30" fails on length, and "24:00" passes here but fails the hour limit below.
    if (t.size() != 5 || t[2] != ':' || !d(t[0]) || !d(t[1]) || !d(t[3]) || !d(t[4])) return false;
    int h = (t[0] - '0') * 10 + (t[1] - '0');
    int m = (t[3] - '0') * 10 + (t[4] - '0');
    return h <= 23 && m <= 59;
}

int keep_count_from(std::optional<std::string_view> text) {
    if (!text) return 7;
    auto v = core::parse_whole_number(*text);
    if (!v) return 7;
    // Clamping happens in long, before the narrowing to int, so a huge number becomes 365 instead
    // of being truncated. A parsed 0 becomes 1.
    return static_cast<int>(std::clamp<long>(*v, 1, 365));
}

// ---- Jobs ----

std::vector<Job> newest_jobs(int count) {
    std::vector<Job> out;
    auto s = Db::current().prepare("SELECT id FROM jobs ORDER BY id DESC LIMIT ?");
    s.bind(1, count);
    // All ids are read before the first record is looked up, so no lookup runs between two steps
    // of this query. An id whose record is not found is skipped, so the list can be shorter than
    // `count`.
    std::vector<std::int64_t> ids;
    while (s.step()) ids.push_back(s.i64(0));
    for (auto id : ids)
        if (auto j = Job::find(id)) out.push_back(std::move(*j));
    return out;
}

// The status is not set here; the job keeps the record's initial one. An id that matches no
// connection is refused like an absent one, and the form's fields are checked before the password
// setting.
Job create_manual_backup(std::optional<std::int64_t> connection_id, std::string_view database,
                         const User& user) {
    std::optional<Connection> conn =
        connection_id ? Connection::find(*connection_id) : std::nullopt;
    std::string db = core::trim(database);
    if (!conn || db.empty()) throw Refused("Select a connection and a database.");
    auto pw = Setting::get("backup_password_enc");
    if (!pw || pw->empty()) throw Refused("Set the backup file password first (Settings section).");
    Job j;
    j.kind = "backup";
    j.connection_id = conn->id;
    j.connection_name = conn->name;
    j.database = core::utf8_cut_bytes(db, 120);
    j.trigger = "manual";
    j.user_id = user.id;
    j.message = "Waiting in queue";
    j.save();
    return j;
}

RestoreTarget check_restore_target(std::optional<std::int64_t> connection_id,
                                   std::string_view target_database,
                                   const std::optional<std::string>& mode,
                                   std::string_view confirm_name, const User& user) {
    std::optional<Connection> conn =
        connection_id ? Connection::find(*connection_id) : std::nullopt;
    if (!conn) throw Refused("Select a target connection.");
    std::string target = core::trim(target_database);
    if (!valid_db_name(target))
        throw Refused("Target database name may only contain letters, digits, _ and - (max. 63).");
    // An unknown mode is refused before anything depends on it, so past this point the mode is one
    // of two known words.
    std::string m = mode.value_or("new");
    if (m != "new" && m != "overwrite") throw Refused("Unknown restore mode.");
    if (m == "overwrite") {
        // The role is checked before the retyped name, so a non-administrator gets the 403
        // whatever was typed.
        if (!user.is_admin) throw Refused("Only admins can overwrite a database.", 403);
        // The comparison is case-sensitive after trimming: "Shop" does not confirm "shop".
        if (core::trim(confirm_name) != target)
            throw Refused("Retype the target database name exactly to confirm the overwrite.");
    }
    return RestoreTarget{std::move(*conn), target, m};
}

std::pair<std::string, std::string> check_upload_name(std::string_view sent_name) {
    if (sent_name.empty()) throw Refused("Select a backup file (.7z, .dump, or .sql).");
    std::string name = last_component(sent_name);
    auto ext = source_extension(name);
    if (!ext) throw Refused("Unrecognized file type. Use .7z, .dump, .backup, or .sql.");
    // The name keeps its letter case while the extension is lower-cased: "D:\in\Shop.SQL" gives
    // "Shop.SQL" and ".sql".
    return {name, *ext};
}

namespace {
// Fills what both kinds of restore share and does not save. The callers add the trigger, source
// and message first, so the job is written once, complete.
Job restore_job(const RestoreTarget& t, const User& user) {
    Job j;
    j.kind = "restore";
    j.connection_id = t.conn.id;
    j.connection_name = t.conn.name;
    j.database = t.database;
    j.target_database = t.database;
    j.restore_mode = t.mode;
    j.user_id = user.id;
    return j;
}
}  // namespace

Job create_upload_restore(const RestoreTarget& t, const std::string& file_name,
                          const fs::path& stored, std::int64_t size, const User& user) {
    Job j = restore_job(t, user);
    j.trigger = "upload";
    // A set file_path tells cancel() that the file is already here, so cancelling this restore
    // goes to the runner even while it is queued.
    j.file_path = stored.string();
    j.file_size = size;
    j.file_name = core::utf8_cut_bytes(file_name, 255);
    j.source_label = core::utf8_cut_bytes("upload " + file_name, 255);
    j.message = "Waiting in queue";
    j.save();
    return j;
}

// file_path stays unset on this job; cancel() relies on that to recognise a restore still waiting
// for its file.
Job create_agent_restore(const RestoreTarget& t, std::optional<std::int64_t> agent_id,
                         std::string_view file, const User& user) {
    std::optional<Agent> agent = agent_id ? Agent::find(*agent_id) : std::nullopt;
    if (!agent || !agent->is_paired()) throw Refused("Select an agent.");
    std::string path = core::trim(file);
    bool listed = false;
    // The inventory is JSON of no guaranteed shape, so each level's type is tested before use. The
    // trimmed path must equal a listed "path" exactly; an inventory that is not an array lists
    // nothing.
    if (agent->inventory.is_array() && !path.empty())
        for (const auto& e : agent->inventory)
            if (e.is_object() && e.contains("path") && e["path"].is_string() && e["path"] == path)
                listed = true;
    if (!listed) throw Refused("File is not in the agent's file list. Reload the page.");

    Job j = restore_job(t, user);
    j.trigger = "agent_file";
    j.agent_id = agent->id;
    j.file_name = core::utf8_cut_bytes(last_component(path), 255);
    j.source_label = core::utf8_cut_bytes(agent->name + ": " + path, 255);
    std::string msg = "Waiting for agent " + agent->name + " to send the file";
    if (!agent->is_online()) msg += " (agent is offline)";
    j.message = core::utf8_cut_bytes(msg, 255);
    // The job must be saved before the request is built, because the request below stores the
    // job's id.
    j.save();

    UploadRequest r;
    r.agent_id = agent->id;
    r.file = core::utf8_cut_bytes(path, 500);
    r.job_id = j.id;
    r.save();
    return j;
}

CancelStep cancel(Job& job) {
    if (job.finished()) throw Refused("Job has already finished.");
    if (job.kind == "restore" && job.status == "queued" && !job.file_path) {
        job.status = "cancelled";
        job.message = "Cancelled before the file was received";
        job.finished_at = now();
        job.save();
        Db::current()
            .prepare("UPDATE upload_requests SET status = 'error' WHERE job_id = ?")
            .bind(1, job.id)
            .run();
        return CancelStep::done_here;
    }
    // Nothing has been changed on this path; the job is as the caller loaded it.
    return CancelStep::ask_runner;
}

std::optional<fs::path> downloadable_file(const Job& job) {
    if (job.kind != "backup" || job.status != "done" || !job.file_path || job.file_path->empty())
        return std::nullopt;
    std::error_code ec;
    fs::path p(*job.file_path);
    // A file that is gone or cannot be examined yields nothing instead of an exception, and so
    // does a folder at that path.
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return p;
}

bool record_download(Job& job, const User& user) {
    // Only the delivery columns are written, and only while they are empty, so a delivery
    // recorded meanwhile by another request (or an agent) is kept.
    auto at = now();
    std::string to = core::utf8_cut_bytes("downloaded by " + user.username + " via browser", 500);
    Db::current()
        .prepare(
            "UPDATE jobs SET delivered_at = ?, delivered_to = ? WHERE id = ? AND delivered_at IS "
            "NULL")
        .bind_all(at, to, job.id)
        .run();
    // The change count belongs to the latest write, so no other write may come between the update
    // and this test. Of two competing downloads, the first changes one row and the second none;
    // the second returns false and leaves its `job` untouched.
    if (Db::current().changes() == 0) return false;
    job.delivered_at = at;
    job.delivered_to = to;
    return true;
}

// ---- Settings ----

void change_backup_password(const User& admin, std::string_view current,
                            const std::string& password, std::string_view password2) {
    // The login password is checked first, so someone who does not know it learns nothing about
    // the other two fields.
    if (!admin.check_password(std::string(current)))
        throw Refused(
            "Your login password is incorrect. The backup file password was not changed.");
    // Characters, not bytes: a UTF-8 sequence counts once.
    if (core::utf8_length(password) < 10)
        throw Refused("Backup file password must be at least 10 characters.");
    if (password != password2) throw Refused("Passwords do not match.");
    set_backup_password(password);
}

std::vector<std::string> save_tool_dirs(std::string_view text) {
    auto lines = parse_tool_dirs(text);
    std::string joined;
    std::vector<std::string> missing;
    for (const auto& l : lines) {
        if (!joined.empty()) joined += '\n';
        joined += l;
        if (!is_dir(l)) missing.push_back(l);
    }
    // Folders are joined with a line feed and no trailing one. Text without usable lines stores an
    // empty value, which replaces the earlier list.
    Setting::put("tool_dirs", joined);
    return missing;
}

// ---- Agents ----

Agent create_agent(std::string_view name) {
    std::string n = core::utf8_cut_bytes(core::trim(name), 80);
    // Tested after trimming, so a name made only of blanks is refused too.
    if (n.empty()) throw Refused("Agent name is required, e.g. PC-Warehouse.");
    Agent a;
    a.name = n;
    a.new_pair_code();
    a.save();
    return a;
}

std::string renew_pair_code(Agent& agent) {
    // Dropping the token hash and setting the new code go into one save, so the record is not
    // stored with the new code beside the old token.
    agent.token_hash.reset();
    std::string code = agent.new_pair_code();
    agent.save();
    return code;
}

// ---- Schedules ----

void save_schedule(BackupTarget& target, const ScheduleForm& form) {
    // The temporary string from value_or lives until the end of this statement, so a view of it
    // must not be kept beyond the call.
    auto conn_id = core::parse_id_trimmed(form.connection_id.value_or(""));
    auto agent_id = core::parse_id_trimmed(form.agent_id.value_or(""));
    std::optional<Connection> conn = conn_id ? Connection::find(*conn_id) : std::nullopt;
    std::optional<Agent> agent = agent_id ? Agent::find(*agent_id) : std::nullopt;
    std::string db = core::trim(form.database.value_or(""));
    std::string time = core::trim(form.time_of_day.value_or(""));
    // Absent fields, ids that do not parse and ids without a record all end in this one refusal.
    // Every check stands before the first assignment to `target`, so a refused form leaves it as
    // it was.
    if (!conn || !agent || db.empty())
        throw Refused("Connection, database, and agent are required.");
    if (!valid_time_of_day(time)) throw Refused("Backup time must be in HH:MM format, e.g. 12:00.");
    target.connection_id = conn->id;
    target.database = core::utf8_cut_bytes(db, 120);
    target.agent_id = agent->id;
    target.time_of_day = time;
    target.keep_count = keep_count_from(
        form.keep_count ? std::optional<std::string_view>(*form.keep_count) : std::nullopt);
    // Any non-empty text switches the schedule on, even "0"; an absent or empty field switches it
    // off.
    target.enabled = form.enabled && !form.enabled->empty();
    target.save();
}

ScheduleState schedule_state(const BackupTarget& target, core::Timestamp at) {
    ScheduleState st;
    const auto judged = target.judge(at);
    const core::Timestamp slot = judged.slot;
    st.last_success = judged.last_success;
    st.due = judged.due;
    // Failures from before the slot are left out: with a slot at 12:00, one created at 11:50 is
    // ignored and one at 12:05 is shown. The query looks at failed jobs alone, so a later success
    // in the same slot does not remove the message.
    auto s = Db::current().prepare(
        "SELECT message FROM jobs WHERE target_id = ? AND kind = 'backup' AND status = 'error' "
        "AND created_at >= ? ORDER BY id DESC LIMIT 1");
    s.bind_all(target.id, slot);
    if (s.step()) st.last_error = s.text(0);
    return st;
}

}  // namespace quorvel::store::backup_rules
