// End-to-end cost of the editor on loopback: a SELECT of 1000 rows x 10 mixed columns through
// POST /sql/api/run (HTTP, session lock, streamed read, value conversion, grid-edit check, audit
// commit, JSON reply) against the same rows fetched with libpq directly in the same run; then
// the throughput of the state poll with 16 client threads against 16 server workers. The
// compared figure comes from one kept-alive connection with TCP_NODELAY, as a browser talks.
//
//   bench_sqlsession [runs=50] [poll_seconds=3]     (QUORVEL_TEST_PG_* must be set)
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bench_env.h"
#include "common/kept_client.h"

using namespace quorvel;

namespace {

const char* kBenchQuery = "select * from bench order by id";

std::string libpq_conninfo(const bench::PgEnv& e) {
    return "host=" + e.admin.host + " port=" + std::to_string(e.admin.port) +
           " user=" + e.admin.username + " password=" + e.admin.password.value_or("") +
           " dbname=" + e.db;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 50;
    double poll_seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    bench::PgEnv env;
    if (!env.setup()) return 2;
    env.exec(
        "create table bench (id int primary key, big int8, name text, code varchar(20), amount "
        "numeric(12,2), "
        "ratio float8, flag bool, created timestamp, day date, doc jsonb);"
        "insert into bench select g, g * 1000003, 'name ' || g, 'C' || (g % 97), g * 1.25, g / "
        "7.0, g % 2 = 0, "
        "timestamp '2024-01-01' + g * interval '1 minute', date '2024-01-01' + g, "
        "jsonb_build_object('k', g, 'tag', 'x' || g) from generate_series(1, 1000) g");

    // Bare fetch: the same rows over one open libpq connection, result read into memory.
    PGconn* pg = PQconnectdb(libpq_conninfo(env).c_str());
    if (PQstatus(pg) != CONNECTION_OK) {
        std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
        return 1;
    }
    size_t cells = 0;
    auto bare_fetch = [&] {
        auto t0 = std::chrono::steady_clock::now();
        PGresult* r = PQexec(pg, kBenchQuery);
        int rows = PQntuples(r), cols = PQnfields(r);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) cells += PQgetlength(r, y, x) > 0;
        PQclear(r);
        return bench::ms_since(t0);
    };
    std::vector<double> bare;  // back to back
    for (int i = 0; i < runs + 5; ++i) {
        double ms = bare_fetch();
        if (i >= 5) bare.push_back(ms);
    }

    // The same through psql -At (a new process and connection each time), when psql is there.
    std::vector<double> psql;
    if (std::system("command -v psql >/dev/null 2>&1") == 0) {
        setenv("PGPASSWORD", env.admin.password.value_or("").c_str(), 1);
        std::string cmd = "psql -At -h " + env.admin.host + " -p " +
                          std::to_string(env.admin.port) + " -U " + env.admin.username + " -d " +
                          env.db + " -c '" + kBenchQuery + "' >/dev/null";
        for (int i = 0; i < std::min(runs, 20); ++i) {
            auto t0 = std::chrono::steady_clock::now();
            if (std::system(cmd.c_str()) != 0) break;
            psql.push_back(bench::ms_since(t0));
        }
        unsetenv("PGPASSWORD");
    }

    // The engine alone, in process: session lock, streamed read, conversion, audit commit.
    std::vector<double> engine, encode, engine_text;
    nlohmann::json engine_rows;  // the grid as run() builds it, to check the HTTP answer against
    {
        auto sess = sqlsession::open_session(env.user.id, "direct", env.conn, env.db);
        std::vector<std::string> stmts{kBenchQuery}, kinds{"read"};
        for (int i = 0; i < runs + 5; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            nlohmann::json r = sqlsession::run(*sess, stmts, kinds);
            double ms = bench::ms_since(t0);
            auto t1 = std::chrono::steady_clock::now();
            std::string text = r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            if (i == 0) engine_rows = r["results"][0]["rows"];
            if (i >= 5) {
                engine.push_back(ms);
                encode.push_back(bench::ms_since(t1));
            }
            // Alternating with the above: the form the run endpoint answers with, grids
            // written straight to text.
            t0 = std::chrono::steady_clock::now();
            text = sqlsession::to_json_text(sqlsession::run_result(*sess, stmts, kinds), true);
            if (i >= 5) engine_text.push_back(bench::ms_since(t0));
        }
        sqlsession::drop(env.user.id, "direct");
    }

    sqlsession::test::TestServer server(env.cfg, env.user, 16);
    sqlsession::test::HttpClient http(server.port);
    http.login();
    nlohmann::json body{{"tab", "bench"}, {"connection_id", env.conn.id}, {"sql", kBenchQuery}};
    std::vector<double> ours, compressed;
    size_t reply_bytes = 0;
    // On one kept-alive connection, as a browser asks (compressed answers); on a new connection
    // for each request; then kept alive and uncompressed: the figure that is compared.
    http.set_keep_alive(true);
    http.set_accept_encoding("");
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        http.post_raw("/sql/api/run", body.dump(), true, "application/json", false);
        compressed.push_back(bench::ms_since(t0));
    }
    http.set_accept_encoding("identity");
    std::vector<double> fresh;
    http.set_keep_alive(false);
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        http.post_raw("/sql/api/run", body.dump(), true, "application/json", false);
        fresh.push_back(bench::ms_since(t0));
    }
    http.set_keep_alive(true);
    // Each request is paired with a bare fetch just before it, so that both meet the machine
    // and the server in the same state (on a shared machine the speed drifts from one second to
    // the next, and a backend that waited idle for the HTTP exchange answers slower than one
    // queried back to back).
    std::vector<double> paired;
    for (int i = 0; i < runs + 5; ++i) {
        double bare_ms = bare_fetch();
        auto t0 = std::chrono::steady_clock::now();
        auto [st, raw] =
            http.post_raw("/sql/api/run", body.dump(), true, "application/json", false);
        double ms = bench::ms_since(t0);
        if (i >= 5) paired.push_back(bare_ms);  // the first runs fill the metadata cache
        if (i > 0 && i < runs + 4) {
            reply_bytes = http.last_body().size();
            if (i >= 5) ours.push_back(ms);
            continue;
        }
        auto r = nlohmann::json::parse(http.last_body());
        if (st != 200 || r["results"][0]["row_count"] != 1000) {
            std::fprintf(stderr, "run failed: %d %s\n", st, r.dump().substr(0, 300).c_str());
            return 1;
        }
        // The answer must be the very text the JSON library writes, with the same grid.
        if (r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) != http.last_body() ||
            r["results"][0]["rows"] != engine_rows) {
            std::fprintf(stderr, "the HTTP answer differs from run()'s result\n");
            return 1;
        }
        reply_bytes = http.last_body().size();
        if (i >= 5) ours.push_back(ms);  // the first runs fill the metadata cache
    }
    // The same pairs through the lean client.
    std::vector<double> lean, lean_bare;
    {
        bench::KeptClient lc(server.port, http.cookie(), http.csrf());
        for (int i = 0; i < runs + 5; ++i) {
            double bare_ms = bare_fetch();
            auto t0 = std::chrono::steady_clock::now();
            auto [st, text] = lc.post("/sql/api/run", body.dump());
            double ms = bench::ms_since(t0);
            if (st != 200 ||
                (i == 0 && nlohmann::json::parse(text)["results"][0]["rows"] != engine_rows)) {
                std::fprintf(stderr, "lean client: status %d, %zu bytes\n", st, text.size());
                return 1;
            }
            if (i >= 5) {
                lean.push_back(ms);
                lean_bare.push_back(bare_ms);
            }
        }
    }
    PQfinish(pg);
    double b = bench::median(paired), o = bench::median(ours);
    std::printf("select 1000 rows x 10 columns, median of %d runs\n", runs);
    std::printf("  libpq PQexec, back to back:  %8.3f ms\n", bench::median(bare));
    std::printf("  libpq PQexec (bare fetch):   %8.3f ms  (each just before a request below)\n", b);
    if (!psql.empty())
        std::printf("  psql -At (process + login):  %8.3f ms\n", bench::median(psql));
    std::printf("  sqlsession::run in process:  %8.3f ms  (+ %.3f ms JSON encoding)\n",
                bench::median(engine), bench::median(encode));
    std::printf("  run_result + JSON text:      %8.3f ms\n", bench::median(engine_text));
    std::printf("  POST /sql/api/run (ours):    %8.3f ms  (reply %zu bytes)\n", o, reply_bytes);
    std::printf("  same, compressed answer:     %8.3f ms  (client's default Accept-Encoding)\n",
                bench::median(compressed));
    std::printf("  same, a new connection each: %8.3f ms  (no keep-alive)\n", bench::median(fresh));
    std::printf("  ratio ours / bare:           %8.2f x   (target <= 1.5)\n", o / b);
    std::printf("  ratio to back-to-back bare:  %8.2f x\n", o / bench::median(bare));
    std::printf(
        "  lean client (large reads):   %8.3f ms  against its paired bare fetch %.3f ms: %.2f x\n",
        bench::median(lean), bench::median(lean_bare),
        bench::median(lean) / bench::median(lean_bare));

    // State poll: 16 kept-alive clients of the same browser session.
    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, failed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&] {
            sqlsession::test::HttpClient c(server.port, http);
            // Kept alive as a browser's poll is (a new connection per request also runs the
            // machine out of ephemeral ports within a few runs).
            c.set_keep_alive(true);
            nlohmann::json sb{{"tab", "bench"}};
            std::string text = sb.dump();
            while (!stop.load()) {
                auto [st, r] = c.post_raw("/sql/api/state", text, true);
                if (st == 200)
                    ++done;
                else
                    ++failed;
            }
        });
    }
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(poll_seconds));
    stop = true;
    double secs = bench::ms_since(t0) / 1000.0;
    for (auto& c : clients) c.join();
    std::printf(
        "state poll, 16 clients x 16 workers, %.1f s: %.0f requests/s (%ld failed)  (target >= "
        "10000)\n",
        secs, done.load() / secs, failed.load());
    (void)cells;
    env.teardown();
    return 0;
}
