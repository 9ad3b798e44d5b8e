// The restore procedure: loads an archive of ours or a plain dump into a new database, or over
// an existing one without losing the old contents. PostgreSQL overwrites restore into a
// temporary database and swap names only after that worked; MySQL overwrites dump the old
// database into pengaman first and load that safety dump back when the restore fails.
//
// Uploaded files are hostile input: archives are extracted only inside the job's work folder
// by our reader (its size and path checks apply), the dump reaches a command line only as an
// absolute path we built, and MySQL restores run with the client's sandbox and LOCAL INFILE off
// (the driver's command line).
#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "archive/archive.h"
#include "backup/internal.h"
#include "core/format.h"
#include "core/log.h"
#include "core/text.h"

namespace quorvel::backup::detail {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Only the name is folded to lower case, so the suffix must be passed in lower case. The size test
// comes first because the index subtraction would wrap for a shorter name. "A.SQL" with ".sql"
// starts comparing at index 5 - 4 = 1 and matches.
bool ends_with_ci(const std::string& name, const std::string& suffix) {
    if (name.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char a = name[name.size() - suffix.size() + i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != suffix[i]) return false;
    }
    return true;
}

bool is_dump_name(const std::string& name) {
    return ends_with_ci(name, ".dump") || ends_with_ci(name, ".sql") ||
           ends_with_ci(name, ".backup");
}

// Used for clean-up inside catch blocks: a second failure there is swallowed, so the "throw;" that
// follows still reports the first one.
template <typename F>
void quiet(F&& f) {
    try {
        f();
    } catch (...) {
    }
}

// Restores of one target database of one connection run one after the other: two overwrites
// must never share the temporary database or each other's safety dump.
class TargetLocks {
  public:
    // Waits in slices of half a second so that a cancelled job leaves the queue. The mutex is
    // released around check_cancel(), which may throw and takes another lock; the loop then tests
    // the key again, because another waiter may have taken it meanwhile. A waiter that leaves by
    // exception has inserted nothing.
    void acquire(const JobRun& run, const std::string& key) {
        std::unique_lock<std::mutex> lk(mu_);
        while (busy_.count(key)) {
            cv_.wait_for(lk, std::chrono::milliseconds(500));
            if (busy_.count(key)) {
                lk.unlock();
                run.check_cancel();
                lk.lock();
            }
        }
        busy_.insert(key);
    }
    // Wakes all waiters because they share one condition variable but wait for different keys; a
    // single wake-up could reach a job whose key is still busy.
    void release(const std::string& key) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            busy_.erase(key);
        }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> busy_;
};

// Allocated once and never destroyed, since detached job threads may still hold or wait for a key
// while the process exits.
TargetLocks& target_locks() {
    static TargetLocks* locks = new TargetLocks;
    return *locks;
}

// What the restore works on. The metadata stays an empty object for a plain dump and for an
// archive without a metadata file, and callers test it with empty().
struct Source {
    fs::path dump;
    Json meta = Json::object();
};

// Anything not ending in .7z is returned as it stands, so its dump path stays outside the work
// folder; do_restore relies on that to tell an uploaded dump from an extracted one.
Source extract(JobRun& run, const fs::path& src, const fs::path& work) {
    if (!ends_with_ci(src.filename().string(), ".7z")) return Source{src, Json::object()};

    // A password typed for this job wins over the stored one. An empty string counts as not set in
    // both places.
    auto password = password_for(run.job.id);
    if (!password || password->empty()) password = store::get_backup_password();
    if (!password || password->empty()) throw JobError("Backup file password is not set.");

    run.say("Opening .7z file\u2026");
    // Builds the error and leaves the throwing to the caller. An I/O failure gets its own text,
    // because trying another password would not help there.
    auto open_failed = [](const archive::ArchiveError& e) {
        if (e.kind() == archive::FailureKind::io_error) {
            return JobError(std::string("Failed to extract .7z file: ") + e.what());
        }
        return JobError(std::string("Failed to open .7z file: wrong password or corrupted file (") +
                        e.reason() + "). Try entering the file password manually.");
    };
    try {
        archive::ArchiveReader reader(src, *password);
        // The sizes declared by the entries are added up before anything is written, so a full
        // disk is reported up front. When the free space cannot be read, the check is skipped and
        // extraction goes ahead.
        std::uint64_t declared = 0;
        for (const auto& e : reader.entries()) declared += e.size;
        auto free = free_space(work);
        if (free && *free < declared) {
            throw JobError(fmt::format(
                "Not enough free disk space to extract the archive: {} bytes needed, {} bytes "
                "free in {}.",
                core::group_thousands(static_cast<std::int64_t>(declared)),
                core::group_thousands(static_cast<std::int64_t>(*free)), work.string()));
        }
        reader.extract(work);
    } catch (const archive::ArchiveError& e) {
        throw open_failed(e);
    }

    Source out;
    fs::path meta_file = work / archive::ARCHIVE_META;
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link bearing the metadata name is not
    // read. Malformed JSON throws from parse and ends the job.
    if (fs::is_regular_file(fs::symlink_status(meta_file, ec))) {
        std::ifstream in(meta_file, std::ios::binary);
        out.meta = Json::parse(in);
    }
    std::vector<fs::path> dumps;
    // Looks at the top level of the work folder only; a dump in a subfolder is not counted.
    // Constructing the iterator resets ec, so the error left by a missing metadata file does not
    // stop the loop.
    for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_dump_name(it->path().filename().string())) dumps.push_back(it->path());
    }
    // Guessing between several dumps could restore the wrong data, so a.sql next to b.dump is
    // refused just like an archive with none.
    if (dumps.size() != 1) {
        throw JobError("Unrecognized .7z contents (must contain exactly one .dump or .sql file).");
    }
    out.dump = dumps[0];
    return out;
}

// A missing key gives an empty string, but a key that holds something other than a string makes
// get throw.
std::string meta_text(const Json& meta, const char* key) {
    if (!meta.is_object() || !meta.contains(key)) return "";
    return meta.at(key).get<std::string>();
}

// Asks the metadata first, then the file ending, then the first five bytes. A .sql file that
// starts with PGDMP is therefore taken as postgresql, and whatever is left, including a file
// shorter than five bytes, counts as mysql.
std::string dump_engine(const fs::path& dump, const Json& meta) {
    std::string engine =
        meta.is_object() && meta.contains("engine") ? meta_text(meta, "engine") : "";
    if (!engine.empty()) return engine;
    std::string name = dump.filename().string();
    if (ends_with_ci(name, ".dump") || ends_with_ci(name, ".backup")) return "postgresql";
    std::ifstream in(dump, std::ios::binary);
    char head[5] = {};
    in.read(head, 5);
    if (in.gcount() == 5 && std::string(head, 5) == "PGDMP") return "postgresql";
    return "mysql";
}

// Ties the option file to the scope of one tool run, so it is removed on success, on failure and
// when a cancel throws out of run.proc.
struct OptionFileGuard {
    std::optional<std::string> file;
    ~OptionFileGuard() {
        if (file) remove_quietly(*file);
    }
};

// The returned word becomes the job's status: "done", or "warning" when the tool finished but
// skipped statements. Other non-zero exits throw, with up to 4000 of the output's end in the log
// and 200 in the message.
std::string pg_restore(JobRun& run, dbdrivers::BaseDriver& driver, const std::string& database,
                       const fs::path& dump, bool keep_owner) {
    auto cmd = tools::restore_command(driver, database, dump.string(), keep_owner, tool_config());
    OptionFileGuard guard{cmd.option_file};
    auto res = run.proc(cmd);
    if (!res.err.empty()) run.log(tail(res.err, 4000));
    if (res.code == 0) return "done";
    // pg_restore also exits non-zero when it ran to the end and ignored some errors; its summary
    // line is what separates that case from a real failure.
    if (res.err.find("errors ignored on restore") != std::string::npos) return "warning";
    throw JobError(fmt::format("pg_restore failed (code {}): {}", res.code, tail(res.err, 200)));
}

// The dump is passed to run.proc as standard input, which also lets the progress be read from the
// position in the file. put_back turns cancellable off.
std::string mysql_restore(JobRun& run, dbdrivers::BaseDriver& driver, const std::string& database,
                          const fs::path& dump, bool cancellable = true) {
    auto cmd = tools::restore_command(driver, database, dump.string(), false, tool_config());
    OptionFileGuard guard{cmd.option_file};
    auto res = run.proc(cmd, std::nullopt, dump, cancellable);
    if (!res.err.empty()) run.log(tail(res.err, 4000));
    if (res.code != 0) {
        throw JobError(fmt::format("mysql failed (code {}): {}", res.code, tail(res.err, 200)));
    }
    return "done";
}

// Sets the outcome on the job in memory; run_holding_permit saves it together with the finish
// time. The log gets the full text, the message only what fits into 255.
void finish_restore(JobRun& run, const std::string& result, const std::string& message) {
    run.job.status = result;
    std::string text = message;
    if (result == "warning") text += " There were warnings, see the log.";
    run.job.message = core::utf8_prefix(text, 255);
    run.log(text);
}

// The target is not touched until the swap, so a failure or cancel before that point costs only
// the temporary database.
void pg_overwrite(JobRun& run, dbdrivers::BaseDriver& driver, const std::string& target,
                  const fs::path& dump, const std::string& stamp) {
    // The cut leaves room for the suffixes within PostgreSQL's limit of 63 bytes for a name. An
    // ASCII target of 40 or more characters gives 40 + 13 = 53 for the temporary name and 40 + 5 +
    // 13 = 58 for the kept one.
    std::string tmp = core::utf8_prefix(target, 40) + "__quorvel_tmp";
    std::string keep = core::utf8_prefix(target, 40) + "_old_" + stamp;
    // Clears what an interrupted earlier run may have left under this name. Usually there is
    // nothing to drop, so a failure is ignored.
    quiet([&] { driver.drop_database(tmp); });
    driver.create_database(tmp);
    std::string result;
    // Starts as true because the target keeps its name until the swap; only undo_half_swap can set
    // it to false.
    bool target_restored = true;
    try {
        run.say("Restoring to a temporary database\u2026");
        result = pg_restore(run, driver, tmp, dump, true);
        // The last point at which a cancel is honoured. Once the swap starts it runs to its end,
        // so a late request cannot leave the names half exchanged.
        run.check_cancel();
        run.say("Swapping databases\u2026");
        try {
            driver.swap_databases(target, tmp, keep);
        } catch (...) {
            // The target may already carry the keep-as name: give it its name back.
            std::optional<std::string> note;
            // Runs before the outer handler, whose log line depends on the value set here.
            quiet([&] { note = undo_half_swap(driver, target, keep, target_restored); });
            if (note) run.log(*note);
            throw;
        }
    } catch (...) {
        if (target_restored) {
            run.log("Temporary database " + tmp + " deleted; " + target + " is unchanged.");
        } else {
            run.log("Temporary database " + tmp + " deleted; the old contents of " + target +
                    " are in " + keep + ".");
        }
        quiet([&] { driver.drop_database(tmp); });
        throw;
    }
    run.log("Old database kept as " + keep + ". Delete it manually once you are sure.");
    finish_restore(run, result, target + " has been overwritten. Old database: " + keep + ".");
}

// A failure's text with a closing note that must survive the 255-character cut of the message
// (the failure's whole output is in the log already).
std::string with_note(const std::string& failure, const std::string& note) {
    // The 2 stands for the ellipsis and the space. An ASCII note of 75 characters leaves room for
    // 178 of the failure: 178 + 1 + 1 + 75 = 255. A note of 253 or more leaves none, and the
    // comparison keeps the subtraction from wrapping.
    std::size_t room = 255 > note.size() + 2 ? 255 - note.size() - 2 : 0;
    std::string head = core::utf8_prefix(failure, room);
    if (head.size() < failure.size()) head += "\u2026";
    return head + " " + note;
}

// The safety dump must be complete before the drop. After it, each handled failure first calls
// put_back and is then thrown again as a cancel or a job error, so the runner still records the
// right status.
void mysql_overwrite(JobRun& run, dbdrivers::BaseDriver& driver, const store::Connection& conn,
                     const std::string& target, const fs::path& dump, const std::string& stamp) {
    run.say("Backing up " + target + " before overwriting\u2026");
    // Connection and database names may contain slashes or spaces, so both pass through safe_name:
    // "Prod / EU" becomes "Prod-EU" in the file name.
    fs::path safety = data_dir("pengaman") / (safe_name(conn.name) + "_" + safe_name(target) +
                                              "_before-restore_" + stamp + ".sql");
    ProcResult res;
    {
        // The inner block ends the guard's life right after the dump, so the option file does not
        // stay around during the long restore.
        auto cmd = tools::dump_command(driver, target, safety.string(), tool_config());
        OptionFileGuard guard{cmd.option_file};
        try {
            // Passing the safety file as the watched path makes its growing size the job's
            // progress.
            res = run.proc(cmd, safety);
        } catch (...) {
            remove_quietly(safety);
            throw;
        }
    }
    if (res.code != 0) {
        // A partial safety dump is no way back, and on a full disk it keeps the disk full.
        remove_quietly(safety);
        throw JobError("Safety backup failed, restore cancelled: " + tail(res.err, 200));
    }
    run.log("Safety backup: " + safety.string());
    // A cancel seen here needs no put_back, because the target has not been changed yet.
    run.check_cancel();
    run.say("Overwriting database\u2026");

    // From the drop on, a failure or cancel would leave the target empty or half-filled: the
    // safety dump goes back in (without a cancel check) before the failure is reported.
    auto put_back = [&]() -> std::string {
        try {
            run.log("Putting the previous contents of " + target + " back from the safety backup.");
            driver.drop_database(target);
            driver.create_database(target);
            // After a cancel the request is still in the runner's cancel set, so a cancellable run
            // would be killed at its first check; hence the false.
            mysql_restore(run, driver, target, safety, false);
            run.log("Overwrite stopped: previous contents put back from the safety backup.");
            return "The previous contents of " + target + " were put back from the safety backup.";
        } catch (const std::exception& e) {
            run.log(std::string("Putting the previous contents back failed: ") +
                    dbdrivers::error_text(e));
            return "Putting the previous contents back failed; they are in the safety backup " +
                   safety.string() + ".";
        }
    };
    std::string result;
    try {
        driver.drop_database(target);
        driver.create_database(target);
        result = mysql_restore(run, driver, target, dump);
    } catch (const JobCancelled&) {
        // The note travels inside the exception, and the runner puts it behind "Cancelled. " in
        // the job's message.
        throw JobCancelled(put_back());
    } catch (const JobError& e) {
        throw JobError(with_note(e.what(), put_back()));
    } catch (const dbdrivers::DriverError& e) {
        throw JobError(with_note(e.what(), put_back()));
    } catch (const std::exception& e) {
        std::string what = dbdrivers::error_text(e);
        core::log_error("job {}: restore of {} failed: {}", run.job.id, target, what);
        throw JobError(with_note("Unexpected error: " + what, put_back()));
    }
    finish_restore(
        run, result,
        target + " has been overwritten. Safety backup: " + safety.filename().string() + ".");
}

}  // namespace

// Acts only when the live name is missing and the keep-as name exists; otherwise there is nothing
// to undo and it returns no note. target_restored becomes false only when the rename back fails,
// and the caller uses it to say where the old contents are.
std::optional<std::string> undo_half_swap(dbdrivers::BaseDriver& driver, const std::string& live,
                                          const std::string& keep_as, bool& target_restored) {
    target_restored = true;
    if (driver.database_exists(live) || !driver.database_exists(keep_as)) return std::nullopt;
    try {
        // The session goes to the postgres database because PostgreSQL cannot rename the database
        // a session is connected to. Autocommit makes the rename take effect without a separate
        // commit.
        auto conn = driver.connect_autocommit(dbdrivers::DbChoice("postgres"));
        auto cur = conn->cursor();
        cur->execute("alter database " + dbdrivers::quote_pg_ident(keep_as) + " rename to " +
                     dbdrivers::quote_pg_ident(live));
        cur->close();
        conn->close();
    } catch (const std::exception& e) {
        target_restored = false;
        return "The swap failed after " + live + " had been renamed to " + keep_as +
               ", and renaming it back failed: " + dbdrivers::error_text(e);
    }
    return "The swap failed after " + live + " had been renamed to " + keep_as +
           "; it has been renamed back to " + live + ".";
}

// Extraction and the engine check come before the target lock, so slow or unsuitable files do not
// hold up other restores. Success leaves the status set by finish_restore; failures leave as
// exceptions, which the runner turns into a status.
void do_restore(JobRun& run) {
    auto& job = run.job;
    std::optional<store::Connection> conn;
    if (job.connection_id) conn = store::Connection::find(*job.connection_id);
    if (!conn) throw JobError("Connection has been deleted.");
    std::error_code ec;
    if (!job.file_path || job.file_path->empty() || !fs::exists(*job.file_path, ec)) {
        throw JobError("Restore source file is not on the server.");
    }
    // Tools get the dump as a path, so it is made absolute; if that fails, the stored path is used
    // unchanged.
    fs::path src = fs::absolute(*job.file_path, ec);
    if (ec) src = *job.file_path;

    auto driver = dbdrivers::driver_for(conn_info(*conn));
    fs::path work = run.work_dir();
    std::string target = job.target_database.value_or(job.database);
    // A job without a mode gets "new", which refuses to touch an existing database.
    std::string mode = job.restore_mode.value_or("new");
    run.log("Restore " + job.source_label.value_or(src.filename().string()) + " -> " + conn->name +
            " / " + target + " (mode: " + mode + ")");

    Source source = extract(run, src, work);
    std::string engine = dump_engine(source.dump, source.meta);
    // True only for a dump out of an archive; an uploaded plain dump keeps its path. "Daily.SQL"
    // goes on as "restore-source.sql".
    if (source.dump.parent_path() == work) {
        // A member name chosen by whoever made the archive never reaches a command line: the
        // dump goes on under a name of ours (its ending kept, in lower case).
        std::string ext = source.dump.extension().string();
        for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        fs::path ours = work / ("restore-source" + ext);
        if (source.dump != ours) {
            fs::rename(source.dump, ours);
            source.dump = ours;
        }
    }
    if (!source.meta.empty()) {
        run.log("Backup contents: " + meta_text(source.meta, "connection") + " / " +
                meta_text(source.meta, "database") + " created " +
                meta_text(source.meta, "created_at"));
    }
    if (engine != conn->engine) {
        throw JobError("This file is a " + engine + " backup and cannot be restored to a " +
                       conn->engine_label() + " connection.");
    }
    run.check_cancel();

    // The newline keeps different pairs apart: without it, connection 1 with "2x" and connection
    // 12 with "x" would both give "12x".
    std::string key = std::to_string(conn->id) + "\n" + target;
    target_locks().acquire(run, key);
    // Declared after acquire has returned, so a job cancelled while waiting cannot release a key
    // that another job holds.
    struct Release {
        std::string key;
        ~Release() { target_locks().release(key); }
    } release{key};

    // Asked under the lock, so a database just created by an earlier restore of the same target is
    // seen.
    bool exists = driver->database_exists(target);
    bool pg = conn->engine == "postgresql";
    // With no existing target there are no old contents to keep, so overwrite takes the simple
    // path too. Beyond here any mode other than "new" overwrites.
    if (mode == "new" || !exists) {
        if (exists) {
            throw JobError("Database " + target +
                           " already exists. Choose another name or use overwrite mode.");
        }
        run.say("Creating database " + target + "\u2026");
        // Stays outside the try on purpose: if another client took the name since the check,
        // creation fails and the handler below must not drop that client's database.
        driver->create_database(target);
        std::string result;
        try {
            run.say("Restoring data\u2026");
            result = pg ? pg_restore(run, *driver, target, source.dump, false)
                        : mysql_restore(run, *driver, target, source.dump);
        } catch (...) {
            // A half-filled database would block the next attempt in "new" mode, so it is dropped;
            // a failing drop does not hide the restore's error.
            run.log("Incomplete database " + target + " deleted.");
            quiet([&] { driver->drop_database(target); });
            throw;
        }
        finish_restore(run, result, "Database " + target + " created from backup.");
        return;
    }

    std::string stamp = stamp_minutes(job_clock());
    if (pg) {
        pg_overwrite(run, *driver, target, source.dump, stamp);
    } else {
        mysql_overwrite(run, *driver, *conn, target, source.dump, stamp);
    }
}

}  // namespace quorvel::backup::detail
