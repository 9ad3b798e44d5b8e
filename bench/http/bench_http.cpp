// Availability of the HTTP server under browser-like load, against the real `quorvel serve`
// program (a child process, so its threads and memory are its own) and a real PostgreSQL:
//   A. 200 editor tabs on kept-alive connections (state poll every second, a run every 5 s) for
//      BENCH_SECONDS (default 60): errors, and GET /login on a fresh connection every 100 ms.
//   B. 64 tabs running `select pg_sleep(15)`: a Cancel sent at 2 s, how long until its run
//      answers; GET /login meanwhile.
//   C. 2,000 idle kept-alive connections plus 50 active tabs: server threads, memory, GET /login.
//   D. 100 CSV exports (20,000 rows each, 32 at a time): resident memory afterwards.
//   E. The editor's run of 1000 rows x 10 mixed columns on a kept tab against a bare libpq exec
//      of the same statement on a kept connection (each request taking turns with an exec and
//      with the stream cursor's own statements sent bare): the ratio of the medians in each of
//      BENCH_ROUNDS rounds (default 5) of 60 requests, and their median; then the state poll
//      with 16 kept-alive clients, requests/s per round.
// Needs the QUORVEL_TEST_PG_* variables of tests/servers.sh. Prints one table; exits non-zero
// when a request failed.
#include <arpa/inet.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/kept_client.h"
#include "core/config.h"
#include "core/crypto.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/records.h"

namespace fs = std::filesystem;
using namespace quorvel;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Gives an empty string for an unset variable, so callers treat unset and empty alike:
// BENCH_SECONDS= on the command line falls back to the default just as leaving it out does.
std::string env(const char* n) {
    const char* v = std::getenv(n);
    return v ? v : "";
}

// Uses the steady clock, so a change of the system time during a run cannot distort a measurement.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes its samples by value because it sorts them, which leaves the caller's vector in order of
// arrival. The index is p times the count, cut to a whole number and held to the last element: 200
// samples at 0.99 give index 198, the second largest; 50 samples give 49, the maximum. No samples
// give 0.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The server as a child process with its own instance folder.
struct ServerProcess {
    // -1 means no child is running; stop() returns at once on it, which lets boot() call stop()
    // before the first start.
    pid_t pid = -1;
    int port = 0;
    // Forks the server and blocks until it has printed its first line, which is where the port
    // comes from. Returns false when the pipe cannot be made or when that line holds no port, as
    // happens if the child exits without printing.
    bool start(const fs::path& bin, const fs::path& dir,
               const std::vector<std::string>& extra_env) {
        int out[2];
        if (pipe(out) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            // putenv keeps the pointer instead of copying the string. That works here because the
            // forked child has its own copy of the vector, which lasts until execl hands the
            // environment to the new program.
            for (auto& e : extra_env) putenv(const_cast<char*>(e.c_str()));
            setenv("QUORVEL_INSTANCE_DIR", dir.c_str(), 1);
            // Port 0 lets the kernel choose a free port, so a server left over from elsewhere
            // cannot collide with this one.
            execl(bin.c_str(), bin.c_str(), "serve", "--host", "127.0.0.1", "--port", "0", nullptr);
            // Reached when execl fails. _exit skips the flush of stdio buffers inherited through
            // fork, so table rows still buffered in the parent are not printed a second time by
            // the child.
            _exit(127);
        }
        // The parent must drop its copy of the write end; otherwise the read loop below would not
        // see end of file if the child died before printing a line.
        close(out[1]);
        std::string line;
        char ch;
        while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
        close(out[0]);
        std::smatch m;
        if (!std::regex_search(line, m, std::regex(R"(:(\d+)/)"))) return false;
        port = std::stoi(m[1]);
        return true;
    }
    // Asks the child to end and waits until it has, so the next server does not share the instance
    // folder and store with one still shutting down. A second call does nothing.
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int st;
        waitpid(pid, &st, 0);
        pid = -1;
    }
    // "VmRSS" (kB) or "Threads" from /proc/PID/status.
    long status(const std::string& key) const {
        // Reads the file word by word and compares whole words with the colon added, then takes
        // the number that follows. Gives -1 when the key is not found or the file cannot be
        // opened, for example after the process has gone.
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string k;
        while (in >> k) {
            if (k == key + ":") {
                long v;
                in >> v;
                return v;
            }
        }
        return -1;
    }
};

// What a client needs to act as a signed-in user. sign_in() fills it, and the tab threads of the
// cases then only read it, so they share it without a lock.
struct Login {
    std::string cookie, csrf;
};

// Cuts the cookie at the first semicolon to leave the name=value pair that a Cookie header wants:
// "quorvel_session=abc; Path=/" becomes "quorvel_session=abc". The caller must have checked that r
// holds a response, since its headers are read at once. Gives an empty string when no such cookie
// was set.
std::string cookie_of(const httplib::Result& r) {
    for (auto& [k, v] : r->headers)
        if (k == "Set-Cookie" && v.rfind("quorvel_session=", 0) == 0)
            return v.substr(0, v.find(';'));
    return "";
}

// Goes through the sign-in a browser would make: load the form, post it with the form's token and
// cookie, then load the editor page for the token its API calls send. Returns false at the first
// step that fails; out may then hold a cookie without a token.
bool sign_in(int port, const std::string& user, const std::string& password, Login& out) {
    httplib::Client c("127.0.0.1", port);
    auto page = c.Get("/login");
    if (!page) return false;
    // The matches point into the body that was searched, so page and sql must stay alive for as
    // long as m[1] is read from them.
    std::smatch m;
    if (!std::regex_search(page->body, m,
                           std::regex(R"re(name="csrf_token" value="([0-9a-f]+)")re")))
        return false;
    // The token in the form is sent back together with the cookie that came with the same page.
    std::string cookie = cookie_of(page);
    auto r =
        c.Post("/login", {{"Cookie", cookie}},
               httplib::Params{{"username", user}, {"password", password}, {"csrf_token", m[1]}});
    // A redirect is the sign of success here. The client does not follow redirects by default, so
    // the 302 itself is seen, along with the cookie it sets.
    if (!r || r->status != 302) return false;
    out.cookie = cookie_of(r);
    auto sql = c.Get("/sql/", {{"Cookie", out.cookie}});
    if (!sql || !std::regex_search(sql->body, m,
                                   std::regex(R"re(name="csrf-token" content="([0-9a-f]+)")re")))
        return false;
    out.csrf = m[1];
    return true;
}

// GET /login on a new connection every `every`, until `stop`.
struct Prober {
    // Filled by the probing thread without a lock, so it may be read only after join(). Failed
    // probes add no sample; they are counted in failed instead.
    std::vector<double> ms;
    std::atomic<long> failed{0};
    std::thread t;
    // stop is taken by reference and must outlive the thread; the caller sets it before join(),
    // which would otherwise wait forever.
    void start(int port, std::atomic<bool>& stop, std::chrono::milliseconds every) {
        t = std::thread([this, port, &stop, every] {
            while (!stop) {
                auto t0 = Clock::now();
                // A new client in each pass makes the measured time include setting up the TCP
                // connection, as for a visitor who arrives for the first time.
                httplib::Client c("127.0.0.1", port);
                c.set_keep_alive(false);
                c.set_read_timeout(30, 0);
                auto r = c.Get("/login");
                double d = ms_since(t0);
                if (!r || r->status != 200)
                    ++failed;
                else
                    ms.push_back(d);
                // The pause starts after the answer, so the spacing is the pause plus the latency:
                // with 100 ms and an answer in 20 ms, probes start 120 ms apart.
                std::this_thread::sleep_for(every);
            }
        });
    }
    void join() { t.join(); }
};

// One editor tab with its own kept-alive connection. The server is told which tab is meant by the
// id in the body, not by the connection, so two Tab objects with the same login and id speak for
// the same tab; case B relies on this to cancel.
struct Tab {
    Tab(int port, const Login& l, std::string id) : c("127.0.0.1", port), tab(std::move(id)) {
        c.set_keep_alive(true);
        c.set_read_timeout(60, 0);
        h = {{"Cookie", l.cookie}, {"X-CSRFToken", l.csrf}};
    }
    // Returns the HTTP status, or 0 when no answer came, for instance after a timeout. The body is
    // taken by value because the tab id is added to it, and it must be a JSON object. last_error
    // keeps the latest failure and is not cleared by a later success, so read it only after a
    // status other than 200.
    int post(const std::string& path, Json body) {
        body["tab"] = tab;
        auto r = c.Post(path.c_str(), h, body.dump(), "application/json");
        if (!r)
            last_error = httplib::to_string(r.error());
        else if (r->status != 200)
            last_error = r->body.substr(0, 200);
        return r ? r->status : 0;
    }
    httplib::Client c;
    httplib::Headers h;
    std::string tab;
    std::string last_error;
};

// Raw kept-alive connection that asks once and then stays idle.
int idle_connection(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // HTTP/1.1 connections stay open unless one side says otherwise, so no keep-alive header is
    // needed.
    std::string req = "GET /login HTTP/1.1\r\nHost: b\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return -1;
    }
    char buf[16384];
    std::string got;
    // The answer is read up to its closing tag so that no old bytes are left when case C later
    // reuses the socket and checks the start of the new answer. The whole text is searched again
    // after each recv because the tag may be split between two of them.
    while (got.find("</html>") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return fd;
}

// Guards both maps below, since many tab threads may report failures at once. The summary at the
// end of main reads them without it, after those threads have been joined.
std::mutex g_notes_mu;
std::map<int, long> g_notes;  // status of failed requests -> count
std::map<int, std::string> g_examples;
// Counts a failure under its status, with 0 for no answer, and keeps the latest example of each
// status. Cases A and C report here; failures elsewhere reach the errors total without a note.
void note(int status, const std::string& example) {
    std::lock_guard lk(g_notes_mu);
    ++g_notes[status];
    g_examples[status] = example;
}

// The widths are minimums: a longer text is printed in full and pushes its line out of the column.
// The goal is text for the reader and is not compared with the figure, so a missed goal does not
// change the exit code.
void row(const char* what, const std::string& figure, const char* goal) {
    std::printf("| %-58s | %-30s | %-22s |\n", what, figure.c_str(), goal);
}

// For an even count this takes the upper of the two middle values: 1, 2, 3, 4 gives 3. No samples
// give 0, which is what a case that failed early prints.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string fmt_ms(const std::vector<double>& v) {
    char b[96];
    std::snprintf(b, sizeof b, "p50 %.1f / p99 %.1f / max %.1f ms", pct(v, 0.5), pct(v, 0.99),
                  v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    return b;
}

}  // namespace

// Prepares a store and a database, then runs the chosen cases one after the other, each adding its
// failures to errors, and cleans up at the end. The exit code comes from errors alone.
int main() {
    if (env("QUORVEL_TEST_PG_HOST").empty()) {
        std::fprintf(
            stderr,
            "bench_http: QUORVEL_TEST_PG_* not set (tests/servers.sh start DIR; source DIR/env)\n");
        return 0;
    }
    // A write to a closed connection then fails with an error instead of ending the benchmark. An
    // ignored signal stays ignored across fork and exec, so the server starts with the same
    // setting; its stdout pipe is closed by the parent after the first line.
    signal(SIGPIPE, SIG_IGN);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Raises the soft limit on open files to the hard one. Case C needs more than 2,000 sockets
    // here and as many in the server, which inherits the limit because it is forked later.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    int seconds = env("BENCH_SECONDS").empty() ? 60 : std::stoi(env("BENCH_SECONDS"));
    // Finds the server relative to this program, whatever the working directory:
    // /b/bench/http/bench_http leads to /b/src/bin/quorvel.
    fs::path bin =
        fs::canonical("/proc/self/exe").parent_path() / ".." / ".." / "src" / "bin" / "quorvel";
    // The process id in the folder name, and in the database name below, keeps two benchmarks
    // running at once apart.
    fs::path dir = fs::temp_directory_path() / ("qv_httpbench_" + std::to_string(getpid()));
    fs::create_directories(dir);

    // The store: four users and one connection record, written before the server starts.
    core::Config cfg;
    // Both keys are new for this run and reach the server through server_env, so the process that
    // writes the records and the one that reads them work with the same pair.
    cfg.SECRET_KEY = core::hex(core::random_bytes(16));
    cfg.FERNET_KEY = core::fernet_new_key();
    cfg.INSTANCE_DIR = dir;
    // The configuration and the store's path must be set before upgrade() creates the schema, and
    // the schema must exist before the first record is saved.
    core::set_app_config(cfg);
    store::Db::set_path(dir / "quorvel.sqlite");
    store::upgrade();
    // Case E reads a table of its own, in a database of its own.
    const std::string bench_db = "qv_httpbench_" + std::to_string(getpid());
    auto pg_conninfo = [&](const std::string& db) {
        return "host=" + env("QUORVEL_TEST_PG_HOST") + " port=" + env("QUORVEL_TEST_PG_PORT") +
               " user=" + env("QUORVEL_TEST_PG_USER") +
               " password=" + env("QUORVEL_TEST_PG_PASSWORD") + " dbname=" + db;
    };
    // Sends one statement over a connection of its own to the postgres database, because
    // PostgreSQL cannot drop the database a session is connected to. Dropping and creating take
    // separate calls: several statements in one PQexec share a transaction, and CREATE DATABASE is
    // refused inside one. Errors are not reported here; case E checks by itself that its database
    // can be reached.
    auto pg_admin = [&](const std::string& sql) {
        PGconn* c = PQconnectdb(pg_conninfo("postgres").c_str());
        PQclear(PQexec(c, sql.c_str()));
        PQfinish(c);
    };
    pg_admin("drop database if exists " + bench_db);
    pg_admin("create database " + bench_db);
    std::int64_t conn_id = 0, bench_conn_id = 0;
    {
        // The users and both connection records belong to one unit of work, committed before
        // boot() starts the server that has to find them.
        store::UnitOfWork uow;
        for (int i = 0; i < 4; ++i) {
            store::User u;
            u.username = "bench" + std::to_string(i);
            u.set_password("bench-pass-" + std::to_string(i));
            u.save();
        }
        store::Connection c;
        c.name = "bench pg";
        c.engine = "postgresql";
        c.host = env("QUORVEL_TEST_PG_HOST");
        c.port = std::stoi(env("QUORVEL_TEST_PG_PORT"));
        c.username = env("QUORVEL_TEST_PG_USER");
        c.set_password(env("QUORVEL_TEST_PG_PASSWORD"));
        c.default_db = "postgres";
        c.save();
        conn_id = c.id;
        // Copied after the first save, so host, user and password carry over along with the id.
        // The id is set back to 0 so that the copy is stored as a record of its own, for case E's
        // database.
        store::Connection b = c;
        b.id = 0;
        b.name = "bench table";
        b.default_db = bench_db;
        b.save();
        bench_conn_id = b.id;
        uow.commit();
    }
    std::vector<std::string> server_env = {
        "QUORVEL_SECRET_KEY=" + cfg.SECRET_KEY, "QUORVEL_FERNET_KEY=" + cfg.FERNET_KEY,
        "QUORVEL_DATABASE_URL=sqlite:///" + (dir / "quorvel.sqlite").string()};
    // Each case gets a fresh server, so its threads and memory are its own.
    ServerProcess srv;
    std::vector<Login> logins(4);
    // Replaces the running server with a new one and signs all four users in again, since the port
    // and the sessions change. It rewrites srv.port and logins, which client threads read, so call
    // it only when the threads of the previous case have been joined.
    auto boot = [&] {
        srv.stop();
        if (!srv.start(bin, dir, server_env)) {
            std::fprintf(stderr, "bench_http: the server did not start (%s)\n", bin.c_str());
            return false;
        }
        for (int i = 0; i < 4; ++i)
            if (!sign_in(srv.port, "bench" + std::to_string(i), "bench-pass-" + std::to_string(i),
                         logins[i])) {
                std::fprintf(stderr, "bench_http: sign-in failed\n");
                return false;
            }
        return true;
    };
    // This server serves case A. The later cases call boot() for themselves, and only when they
    // are wanted.
    if (!boot()) return 1;
    long errors = 0;
    std::printf("HTTP server availability (quorvel serve, 32 workers; PostgreSQL on loopback)\n\n");
    std::printf("| %-58s | %-30s | %-22s |\n", "case", "measured", "goal");
    std::printf("|%s|%s|%s|\n", std::string(60, '-').c_str(), std::string(32, '-').c_str(),
                std::string(24, '-').c_str());

    // BENCH_ONLY=ABCD picks cases (all by default).
    std::string only = env("BENCH_ONLY").empty() ? "ABCDE" : env("BENCH_ONLY");
    // BENCH_ONLY=BD runs B and D, in the order of the code whatever the order of the letters.
    // Lower-case letters select nothing.
    auto want = [&](char c) { return only.find(c) != std::string::npos; };

    // A. 200 tabs.
    if (want('A')) {
        std::atomic<bool> stop{false};
        std::atomic<long> ok{0}, bad{0};
        Prober probe;
        std::vector<std::thread> tabs;
        for (int i = 0; i < 200; ++i)
            tabs.emplace_back([&, i] {
                // Fifty tabs share each of the four sign-ins. The start is delayed by 25 ms per
                // tab, so the last begins at 4.975 s and the runs spread over the five seconds
                // between two runs of one tab.
                Tab t(srv.port, logins[i % 4], "a" + std::to_string(i));
                // Tabs were opened at different moments: their runs do not all fall together.
                std::this_thread::sleep_for(std::chrono::milliseconds(25 * i));
                int n = 0;
                // Each pass sends one request: a run when n is 0, 5, 10 and so on, a state poll
                // otherwise. With a pause of about a second between passes, that makes a run
                // roughly every five seconds.
                while (!stop) {
                    int st =
                        n % 5 == 0
                            ? t.post("/sql/api/run",
                                     {{"connection_id", conn_id},
                                      {"sql",
                                       "select g, md5(g::text) from generate_series(1, 100) g"}})
                            : t.post("/sql/api/state", Json::object());
                    (st == 200 ? ok : bad)++;
                    if (st != 200) note(st, t.last_error);
                    ++n;
                    // The second of pause is slept in ten pieces, so a tab notices stop within
                    // about 100 ms instead of holding up the join.
                    for (int k = 0; k < 10 && !stop; ++k)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                // Ends the tab on the server when its loop is done. The status is not counted
                // among the case's requests.
                t.post("/sql/api/close", Json::object());
            });
        probe.start(srv.port, stop, std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        stop = true;
        for (auto& t : tabs) t.join();
        probe.join();
        // Added after the joins, when no thread can still change the counters.
        errors += bad + probe.failed;
        char b[96];
        std::snprintf(b, sizeof b, "%ld requests, %ld errors", ok.load(),
                      bad.load() + probe.failed.load());
        row(("A. 200 kept-alive tabs, " + std::to_string(seconds) + " s: tab requests").c_str(), b,
            "0 errors");
        row("A. GET /login on a fresh connection meanwhile", fmt_ms(probe.ms), "p99 < 100 ms");
    }

    // B. 64 tabs in pg_sleep(15); Cancel one at 2 s.
    if (want('B') && !boot()) return 1;
    if (want('B')) {
        std::atomic<bool> stop{false};
        Prober probe;
        std::vector<std::thread> tabs;
        // -1 marks a run that has not been answered yet; the wait for the cancelled run below
        // depends on it.
        std::vector<double> answered(64, -1);
        std::vector<int> status(64, 0);
        std::vector<Clock::time_point> started(64);
        for (int i = 0; i < 64; ++i)
            tabs.emplace_back([&, i] {
                Tab t(srv.port, logins[i % 4], "b" + std::to_string(i));
                started[i] = Clock::now();
                status[i] = t.post("/sql/api/run",
                                   {{"connection_id", conn_id}, {"sql", "select pg_sleep(15)"}});
                answered[i] = ms_since(started[i]);
            });
        // The probe starts once the statements run (their 64 sign-ins to PostgreSQL at the start
        // are a burst of their own).
        std::this_thread::sleep_for(std::chrono::seconds(1));
        probe.start(srv.port, stop, std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // A second connection to the tab that thread 0 is using: same user, same id "b0". Thread
        // 0's own connection cannot carry the Cancel because it is waiting for the answer to its
        // run.
        Tab canceller(srv.port, logins[0], "b0");
        auto t0 = Clock::now();
        int cst = canceller.post("/sql/api/cancel", Json::object());
        double cancel_answer = ms_since(t0);
        // The limit of 20 s is longer than the 15 s statement, so even a Cancel without effect
        // lets the run end by itself within the wait, and the figure then shows it.
        while (answered[0] < 0 && ms_since(t0) < 20000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // answered[0] counts from the start of the run, so the time from that start to the Cancel
        // is taken off: a run answered at 2040 ms and cancelled at 2000 ms ended 40 ms after the
        // Cancel.
        double stopped_after =
            answered[0] - std::chrono::duration<double, std::milli>(t0 - started[0]).count();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        stop = true;
        probe.join();
        // The rest are cancelled too, so the benchmark does not wait for them.
        for (int i = 1; i < 64; ++i) {
            // Login and id must be the same pair the waiting thread uses, or the Cancel would name
            // another user's tab.
            Tab c(srv.port, logins[i % 4], "b" + std::to_string(i));
            c.post("/sql/api/cancel", Json::object());
        }
        for (auto& t : tabs) t.join();
        long failed = 0;
        for (int i = 0; i < 64; ++i) failed += status[i] != 200;
        // Runs that did not answer 200 are shown in the table but not added here; this case fails
        // on a failed probe or a refused Cancel.
        errors += probe.failed + (cst != 200);
        char b[96];
        std::snprintf(b, sizeof b, "cancel answered %.1f ms, run ended %.1f ms", cancel_answer,
                      stopped_after);
        row("B. 64 tabs in pg_sleep(15): Cancel at 2 s", b, "statement stops < 100 ms");
        row("B. GET /login while they run (1 s to 6 s)", fmt_ms(probe.ms), "< 50 ms");
        std::snprintf(b, sizeof b, "%ld of 64 runs answered non-200", failed);
        row("B. runs answered (cancelled runs answer 200 with the error)", b, "-");
    }

    // C. 2,000 idle connections + 50 active tabs.
    if (want('C') && !boot()) return 1;
    if (want('C')) {
        std::vector<int> idle;
        // Opened one after the other, each with a complete answer read. Connections that fail are
        // left out, and the row shows how many were really opened.
        for (int i = 0; i < 2000; ++i) {
            int fd = idle_connection(srv.port);
            if (fd >= 0) idle.push_back(fd);
        }
        std::atomic<bool> stop{false};
        std::atomic<long> ok{0}, bad{0};
        Prober probe;
        std::vector<std::thread> tabs;
        for (int i = 0; i < 50; ++i)
            tabs.emplace_back([&, i] {
                Tab t(srv.port, logins[i % 4], "c" + std::to_string(i));
                int n = 0;
                while (!stop) {
                    int st =
                        n % 5 == 0
                            ? t.post("/sql/api/run",
                                     {{"connection_id", conn_id},
                                      {"sql",
                                       "select g, md5(g::text) from generate_series(1, 100) g"}})
                            : t.post("/sql/api/state", Json::object());
                    (st == 200 ? ok : bad)++;
                    if (st != 200) note(st, t.last_error);
                    ++n;
                    // The pause is 200 ms instead of a second, so these tabs press harder than
                    // those of case A: five requests take about a second, one of them a run.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
                t.post("/sql/api/close", Json::object());
            });
        probe.start(srv.port, stop, std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::seconds(10));
        // Read before stop is set, while the idle connections are open and the active tabs still
        // work; afterwards the figures would not show the load.
        long threads = srv.status("Threads"), rss = srv.status("VmRSS");
        stop = true;
        for (auto& t : tabs) t.join();
        probe.join();
        // Are the idle ones still served?
        long alive = 0;
        // Takes every hundredth connection, 20 of 2,000, which is where the "/20" in the row comes
        // from. The earlier answer was read to its end, so the first bytes received here belong to
        // the new one.
        for (size_t i = 0; i < idle.size(); i += 100) {
            std::string req = "GET /login HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
            send(idle[i], req.data(), req.size(), MSG_NOSIGNAL);
            char buf[64];
            if (recv(idle[i], buf, sizeof buf, 0) > 0 && std::string(buf, 12) == "HTTP/1.1 200")
                ++alive;
        }
        for (int fd : idle) close(fd);
        errors += bad + probe.failed;
        char b[96];
        std::snprintf(b, sizeof b, "%zu idle open; %ld threads, %.1f MB", idle.size(), threads,
                      rss / 1024.0);
        row("C. 2,000 idle kept-alive + 50 active tabs: server", b, "threads bounded, <100 MB");
        std::snprintf(b, sizeof b, "%ld requests, %ld errors; %ld/20 idle reused", ok.load(),
                      bad.load(), alive);
        row("C. active tabs", b, "0 errors");
        row("C. GET /login meanwhile", fmt_ms(probe.ms), "-");
    }

    // D. 100 exports, 32 at a time.
    if (want('D') && !boot()) return 1;
    if (want('D')) {
        long before = srv.status("VmRSS");
        // Hands out the exports: next++ gives each of the values 0 to 99 to one thread, and a
        // thread that draws 100 or more stops. A slow export therefore does not hold back the
        // other threads.
        std::atomic<int> next{0};
        std::atomic<long> bad{0};
        std::vector<std::thread> clients;
        auto t0 = Clock::now();
        for (int k = 0; k < 32; ++k)
            clients.emplace_back([&, k] {
                httplib::Client c("127.0.0.1", srv.port);
                c.set_read_timeout(120, 0);
                const Login& l = logins[k % 4];
                while (next++ < 100) {
                    auto r = c.Post(
                        "/sql/api/export", {{"Cookie", l.cookie}, {"X-CSRFToken", l.csrf}},
                        httplib::Params{
                            {"connection_id", std::to_string(conn_id)},
                            {"sql",
                             "select g, md5(g::text), now() from generate_series(1, 20000) g"},
                            {"format", "csv"}});
                    // The size check catches an export that answers 200 but breaks off early. A
                    // row holds a number, 32 hex digits and a timestamp, so it is longer than 40
                    // bytes and a complete body is above 800,000.
                    if (!r || r->status != 200 || r->body.size() < 20000 * 40) ++bad;
                }
            });
        for (auto& c : clients) c.join();
        // Taken before the memory is read and before the pause below, so the time covers the
        // exports alone.
        double secs = ms_since(t0) / 1000;
        // The reading at the moment the last export has finished, not a maximum followed during
        // the work; the row calls it "at the end".
        long peak = srv.status("VmRSS");
        // The server gives memory back a moment after its long work has ended.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        long after = srv.status("VmRSS");
        errors += bad;
        char b[96];
        std::snprintf(b, sizeof b, "%.0f MB before, %.0f at the end, %.0f 4 s later",
                      before / 1024.0, peak / 1024.0, after / 1024.0);
        row("D. 100 CSV exports of 20,000 rows, 32 at once: RSS", b, "< 100 MB");
        std::snprintf(b, sizeof b, "%ld failed", bad.load());
        row("D. exports", b, "0 failed");
        std::snprintf(b, sizeof b, "%.1f s", secs);
        row("D. time for the 100 exports", b, "-");
    }
    // E. The editor's run against a bare libpq exec; the state poll.
    if (want('E') && !boot()) return 1;
    // Without its database case E has nothing to measure: say so instead of printing zeros.
    bool e_reachable = want('E');
    if (e_reachable) {
        PGconn* probe = PQconnectdb(pg_conninfo(bench_db).c_str());
        if (PQstatus(probe) != CONNECTION_OK) {
            std::fprintf(stderr, "bench_http: case E cannot reach PostgreSQL: %s",
                         PQerrorMessage(probe));
            row("E. POST /sql/api/run 1000x10 / bare libpq exec", "not measured (no PostgreSQL)",
                "<= 1.5 x");
            // Counted as an error, so a chosen case that could not be measured makes the exit code
            // non-zero.
            ++errors;
            e_reachable = false;
        }
        // Needed after a failed connection too, since libpq still allocates the object, and placed
        // after PQerrorMessage because the text belongs to it.
        PQfinish(probe);
    }
    if (e_reachable) {
        const char* sql = "select * from bench order by id";
        PGconn* pg = PQconnectdb(pg_conninfo(bench_db).c_str());
        // Both statements run in one transaction, so the table exists with its 1000 rows or not at
        // all. The result is not looked at here: bare() checks the row count and gives -1 if the
        // table is missing.
        PQclear(PQexec(
            pg,
            "create table bench (id int primary key, big int8, name text, code varchar(20), "
            "amount numeric(12,2), ratio float8, flag bool, created timestamp, day date, doc "
            "jsonb); insert into bench select g, g * 1000003, 'name ' || g, 'C' || (g % 97), "
            "g * 1.25, g / 7.0, g % 2 = 0, timestamp '2024-01-01' + g * interval '1 minute', "
            "date '2024-01-01' + g, jsonb_build_object('k', g, 'tag', 'x' || g) "
            "from generate_series(1, 1000) g"));
        // The bare exec: the rows in memory, nothing decoded.
        auto bare = [&] {
            // The time includes freeing the result. -1 stands for a failed exec or a wrong number
            // of rows, and the loops that measure take it as a failure.
            auto t0 = Clock::now();
            PGresult* r = PQexec(pg, sql);
            bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1000;
            PQclear(r);
            return ok ? ms_since(t0) : -1.0;
        };
        // What the editor's stream cursor sends for the same rows, nothing decoded: the
        // transaction, the declaration and the portions of its opening pipeline (the sizes the
        // PostgreSQL driver asks for when 1001 rows are wanted), then the rollback. The
        // difference between this and the bare exec is the cursor's own cost on the server.
        const std::vector<int> portions = {64, 149, 148, 148, 148, 148, 148, 48};
        auto cursor_floor = [&] {
            auto t0 = Clock::now();
            // In pipeline mode the statements go out together without waiting for each answer, so
            // the cursor costs few round trips in spite of its ten statements.
            if (!PQenterPipelineMode(pg)) return -1.0;
            auto send = [&](const std::string& q) {
                // The extended protocol is required here: libpq does not accept the plain
                // PQsendQuery form in every version while a pipeline is open. No parameters are
                // passed and the results come as text.
                return PQsendQueryParams(pg, q.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) ==
                       1;
            };
            bool ok = send("BEGIN") &&
                      send(std::string("DECLARE quorvel_000000000000 NO SCROLL CURSOR FOR ") + sql);
            for (int n : portions)
                ok =
                    ok && send("FETCH FORWARD " + std::to_string(n) + " FROM quorvel_000000000000");
            ok = ok && PQpipelineSync(pg) == 1;
            int rows = 0;
            // Ten results are expected in the order sent: BEGIN, DECLARE and the eight portions.
            // BEGIN and DECLARE answer with a plain command status, the portions with rows.
            for (size_t k = 0; ok && k < portions.size() + 2; ++k) {
                PGresult* r = PQgetResult(pg);
                if (!r) {
                    ok = false;
                    break;
                }
                auto st = PQresultStatus(r);
                if (st == PGRES_TUPLES_OK) rows += PQntuples(r);
                ok = st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK;
                PQclear(r);
                PQclear(PQgetResult(pg));  // the null that ends each statement's results
            }
            // The synchronization point has a result of its own after those of the statements. It
            // must be read before PQexitPipelineMode, which refuses to leave while results are
            // pending.
            PGresult* sync = PQgetResult(pg);
            ok = ok && sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
            PQclear(sync);
            PQexitPipelineMode(pg);
            // Ends the transaction and with it the cursor, so the next call can declare the same
            // name again. Its round trip is part of the measured time.
            PQclear(PQexec(pg, "ROLLBACK"));
            return ok && rows == 1000 ? ms_since(t0) : -1.0;
        };
        quorvel::bench::KeptClient tab(srv.port, logins[0].cookie, logins[0].csrf);
        // Built once, outside the measured part, so that composing the JSON does not count towards
        // the run.
        const std::string body =
            Json{{"tab", "e"}, {"connection_id", bench_conn_id}, {"sql", sql}}.dump();
        const int rounds = env("BENCH_ROUNDS").empty() ? 5 : std::stoi(env("BENCH_ROUNDS"));
        const int per_round = 60;
        std::vector<double> ratios, ours_all, bare_all, floor_all, floor_ratios;
        bool run_ok = true;
        for (int i = 0; i < 10 && run_ok; ++i) {  // warm up: session, metadata, caches
            bare();
            cursor_floor();
            auto [st, text] = tab.post("/sql/api/run", body);
            // The row count is checked here, during the warm-up; the measured requests check the
            // status alone. If this fails, the rounds are skipped and the rows show zeros beside
            // the counted error.
            run_ok = st == 200 && Json::parse(text)["results"][0]["row_count"] == 1000;
        }
        for (int k = 0; k < rounds && run_ok; ++k) {
            std::vector<double> ours, base, floor;
            for (int i = 0; i < per_round; ++i) {
                // The three take turns in changing order, so that a drift of the machine's load
                // falls on each of them alike.
                double b = -1, f = -1, o = -1;
                int st = 0;
                auto run = [&] {
                    auto t0 = Clock::now();
                    st = tab.post("/sql/api/run", body).first;
                    o = ms_since(t0);
                };
                // Three orders in rotation: bare, cursor, run; run, bare, cursor; cursor, run,
                // bare. Each of the three stands once in each place, and 60 passes use each order
                // 20 times.
                switch (i % 3) {
                    case 0:
                        b = bare(), f = cursor_floor(), run();
                        break;
                    case 1:
                        run(), b = bare(), f = cursor_floor();
                        break;
                    default:
                        f = cursor_floor(), run(), b = bare();
                }
                // One failed request ends the measurement. The broken round is dropped whole, so
                // no ratio is formed from samples that are incomplete.
                if (st != 200 || b < 0 || f < 0) {
                    run_ok = false;
                    break;
                }
                ours.push_back(o);
                base.push_back(b);
                floor.push_back(f);
            }
            if (!run_ok) break;
            // The ratio is formed within a round, where both medians saw the same load: 1.8 ms
            // against 1.5 ms gives 1.2.
            ratios.push_back(median(ours) / median(base));
            floor_ratios.push_back(median(floor) / median(base));
            ours_all.push_back(median(ours));
            bare_all.push_back(median(base));
            floor_all.push_back(median(floor));
        }
        // The fixed cost of the road (HTTP, sign-in check, audit records, the answer): a run of
        // a one-row statement against its bare exec, in the same way.
        std::vector<double> small_ours, small_bare;
        const std::string small_body =
            Json{{"tab", "e"}, {"connection_id", bench_conn_id}, {"sql", "select 1"}}.dump();
        for (int i = 0; i < per_round * 2 && run_ok; ++i) {
            auto t0 = Clock::now();
            PQclear(PQexec(pg, "select 1"));
            double b = ms_since(t0);
            t0 = Clock::now();
            int st = tab.post("/sql/api/run", small_body).first;
            double o = ms_since(t0);
            if (st != 200) run_ok = false;
            // The first 10 of the 120 pairs only warm up the new statement, which leaves 110
            // samples on each side.
            if (i >= 10) small_ours.push_back(o), small_bare.push_back(b);
        }
        if (!run_ok) ++errors;
        tab.post("/sql/api/close", Json::object().dump());
        PQfinish(pg);
        char b[160];
        std::string each;
        for (double r : ratios) {
            char one[16];
            std::snprintf(one, sizeof one, "%s%.2f", each.empty() ? "" : " ", r);
            each += one;
        }
        // The main figure is the median of the rounds' ratios. It can differ a little from the
        // quotient of the two medians in the next row, which are taken separately over the rounds.
        std::snprintf(b, sizeof b, "%.2f x (rounds: %s)", median(ratios), each.c_str());
        row("E. POST /sql/api/run 1000x10 / bare libpq exec", b, "<= 1.5 x");
        std::snprintf(b, sizeof b, "%.2f ms / %.2f ms", median(ours_all), median(bare_all));
        row("E. run / bare exec, medians of the round medians", b, "-");
        std::snprintf(b, sizeof b, "%.2f ms, %.2f x the bare exec", median(floor_all),
                      median(floor_ratios));
        row("E. the stream cursor's statements alone (no decoding)", b, "-");
        std::snprintf(b, sizeof b, "%.3f ms / %.3f ms", median(small_ours), median(small_bare));
        row("E. run of `select 1` / its bare exec (the road's fixed cost)", b, "-");
        {
            // Loaded machines stretch the run (more threads and wake-ups) more than the exec.
            std::ifstream avg("/proc/loadavg");
            std::string one, five;
            avg >> one >> five;
            row("E. machine load (1 and 5 min averages) at the end", one + " / " + five, "-");
        }

        // State poll: 16 kept-alive clients of one browser session, BENCH_ROUNDS rounds of 2 s.
        std::vector<double> rates;
        long poll_failed = 0;
        for (int k = 0; k < rounds; ++k) {
            std::atomic<bool> stop{false};
            std::atomic<long> done{0}, failed{0};
            std::vector<std::thread> clients;
            for (int t = 0; t < 16; ++t)
                clients.emplace_back([&] {
                    // Each thread has its own connection, but all 16 use the same user and the tab
                    // id "poll", so they ask for the state of one tab at once.
                    quorvel::bench::KeptClient c(srv.port, logins[1].cookie, logins[1].csrf);
                    const std::string sb = Json{{"tab", "poll"}}.dump();
                    while (!stop) (c.post("/sql/api/state", sb).first == 200 ? done : failed)++;
                });
            auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            stop = true;
            // Measured before the joins, so waiting for the threads to end does not lower the
            // rate: 90,000 answers in 2.0 s are 45,000/s.
            double secs = ms_since(t0) / 1000;
            for (auto& c : clients) c.join();
            rates.push_back(static_cast<double>(done) / secs);
            poll_failed += failed;
        }
        errors += poll_failed;
        std::string each_rate;
        for (double r : rates)
            each_rate += (each_rate.empty() ? "" : " ") + std::to_string(static_cast<long>(r));
        std::snprintf(b, sizeof b, "%.0f/s (%s), %ld failed", median(rates), each_rate.c_str(),
                      poll_failed);
        row("E. state poll, 16 kept-alive clients", b, ">= 40,000/s");
    }
    // The server has to be gone before the drop, because PostgreSQL refuses to drop a database
    // that still has sessions; case E closed its own connection earlier.
    srv.stop();
    pg_admin("drop database if exists " + bench_db);
    std::error_code ec;
    // The form with an error code does not throw, so a folder that cannot be removed does not keep
    // the summary from being printed.
    fs::remove_all(dir, ec);
    std::printf("\n%s\n", errors ? "SOME REQUESTS FAILED" : "no request failed");
    for (auto& [st, n] : g_notes)
        std::printf("  status %d (0 = no answer): %ld, e.g. %s\n", st, n, g_examples[st].c_str());
    return errors ? 1 : 0;
}
