// The agent's work: the HTTP client of the agent API, the poll round, collection of archives
// (download with resume, digest check, acknowledgement), pruning by the ledger, the inventory
// and the file return.
#include "agent/agent.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "agent/platform.h"

namespace quorvel::agent {

namespace fs = std::filesystem;

namespace {

using platform::local_time;

// Writes to standard error and flushes each line, so the log is current even when it is redirected
// to a file.
void log(const std::string& line) {
    std::cerr << "[" << local_time(std::time(nullptr)) << "] " << line << std::endl;
}

// Reads in pieces of 1 MiB, so a large archive does not have to fit in memory. An empty file is
// valid and gives the digest of no bytes.
std::string sha256_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw AgentFailure("Cannot read " + p.string());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::string buf(1 << 20, '\0');
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // count. That is why gcount() decides: 1.5 MiB arrives as 1048576 and then 524288 bytes.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    static const char* hexd = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        // High half first, in lower case: byte 0xAF becomes "af". collect() compares this text
        // exactly, so the case matters.
        out += hexd[md[i] >> 4];
        out += hexd[md[i] & 15];
    }
    return out;
}

// A network failure worth retrying later (no answer, or a server fault).
class Transient : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An answer that finish() let through: neither a network failure, nor 401, nor a server fault.
// Other refusals, such as 404 or 409, arrive here for the caller to judge.
struct Reply {
    int status = 0;
    Json body;
};

// The API client. One httplib client per call keeps failures of one call from poisoning the next.
class Api {
  public:
    Api(std::string server, std::string token, std::string ca)
        : server_(std::move(server)), token_(std::move(token)), ca_(std::move(ca)) {
        while (!server_.empty() && server_.back() == '/') server_.pop_back();
        // A base URL may carry a path prefix (a reverse proxy); requests go below it.
        auto scheme = server_.find("://");
        // The search starts behind "://", since otherwise the slashes of the scheme would be taken
        // for the start of the path. Without a scheme it starts at 0, and the check below refuses
        // the address.
        auto slash = server_.find('/', scheme == std::string::npos ? 0 : scheme + 3);
        if (slash != std::string::npos) {
            prefix_ = server_.substr(slash);
            server_ = server_.substr(0, slash);
        }
        if (server_.rfind("http://", 0) != 0 && server_.rfind("https://", 0) != 0)
            throw AgentFailure("The server address must start with http:// or https:// (" +
                               server_ + ").");
    }

    // The read timeout limits each wait for data and not the whole transfer, so a long download
    // may take longer than it. File transfers ask for 300 seconds instead of 60.
    std::unique_ptr<httplib::Client> client(int read_timeout = 60) const {
        auto c = std::make_unique<httplib::Client>(server_);
        c->set_connection_timeout(10, 0);
        c->set_read_timeout(read_timeout, 0);
        c->set_write_timeout(300, 0);
        c->enable_server_certificate_verification(true);
        if (!ca_.empty()) c->set_ca_cert_path(ca_.c_str());
        return c;
    }

    // The token is empty while pairing, and then no Authorization header is sent.
    httplib::Headers headers() const {
        httplib::Headers h{{"X-Agent-Version", AGENT_VERSION}};
        if (!token_.empty()) h.emplace("Authorization", "Bearer " + token_);
        return h;
    }

    // Calls that bypass get() and post(), namely the file transfers, must use this too, or they
    // would miss the path prefix.
    std::string path(const std::string& p) const { return prefix_ + p; }

    Reply get(const std::string& p) const {
        return finish(client()->Get(path(p).c_str(), headers()), p);
    }
    Reply post(const std::string& p, const Json& body) const {
        return finish(client()->Post(path(p).c_str(), headers(), body.dump(), "application/json"),
                      p);
    }

    // Sorts outcomes by what the caller can do. No answer and 5xx throw Transient, which run()
    // retries; 401 throws NotPaired, which ends run(). The test for a missing response must come
    // first, because r-> has nothing to point at then. A body that is not JSON becomes an empty
    // object, so lookups with defaults still work.
    static Reply finish(const httplib::Result& r, const std::string& p) {
        if (!r && r.error() == httplib::Error::SSLServerVerification)
            throw Transient(p +
                            ": the server's certificate is not trusted (give its CA certificate "
                            "with --ca FILE)");
        if (!r) throw Transient(p + ": " + httplib::to_string(r.error()));
        if (r->status == 401) throw NotPaired();
        if (r->status >= 500) throw Transient(p + ": HTTP " + std::to_string(r->status));
        Reply out;
        out.status = r->status;
        out.body = Json::parse(r->body, nullptr, false);
        if (out.body.is_discarded()) out.body = Json::object();
        return out;
    }

  private:
    std::string server_, prefix_, token_, ca_;
};

std::string error_of(const Reply& r) {
    if (r.body.is_object() && r.body.contains("error") && r.body["error"].is_string())
        return r.body["error"].get<std::string>();
    return "HTTP " + std::to_string(r.status);
}

// ---- The ledger: the files this agent wrote, per schedule, oldest first ----------------------
class Ledger {
  public:
    // A missing or unreadable ledger starts empty. Files from before are then no longer owned:
    // collect() picks other names instead of overwriting them, and prune() leaves them alone.
    explicit Ledger(fs::path folder) : file_(std::move(folder) / LEDGER_NAME) {
        std::ifstream in(file_);
        if (in) data_ = Json::parse(in, nullptr, false);
        if (!data_.is_object()) data_ = Json::object();
        if (!data_.contains("files") || !data_["files"].is_array()) data_["files"] = Json::array();
    }
    // add() and drop() change memory only; a change lasts once this is called.
    void save() const { platform::write_private_file(file_, data_.dump(1)); }
    Json& data() { return data_; }
    // Compares text, so paths must be written as collect() builds them: relative to the folder,
    // with a forward slash.
    bool owns(const std::string& rel) const {
        for (auto& f : data_["files"])
            if (f.value("path", "") == rel) return true;
        return false;
    }
    // Appends at the end, which makes the position in the list the age of the file; prune() relies
    // on that order.
    void add(std::int64_t target_id, std::int64_t job_id, const std::string& rel) {
        data_["files"].push_back({{"target_id", target_id},
                                  {"job_id", job_id},
                                  {"path", rel},
                                  {"saved_at", local_time(std::time(nullptr))}});
    }
    // Removes each entry with this path and keeps the order of the rest. The file on disk is not
    // touched.
    void drop(const std::string& rel) {
        Json kept = Json::array();
        for (auto& f : data_["files"])
            if (f.value("path", "") != rel) kept.push_back(f);
        data_["files"] = kept;
    }

  private:
    fs::path file_;
    Json data_;
};

// One object serves all rounds of run(), because it remembers which missed slots were logged and
// whether the inventory was accepted.
class Agent {
  public:
    Agent(const Options& opt)
        : opt_(opt),
          settings_(Settings::load(opt.config_file)),
          api_(settings_.server, settings_.token, settings_.ca_file),
          ledger_(settings_.folder),
          cut_after_(opt.cut_download_after) {}

    // One poll round; returns the poll interval the server asked for.
    int round() {
        Reply cfg = api_.get("/api/agent/config");
        // Without a configuration the round has nothing to work from; the exception makes run()
        // back off and try again.
        if (cfg.status != 200) throw Transient("config: " + error_of(cfg));
        ledger_.data()["last_poll_at"] = local_time(std::time(nullptr));
        ledger_.data()["agent"] = cfg.body.value("agent", "");
        // Sent until the server has accepted it once in this process; later reports follow each
        // saved archive.
        if (!reported_) report_inventory();
        // File returns first: a person is waiting for the restore.
        for (const Json& u : cfg.body.value("uploads", Json::array()))
            if (u.is_object()) send_back(u);
        // Every due backup is requested before any is collected, so the server can run them side
        // by side.
        std::vector<std::pair<std::int64_t, Json>> follow;
        // A job already under way is followed, a due one is requested, and a missed one that may
        // not be taken unasked is only mentioned in the log. Targets in any other state are passed
        // over.
        for (const Json& t : cfg.body.value("targets", Json::array())) {
            if (!t.is_object()) continue;
            const std::int64_t id = t.value("id", std::int64_t{0});
            // Held as Json because the value may be null: reading it as a string would throw,
            // while comparing null with "auto" is simply false.
            const Json mode = t.value("mode", Json());
            const std::string what = t.value("connection", "") + "/" + t.value("database", "");
            if (t.contains("active_job_id") && t["active_job_id"].is_number_integer()) {
                follow.emplace_back(t["active_job_id"].get<std::int64_t>(), t);
            } else if (mode == "auto" || (mode == "ask" && !opt_.ask_skip)) {
                const std::string trigger = mode == "auto" ? "schedule" : "missed";
                log("Backup of " + what + " is due; requesting it (" + trigger + ")");
                Reply r = api_.post("/api/agent/backup", {{"target_id", id}, {"trigger", trigger}});
                if (r.status == 200)
                    follow.emplace_back(r.body.value("job_id", std::int64_t{0}), t);
                else
                    log("Backup request refused: " + error_of(r));
            } else if (mode == "ask" &&
                       told_.insert(std::to_string(id) + "@" + t.value("slot", "")).second) {
                // told_ holds target and slot, such as "7@" followed by the slot, so each missed
                // slot is logged once per process and not in each round.
                log("Backup of " + what + " was missed; run `quorvel-agent backup " +
                    std::to_string(id) + "` to take it now");
            }
        }
        for (auto& [job_id, t] : follow) {
            // A finished archive the server has since cleaned up is gone for good: a new backup
            // request makes a fresh job instead of naming that one again.
            if (collect(job_id, t) == Collected::gone && t.value("due", false)) {
                // Asked for once per round and only while the backup is still due. If the second
                // archive is gone as well, the next round starts over.
                Reply r = api_.post(
                    "/api/agent/backup",
                    {{"target_id", t.value("id", std::int64_t{0})}, {"trigger", "missed"}});
                if (r.status == 200) collect(r.body.value("job_id", std::int64_t{0}), t);
            }
        }
        ledger_.save();
        // The server's wish is kept between one second and one hour: 0 becomes 1 and 86400 becomes
        // 3600. If it is absent, 20 is used.
        return std::clamp(cfg.body.value("poll_sec", 20), 1, 3600);
    }

    // Takes one backup now, whether or not it is due. The configuration is read first for the
    // names and the keep count that collect() needs; true means that the archive was saved and
    // acknowledged.
    bool manual(std::int64_t target_id) {
        Reply cfg = api_.get("/api/agent/config");
        Json state = Json::object();
        for (const Json& t : cfg.body.value("targets", Json::array()))
            if (t.value("id", std::int64_t{0}) == target_id) state = t;
        Reply r =
            api_.post("/api/agent/backup", {{"target_id", target_id}, {"trigger", "agent_manual"}});
        if (r.status != 200) throw AgentFailure("Backup request refused: " + error_of(r));
        // A schedule the configuration does not list gets a keep count of 0, which prune() takes
        // as keep everything.
        if (state.empty()) state = {{"id", target_id}, {"keep_count", 0}};
        bool ok = collect(r.body.value("job_id", std::int64_t{0}), state) == Collected::saved;
        ledger_.save();
        return ok;
    }

  private:
    // "gone" means the server has no file for a finished job, which a new request can cure;
    // "failed" covers everything else that did not end in an acknowledged archive.
    enum class Collected { saved, failed, gone };

    // Follows a job to its end and, for a finished backup, saves and acknowledges its archive.
    Collected collect(std::int64_t job_id, const Json& target) {
        Json job;
        // Asks once a second and blocks until the server calls the job finished, so the other work
        // of the round waits behind it.
        for (;;) {
            Reply r = api_.get("/api/agent/jobs/" + std::to_string(job_id));
            if (r.status != 200) {
                log("Job " + std::to_string(job_id) + ": " + error_of(r));
                return Collected::failed;
            }
            job = r.body["job"];
            if (job.value("finished", false)) break;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (job.value("status", "") != "done") {
            log("Backup job " + std::to_string(job_id) + " failed: " + job.value("message", ""));
            return Collected::failed;
        }
        // The digest may be null, and then want stays empty and the comparison below is skipped;
        // the server still receives the computed digest with the acknowledgement.
        const std::string want =
            job.value("sha256", Json()).is_string() ? job["sha256"].get<std::string>() : "";
        // The names come from the server, so they are reduced to plain characters before they
        // become a directory: "Shop PG" and "orders" give "Shop_PG_orders".
        const std::string sub =
            clean_name(job.value("connection_name", "") + "_" + job.value("database", ""));
        std::string file = clean_name(job.value("file_name", Json()).is_string()
                                          ? job["file_name"].get<std::string>()
                                          : "job" + std::to_string(job_id) + ".7z");
        fs::create_directories(settings_.folder / sub);
        // Never overwrite a file this agent did not write.
        std::string rel = sub + "/" + file;
        // Stops at the first name that is free or already owned. If "shop.7z" belongs to someone
        // else, the archive becomes "shop-1.7z", then "shop-2.7z" and so on.
        for (int n = 1; fs::exists(settings_.folder / rel) && !ledger_.owns(rel); ++n)
            rel = sub + "/" + fs::path(file).stem().string() + "-" + std::to_string(n) +
                  fs::path(file).extension().string();
        const fs::path final_path = settings_.folder / rel;
        // The partial file lies beside its final name, so the rename stays within one directory.
        // list_files() skips the ending, and a leftover is what a later round resumes from.
        fs::path part = final_path;
        part += ".part";
        // These three attempts are for wrong digests; broken connections are retried inside
        // download() with a count of their own.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            if (!download(job_id, part, want)) return Collected::gone;
            // Hashes the whole file on disk, since a resumed download is pieced together from
            // several transfers.
            const std::string got = sha256_file(part);
            if (!want.empty() && got != want) {
                log("Downloaded archive of job " + std::to_string(job_id) +
                    " has the wrong SHA-256; downloading again");
                // Must go before the next attempt, or download() would resume behind the bad bytes
                // and arrive at the same wrong digest.
                fs::remove(part);
                continue;
            }
            fs::rename(part, final_path);
            // Recorded and saved before the acknowledgement: if the process stops in between, the
            // file is still known as the agent's own and can be replaced next time.
            if (!ledger_.owns(rel)) ledger_.add(target.value("id", std::int64_t{0}), job_id, rel);
            ledger_.save();
            Reply ack =
                api_.post("/api/agent/jobs/" + std::to_string(job_id) + "/ack",
                          {{"sha256", got}, {"saved_to", fs::absolute(final_path).string()}});
            if (ack.status == 200) {
                log("Saved " + rel + " (" + std::to_string(fs::file_size(final_path)) +
                    " bytes, SHA-256 " + got + ")");
                // Old archives are removed only after the server has confirmed the new one. The
                // inventory comes last so that it shows the folder after pruning.
                prune(target.value("id", std::int64_t{0}), target.value("keep_count", 0));
                report_inventory();
                return Collected::saved;
            }
            // The file and its ledger entry stay in place here, since the refusal was not about
            // the content.
            if (ack.status != 409) {
                log("Acknowledgement of job " + std::to_string(job_id) +
                    " refused: " + error_of(ack));
                return Collected::failed;
            }
            log("Server reports a checksum mismatch for job " + std::to_string(job_id) +
                "; downloading again");
            // Both are undone together, so the next attempt can use the same name again. The
            // callers save the ledger after collect() returns.
            fs::remove(final_path);
            ledger_.drop(rel);
        }
        return Collected::failed;
    }

    // Downloads the archive into `part`, resuming a partial file with a byte range. Returns false
    // when the server has no file (any more).
    bool download(std::int64_t job_id, const fs::path& part, const std::string& want) {
        const std::string p = api_.path("/api/agent/jobs/" + std::to_string(job_id) + "/file");
        // Empty on the first attempt, so a leftover from an earlier call is resumed without
        // If-Range; the digest check in collect() then has to show whether the parts belong
        // together.
        std::string etag;
        for (int attempt = 0;; ++attempt) {
            std::error_code ec;
            // Measured anew on each attempt, so bytes written before a break count. With 1000
            // bytes on disk the request says "bytes=1000-", which begins at the first missing
            // byte.
            std::uint64_t have = fs::exists(part, ec) ? fs::file_size(part, ec) : 0;
            httplib::Headers h = api_.headers();
            if (have > 0) {
                h.emplace("Range", "bytes=" + std::to_string(have) + "-");
                // If the archive has changed since the ETag was seen, the server answers 200 with
                // the whole file instead of a range that would not fit.
                if (!etag.empty()) h.emplace("If-Range", etag);
                log("Resuming the download of job " + std::to_string(job_id) + " at byte " +
                    std::to_string(have));
            }
            // Opened only when the status is known. 206 appends to what is there, 200 starts over,
            // and for any other status the file stays closed, so an error text never ends up in
            // the archive.
            std::ofstream out;
            int status = 0;
            std::string err_body;
            std::uint64_t got = 0;
            auto r = api_.client(300)->Get(
                p.c_str(), h,
                [&](const httplib::Response& res) {
                    status = res.status;
                    if (res.has_header("ETag")) etag = res.get_header_value("ETag");
                    if (status == 206)
                        out.open(part, std::ios::binary | std::ios::app);
                    else if (status == 200)
                        out.open(part, std::ios::binary | std::ios::trunc);
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    // The body of an error answer is gathered for the log message; returning false
                    // stops the transfer once 65536 bytes are reached.
                    if (!out.is_open()) {
                        err_body.append(data, n);
                        return err_body.size() < 65536;
                    }
                    // Shortens the piece to end exactly at the limit: with a limit of 1000 and 900
                    // bytes received, 100 bytes of a 300 byte piece are written. A limit of 0
                    // turns the cut off.
                    if (cut_after_ && got + n >= cut_after_)
                        n = static_cast<std::size_t>(cut_after_ - got);
                    out.write(data, static_cast<std::streamsize>(n));
                    got += n;
                    if (cut_after_ && got >= cut_after_) {
                        cut_after_ = 0;  // fault injection: only the first transfer is cut
                        out.flush();
                        return false;
                    }
                    return true;
                });
            // Closing flushes the buffer; the file size and digest read next would otherwise miss
            // the last bytes.
            out.close();
            // The result converts to true only if the transfer ran to its end, so a status of 200
            // alone does not count as success.
            if (r && (status == 200 || status == 206)) return true;
            // Repeated from Api::finish(), because this request does not pass through it.
            if (r && status == 401) throw NotPaired();
            // With all 5000 bytes of an archive on disk the request asks from byte 5000, where
            // nothing is left, and the server answers 416.
            if (r && status == 416) {
                // Nothing after the bytes we hold: complete already, or not a prefix of this
                // archive.
                if (!want.empty() && sha256_file(part) == want) return true;
                // The next attempt finds no file and sends no range, so it fetches the archive
                // from the beginning.
                fs::remove(part, ec);
                continue;
            }
            if (r && status == 404) {
                Json j = Json::parse(err_body, nullptr, false);
                log("Archive of job " + std::to_string(job_id) + " is not available: " +
                    (j.is_object() ? j.value("error", "") : std::string("HTTP 404")));
                return false;
            }
            const std::string why =
                r ? "HTTP " + std::to_string(status) : httplib::to_string(r.error());
            // Six attempts in all, with waits of 1, 2, 4, 8 and 10 seconds between them when each
            // one breaks off. The partial file is left behind, so the next round continues from
            // it.
            if (attempt >= 5)
                throw Transient("download of job " + std::to_string(job_id) + ": " + why);
            log("Download of job " + std::to_string(job_id) + " interrupted (" + why +
                "); retrying");
            std::this_thread::sleep_for(std::chrono::seconds(std::min(1 << attempt, 10)));
        }
    }

    // Keeps the newest keep_count archives this agent wrote for the schedule.
    void prune(std::int64_t target_id, int keep_count) {
        // Zero or less means no limit, so nothing is removed.
        if (keep_count < 1) return;
        std::vector<std::string> mine;
        for (auto& f : ledger_.data()["files"])
            if (f.value("target_id", std::int64_t{0}) == target_id)
                mine.push_back(f.value("path", ""));
        if (static_cast<int>(mine.size()) <= keep_count) return;
        // The list runs from oldest to newest, so the removals start at the front: with 5 files
        // and 3 to keep, i + 3 < 5 holds for 0 and 1.
        for (std::size_t i = 0; i + static_cast<std::size_t>(keep_count) < mine.size(); ++i) {
            // A ledger path that leads outside the folder is not deleted, but its entry is still
            // dropped.
            if (auto file = inside(settings_.folder, mine[i])) {
                std::error_code ec;
                fs::remove(*file, ec);
                log("Removed old archive " + mine[i]);
            }
            ledger_.drop(mine[i]);
        }
        ledger_.save();
    }

    // A refusal is only logged and does not undo the backup that led here. Before the first
    // success reported_ stays false, so the next round tries again.
    void report_inventory() {
        Json files = list_files(settings_.folder);
        Reply r =
            api_.post("/api/agent/inventory",
                      {{"files", files}, {"folder", fs::absolute(settings_.folder).string()}});
        if (r.status == 200)
            reported_ = true;
        else
            log("Inventory refused: " + error_of(r));
    }

    // Answers one file request of the server.
    void send_back(const Json& u) {
        // The path is chosen by the server, so it goes through inside() before any file is opened.
        const std::int64_t id = u.value("id", std::int64_t{0});
        const std::string rel = u.value("file", "");
        const std::string p = api_.path("/api/agent/uploads/" + std::to_string(id));
        auto file = inside(settings_.folder, rel);
        std::error_code ec;
        if (!file || !fs::is_regular_file(*file, ec)) {
            log("The server asks for " + rel + ", which is not in the folder; telling it so");
            std::string reason =
                file ? "File not found on the agent PC" : "Path is outside the agent folder";
            // An empty upload with the reason in the query tells the server that no file will
            // come. The reason contains spaces and must be encoded.
            auto r = api_.client()->Put(
                (p + "?error=" + httplib::detail::encode_query_param(reason)).c_str(),
                api_.headers(), "", "application/octet-stream");
            Api::finish(r, p);
            return;
        }
        const std::uint64_t size = fs::file_size(*file, ec);
        // Shared because httplib keeps the callback in a std::function, which must be copyable,
        // and a file stream is not.
        auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
        httplib::Headers h = api_.headers();
        h.emplace("X-File-Size", std::to_string(size));
        log("Sending " + rel + " (" + std::to_string(size) + " bytes) for a restore");
        // The callback is called again until size bytes are sent, with the offset reached so far,
        // and gives at most 1 MiB each time. A file of 2.5 MiB goes out from offsets 0, 1048576
        // and 2097152.
        auto r = api_.client(300)->Put(
            p.c_str(), h, static_cast<std::size_t>(size),
            [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::string buf(std::min<std::size_t>(length, 1 << 20), '\0');
                in->seekg(static_cast<std::streamoff>(offset));
                in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                // Reached when the file can no longer be read or has become shorter than
                // announced; false ends the upload as failed.
                if (in->gcount() <= 0) return false;
                return sink.write(buf.data(), static_cast<std::size_t>(in->gcount()));
            },
            "application/octet-stream");
        Reply rep = Api::finish(r, p);
        if (rep.status == 200)
            log("Sent " + rel);
        else
            log("Sending " + rel + " refused: " + error_of(rep));
    }

    // The order matters: members are initialised as declared, and both api_ and ledger_ are built
    // from settings_.
    Options opt_;
    Settings settings_;
    Api api_;
    Ledger ledger_;
    std::uint64_t cut_after_;
    bool reported_ = false;
    std::set<std::string> told_;  // missed slots already mentioned in the log
};

}  // namespace

// Throws AgentFailure when the file is missing, is not a JSON object, or lacks the server, token
// or folder. The other fields may be absent and take defaults.
Settings Settings::load(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        throw AgentFailure("No configuration at " + file.string() +
                           ": pair the agent first (quorvel-agent pair).");
    Json j = Json::parse(in, nullptr, false);
    if (!j.is_object())
        throw AgentFailure("The configuration " + file.string() + " is not readable JSON.");
    Settings s;
    s.server = j.value("server", "");
    s.token = j.value("token", "");
    s.agent_id = j.value("agent_id", std::int64_t{0});
    s.name = j.value("name", "");
    s.folder = j.value("folder", "");
    s.ca_file = j.value("ca_file", "");
    if (s.server.empty() || s.token.empty() || s.folder.empty())
        throw AgentFailure("The configuration " + file.string() +
                           " is incomplete: pair the agent again.");
    return s;
}

// The token is stored in plain text, hence the private-file writer; pair() may be the first to
// need the directory, so it is created here.
void Settings::save(const fs::path& file) const {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    Json j{{"server", server},          {"token", token},    {"agent_id", agent_id}, {"name", name},
           {"folder", folder.string()}, {"ca_file", ca_file}};
    platform::write_private_file(file, j.dump(2));
}

fs::path default_config_path() {
    return platform::config_dir() / "agent.json";
}

// Works byte by byte, so in the C locale the two bytes of ü become two underscores: "Zürich" gives
// "Z__rich". The bytes are unsigned because std::isalnum must not be given negative values.
std::string clean_name(const std::string& text) {
    std::string out;
    for (unsigned char c : text)
        out += (std::isalnum(c) || c == '.' || c == '_' || c == '-') ? static_cast<char>(c) : '_';
    // Without leading dots and dashes the name can be neither "..", nor a hidden file, nor look
    // like an option: "../etc" ends as "_etc". A name made of nothing else becomes empty and is
    // replaced by "x".
    out.erase(0, out.find_first_not_of(".-"));
    if (out.size() > 120) out.resize(120);
    return out.empty() ? "x" : out;
}

// Checks the path twice: first its text, then where it really leads once links are resolved. The
// file need not exist; callers test that themselves.
std::optional<fs::path> inside(const fs::path& folder, const std::string& rel) {
    if (rel.empty()) return std::nullopt;
    std::string norm = rel;
    // Where a backslash is an ordinary character, "a\..\b" would otherwise count as one name and
    // pass the check for "..".
    std::replace(norm.begin(), norm.end(), '\\', '/');
    fs::path p(norm);
    // The root tests also catch a Windows path such as "C:x", which has a drive but is not
    // absolute.
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return std::nullopt;
    // Compares whole components, so "a..b" is allowed, while "a/../b" is refused even though it
    // would stay inside.
    for (const auto& part : p)
        if (part == "..") return std::nullopt;
    std::error_code ec;
    fs::path base = fs::weakly_canonical(folder, ec);
    fs::path full = fs::weakly_canonical(folder / p, ec);
    if (ec) return std::nullopt;
    // Compares by component: for the folder /data/agent, the path /data/agent2/x differs at the
    // second name, where a plain text prefix would have matched.
    auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    if (b != base.end()) return std::nullopt;  // a link that leads outside the folder
    return full;
}

Json list_files(const fs::path& folder) {
    std::vector<Json> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string name = it->path().filename().string();
        // Leaves out hidden files and unfinished downloads, which are not archives the server
        // could ask for.
        if (name.empty() || name[0] == '.' || name.ends_with(".part")) continue;
        std::string rel = fs::relative(it->path(), folder, ec).generic_string();
        auto mt = fs::last_write_time(it->path(), ec);
        // file_time_type is not system_clock in this library; carry the offset over by hand.
        auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            mt - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
        entries.push_back(Json{{"path", rel},
                               {"size", static_cast<std::int64_t>(it->file_size(ec))},
                               {"mtime", local_time(std::chrono::system_clock::to_time_t(sys))}});
    }
    // Directory order is unspecified, so sorting first makes the cut at 5000 drop the same entries
    // each time.
    std::sort(entries.begin(), entries.end(),
              [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
    if (entries.size() > 5000) entries.resize(5000);
    return Json(entries);
}

std::string pair(const std::string& server, const std::string& code, const fs::path& folder,
                 const std::string& ca_file, const fs::path& config_file) {
    fs::create_directories(folder);
    // Stored as an absolute path, as is the CA file below, so that the agent can later be started
    // from another directory.
    const fs::path abs = fs::absolute(folder);
    Api api(server, "", ca_file);
    Reply r;
    try {
        // Sent without a token, which this very call obtains in exchange for the code.
        r = api.post("/api/agent/pair", {{"code", code},
                                         {"hostname", platform::hostname()},
                                         {"version", AGENT_VERSION},
                                         {"folder", abs.string()}});
    } catch (const Transient& e) {
        throw AgentFailure(std::string("Cannot reach the server: ") + e.what());
    }
    if (r.status != 200 || !r.body.value("ok", false))
        throw AgentFailure("Pairing refused: " + error_of(r));
    Settings s;
    s.server = server;
    s.token = r.body.value("token", "");
    s.agent_id = r.body.value("agent_id", std::int64_t{0});
    s.name = r.body.value("name", "");
    s.folder = abs;
    s.ca_file = ca_file.empty() ? "" : fs::absolute(ca_file).string();
    // Written only after the server has agreed, so a refused pairing leaves an earlier
    // configuration as it was.
    s.save(config_file);
    return s.name;
}

// Loops until an exception ends it, or for a single round with opt.once. NotPaired is passed on at
// once, because waiting does not bring back a revoked pairing.
void run(const Options& opt) {
    Agent agent(opt);
    int failures = 0;
    for (;;) {
        int wait = 20;
        try {
            wait = agent.round();
            failures = 0;
        } catch (const NotPaired&) {
            throw;
        } catch (const std::exception& e) {
            // Network trouble and server faults: log, back off (up to 5 minutes), try again.
            ++failures;
            // Waits 20, 40, 80, 160 and then 300 seconds; the fifth failure in a row gives 320,
            // which is capped. Limiting the shift to 4 keeps the product from overflowing, and one
            // good round resets the count.
            wait = std::min(300, 20 * (1 << std::min(failures - 1, 4)));
            log(std::string("Poll failed: ") + e.what() + "; next try in " + std::to_string(wait) +
                " s");
            // A single round must show its failure to the caller instead of returning as if it had
            // worked.
            if (opt.once) throw;
        }
        if (opt.once) return;
        std::this_thread::sleep_for(std::chrono::seconds(wait));
    }
}

bool backup(const Options& opt, std::int64_t target_id) {
    Agent agent(opt);
    return agent.manual(target_id);
}

// Reads just the configuration and the ledger, so it works without the server. The token is left
// out of the text.
std::string status(const Options& opt) {
    Settings s = Settings::load(opt.config_file);
    Ledger ledger(s.folder);
    std::string out;
    out += "Configuration: " + opt.config_file.string() + "\n";
    out +=
        "Server:        " + s.server + (s.ca_file.empty() ? "" : " (CA " + s.ca_file + ")") + "\n";
    out += "Agent:         " + s.name + " (id " + std::to_string(s.agent_id) + ")\n";
    out += "Folder:        " + s.folder.string() + "\n";
    out += "Last poll:     " + ledger.data().value("last_poll_at", std::string("never")) + "\n";
    const Json& files = ledger.data()["files"];
    out += "Archives kept: " + std::to_string(files.size()) + "\n";
    for (const auto& f : files)
        out += "  schedule " + std::to_string(f.value("target_id", std::int64_t{0})) + "  " +
               f.value("path", "") + "  (saved " + f.value("saved_at", "") + ")\n";
    return out;
}

}  // namespace quorvel::agent
