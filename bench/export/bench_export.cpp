// Export benchmark: the workloads of the export's speed targets, each beside the engine's own
// client program writing the same rows to /dev/null, measured alternately in one run:
//
//   CSV, PostgreSQL, 8 columns (integer, numeric(12,2), md5 text, boolean, timestamp, text that
//        needs quoting with nulls, float8)            against psql \copy ... csv header
//   CSV, PostgreSQL, 14 columns (the wide table)      against psql \copy ... csv header
//   CSV, MariaDB, 14 columns (the same wide table)    against mariadb --batch --quick
//   XLSX, PostgreSQL, 14 columns                      against the time limit alone
//
//   bench_export [ROWS [RUNS [pg|pgcsv|mysql|csv|xlsx]]]
//                                                     (default 1000000 rows, 5 runs, everything;
//                                                      needs QUORVEL_TEST_PG_* / QUORVEL_TEST_MY_*;
//                                                      BENCH_UNORDERED=1 drops the "order by id";
//                                                      BENCH_PARTS=ours,program,floor,inproc picks
//                                                      what runs, e.g. to profile one of them)
//
// Exports go through the real endpoint of an in-process server. Figures are medians of RUNS; a
// ratio is our median over the client program's median (below 1: faster than the program). The
// server runs in this process; peak RSS is this process's resident size sampled every 5 ms during
// the export (the client side only counts bytes). For MariaDB the in-process part also reads the
// table through the client library alone, without decoding anything, by the text and the binary
// protocol: the floor that the server sets.
//
// For PostgreSQL the floor is measured in the same rounds: a bare libpq client that does on the
// wire what the export's stream cursor does (BEGIN, set transaction read only, DECLARE ... NO
// SCROLL CURSOR, FETCH FORWARD 2000 in binary format with further FETCHes in flight behind the
// one being read, nothing decoded), once as the export's session has it and once with work_mem
// raised to 256MB for that transaction (a measurement only: the export never changes the
// server's settings). Its own table sets the floor beside psql and beside our export.
#include <libpq-fe.h>
#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bare_pg.h"
#include "core/config.h"
#include "core/crypto.h"
#include "dbdrivers/driver.h"
#include "sqlsession/export.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/records.h"
#include "views/sql_extra.h"
#include "web/http.h"

using namespace quorvel;
namespace fs = std::filesystem;
namespace qd = quorvel::dbdrivers;

namespace {

struct Env {
    std::string host, user, password;
    int port = 0;
};

std::optional<Env> env_of(const std::string& p) {
    auto g = [&](const char* k) { return std::getenv(("QUORVEL_TEST_" + p + "_" + k).c_str()); };
    if (!g("HOST") || !g("PORT") || !g("USER")) return std::nullopt;
    return Env{g("HOST"), g("USER"), g("PASSWORD") ? g("PASSWORD") : "", std::atoi(g("PORT"))};
}

long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs f while sampling the resident size; returns {seconds, peak RSS in MB}.
template <typename F>
std::pair<double, double> measure(F f) {
    std::atomic<bool> done{false};
    std::atomic<long> peak{rss_kb()};
    std::thread sampler([&] {
        while (!done) {
            long r = rss_kb();
            if (r > peak) peak = r;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    double t0 = now_s();
    f();
    double t = now_s() - t0;
    done = true;
    sampler.join();
    return {t, peak / 1024.0};
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double run_shell(const std::string& cmd) {
    double t0 = now_s();
    int rc = std::system(cmd.c_str());
    if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
    return now_s() - t0;
}

void exec(qd::BaseDriver& d, const std::string& db, const std::string& sql) {
    auto c = d.connect(qd::DbChoice(db));
    auto cur = c->cursor();
    cur->execute(sql);
    cur->close();
    c->commit();
}

const char* DB = "quorvel_export_bench";

// The benchmark tables have no key, so "order by id" makes both servers sort the whole result
// (PostgreSQL spills it to disk, and runs a cursor's plan without parallel workers while psql's
// COPY sorts in parallel). BENCH_UNORDERED=1 reads the tables in storage order instead, which shows
// how much of each figure is the server's sort.
std::string order_clause() {
    const char* v = std::getenv("BENCH_UNORDERED");
    return v && std::string(v) == "1" ? std::string() : std::string(" order by id");
}

// The 8-column table and the 14-column wide one (the ten columns of the earlier benchmark and
// four more: a big integer, small floats written with an exponent, non-ASCII text, timestamps
// with microseconds).
void prepare_pg(const Env& e, long rows) {
    auto d =
        qd::driver_for({"postgresql", e.host, e.port, e.user, e.password, "postgres", "bench"});
    if (!d->database_exists(DB)) d->create_database(DB);
    const std::string series = " from generate_series(1, " + std::to_string(rows) + ") g";
    exec(*d, DB, "drop table if exists bench8");
    exec(*d, DB,
         "create table bench8 as select g as id, (g * 7) % 100000 as qty, "
         "(g % 100000) * 1.25::numeric(12,2) as price, md5(g::text) as hash, g % 3 = 0 as flag, "
         "timestamp '2024-01-01 00:00:00' + g * interval '1 second' as at, "
         "case when g % 10 = 0 then null else 'say \"hi\", ' || g end as note, "
         "g * 0.37::float8 as ratio" +
             series);
    exec(*d, DB, "drop table if exists bench14");
    exec(*d, DB,
         "create table bench14 as select g as id, (g * 7) % 100000 as qty, g * 0.37::float8 as "
         "ratio, (g % 100000) * 1.25::numeric(12,2) as price, 'name ' || g as name, "
         "md5(g::text) || ' note, with comma' as note, g % 3 = 0 as flag, "
         "date '2020-01-01' + (g % 2000) as day, "
         "timestamp '2024-01-01 00:00:00' + g * interval '1 second' as at, "
         "case when g % 10 = 0 then null else 'tag' || (g % 50) end as tag, "
         "g::int8 * 1000003 as big, g * 1e-7::float8 as score, "
         "'Kota \u00e9 ' || (g % 100) as city, "
         "timestamp '2024-01-01 00:00:00.123456' + g * interval '1 millisecond' as updated" +
             series);
    exec(*d, DB, "analyze bench8");
    exec(*d, DB, "analyze bench14");
}

void prepare_my(const Env& e, long rows) {
    auto d = qd::driver_for({"mysql", e.host, e.port, e.user, e.password, "", "bench"});
    if (!d->database_exists(DB)) d->create_database(DB);
    exec(*d, DB, "drop table if exists bench14");
    exec(*d, DB,
         "create table bench14 as select seq as id, (seq * 7) % 100000 as qty, seq * 0.37e0 as "
         "ratio, cast((seq % 100000) * 1.25 as decimal(12,2)) as price, concat('name ', seq) as "
         "name, concat(md5(seq), ' note, with comma') as note, seq % 3 = 0 as flag, "
         "date '2020-01-01' + interval (seq % 2000) day as day, "
         "timestamp '2024-01-01 00:00:00' + interval seq second as at, "
         "if(seq % 10 = 0, null, concat('tag', seq % 50)) as tag, "
         "cast(seq as signed) * 1000003 as big, seq * 1e-7 as score, "
         "concat('Kota \u00e9 ', seq % 100) as city, "
         "timestamp '2024-01-01 00:00:00.123456' + interval (seq * 1000) microsecond as updated "
         "from seq_1_to_" +
             std::to_string(rows));
}

// The MariaDB server's floor: the bench table read through the client library alone, nothing
// decoded, by the text protocol (an unbuffered result) or the binary one (a prepared statement).
double my_bare_read(const Env& e, const std::string& sql, bool binary) {
    MYSQL* m = mysql_init(nullptr);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
    if (!mysql_real_connect(m, e.host.c_str(), e.user.c_str(), e.password.c_str(), DB, e.port,
                            nullptr, 0)) {
        std::fprintf(stderr, "bare read: %s\n", mysql_error(m));
        mysql_close(m);
        return 0;
    }
    double t0 = now_s();
    if (binary) {
        MYSQL_STMT* st = mysql_stmt_init(m);
        if (mysql_stmt_prepare(st, sql.data(), sql.size()) == 0 && mysql_stmt_execute(st) == 0)
            while (mysql_stmt_fetch(st) == 0) {
            }
        mysql_stmt_close(st);
    } else if (mysql_real_query(m, sql.data(), sql.size()) == 0) {
        MYSQL_RES* r = mysql_use_result(m);
        while (r && mysql_fetch_row(r)) {
        }
        if (r) mysql_free_result(r);
    }
    double t = now_s() - t0;
    mysql_close(m);
    return t;
}

// The PostgreSQL server's floor under the export's rules: what the stream cursor sends, through
// libpq alone. The FETCHes go in pipeline mode, each with its own sync, and FLOOR_AHEAD more are
// on their way while one is taken, as the driver keeps them; a FETCH shorter than asked for is
// the end. Rows are left as libpq parsed them. `work_mem`, when given, is set for the
// transaction only. With `move_all` the cursor is run to its end by one MOVE ALL instead: the
// server makes every row (the scan and the sort) and sends none. Connecting is not timed.
// Returns the seconds from BEGIN to the last answer (0 on a failure, reported) and the CPU
// seconds the server process of the connection spent meanwhile (read from /proc when the server
// runs on this machine and we may read its process; -1 otherwise): when they are about equal,
// the server is what the read waits for.
constexpr int FLOOR_PORTION = 2000;
constexpr int FLOOR_AHEAD = 3;  // the driver's STREAM_AHEAD (2) behind the FETCH being read
struct FloorTime {
    double secs = 0;
    double server_cpu = -1;
};

// User and system CPU seconds of a process, -1 when /proc does not tell.
double process_cpu(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return -1;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state on: state is field 3, utime 14, stime 15.
    for (int k = 3; k <= 15 && fields >> f; ++k) {
        if (k == 14) utime = std::stoull(f);
        if (k == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

FloorTime pg_bare_read(const Env& e, const std::string& sql, const char* work_mem,
                       bool move_all = false) {
    PGconn* c = bench::bare_pg_connect("bare libpq", e.host, std::to_string(e.port), e.user,
                                       e.password, DB);
    if (!c) return {};
    const int backend = PQbackendPID(c);
    const double cpu0 = process_cpu(backend);
    auto run = [c](const std::string& stmt) {
        PGresult* r = PQexec(c, stmt.c_str());
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) std::fprintf(stderr, "bare libpq: %s: %s", stmt.c_str(), PQerrorMessage(c));
        PQclear(r);
        return ok;
    };
    const std::string fetch = "FETCH FORWARD " + std::to_string(FLOOR_PORTION) + " FROM floor_c";
    auto send = [&] {
        return PQsendQueryParams(c, fetch.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) == 1 &&
               PQpipelineSync(c) == 1;
    };
    const double t0 = now_s();
    bool ok = run("BEGIN") && run("set transaction read only") &&
              (!work_mem || run(std::string("set local work_mem = '") + work_mem + "'")) &&
              run("DECLARE floor_c NO SCROLL CURSOR FOR " + sql);
    long rows = 0;
    if (ok && move_all) {
        PGresult* r = PQexec(c, "MOVE ALL FROM floor_c");
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) std::fprintf(stderr, "bare libpq: MOVE ALL: %s", PQerrorMessage(c));
        rows = ok ? std::atol(PQcmdTuples(r)) : 0;
        PQclear(r);
    }
    ok = ok && (move_all || PQenterPipelineMode(c) == 1);
    int in_flight = 0;
    bool end = false;
    for (int i = 0; ok && !move_all && i < FLOOR_AHEAD; ++i) {
        ok = send();
        in_flight += ok ? 1 : 0;
    }
    while (ok && in_flight > 0) {
        PGresult* r = PQgetResult(c);
        --in_flight;
        if (!r || PQresultStatus(r) != PGRES_TUPLES_OK) {
            std::fprintf(stderr, "bare libpq: FETCH: %s", PQerrorMessage(c));
            ok = false;
        } else {
            const int got = PQntuples(r);
            rows += got;
            if (got < FLOOR_PORTION) end = true;
            if (!end) {
                ok = send();
                in_flight += ok ? 1 : 0;
            }
        }
        if (r) PQclear(r);
        while (PGresult* rest = PQgetResult(c)) PQclear(rest);  // up to the FETCH's end
        if (PGresult* sync = PQgetResult(c)) PQclear(sync);
    }
    if (ok && !move_all) ok = PQexitPipelineMode(c) == 1;
    FloorTime out;
    out.secs = now_s() - t0;
    const double cpu1 = process_cpu(backend);
    if (cpu0 >= 0 && cpu1 >= 0) out.server_cpu = cpu1 - cpu0;
    ok = ok && run("ROLLBACK");
    PQfinish(c);
    if (!ok || rows == 0) out.secs = 0;
    return out;
}

// The work folder of this run. A run that was killed leaves its folder behind, and a later run
// that gets the same process id would find that store with its "bench" user already in it:
// folders whose process is gone, this process's own included, are removed first.
fs::path fresh_work_dir() {
    const std::string prefix = "quorvel_export_bench_";
    const fs::path tmp = fs::temp_directory_path();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string id = name.substr(prefix.size());
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::atol(id.c_str());
        const bool gone = pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
        if (gone) fs::remove_all(entry.path(), ec);
    }
    return tmp / (prefix + std::to_string(::getpid()));
}

struct Server {
    fs::path dir;
    core::Config cfg;
    std::unique_ptr<web::App> app;
    std::thread thread;
    int port = 0;
    std::string cookie, csrf;
    double first_byte = 0;  // seconds from the request to the first byte of the last answer

    explicit Server(long rows) {
        dir = fresh_work_dir();
        fs::create_directories(dir / "data");
        cfg.SECRET_KEY = core::hex(core::random_bytes(32));
        cfg.FERNET_KEY = core::new_key();
        cfg.INSTANCE_DIR = dir;
        cfg.DATA_DIR = dir / "data";
        cfg.EXPORT_MAX_ROWS = rows;
        core::set_app_config(cfg);
        store::Db::set_path(dir / "quorvel.sqlite");
        store::upgrade();
        app = std::make_unique<web::App>(cfg);
        app->set_threads(4);
        views::register_sql_export(*app);
        app->get(R"(/bench/login/(\d+))", web::Guard::none, [](web::Ctx& ctx) {
            ctx.login(*store::User::find(std::stoll(ctx.match(1))));
            ctx.json(web::Json{{"csrf", ctx.csrf_token()}});
        });
        port = app->bind("127.0.0.1", 0);
        thread = std::thread([this] { app->listen_after_bind(); });
        while (!app->server().is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        store::UnitOfWork uow;
        store::User u;
        u.username = "bench";
        u.password_hash = "x";
        u.save();
        uow.commit();
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get(("/bench/login/" + std::to_string(u.id)).c_str());
        std::string set = r->get_header_value("Set-Cookie");
        cookie = set.substr(0, set.find(';'));
        csrf = web::Json::parse(r->body)["csrf"];
    }
    ~Server() {
        app->stop();
        thread.join();
        fs::remove_all(dir);
    }
    std::int64_t connection(const std::string& engine, const Env& e, const std::string& db) {
        store::UnitOfWork uow;
        store::Connection c;
        c.name = engine;
        c.engine = engine;
        c.host = e.host;
        c.port = e.port;
        c.username = e.user;
        c.set_password(e.password);
        c.default_db = db;
        c.save();
        uow.commit();
        return c.id;
    }
    // Posts an export and counts the answer's bytes without keeping them.
    std::pair<int, size_t> download(std::int64_t conn, const std::string& sql,
                                    const std::string& format) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(600, 0);
        httplib::Request req;
        req.method = "POST";
        req.path = "/sql/api/export";
        // What a browser offers; the export must not spend its time compressing.
        req.headers = {{"Cookie", cookie},
                       {"X-CSRFToken", csrf},
                       {"Accept-Encoding", "gzip, deflate, br"},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
        req.body = httplib::detail::params_to_query_str(
            {{"connection_id", std::to_string(conn)}, {"sql", sql}, {"format", format}});
        size_t bytes = 0;
        const double t0 = now_s();
        first_byte = 0;
        req.content_receiver = [&](const char*, size_t n, uint64_t, uint64_t) {
            if (bytes == 0) first_byte = now_s() - t0;
            bytes += n;
            return true;
        };
        auto r = c.send(req);
        if (r && r->has_header("Content-Encoding"))
            std::fprintf(stderr, "answer was compressed!\n");
        return {r ? r->status : -1, bytes};
    }
};

// One workload: our export and, when there is one, the client program it is measured against.
struct Workload {
    std::string what;
    std::string limit;   // what it is compared with
    std::string target;  // the goal, as text
    double goal = 0;     // ratio (or seconds without a program) at most
    std::function<std::pair<int, size_t>()> ours;
    std::string program;  // shell command, empty: none
    std::vector<double> t_ours, t_program, ratios, peaks;
    size_t bytes = 0;
    bool failed = false;
    // Floors measured in the same rounds, right after our export: name and seconds (0: failed).
    struct Floor {
        std::string name;
        std::function<FloorTime()> run;
        std::vector<double> t, cpu;
    };
    std::vector<Floor> floors;
};

Workload workload(std::string what, std::string limit, std::string target, double goal,
                  std::function<std::pair<int, size_t>()> ours, std::string program) {
    Workload w;
    w.what = std::move(what);
    w.limit = std::move(limit);
    w.target = std::move(target);
    w.goal = goal;
    w.ours = std::move(ours);
    w.program = std::move(program);
    return w;
}

// Whether a part of the rounds runs: BENCH_PARTS is a comma-separated list of "program", "ours",
// "floor" and "inproc"; all of them when it is not set.
bool part(const char* name) {
    const char* v = std::getenv("BENCH_PARTS");
    if (!v || !*v) return true;
    const std::string list = std::string(",") + v + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    // "pg", "pgcsv" (PostgreSQL CSV alone), "mysql", "csv" or "xlsx" to run a part
    std::string only = argc > 3 ? argv[3] : "";
    auto pg = only == "mysql" ? std::nullopt : env_of("PG");
    auto my = only == "pg" || only == "pgcsv" || only == "xlsx" ? std::nullopt : env_of("MY");
    bool csv = only != "xlsx", xlsx = only != "csv" && only != "mysql" && only != "pgcsv";
    if (!pg && !my) {
        std::fprintf(stderr, "set QUORVEL_TEST_PG_* / QUORVEL_TEST_MY_* (tests/servers.sh)\n");
        return 2;
    }
    Server srv(rows);
    std::vector<Workload> work;
    std::vector<double> xlsx_first;  // the XLSX answers' first bytes
    // (engine, (connection id, table)) measured in process after the table
    std::vector<std::pair<std::string, std::pair<std::int64_t, std::string>>> in_process;
    if (pg) {
        prepare_pg(*pg, rows);
        auto id = srv.connection("postgresql", *pg, DB);
        if (csv) {
            in_process.push_back({"PostgreSQL", {id, "bench8"}});
            in_process.push_back({"PostgreSQL", {id, "bench14"}});
        }
        std::string psql = "PGPASSWORD='" + pg->password + "' psql -X -q -h " + pg->host + " -p " +
                           std::to_string(pg->port) + " -U " + pg->user + " " + DB;
        for (const char* table : {"bench8", "bench14"}) {
            if (!csv) break;
            std::string sql = std::string("select * from ") + table + order_clause();
            bool eight = std::string(table) == "bench8";
            work.push_back(workload(
                eight ? "CSV, PostgreSQL, 8 columns" : "CSV, PostgreSQL, 14 columns",
                "psql \\copy csv header", eight ? "<= 0.8x" : "<= 0.7x", eight ? 0.8 : 0.7,
                [&srv, id, sql] { return srv.download(id, sql, "csv"); },
                psql + " -c \"\\copy (" + sql + ") to '/dev/null' csv header\""));
            const Env e = *pg;
            auto floor = [&w = work.back()](std::string name, std::function<FloorTime()> f) {
                Workload::Floor fl;
                fl.name = std::move(name);
                fl.run = std::move(f);
                w.floors.push_back(std::move(fl));
            };
            floor("bare libpq cursor", [e, sql] { return pg_bare_read(e, sql, nullptr); });
            floor("bare libpq cursor, work_mem 256MB",
                  [e, sql] { return pg_bare_read(e, sql, "256MB"); });
            floor("MOVE ALL (rows made, none sent)",
                  [e, sql] { return pg_bare_read(e, sql, nullptr, true); });
        }
        if (xlsx) {
            std::string sql = "select * from bench14" + order_clause();
            work.push_back(workload(
                "XLSX, PostgreSQL, 14 columns", "-", "<= 20 s", 20,
                [&srv, id, sql, &xlsx_first] {
                    auto r = srv.download(id, sql, "xlsx");
                    xlsx_first.push_back(srv.first_byte);
                    return r;
                },
                ""));
        }
    }
    if (my && csv) {
        prepare_my(*my, rows);
        auto id = srv.connection("mysql", *my, DB);
        in_process.push_back({"MariaDB", {id, "bench14"}});
        std::string sql = "select * from bench14" + order_clause();
        work.push_back(workload(
            "CSV, MariaDB, 14 columns", "mariadb --batch --quick", "<= 0.7x", 0.7,
            [&srv, id, sql] { return srv.download(id, sql, "csv"); },
            "MYSQL_PWD='" + my->password + "' mariadb --batch --quick -h " + my->host + " -P " +
                std::to_string(my->port) + " -u " + my->user + " " + DB + " -e '" + sql +
                "' > /dev/null"));
    }
    // Rounds: each workload once per round, the program just before our export, so that both
    // meet the machine in the same state (it is shared, and its speed drifts).
    for (int r = 0; r < runs; ++r) {
        for (auto& w : work) {
            double base = 0;
            if (!w.program.empty() && part("program")) {
                base = run_shell(w.program);
                w.t_program.push_back(base);
            }
            if (part("ours")) {
                std::pair<int, size_t> res;
                auto [secs, peak] = measure([&] { res = w.ours(); });
                if (res.first != 200) w.failed = true;
                w.bytes = res.second;
                w.t_ours.push_back(secs);
                w.peaks.push_back(peak);
                if (base > 0) w.ratios.push_back(secs / base);
            }
            for (auto& f : w.floors) {
                if (!part("floor")) break;
                const FloorTime t = f.run();
                if (t.secs > 0) f.t.push_back(t.secs);
                if (t.secs > 0 && t.server_cpu >= 0) f.cpu.push_back(t.server_cpu);
            }
        }
    }
    std::printf("\n%ld rows, medians of %d runs (shared machine: other work may run beside it)\n\n",
                rows, runs);
    std::printf("| %-30s | %-24s | %9s | %9s | %8s | %8s | %9s | %8s |\n", "workload", "limit",
                "limit s", "ours s", "ratio", "target", "MB", "peak MB");
    std::printf(
        "|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(32, '-').c_str(), std::string(26, '-').c_str(),
        std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(10, '-').c_str(),
        std::string(10, '-').c_str(), std::string(11, '-').c_str(), std::string(10, '-').c_str());
    bool failed = false;
    for (auto& w : work) {
        double ours = median(w.t_ours), prog = median(w.t_program);
        double peak = w.peaks.empty() ? 0 : *std::max_element(w.peaks.begin(), w.peaks.end());
        char ratio[32] = "-", limit[32] = "-";
        bool met;
        if (!w.program.empty()) {
            std::snprintf(ratio, sizeof ratio, "%.2fx", ours / prog);
            std::snprintf(limit, sizeof limit, "%.2f", prog);
            met = ours / prog <= w.goal;
        } else {
            met = ours <= w.goal;
        }
        failed = failed || w.failed;
        std::printf("| %-30s | %-24s | %9s | %9.2f | %8s | %8s | %9.1f | %8.1f |%s%s\n",
                    w.what.c_str(), w.limit.c_str(), limit, ours, ratio, w.target.c_str(),
                    w.bytes / 1e6, peak, met ? "" : "  (not met)", w.failed ? "  FAILED" : "");
    }
    std::printf("\nratio: median of our times over the median of the program's.\n");
    if (!xlsx_first.empty())
        std::printf("  XLSX: first byte of the answer after %.2f s (median)\n", median(xlsx_first));
    for (auto& w : work)
        if (!w.ratios.empty())
            std::printf("  %s: per-round ratios median %.2fx, range %.2f to %.2f\n", w.what.c_str(),
                        median(w.ratios), *std::min_element(w.ratios.begin(), w.ratios.end()),
                        *std::max_element(w.ratios.begin(), w.ratios.end()));
    // The floors: what the server and the client library cost under the export's rules, against
    // the program and against our export (medians of the same rounds).
    bool any_floor = false;
    for (auto& w : work) any_floor = any_floor || !w.floors.empty();
    if (any_floor) {
        std::printf("\nfloors, %s, medians of the same rounds:\n\n",
                    order_clause().empty() ? "unordered" : "order by id");
        std::printf("| %-28s | %-34s | %7s | %10s | %7s | %7s | %9s | %9s |\n", "workload", "floor",
                    "floor s", "server CPU", "prog s", "ours s", "floor/prog", "ours/floor");
        std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(30, '-').c_str(),
                    std::string(36, '-').c_str(), std::string(9, '-').c_str(),
                    std::string(12, '-').c_str(), std::string(9, '-').c_str(),
                    std::string(9, '-').c_str(), std::string(11, '-').c_str(),
                    std::string(11, '-').c_str());
        for (auto& w : work)
            for (auto& f : w.floors) {
                double t = median(f.t), prog = median(w.t_program), ours = median(w.t_ours);
                if (f.t.empty()) {
                    std::printf("| %-28s | %-34s | failed\n", w.what.c_str(), f.name.c_str());
                    continue;
                }
                char cpu[32] = "-";
                if (!f.cpu.empty()) std::snprintf(cpu, sizeof cpu, "%.2f", median(f.cpu));
                std::printf("| %-28s | %-34s | %7.2f | %10s | %7.2f | %7.2f | %9.2fx | %9.2fx |\n",
                            w.what.c_str(), f.name.c_str(), t, cpu, prog, ours, t / prog, ours / t);
            }
        std::printf(
            "\nserver CPU: user + system seconds of the connection's server process during the "
            "read (median); about the floor's seconds when the server is what the read waits "
            "for.\n");
    }
    // Where the time goes, without HTTP: the row source alone (server, client library, decoding),
    // then with the CSV writer.
    std::printf("\nin process, medians of %d runs:\n", runs);
    for (auto& [engine, table] : in_process) {
        if (!part("inproc")) break;
        store::Connection rec = *store::Connection::find(table.first);
        const std::string sql = "select * from " + table.second + order_clause();
        std::vector<double> t_rows, t_csv, t_write;
        for (int r = 0; r < runs; ++r) {
            t_rows.push_back(measure([&] {
                                 auto src = sqlsession::export_rows(rec, DB, sql, rows);
                                 src.columns();
                                 std::vector<qd::Row> b;
                                 while (src.next(b)) {
                                 }
                             }).first);
            double writing = 0;
            t_csv.push_back(measure([&] {
                                auto src = sqlsession::export_rows(rec, DB, sql, rows);
                                sqlsession::CsvWriter w;
                                w.header(src.columns());
                                std::vector<qd::Row> b;
                                while (src.next(b)) {
                                    double t0 = now_s();
                                    for (auto& row : b) {
                                        w.row(row);
                                        if (w.chunk_ready()) w.take();
                                    }
                                    writing += now_s() - t0;
                                }
                            }).first);
            t_write.push_back(writing);
        }
        std::printf(
            "  %-10s %-8s rows only %.2f s, rows + CSV text %.2f s (%.2f s of it writing)\n",
            engine.c_str(), table.second.c_str(), median(t_rows), median(t_csv), median(t_write));
    }
    if (my && csv) {
        const std::string sql = "select * from bench14" + order_clause();
        std::vector<double> t_text, t_bin;
        for (int r = 0; r < runs; ++r) {
            t_text.push_back(my_bare_read(*my, sql, false));
            t_bin.push_back(my_bare_read(*my, sql, true));
        }
        std::printf(
            "  MariaDB    bench14  client library alone, nothing decoded: text protocol "
            "%.2f s, binary %.2f s\n",
            median(t_text), median(t_bin));
    }
    return failed ? 1 : 0;
}
