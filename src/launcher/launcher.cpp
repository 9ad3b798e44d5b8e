// The desktop lifecycle: data folder, log, hand-off, keys, environment, the two assemblies,
// serving on the loopback address, waiting, the quit prompt and the orderly shutdown.
#include "launcher/launcher.h"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "backup/jobs.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/timeutil.h"
#include "launcher/platform.h"
#include "launcher/window.h"
#include "sqlsession/sqlsession.h"
#include "store/migrate.h"
#include "views/views.h"

namespace quorvel::launcher {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- log

Log::~Log() {
    if (f_) std::fclose(f_);
}

// Opening again closes the previous file first. If the new one cannot be opened, `f_` is null and
// `path_` keeps its old value; `line` then drops its text, which lets report_failure call it even
// when the log is the thing that failed.
void Log::open(const fs::path& file) {
    std::lock_guard<std::mutex> g(mu_);
    if (f_) std::fclose(f_);
    f_ = std::fopen(file.string().c_str(), "ab");
    if (!f_) throw LauncherError("Cannot open the log " + file.string());
    path_ = file;
}

// The newline is joined on before the lock is taken and the whole line goes out in one write, so
// lines from different threads do not mix. The flush hands each line to the system at once, so it
// is not lost in the buffer if the process crashes.
void Log::line(std::string_view text) {
    std::string l(text);
    l += '\n';
    std::lock_guard<std::mutex> g(mu_);
    if (!f_) return;
    std::fwrite(l.data(), 1, l.size(), f_);
    std::fflush(f_);
}

std::string start_banner(const std::string& local_time, const fs::path& program_dir) {
    return "=== " + local_time + " start " + program_dir.string();
}

// ---------------------------------------------------------------- data folder

bool writable(const fs::path& dir) {
    // The test has a side effect: it creates the folder, with its parents, when it is missing.
    // Only really writing and deleting a probe file counts as proof, since permissions alone do
    // not show a read-only or full disk.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return false;
    fs::path probe = dir / ".write-test";
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << "ok";
        out.close();
        // The two bytes may sit in the stream's buffer until `close`, so a full disk can show up
        // only here.
        if (!out) {
            fs::remove(probe, ec);
            return false;
        }
    }
    return fs::remove(probe, ec) && !ec;
}

fs::path choose_data_dir(const fs::path& program_dir, const fs::path& per_user) {
    fs::path portable = program_dir / "data";
    std::error_code ec;
    // If the flag cannot be checked, `exists` returns false and the program counts as portable;
    // `writable` then still decides whether the folder beside the program is used.
    bool installed = fs::exists(program_dir / "installed.flag", ec);
    if (!installed && writable(portable)) return portable;
    fs::create_directories(per_user, ec);
    if (ec)
        throw LauncherError("Cannot create the data folder " + per_user.string() + ": " +
                            ec.message());
    return per_user;
}

fs::path data_dir(const fs::path& program_dir) {
    return choose_data_dir(program_dir, platform::per_user_dir());
}

// ---------------------------------------------------------------- keys

std::string keys_json(const Keys& k) {
    Json j;
    j["secret_key"] = k.secret_key;
    j["fernet_key"] = k.fernet_key;
    return j.dump(2);
}

Keys load_keys(const fs::path& data) {
    fs::path file = data / "keys.json";
    std::error_code ec;
    // New keys are made only when the file is known to be absent. If the check itself fails,
    // control goes on to the read below, which reports an error instead of replacing keys that may
    // exist.
    if (!fs::exists(file, ec) && !ec) {
        // 48 random bytes become 64 base64 characters, since every 3 bytes give 4 characters and
        // no padding is needed.
        Keys k{core::base64_encode(core::random_bytes(48), true, false), core::fernet_new_key()};
        // Written under a name of this process and then given the final name only if no other
        // start got there first: a crash never leaves half a file, and an existing file is
        // never replaced.
        fs::path part = data / ("keys.json." + std::to_string(platform::process_id()) + ".part");
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out << keys_json(k);
            out.close();
            if (!out) throw LauncherError("Cannot write " + file.string());
        }
        // Done while the file still has its temporary name, before it is published as keys.json. A
        // failure is ignored, because `ec` is not looked at afterwards.
        fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write, ec);
        bool published = platform::publish_new_file(part, file);
        fs::remove(part, ec);
        // When publishing did not succeed, `k` is thrown away and the code falls through to read
        // the file. Returning `k` there would leave two processes working with different keys.
        if (published) return k;
        // Another start created it meanwhile: its keys are the ones.
    }
    auto text = core::read_file(file);
    if (!text) throw LauncherError("Cannot read " + file.string());
    // With exceptions turned off, bad input gives a discarded value, so the error below can name
    // the file and say that it was left alone.
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        throw LauncherError(file.string() + " is not valid JSON; it was left unchanged.");
    for (const char* m : {"secret_key", "fernet_key"})
        if (!j.contains(m) || !j[m].is_string())
            throw LauncherError(file.string() + " has no " + m + "; it was left unchanged.");
    return Keys{j["secret_key"].get<std::string>(), j["fernet_key"].get<std::string>()};
}

// ---------------------------------------------------------------- running instance

std::string running_json(const std::string& url, long long pid) {
    return "{\"url\": " + Json(url).dump() + ", \"pid\": " + std::to_string(pid) + "}";
}

// The file alone proves nothing, because a crashed process leaves it behind. The URL is returned
// only if its login page answers with status 200; a missing file, bad JSON, an unexpected URL form
// or a failed request gives nullopt, and run() then starts normally.
std::optional<std::string> running_url(const fs::path& data) {
    auto text = core::read_file(data / "running.json");
    if (!text) return std::nullopt;
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("url") || !j["url"].is_string())
        return std::nullopt;
    std::string url = j["url"].get<std::string>();
    static const std::regex form(R"(^(http://[^/]+)(/.*)?$)");
    std::smatch m;
    if (!std::regex_match(url, m, form)) return std::nullopt;
    try {
        httplib::Client cli(m[1].str());
        // Short limits keep a dead or hanging address from holding up the start for long.
        cli.set_connection_timeout(2, 0);
        cli.set_read_timeout(2, 0);
        cli.set_write_timeout(2, 0);
        cli.set_follow_location(true);
        std::string path = m[2].matched ? m[2].str() : "/";
        auto res = cli.Get(path + "login");
        if (res && res->status == 200) return url;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- client library

std::optional<fs::path> client_library_dir(const fs::path& tools) {
    // A missing or unreadable tools folder sets `ec`, the loop does not run, and the result is
    // empty.
    std::error_code ec;
    std::optional<fs::path> best;
    unsigned long long best_n = 0;
    static const std::regex name(R"(^pg([0-9]+)$)");
    for (fs::directory_iterator it(tools, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        std::smatch m;
        if (!std::regex_match(n, m, name) || !it->is_directory(ec)) continue;
        if (!fs::exists(it->path() / "libpq.dll", ec)) continue;
        std::string digits = m[1].str();
        // Strips leading zeros but keeps at least one digit: "016" becomes "16". For "000" the
        // search finds nothing, so the limit of size - 1 = 2 applies and "0" remains.
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        // A number of 18 digits always fits in unsigned long long, so `stoull` cannot throw for
        // being out of range.
        if (digits.size() > 18) continue;
        unsigned long long v = std::stoull(digits);
        // Versions are compared as numbers, so pg16 wins over pg9, which a text comparison would
        // order the other way. Of two equal numbers the first one found stays.
        if (!best || v > best_n) {
            best = it->path();
            best_n = v;
        }
    }
    return best;
}

void arrange_client_library(const fs::path& tools) {
    if (platform::carries_own_client_library()) return;
    if (auto dir = client_library_dir(tools)) platform::prepend_library_path(*dir);
}

// ---------------------------------------------------------------- jobs

std::size_t busy_jobs() {
    return backup::active_job_count();
}

std::string browser_box_text(const std::string& url) {
    return "Quorvel is running in your browser:\n" + url + "\n\nClick OK to stop the application.";
}

std::string quit_prompt_text() {
    return "A backup or restore is still running.\n\nYes = wait until it finishes, then close.\nNo "
           "= "
           "stop it now.";
}

}  // namespace quorvel::launcher

// ---------------------------------------------------------------- lifecycle

namespace quorvel::launcher {

namespace {

// The serving application and its loop thread. The loop thread is never waited for without a
// limit: the process may end while it still winds down.
struct Serving {
    std::unique_ptr<web::App> app;
    std::string url;
    // Shared with the detached loop thread, so `set_value` still has a live promise if this object
    // is already gone. It must be declared before `ended_future`, whose initializer uses it.
    std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
    std::future<void> ended_future = ended->get_future();
};

// Sleeps `d` in short slices; true when a stop signal arrived beyond `signals`.
bool sleep_or_signal(std::chrono::milliseconds d, int signals) {
    auto until = std::chrono::steady_clock::now() + d;
    while (true) {
        if (platform::stop_signal_count() != signals) return true;
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 50ms));
    }
}

class Lifecycle {
  public:
    explicit Lifecycle(const Options& opt) : opt_(opt) {
        count_jobs_ = opt.count_jobs ? opt.count_jobs : [] { return busy_jobs(); };
    }

    int run();

  private:
    // A text meant for a person when no message box can show it: the log and standard error.
    void tell(const std::string& text) {
        log_.line(text);
        if (!streams_redirected_) std::fprintf(stderr, "%s\n", text.c_str());
    }
    void start_serving(const core::Config& cfg);
    void wait_headless();
    void wait_windowed();
    void quit_prompt();
    void shutdown();
    void report_failure(const std::string& what);

    // Only a reference: the caller's Options must outlive this object.
    const Options& opt_;
    std::function<std::size_t()> count_jobs_;
    fs::path program_dir_, data_;
    Log log_;
    // Once the standard streams go to the log file, printing to standard error as well would put
    // the same text there twice.
    bool streams_redirected_ = false;
    // The page-request callback keeps a pointer to this member. Members are destroyed in reverse
    // order, so it must stay declared before `serving_`, which owns the application holding that
    // callback.
    PageSignal signal_;
    std::unique_ptr<Serving> serving_;
};

void Lifecycle::start_serving(const core::Config& cfg) {
    auto s = std::make_unique<Serving>();
    s->app = views::create_app(cfg);
    // Every request marks the window's page as requested.
    s->app->on_page_request = [sig = &signal_](const httplib::Request&) { sig->set(); };
    s->app->set_threads(16);
    s->app->set_payload_limit(std::size_t{1} << 40);
    web::Limits limits = s->app->server().limits();
    limits.idle_timeout = std::chrono::hours(1);  // a kept-alive connection may idle for 3600 s
    s->app->set_limits(limits);
    // Port 0 lets the system pick a free port, and the URL is built from the number returned.
    // Binding on this thread means a failure throws to run(), and the address is known before
    // running.json is written.
    int port = s->app->bind("127.0.0.1", 0);
    if (port <= 0) throw LauncherError("Cannot listen on 127.0.0.1.");
    s->url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::thread([app = s->app.get(), ended = s->ended] {
        // An exception leaving a thread's function would end the process. Catching it also makes
        // sure that `ended` is set, so shutdown() does not sit out its full time limit.
        try {
            app->listen_after_bind();
        } catch (...) {
        }
        ended->set_value();
    }).detach();
    // Assigned last: if anything above throws, `serving_` stays null and run() knows there is no
    // server to stop.
    serving_ = std::move(s);
}

void Lifecycle::wait_headless() {
    fs::path stop = data_ / "stop";
    while (true) {
        std::error_code ec;
        if (fs::exists(stop, ec)) {
            // The request is used up here; a file left in place would end the next headless start
            // at once.
            fs::remove(stop, ec);
            return;
        }
        // Compared with 0 rather than with a current count, so a signal that arrived earlier,
        // during the start, also ends the wait.
        if (sleep_or_signal(opt_.stop_poll, 0)) return;
    }
}

void Lifecycle::wait_windowed() {
    // Three ways of waiting lead to the same quit prompt: the watched window, a message box that
    // blocks until OK is clicked, and, where no box can be shown, the headless wait.
    auto proc = open_window(serving_->url, data_);
    if (proc) {
        wait_window(proc.get(), serving_->url, data_, signal_,
                    default_window_hooks([this](std::string_view t) { log_.line(t); }));
    } else {
        std::string text = browser_box_text(serving_->url);
        if (platform::message(text, platform::BOX_OK | platform::BOX_INFORMATION) ==
            platform::NO_BOX) {
            tell(text);
            tell(
                "No message box can be shown here: serving until SIGINT or SIGTERM, or until a "
                "stop file appears in " +
                data_.string() + ".");
            wait_headless();
        }
    }
    quit_prompt();
}

void Lifecycle::quit_prompt() {
    // The outer loop checks again after the inner one has seen zero jobs. If another job has
    // started in the meantime, the person is asked again.
    while (count_jobs_() > 0) {
        // Taken before the box is shown, so a signal that arrives while it is open counts too.
        // With one signal already received, the wait below ends when the count becomes 2; the one
        // that began the quit does not cut the jobs off.
        int signals = platform::stop_signal_count();
        int answer =
            platform::message(quit_prompt_text(), platform::BOX_YESNO | platform::BOX_WARNING);
        if (answer == platform::NO_BOX) {
            // Nobody can be asked: jobs are only cut off when a person insists (another signal).
            tell(quit_prompt_text());
            tell(
                "No message box can be shown here: waiting for the jobs to finish (SIGINT or "
                "SIGTERM stops them now).");
            answer = platform::ANSWER_YES;
        }
        // Any answer but Yes returns with jobs still active, and run() goes straight on to
        // shutdown().
        if (answer != platform::ANSWER_YES) return;
        while (count_jobs_() > 0) {
            if (sleep_or_signal(opt_.jobs_poll, signals)) {
                log_.line("stop signal received, not waiting for the jobs any longer");
                return;
            }
        }
    }
}

void Lifecycle::shutdown() {
    std::error_code ec;
    // Removed first, so a new start does not find this instance's address while it is stopping.
    fs::remove(data_ / "running.json", ec);
    try {
        sqlsession::drop_all();
    } catch (const std::exception& e) {
        log_.line(std::string("closing the editor sessions failed: ") + e.what());
    }
    if (serving_) {
        serving_->app->stop();
        // Workers finish their requests; a connection that stays open does not hold the exit.
        serving_->ended_future.wait_for(5s);
    }
    log_.line("stopped");
}

void Lifecycle::report_failure(const std::string& what) {
    std::string text = "The application failed to start:\n\n" + what;
    log_.line(text);
    if (platform::message(text, platform::BOX_OK | platform::BOX_ERROR) == platform::NO_BOX &&
        !streams_redirected_)
        std::fprintf(stderr, "%s\n", text.c_str());
}

int Lifecycle::run() {
    platform::install_stop_signals();
    try {
        program_dir_ =
            opt_.program_dir.empty() ? platform::program_file().parent_path() : opt_.program_dir;
        data_ = data_dir(program_dir_);
        log_.open(data_ / "quorvel.log");
    } catch (const std::exception& e) {
        // The log may not be open yet, so the message box or standard error may be the only place
        // this text appears.
        report_failure(e.what());
        return 1;
    }
    if (opt_.redirect_streams) streams_redirected_ = platform::redirect_std_streams(log_.path());
    log_.line("");
    log_.line(start_banner(core::format_timestamp(core::now()), program_dir_));

    bool waiting = false;
    try {
        // Checked before keys, environment or schema are touched. This path returns without
        // shutdown(), which would delete the other instance's running.json.
        if (auto url = running_url(data_)) {
            open_window(*url, data_);  // the running instance's window; not watched
            return 0;
        }
        Keys keys = load_keys(data_);
        platform::set_env("QUORVEL_INSTANCE_DIR", data_.string());
        platform::set_env("QUORVEL_DATA_DIR", (data_ / "files").string());
        platform::set_env("QUORVEL_SECRET_KEY", keys.secret_key);
        platform::set_env("QUORVEL_FERNET_KEY", keys.fernet_key);
        platform::set_env("QUORVEL_TOOLS_DIR", (program_dir_ / "tools").string());
        platform::set_env("QUORVEL_DESKTOP", "1");
        // Both may be inherited from the parent process. They are cleared before the configuration
        // is read and before the first assembly is built.
        platform::unset_env("QUORVEL_DATABASE_URL");
        platform::unset_env("QUORVEL_SERVING");
        arrange_client_library(program_dir_ / "tools");

        const core::Config& cfg = core::config();  // reads .env now, after the variables above
        bool headless = platform::get_env("QUORVEL_HEADLESS").value_or("") == "1";
        {
            // Not serving: this assembly starts no background work; it brings the schema up to
            // date.
            auto upgrade = views::create_app(cfg);
            store::upgrade();
        }
        platform::set_env("QUORVEL_SERVING", "1");
        start_serving(cfg);
        core::write_file_atomic(data_ / "running.json",
                                running_json(serving_->url, platform::process_id()));
        log_.line("serving " + serving_->url);
        waiting = true;
        // The headless branch does not go through quit_prompt(), so it shuts down without asking
        // about or waiting for active jobs.
        if (headless)
            wait_headless();
        else
            wait_windowed();
        shutdown();
        return 0;
    } catch (const std::exception& e) {
        // Testing `serving_` covers a failure between the server's start and the wait, such as
        // running.json not being writable. Earlier failures skip shutdown(), as nothing is being
        // served yet.
        if (waiting || serving_) {
            try {
                // A second failure is swallowed so that the first one, which explains the problem,
                // is what gets reported.
                shutdown();
            } catch (...) {
            }
        }
        report_failure(e.what());
        return 1;
    }
}

}  // namespace

int run(const Options& opt) {
    Lifecycle l(opt);
    return l.run();
}

}  // namespace quorvel::launcher
