// The backup page (/backup/): the newest jobs with their progress (read by the page script from
// jobs.json), downloads and cancels, the manual-backup and restore requests, the backup password
// and program-folder settings, and the administrators' schedule and agent forms. Each handler
// reads the request, applies one rule of store/backup_rules.h in a unit of work, commits, hands
// new jobs to the job runner, and answers. Restore uploads stream to a `.part` file in the
// uploads folder in 1 MiB pieces; sign-in, anti-forgery token and size are checked before the
// first body byte is read, and a cut-off or refused upload leaves neither a file nor a job.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "backup/job_view.h"
#include "backup/jobs.h"
#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "store/backup_rules.h"
#include "store/db.h"
#include "store/records.h"
#include "tools/tools.h"
#include "views/views.h"

namespace quorvel::views {

namespace {

namespace fs = std::filesystem;
namespace rules = store::backup_rules;
using rules::Refused;
using web::Json;

// Bodies larger than this are refused before they are read (the server's own request limit).
constexpr std::uint64_t MAX_UPLOAD_BYTES = std::uint64_t{1} << 40;
// Uploads are written in pieces of this size.
constexpr std::size_t WRITE_PIECE = std::size_t{1} << 20;
// Text fields of a multipart body, each.
constexpr std::size_t MAX_FIELD_BYTES = 64 * 1024;

// A missing time becomes JSON null, so the key is present in the answer either way and readers
// test the value.
Json ts_or_null(const std::optional<core::Timestamp>& t) {
    return t ? Json(core::format_timestamp(*t)) : Json(nullptr);
}

// Built afresh on each call, so newly saved program folders apply from the next call. It reads a
// store setting, and index_view calls it while its unit of work is open.
tools::ToolConfig tool_config() {
    const auto& cfg = core::app_config();
    tools::ToolConfig t;
    t.tools_dir = cfg.TOOLS_DIR;
    t.pg_bin_dir = cfg.PG_BIN_DIR;
    t.mysql_bin_dir = cfg.MYSQL_BIN_DIR;
    t.tool_dirs = store::Setting::get("tool_dirs").value_or("");
    return t;
}

// The job named by the route, or a 404 answer (JSON for the script's calls).
std::optional<store::Job> job_or_404(web::Ctx& ctx, bool json) {
    // The route's `\d+` accepts a digit string of any length, so text that does not parse as an id
    // gets the same 404 as an id without a job. On nullopt the answer is already written, and the
    // caller must return without adding another.
    auto id = core::parse_id_trimmed(ctx.match(1));
    std::optional<store::Job> j = id ? store::Job::find(*id) : std::nullopt;
    if (!j) {
        if (json)
            ctx.json_error("Job not found.", 404);
        else
            ctx.status_page(404, "Not Found");
    }
    return j;
}

// ---- The page ----

Json agent_json(const store::Agent& a, core::Timestamp at) {
    // The expiry moment itself still counts as live: a code that expires at 10:30:00 is shown at
    // 10:30:00 and hidden a second later.
    bool code_live = a.pair_code && a.pair_expires_at && !(*a.pair_expires_at < at);
    // Anything but an array is taken as an empty inventory. Without this, size() below would count
    // the keys of an object, or give 1 for a plain value.
    Json inv = a.inventory.is_array() ? a.inventory : Json::array();
    // `code_expired` is true for an unpaired agent without a live code, which includes one that
    // has no code at all. The code and its expiry go to null together, so the page cannot show one
    // without the other.
    return Json{{"id", a.id},
                {"name", a.name},
                {"hostname", a.hostname},
                {"has_hostname", !a.hostname.empty()},
                {"version", a.version},
                {"has_version", !a.version.empty()},
                {"folder", a.folder},
                {"has_folder", !a.folder.empty()},
                {"is_paired", a.is_paired()},
                {"is_online", a.is_online()},
                {"last_seen_at", ts_or_null(a.last_seen_at)},
                {"paired_at", ts_or_null(a.paired_at)},
                {"inventory_count", inv.size()},
                {"inventory_at", ts_or_null(a.inventory_at)},
                {"pair_code", code_live ? Json(*a.pair_code) : Json(nullptr)},
                {"pair_expires_at", code_live ? ts_or_null(a.pair_expires_at) : Json(nullptr)},
                {"code_expired", !a.is_paired() && !code_live}};
}

// The name maps are filled by index_view before it calls this, which saves a store lookup per
// schedule. `at` is passed in so that all schedules of one page are judged against the same
// moment.
Json schedule_json(const store::BackupTarget& t,
                   const std::map<std::int64_t, std::string>& conn_names,
                   const std::map<std::int64_t, std::string>& agent_names, core::Timestamp at) {
    auto state = rules::schedule_state(t, at);
    // An id missing from the map gives a null name below, while the id itself is still sent.
    auto c = conn_names.find(t.connection_id);
    auto a = agent_names.find(t.agent_id);
    return Json{{"id", t.id},
                {"connection_id", t.connection_id},
                {"connection_name", c != conn_names.end() ? Json(c->second) : Json(nullptr)},
                {"database", t.database},
                {"agent_id", t.agent_id},
                {"agent_name", a != agent_names.end() ? Json(a->second) : Json(nullptr)},
                {"time_of_day", t.time_of_day},
                {"keep_count", t.keep_count},
                {"keep_label", t.keep_count == 1 ? std::string("1 archive")
                                                 : std::to_string(t.keep_count) + " archives"},
                {"enabled", t.enabled},
                {"due", state.due},
                {"last_success", ts_or_null(state.last_success)},
                {"last_error", state.last_error ? Json(*state.last_error) : Json(nullptr)}};
}

void index_view(web::Ctx& ctx) {
    // The units of work that only read pass false; those that may store something use the default.
    store::UnitOfWork uow(false);
    const bool admin = ctx.user->is_admin;
    // One moment is taken for the whole page, so pairing codes and schedules cannot be judged
    // against slightly different times.
    const core::Timestamp at = store::now();

    auto conn_list = store::Connection::all_by_name();
    auto agent_list = store::Agent::all_by_name();
    std::map<std::int64_t, std::string> conn_names, agent_names;
    Json conns = Json::array(), conns_json = Json::array();
    for (const auto& c : conn_list) {
        conn_names[c.id] = c.name;
        Json p = c.to_public();
        // The copy is pushed before `is_production` is added, so that key reaches the template's
        // list and not the script's. Swapping these two steps would change what the script
        // receives.
        conns_json.push_back(p);
        p["is_production"] = c.environment == "produksi";
        conns.push_back(std::move(p));
    }
    Json agents = Json::array(), agents_json = Json::array();
    // Every agent goes into `agents`, but only paired ones into `agents_json`. The page therefore
    // can have agents while `has_paired_agents` is false.
    for (const auto& a : agent_list) {
        agent_names[a.id] = a.name;
        agents.push_back(agent_json(a, at));
        if (a.is_paired())
            agents_json.push_back(
                Json{{"id", a.id},
                     {"name", a.name},
                     {"online", a.is_online()},
                     {"inventory", a.inventory.is_array() ? a.inventory : Json::array()}});
    }
    auto schedules = store::BackupTarget::all();
    // Schedules with the same time of day keep the order in which the store returned them, so they
    // do not change places between page loads for that reason.
    std::stable_sort(schedules.begin(), schedules.end(),
                     [](const auto& x, const auto& y) { return x.time_of_day < y.time_of_day; });
    Json targets = Json::array();
    for (const auto& t : schedules)
        targets.push_back(schedule_json(t, conn_names, agent_names, at));

    auto pw = store::Setting::get("backup_password_enc");
    // A stored but empty value counts as no password. Only this flag goes into the context, not
    // the stored value.
    bool password_set = pw && !pw->empty();
    auto set_at = store::Setting::get("backup_password_set_at");
    std::string tool_dirs = store::Setting::get("tool_dirs").value_or("");

    Json tools = Json{{"tools", Json::array()}, {"folders", Json::array()}};
    // The tool inventory is taken for administrators alone. Other users get the two empty lists,
    // and so `has_tools` is false for them whatever is installed.
    if (admin) {
        auto inv = tools::inventory(tool_config());
        for (const auto& t : inv.tools)
            tools["tools"].push_back(Json{{"name", t.name},
                                          {"path", t.path},
                                          {"source", t.source},
                                          {"version", t.version},
                                          {"number", t.number()},
                                          {"major", t.major}});
        for (const auto& f : inv.folders)
            tools["folders"].push_back(
                Json{{"path", f.path}, {"source", f.source}, {"exists", f.exists}});
    }
    uow.commit();

    Json context{{"title", "Backup"},
                 {"nav", "backup"},
                 {"agents", agents},
                 {"targets", targets},
                 {"conns", conns},
                 {"password_set", password_set},
                 {"tools", tools},
                 {"tool_dirs", tool_dirs},
                 {"conns_json", conns_json},
                 {"agents_json", agents_json},
                 // What the template needs beyond the values above: texts for data attributes,
                 // and emptiness flags (the templates never test a number or a text).
                 {"conns_json_text", conns_json.dump()},
                 {"agents_json_text", agents_json.dump()},
                 {"has_conns", !conn_list.empty()},
                 {"has_agents", !agent_list.empty()},
                 {"has_paired_agents", !agents_json.empty()},
                 {"has_targets", !schedules.empty()},
                 {"has_tools", !tools["tools"].empty()},
                 {"is_admin", admin}};
    // When the setting is absent the key is left out entirely, not sent as null, so the template
    // has to test that it exists.
    if (set_at) context["password_set_at"] = *set_at;
    ctx.render("backup/index.html", context);
}

void jobs_json(web::Ctx& ctx) {
    store::UnitOfWork uow(false);
    Json jobs = Json::array();
    const auto newest = rules::newest_jobs(30);
    // Names for the whole batch are gathered once and passed to each job_json call, instead of
    // being looked up job by job.
    const auto names = backup::JobNames::for_jobs(newest);
    for (const auto& j : newest) jobs.push_back(backup::job_json(j, names));
    uow.commit();
    ctx.json(Json{{"ok", true}, {"jobs", jobs}});
}

// ---- Jobs ----

void download_view(web::Ctx& ctx) {
    // The path and name are declared outside the block so that the unit of work has ended before
    // the file is sent; a slow download does not keep it open.
    std::optional<fs::path> file;
    std::string name;
    {
        store::UnitOfWork uow;
        auto job = job_or_404(ctx, false);
        if (!job) return;
        file = rules::downloadable_file(*job);
        if (!file) {
            uow.rollback();
            ctx.flash("error", "This backup file is no longer on the server.");
            return ctx.redirect("/backup/");
        }
        // The log line depends on what record_download returns, but the commit below happens in
        // both cases.
        if (rules::record_download(*job, *ctx.user))
            core::log_info("Backup job {} downloaded by {}", job->id, ctx.user->username);
        uow.commit();
        // A job without a recorded file name is offered under the name the file has on disk.
        name = job->file_name.value_or(file->filename().string());
    }
    ctx.send_file(*file, "application/octet-stream", name);
}

void cancel_view(web::Ctx& ctx) {
    store::UnitOfWork uow;
    auto job = job_or_404(ctx, true);
    if (!job) return;
    try {
        auto step = rules::cancel(*job);
        // The commit comes before the job module is told, so whatever that module reads from the
        // store already shows the cancel request.
        uow.commit();
        // With `done_here` there is nothing left to stop, just a password that may still be
        // remembered for the job. Any other step is passed on to backup::cancel.
        if (step == rules::CancelStep::done_here)
            backup::forget_password(job->id);
        else
            backup::cancel(job->id);
        core::log_info("Job {} cancel requested by {}", job->id, ctx.user->username);
        ctx.json(Json{{"ok", true}});
    } catch (const Refused& r) {
        // The unit of work was opened outside the try block, so it is still open here and has to
        // be rolled back explicitly.
        uow.rollback();
        ctx.json_error(r);
    }
}

void manual_view(web::Ctx& ctx) {
    // The id outlives the try block because the job is started after the unit of work has ended.
    // The runner is thus given a job that is already committed, and a refused request returns
    // before reaching it.
    std::int64_t id = 0;
    try {
        store::UnitOfWork uow;
        auto job = rules::create_manual_backup(core::parse_id_trimmed(ctx.form("connection_id")),
                                               ctx.form("database"), *ctx.user);
        uow.commit();
        id = job.id;
    } catch (const Refused& r) {
        return ctx.json_error(r);
    }
    backup::start(id);
    core::log_info("Backup job {} started by {}", id, ctx.user->username);
    ctx.json(Json{{"ok", true}, {"job_id", id}});
}

// ---- Restore request (streamed) ----

// The fields of a restore request and, for an upload, the file received into `uploads`.
class RestoreBody {
  public:
    // Covers every way out of restore_view, exceptions included: a file that was not kept is
    // removed. After keep() there is no part path left, so the finished file stays.
    ~RestoreBody() { discard(); }

    std::map<std::string, std::string> fields;
    std::optional<std::string> sent_name;  // the file part's file name, when one came
    fs::path part_path, final_path;        // empty when no file was kept
    std::uint64_t size = 0;

    // Nullopt means the field was not sent, which differs from a field sent empty; open_if_wanted
    // relies on this to know which fields came before the file.
    std::optional<std::string> field(const std::string& k) const {
        auto it = fields.find(k);
        if (it == fields.end()) return std::nullopt;
        return it->second;
    }

    // Reads the whole body. False when it was cut off, too large or not readable as a form.
    bool read(web::Ctx& ctx, const httplib::ContentReader& reader, const store::User& user) {
        // A form that is not multipart carries no file, so `part_path` stays empty and the request
        // can at most name a file held by an agent.
        if (!ctx.req.is_multipart_form_data()) return read_urlencoded(reader);
        std::string current;
        enum class Part { field, file, skip } mode = Part::field;
        // The reader calls the first function once at the start of each part and the second for
        // each chunk of its content. `current` and `mode` carry the part's identity from one to
        // the other, and false from either stops the reading.
        bool ok = reader(
            [&](const httplib::MultipartFormData& part) {
                // Bytes of the previous part may still be buffered. They must be written before
                // its descriptor is closed, or the end of the file would be lost.
                if (!flush()) return false;
                close_file();
                current = part.name;
                mode = Part::field;
                // A part named `file` without a file name falls through to the text fields. That
                // is also how an agent restore sends the name of its file.
                if (part.name == "file" && !part.filename.empty()) {
                    // Only the first file part counts; a later one is read past.
                    bool first = !sent_name;
                    // Set even when the file is then skipped, because it also marks that the first
                    // file part has come.
                    if (first) sent_name = part.filename;
                    mode = first && open_if_wanted(user) ? Part::file : Part::skip;
                    return true;
                }
                // Creates the entry even if no content follows, and empties an earlier one, so a
                // repeated field ends with its last value instead of both joined together.
                fields[part.name].clear();
                return true;
            },
            [&](const char* data, size_t len) {
                if (mode != Part::field) {
                    // Every file byte counts against the limit, kept or read past.
                    file_bytes_ += len;
                    if (file_bytes_ > MAX_UPLOAD_BYTES) return false;
                    // `size` grows with the stored bytes alone and later becomes the job's file
                    // size, whereas `file_bytes_` also counts skipped parts.
                    if (mode == Part::file) size += len;
                    if (mode == Part::skip) return true;
                    buf_.append(data, len);
                    // The buffer is written once it reaches 1,048,576 bytes. With 1,040,000 bytes
                    // held, a chunk of 16,384 makes 1,056,384, and all of that is written at once.
                    return buf_.size() < WRITE_PIECE || flush();
                }
                std::string& v = fields[current];
                // The limit is inclusive: a field holding 65,000 bytes accepts 536 more, but 537
                // would end the read as failed.
                if (v.size() + len > MAX_FIELD_BYTES) return false;
                v.append(data, len);
                return true;
            });
        // No further part header arrives after the last part, so its remaining bytes are written
        // here.
        if (!ok || !flush()) return false;
        close_file();
        return true;
    }

    // Gives the received file its final name.
    void keep() {
        // Call this after read() has returned true, when everything is written and the descriptor
        // closed. Both names lie in one folder, so no data is copied. A failed rename throws and
        // leaves `part_path` set, so the destructor still removes the file.
        fs::rename(part_path, final_path);
        part_path.clear();
    }

    // Removes whatever part of the file was written.
    void discard() {
        // May run more than once, as restore_view calls it and the destructor does so again.
        // Removal errors go to `ec`, because an exception leaving a destructor would end the
        // process.
        close_file();
        if (!part_path.empty()) {
            std::error_code ec;
            fs::remove(part_path, ec);
            part_path.clear();
        }
    }

  private:
    bool read_urlencoded(const httplib::ContentReader& reader) {
        std::string body;
        bool ok = reader([&](const char* data, size_t len) {
            // This limit covers the whole body, 4 * 65,536 = 262,144 bytes, not each field.
            if (body.size() + len > MAX_FIELD_BYTES * 4) return false;
            body.append(data, len);
            return true;
        });
        if (!ok) return false;
        httplib::Params params;
        httplib::detail::parse_query_text(body, params);
        // For a repeated key the last value wins, as in the multipart case.
        for (auto& [k, v] : params) fields[k] = v;
        return true;
    }

    // Opens the `.part` file for an upload whose fields so far pass the checks. A file that
    // comes after a failing field is drained without being stored (the checks run again, on
    // every field, once the body has ended). A file sent for another source is never stored.
    bool open_if_wanted(const store::User& user) {
        // Only fields placed before the file in the body are known at this point. If one of the
        // three is still missing, the target check is left to restore_view and just the file name
        // is tested.
        auto source = field("source");
        bool head_known = source && field("connection_id") && field("target_database");
        if (source && *source != "upload") return false;
        std::pair<std::string, std::string> name;
        try {
            if (head_known) {
                // This unit of work ends with its block, before any file byte is stored, so a long
                // upload does not hold it open.
                store::UnitOfWork uow(false);
                rules::check_restore_target(core::parse_id_trimmed(*field("connection_id")),
                                            *field("target_database"), field("mode"),
                                            field("confirm_name").value_or(""), user);
            }
            name = rules::check_upload_name(*sent_name);
        } catch (const Refused&) {
            return false;
        }
        fs::path dir = backup::data_dir("uploads");
        std::string cleaned = backup::safe_name(name.first, std::string::npos);
        std::string base = rules::stored_upload_name(store::now(), cleaned, name.second);
        // Two uploads of one name within a second would share the name: the later one gets a
        // number before its extension instead of replacing the first one's file.
        for (int n = 1; n < 1000; ++n) {
            std::string candidate = base;
            if (n > 1) {
                // The number goes in front of `name.second`, so the stored name must end with it.
                // For "a.dump" with ".dump" the position is 6 - 5 = 1, which gives "a-2.dump".
                size_t ext_at = candidate.size() - name.second.size();
                candidate.insert(ext_at, "-" + std::to_string(n));
            }
            fs::path final_p = dir / candidate;
            fs::path part_p = dir / (candidate + ".part");
            std::error_code ec;
            // A finished upload has lost its `.part` name, so the final name is tested as well as
            // the one opened below.
            if (fs::exists(final_p, ec)) continue;
            // O_EXCL makes the open fail with EEXIST when another upload holds this `.part` name,
            // instead of both writing to one file. O_CLOEXEC keeps the descriptor out of programs
            // the process starts, and 0600 limits the file to the server's own user.
            fd_ = ::open(part_p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd_ < 0 && errno == EEXIST) continue;
            if (fd_ < 0)
                throw std::runtime_error("cannot create " + part_p.string() + ": " +
                                         std::strerror(errno));
            // Set only after the open succeeded, so discard() cannot remove a file that belongs to
            // another upload.
            part_path = part_p;
            final_path = final_p;
            buf_.reserve(WRITE_PIECE);
            return true;
        }
        throw std::runtime_error("no free upload name for " + base);
    }

    // write() may take fewer bytes than offered, so the loop continues from `off`: if 400,000 of
    // 1,048,576 bytes are taken, the next call offers the other 648,576. An interrupted call is
    // repeated. An empty buffer succeeds even without an open file, which lets read() call this
    // between text fields.
    bool flush() {
        size_t off = 0;
        while (off < buf_.size()) {
            if (fd_ < 0) return false;
            ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw std::runtime_error("cannot write the upload: " +
                                         std::string(std::strerror(errno)));
            off += static_cast<size_t>(n);
        }
        buf_.clear();
        return true;
    }

    // Resetting to -1 makes a second call harmless; otherwise it could close an unrelated file
    // that was given the same number since. Buffered bytes are not written here, so callers that
    // want them flush first.
    void close_file() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    std::uint64_t file_bytes_ = 0;
    std::string buf_;
};

void restore_view(web::Ctx& ctx, const httplib::ContentReader& reader) {
    // The size check comes before any body byte is read.
    std::string len = ctx.req.get_header_value("Content-Length");
    // A missing or non-numeric length skips this early check, and the byte count in read() then
    // enforces the limit.
    bool digits = !len.empty() && len.find_first_not_of("0123456789") == std::string::npos;
    // Testing the digit count first keeps std::stoull within range, since 15 digits always fit in
    // 64 bits. The limit of 1,099,511,627,776 has 13 digits, so no length written without leading
    // zeros is refused wrongly.
    if (digits && (len.size() > 15 || std::stoull(len) > MAX_UPLOAD_BYTES)) {
        // The body is still unread. On a connection kept open, its bytes would be taken for the
        // next request.
        ctx.res.set_header("Connection", "close");
        return ctx.json_error("The file is too large.", 413);
    }
    const store::User user = *ctx.user;
    RestoreBody body;
    if (!body.read(ctx, reader, user)) {
        // Cut off or oversized: whatever arrived is removed and no job is made.
        body.discard();
        ctx.res.set_header("Connection", "close");
        return ctx.json_error("The upload did not arrive completely.", 400);
    }

    std::int64_t id = 0;
    std::string password = body.field("password").value_or("");
    bool from_agent = false;
    try {
        store::UnitOfWork uow;
        // This check uses the complete set of fields and its result is what the job is made from.
        // The earlier check in open_if_wanted merely decides whether the file is worth storing.
        auto target = rules::check_restore_target(
            core::parse_id_trimmed(body.field("connection_id").value_or("")),
            body.field("target_database").value_or(""), body.field("mode"),
            body.field("confirm_name").value_or(""), user);
        std::string source = body.field("source").value_or("");
        if (source == "upload") {
            auto [name, ext] = rules::check_upload_name(body.sent_name.value_or(""));
            // A file drained because an earlier field failed its check is not kept; the same
            // field fails again above, so this only guards against a body that repeats fields.
            if (body.part_path.empty())
                throw Refused("Select a backup file (.7z, .dump, or .sql).");
            auto job = rules::create_upload_restore(target, name, body.final_path,
                                                    static_cast<std::int64_t>(body.size), user);
            // The job records `final_path`, so the file gets that name before the commit makes the
            // job visible. If the rename throws, the commit is not reached.
            body.keep();
            uow.commit();
            id = job.id;
        } else if (source == "agent") {
            auto job = rules::create_agent_restore(
                target, core::parse_id_trimmed(body.field("agent_id").value_or("")),
                body.field("file").value_or(""), user);
            uow.commit();
            id = job.id;
            from_agent = true;
        } else {
            throw Refused("Unknown file source.");
        }
    } catch (const Refused& r) {
        // The unit of work has already ended when this handler runs, so just the file is left to
        // clear away.
        body.discard();
        return ctx.json_error(r);
    }
    // An agent restore is not started here; its password, if one was given, is remembered under
    // the job id. An upload restore is started at once and takes the password along.
    if (from_agent) {
        if (!password.empty()) backup::remember_password(id, password);
    } else {
        backup::start(id, password);
    }
    core::log_info("Restore job {} requested by {}", id, user.username);
    ctx.json(Json{{"ok", true}, {"job_id", id}});
}

// ---- Settings ----

void password_view(web::Ctx& ctx) {
    try {
        store::UnitOfWork uow;
        rules::change_backup_password(*ctx.user, ctx.form("current_password"), ctx.form("password"),
                                      ctx.form("password2"));
        uow.commit();
        // Log line and message follow the commit, so neither reports a change that was not stored.
        // Neither contains the password.
        core::log_info("Backup file password changed by {}", ctx.user->username);
        ctx.flash("ok",
                  "Backup file password saved. Record it somewhere safe outside the application: "
                  "without this password, backup files cannot be opened.");
    } catch (const Refused& r) {
        ctx.flash("error", r.what());
    }
    ctx.redirect("/backup/");
}

void program_view(web::Ctx& ctx) {
    std::vector<std::string> missing;
    {
        store::UnitOfWork uow;
        // The folders are saved even when some do not exist; the returned list serves only for the
        // message below.
        missing = rules::save_tool_dirs(ctx.form("tool_dirs"));
        uow.commit();
    }
    if (missing.empty()) {
        ctx.flash("ok", "Backup program folders saved.");
    } else {
        std::string list;
        // The separator is added before every entry but the first, so "/a" and "/b" become "/a,
        // /b".
        for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
        ctx.flash("error", "Saved, but these folders do not exist: " + list);
    }
    ctx.redirect("/backup/#pengaturan");
}

// ---- Agents ----

std::optional<store::Agent> agent_or_404(web::Ctx& ctx) {
    // Works like job_or_404: on nullopt the 404 page is already written and the caller must return
    // at once.
    auto id = core::parse_id_trimmed(ctx.match(1));
    std::optional<store::Agent> a = id ? store::Agent::find(*id) : std::nullopt;
    if (!a) ctx.status_page(404, "Not Found");
    return a;
}

void agent_new_view(web::Ctx& ctx) {
    try {
        store::UnitOfWork uow;
        auto a = rules::create_agent(ctx.form("name"));
        uow.commit();
        core::log_info("Agent {} (id {}) created by {}", a.name, a.id, ctx.user->username);
        // The pairing code appears in the message to the administrator, while the log line above
        // holds just the name and id.
        ctx.flash("ok", "Agent " + a.name + " created. Pairing code: " + a.pair_code.value_or("") +
                            " (valid for 30 minutes).");
    } catch (const Refused& r) {
        ctx.flash("error", r.what());
    }
    ctx.redirect("/backup/#agent");
}

void agent_code_view(web::Ctx& ctx) {
    store::UnitOfWork uow;
    auto a = agent_or_404(ctx);
    if (!a) return;
    // The code is replaced and committed before it is shown, so the administrator does not see a
    // code that was not stored.
    std::string code = rules::renew_pair_code(*a);
    uow.commit();
    core::log_info("Agent {} (id {}) given a new pairing code by {}", a->name, a->id,
                   ctx.user->username);
    ctx.flash("ok", "New pairing code for " + a->name + ": " + code +
                        " (valid for 30 minutes). The existing agent must be paired again.");
    ctx.redirect("/backup/#agent");
}

void agent_delete_view(web::Ctx& ctx) {
    store::UnitOfWork uow;
    auto a = agent_or_404(ctx);
    if (!a) return;
    // `a` is a copy in memory, so its name and id can still be used for the log and the message
    // after the row is gone.
    a->remove();
    uow.commit();
    core::log_info("Agent {} (id {}) deleted by {}", a->name, a->id, ctx.user->username);
    ctx.flash("ok", "Agent " + a->name + " and its schedules deleted.");
    ctx.redirect("/backup/#agent");
}

// ---- Schedules ----

std::optional<std::string> opt_form(web::Ctx& ctx, const std::string& name) {
    // Keeps "not sent" apart from "sent empty". Browsers leave an unticked checkbox out of the
    // form, so `enabled` then arrives as nullopt.
    if (!ctx.has_form(name)) return std::nullopt;
    return ctx.form(name);
}

void schedule_save_view(web::Ctx& ctx) {
    store::UnitOfWork uow;
    store::BackupTarget t;
    // Without an id (or with an empty one) a new schedule is made; any other id must name one.
    if (std::string id_text = ctx.form("id"); !id_text.empty()) {
        // Text that is not a valid id leads to the 404 too, so a damaged id cannot silently create
        // a new schedule.
        auto id = core::parse_id_trimmed(id_text);
        auto found = id ? store::BackupTarget::find(*id) : std::nullopt;
        if (!found) return ctx.status_page(404, "Not Found");
        t = *found;
    }
    rules::ScheduleForm f{opt_form(ctx, "connection_id"), opt_form(ctx, "agent_id"),
                          opt_form(ctx, "database"),      opt_form(ctx, "time_of_day"),
                          opt_form(ctx, "keep_count"),    opt_form(ctx, "enabled")};
    try {
        rules::save_schedule(t, f);
        uow.commit();
        core::log_info("Backup schedule {} saved by {}", t.id, ctx.user->username);
        ctx.flash("ok", "Backup schedule saved.");
    } catch (const Refused& r) {
        // As in cancel_view, the unit of work is still open here because it began before the try
        // block. In agent_new_view it sits inside the block and has already ended.
        uow.rollback();
        ctx.flash("error", r.what());
    }
    ctx.redirect("/backup/#jadwal");
}

void schedule_delete_view(web::Ctx& ctx) {
    store::UnitOfWork uow;
    auto id = core::parse_id_trimmed(ctx.match(1));
    auto t = id ? store::BackupTarget::find(*id) : std::nullopt;
    if (!t) return ctx.status_page(404, "Not Found");
    t->remove();
    uow.commit();
    core::log_info("Backup schedule {} deleted by {}", t->id, ctx.user->username);
    ctx.flash("ok", "Backup schedule deleted. Files already on the agent PC are not deleted.");
    ctx.redirect("/backup/#jadwal");
}

}  // namespace

// Handlers dereference `ctx.user` without testing it, so each route needs a guard that requires a
// sign-in. Viewing, downloads, cancels, manual backups and restores are open to every signed-in
// user; settings, schedules and agents need an administrator.
void register_backup(web::App& app) {
    using web::Guard;
    app.get("/backup", Guard::login, [](web::Ctx& ctx) { ctx.redirect("/backup/"); });
    app.get("/backup/", Guard::login, index_view);
    app.get("/backup/jobs.json", Guard::login, jobs_json);
    // The group in the pattern is what the handler reads as `ctx.match(1)`, so any new group must
    // come after it.
    app.get(R"(/backup/job/(\d+)/unduh)", Guard::login, download_view);
    app.post(R"(/backup/job/(\d+)/batal)", Guard::login, cancel_view);
    app.post("/backup/manual", Guard::login, manual_view);
    // Registered through post_upload because restore_view takes the content reader and must check
    // the size before it reads the body.
    app.post_upload("/backup/restore", Guard::login, restore_view);
    app.post("/backup/pengaturan/password", Guard::admin, password_view);
    app.post("/backup/pengaturan/program", Guard::admin, program_view);
    app.post("/backup/jadwal", Guard::admin, schedule_save_view);
    app.post(R"(/backup/jadwal/(\d+)/hapus)", Guard::admin, schedule_delete_view);
    app.post("/backup/agent/baru", Guard::admin, agent_new_view);
    app.post(R"(/backup/agent/(\d+)/kode)", Guard::admin, agent_code_view);
    app.post(R"(/backup/agent/(\d+)/hapus)", Guard::admin, agent_delete_view);
}

}  // namespace quorvel::views
