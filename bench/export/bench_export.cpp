// Export benchmark: a table of ROWS rows x 10 mixed columns on the test servers, exported through
// the real endpoint of an in-process server (CSV and XLSX), beside the engines' own client
// programs writing the same rows as CSV / tab text to /dev/null in the same run.
//
//   bench_export [ROWS [pg|mysql|csv|xlsx|pgcsv]]   (default 1000000, everything; needs
//   QUORVEL_TEST_PG_*
//                                             and/or QUORVEL_TEST_MY_*)
//
// The server runs in this process; memory is the process's resident size sampled every 5 ms
// during each export (the client side only counts bytes, so the figure is the server's).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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

// Best of three runs: the machine is shared, and single runs vary by a factor of two.
double run_shell(const std::string& cmd) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        double t0 = now_s();
        int rc = std::system(cmd.c_str());
        if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
        best = std::min(best, now_s() - t0);
    }
    return best;
}

// Best time and highest peak of three measured runs.
template <typename F>
std::pair<double, double> measure3(F f) {
    double best = 1e9, peak = 0;
    for (int i = 0; i < 3; ++i) {
        auto [t, p] = measure(f);
        best = std::min(best, t);
        peak = std::max(peak, p);
    }
    return {best, peak};
}

void exec(qd::BaseDriver& d, const std::string& db, const std::string& sql) {
    auto c = d.connect(qd::DbChoice(db));
    auto cur = c->cursor();
    cur->execute(sql);
    cur->close();
    c->commit();
}

const char* DB = "quorvel_export_bench";

void prepare_pg(const Env& e, long rows) {
    auto d =
        qd::driver_for({"postgresql", e.host, e.port, e.user, e.password, "postgres", "bench"});
    if (!d->database_exists(DB)) d->create_database(DB);
    exec(*d, DB, "drop table if exists bench_rows");
    exec(*d, DB,
         "create table bench_rows as select g as id, (g * 7) % 100000 as qty, g * 0.37::float8 as "
         "ratio, "
         "(g % 100000) * 1.25::numeric(12,2) as price, 'name ' || g as name, "
         "md5(g::text) || ' note, with comma' as note, g % 3 = 0 as flag, "
         "date '2020-01-01' + (g % 2000) as day, timestamp '2024-01-01 00:00:00' + g * interval '1 "
         "second' as at, "
         "case when g % 10 = 0 then null else 'tag' || (g % 50) end as tag "
         "from generate_series(1, " +
             std::to_string(rows) + ") g");
    exec(*d, DB, "analyze bench_rows");
}

void prepare_my(const Env& e, long rows) {
    auto d = qd::driver_for({"mysql", e.host, e.port, e.user, e.password, "", "bench"});
    if (!d->database_exists(DB)) d->create_database(DB);
    exec(*d, DB, "drop table if exists bench_rows");
    exec(*d, DB,
         "create table bench_rows as select seq as id, (seq * 7) % 100000 as qty, seq * 0.37e0 as "
         "ratio, "
         "cast((seq % 100000) * 1.25 as decimal(12,2)) as price, concat('name ', seq) as name, "
         "concat(md5(seq), ' note, with comma') as note, seq % 3 = 0 as flag, "
         "date '2020-01-01' + interval (seq % 2000) day as day, "
         "timestamp '2024-01-01 00:00:00' + interval seq second as at, "
         "if(seq % 10 = 0, null, concat('tag', seq % 50)) as tag from seq_1_to_" +
             std::to_string(rows));
}

struct Server {
    fs::path dir;
    core::Config cfg;
    std::unique_ptr<web::App> app;
    std::thread thread;
    int port = 0;
    std::string cookie, csrf;

    explicit Server(long rows) {
        dir = fs::temp_directory_path() / ("quorvel_export_bench_" + std::to_string(::getpid()));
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
        req.content_receiver = [&](const char*, size_t n, uint64_t, uint64_t) {
            bytes += n;
            return true;
        };
        auto r = c.send(req);
        if (r && r->has_header("Content-Encoding"))
            std::fprintf(stderr, "answer was compressed!\n");
        return {r ? r->status : -1, bytes};
    }
};

void row(const char* what, double secs, double mb, double peak_mb, double base_mb) {
    std::printf("| %-38s | %8.2f | %9.1f | %9.1f | %8.1f | %8.1f |\n", what, secs, mb, mb / secs,
                peak_mb > 0 ? peak_mb - base_mb : 0.0, peak_mb);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    // "pg", "mysql", "csv", "xlsx" or "pgcsv" to run a part
    std::string only = argc > 2 ? argv[2] : "";
    auto pg = only == "mysql" ? std::nullopt : env_of("PG");
    auto my = only == "pg" || only == "pgcsv" ? std::nullopt : env_of("MY");
    bool csv = only != "xlsx", xlsx = only != "csv" && only != "pgcsv";
    if (!pg && !my) {
        std::fprintf(stderr, "set QUORVEL_TEST_PG_* / QUORVEL_TEST_MY_* (tests/servers.sh)\n");
        return 2;
    }
    Server srv(rows);
    const std::string sql = "select * from bench_rows order by id";
    std::printf("rows: %ld x 10 columns\n\n", rows);
    std::printf("| %-38s | %8s | %9s | %9s | %8s | %8s |\n", "what", "seconds", "MB", "MB/s",
                "RSS+ MB", "peak MB");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(10, '-').c_str(),
                std::string(11, '-').c_str(), std::string(11, '-').c_str(),
                std::string(10, '-').c_str(), std::string(10, '-').c_str());
    if (pg) {
        prepare_pg(*pg, rows);
        auto id = srv.connection("postgresql", *pg, DB);
        std::string pw = "PGPASSWORD='" + pg->password + "' ";
        std::string conn =
            " -h " + pg->host + " -p " + std::to_string(pg->port) + " -U " + pg->user + " " + DB;
        double t = run_shell(pw + "psql -X -q" + conn + " -c \"\\copy (" + sql +
                             ") to '/dev/null' csv header\"");
        double mb = 0;
        if (csv) {
            double base = rss_kb() / 1024.0;
            std::pair<int, size_t> res;
            auto [secs, peak] = measure3([&] { res = srv.download(id, sql, "csv"); });
            mb = res.second / 1e6;
            row("PostgreSQL psql \\copy csv", t, mb, 0, 0);
            row(res.first == 200 ? "PostgreSQL export CSV (endpoint)"
                                 : "PostgreSQL export CSV FAILED",
                secs, mb, peak, base);
            std::printf("|   ratio CSV endpoint / psql: %.2fx\n", t / secs);
            // Where the time goes: the row source alone, then with the CSV writer, no HTTP.
            store::Connection rec = *store::Connection::find(id);
            double t_rows = measure([&] {
                                auto src = sqlsession::export_rows(rec, DB, sql, rows);
                                src.columns();
                                std::vector<qd::Row> b;
                                while (src.next(b)) {
                                }
                            }).first;
            double t_write = 0;  // of t_csv, the time spent in the CSV writer
            double t_csv = measure([&] {
                               auto src = sqlsession::export_rows(rec, DB, sql, rows);
                               sqlsession::CsvWriter w;
                               w.header(src.columns());
                               std::vector<qd::Row> b;
                               while (src.next(b)) {
                                   double t0 = now_s();
                                   for (auto& r : b) {
                                       w.row(r);
                                       if (w.chunk_ready()) w.take();
                                   }
                                   t_write += now_s() - t0;
                               }
                           }).first;
            std::printf(
                "|   in process: rows only %.2f s, rows + CSV text %.2f s (%.2f s of it writing)\n",
                t_rows, t_csv, t_write);
        }
        if (xlsx) {
            double base = rss_kb() / 1024.0;
            std::pair<int, size_t> res;
            auto [secs, peak] = measure([&] { res = srv.download(id, sql, "xlsx"); });
            row(res.first == 200 ? "PostgreSQL export XLSX (endpoint)"
                                 : "PostgreSQL export XLSX FAILED",
                secs, res.second / 1e6, peak, base);
        }
    }
    if (my) {
        prepare_my(*my, rows);
        auto id = srv.connection("mysql", *my, DB);
        std::string cmd = "MYSQL_PWD='" + my->password + "' mariadb --batch --quick -h " +
                          my->host + " -P " + std::to_string(my->port) + " -u " + my->user + " " +
                          DB + " -e '" + sql + "' > /dev/null";
        double t = run_shell(cmd);
        std::pair<int, size_t> res;
        if (csv) {
            double base = rss_kb() / 1024.0;
            auto [secs, peak] = measure3([&] { res = srv.download(id, sql, "csv"); });
            double mb = res.second / 1e6;
            row("MariaDB mariadb --batch --quick", t, mb, 0, 0);
            row(res.first == 200 ? "MariaDB export CSV (endpoint)" : "MariaDB export CSV FAILED",
                secs, mb, peak, base);
            std::printf("|   ratio CSV endpoint / mariadb: %.2fx\n", t / secs);
        }
        if (xlsx) {
            double base = rss_kb() / 1024.0;
            auto [xs, xpeak] = measure([&] { res = srv.download(id, sql, "xlsx"); });
            row(res.first == 200 ? "MariaDB export XLSX (endpoint)" : "MariaDB export XLSX FAILED",
                xs, res.second / 1e6, xpeak, base);
        }
    }
    std::printf(
        "\nCSV rows and the client programs: best of three runs. RSS+ is the peak resident size of "
        "this process (server and counting client) during the\n"
        "export, above its size just before (peak MB: the whole process); the client programs' "
        "rows use the CSV size as MB.\n");
    return 0;
}
