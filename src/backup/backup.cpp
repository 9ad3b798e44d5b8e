// The backup procedure: the engine's dump program writes the dump into the job's work folder,
// and our archive writer packs it with its meta document into an encrypted 7z archive in
// staging (copy coder for PostgreSQL custom dumps, which are compressed already; LZMA2 preset 1
// for MySQL text dumps), written as ".part" and renamed when complete.
#include <fmt/format.h>

#include <mutex>
#include <set>

#include "archive/archive.h"
#include "backup/internal.h"
#include "core/format.h"

namespace quorvel::backup::detail {

namespace fs = std::filesystem;

namespace {

// A sound estimate of the dump's size, from what the server reports: the table data without
// indexes (PostgreSQL: heap and TOAST of tables and materialised views; MySQL: data_length of
// the schema's tables). Nothing when the server does not say.
std::optional<std::uint64_t> estimate_dump_size(dbdrivers::BaseDriver& driver,
                                                const std::string& database) {
    try {
        if (driver.engine() == "postgresql") {
            auto conn = driver.short_conn(dbdrivers::DbChoice(database));
            auto cur = conn->cursor();
            // Sizes take a share lock on each table: never wait long for one (a table locked by
            // someone else just leaves the check out; the dump itself waits as it must).
            cur->execute("set local lock_timeout = '2s'");
            cur->execute("set local statement_timeout = '20s'");
            cur->execute(
                "select coalesce(sum(pg_table_size(oid)), 0)::bigint from pg_class "
                "where relkind in ('r', 'm')");
            auto row = cur->fetch_one();
            if (!row || row->empty()) return std::nullopt;
            return std::stoull((*row)[0].param_text());
        }
        auto conn = driver.short_conn(dbdrivers::DbChoice(dbdrivers::NO_DB));
        auto cur = conn->cursor();
        cur->execute(
            "select cast(coalesce(sum(data_length), 0) as unsigned) from information_schema.tables "
            "where table_schema = %s",
            {dbdrivers::Value::of_text(database)});
        auto row = cur->fetch_one();
        if (!row || row->empty()) return std::nullopt;
        return std::stoull((*row)[0].param_text());
    } catch (const std::exception&) {
        return std::nullopt;  // the dump program reports what is wrong with the database
    }
}

void require_space(const fs::path& dir, std::uint64_t needed, const std::string& what) {
    auto free = free_space(dir);
    if (free && *free < needed) {
        throw JobError(fmt::format(
            "Not enough free disk space for {}: about {} bytes needed, {} bytes free in {}.", what,
            core::group_thousands(static_cast<std::int64_t>(needed)),
            core::group_thousands(static_cast<std::int64_t>(*free)), dir.string()));
    }
}

// Archive names of backups still being made. Two backups of one database in the same second
// (a schedule and a manual backup, two schedules on one database, a double click) would
// otherwise write the same staging file, and the later one would replace the archive whose
// digest the earlier job has already recorded.
std::mutex names_mutex;
std::set<std::string> names_in_use;

// Holds a staging name free of files and of other running backups: `base` itself, else
// `base_2`, `base_3`, ... Given back when the job's procedure ends (the archive is then on
// disk under that name, or was never written).
class NameClaim {
  public:
    NameClaim(const fs::path& staging, const std::string& base) {
        std::lock_guard lock(names_mutex);
        for (int n = 1;; ++n) {
            std::string candidate = n == 1 ? base : base + "_" + std::to_string(n);
            std::error_code ec;
            if (names_in_use.count(candidate) || fs::exists(staging / (candidate + ".7z"), ec) ||
                fs::exists(staging / (candidate + ".7z.part"), ec)) {
                continue;
            }
            names_in_use.insert(candidate);
            name_ = candidate;
            return;
        }
    }
    ~NameClaim() {
        std::lock_guard lock(names_mutex);
        names_in_use.erase(name_);
    }
    NameClaim(const NameClaim&) = delete;
    NameClaim& operator=(const NameClaim&) = delete;
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

}  // namespace

void do_backup(JobRun& run) {
    auto& job = run.job;
    std::optional<store::Connection> conn;
    if (job.connection_id) conn = store::Connection::find(*job.connection_id);
    if (!conn) throw JobError("Connection has been deleted.");

    auto password = store::get_backup_password();
    if (!password || password->empty()) {
        throw JobError("Backup file password is not set (Backup menu > Settings).");
    }
    auto driver = dbdrivers::driver_for(conn_info(*conn));
    auto tc = tool_config();
    run.log("Backup " + conn->name + " / " + job.database);

    fs::path work = run.work_dir();
    if (conn->engine == "postgresql") {
        const std::string program = tools::find_program(tc, driver->dump_program()).path;
        int program_major = tool_major(program);
        int server_major = driver->server_version_num() / 10000;
        run.log(fmt::format("pg_dump version {} ({}), PostgreSQL server version {}", program_major,
                            program, server_major));
        if (program_major < server_major) {
            throw JobError(fmt::format(
                "pg_dump version {} is older than the server ({}). Install PostgreSQL client "
                "version {} or newer.",
                program_major, server_major, server_major));
        }
    } else if (!driver->database_exists(job.database)) {
        throw JobError("Database " + job.database + " not found.");
    }

    fs::path staging = data_dir("staging");
    NameClaim claim(staging, safe_name(conn->name) + "_" + safe_name(job.database) + "_" +
                                 stamp_seconds(job_clock()));
    const std::string& base = claim.name();
    fs::path dump = work / (base + driver->dump_ext());
    if (auto estimate = estimate_dump_size(*driver, job.database)) {
        require_space(work, *estimate, "the dump");
    }

    auto cmd = tools::dump_command(*driver, job.database, dump.string(), tc);
    ProcResult res;
    {
        struct OptionFileGuard {
            const std::optional<std::string>& file;
            ~OptionFileGuard() {
                if (file) remove_quietly(*file);
            }
        } guard{cmd.option_file};
        run.say("Creating dump\u2026");
        res = run.proc(cmd, dump);
    }
    if (!res.err.empty()) run.log(tail(res.err));
    if (res.code != 0) {
        throw JobError(fmt::format("{} failed (code {}): {}",
                                   fs::path(cmd.argv.at(0)).stem().string(), res.code,
                                   tail(res.err, 200)));
    }
    run.check_cancel();

    std::error_code ec;
    auto dump_size = fs::file_size(dump, ec);
    if (ec) throw JobError("The dump program wrote no dump file.");
    run.log("Dump done: " + core::group_thousands(static_cast<std::int64_t>(dump_size)) + " bytes");
    run.say("Encrypting\u2026");

    bool compress = conn->engine == "mysql";
    // A stored copy needs the dump's size again; a compressed one rarely more than a third.
    require_space(staging, compress ? dump_size / 3 : dump_size, "the archive");

    archive::ArchiveMeta meta;
    meta.engine = conn->engine;
    meta.connection = conn->name;
    meta.database = job.database;
    meta.created_at = core::format_timestamp(job_clock());
    meta.dump_file = dump.filename().string();
    meta.dump_size = dump_size;
    fs::path out = staging / (base + ".7z");
    // The writer hashes the finished archive while it flushes it to disk: the same digest as
    // reading the file again afterwards, without a separate pass.
    archive::WriteOptions options;
    options.sha256 = true;
    archive::WriteResult written;
    try {
        written = archive::encrypt(dump, out, *password, archive::serialize_meta(meta), compress,
                                   options);
    } catch (const archive::ArchiveError& e) {
        throw JobError(std::string("Writing the archive failed: ") + e.what());
    }

    auto size = fs::file_size(out);
    std::string digest = written.sha256;
    job.file_path = out.string();
    job.file_name = out.filename().string();
    job.file_size = static_cast<std::int64_t>(size);
    job.sha256 = digest;
    job.progress_bytes = static_cast<std::int64_t>(size);
    job.status = "done";
    job.message = job.trigger == "manual" ? "Ready to download" : "Waiting for agent to collect";
    run.log(fmt::format("File: {} ({} bytes, sha256 {}\u2026)", out.filename().string(),
                        core::group_thousands(static_cast<std::int64_t>(size)),
                        digest.substr(0, 12)));
}

}  // namespace quorvel::backup::detail
