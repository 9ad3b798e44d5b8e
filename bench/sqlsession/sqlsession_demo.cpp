// Walk-through of the editor over HTTP on loopback, printing each request and its reply: a held
// change with its summary and countdown, Commit and the audit rows it left; a cancel of a long
// sleep; and a select of 1,000,001 rows cut to MAX_ROWS. Needs the QUORVEL_TEST_PG_* variables.
#include <future>

#include "bench_env.h"

using namespace quorvel;
using nlohmann::json;

namespace {

// Points at a client that lives in main(), which must set it before the first call of post().
sqlsession::test::HttpClient* g_http;

// The clock stops as soon as the reply is in, so serialising and printing are not counted. The
// printed text is cut at 600 bytes, while the caller gets the whole reply.
json post(const std::string& path, const json& body) {
    auto t0 = std::chrono::steady_clock::now();
    auto [st, r] = g_http->post(path, body);
    double ms = bench::ms_since(t0);
    // With the replace handler, invalid UTF-8 in a reply is printed with substitutes; the default
    // handler would throw.
    std::string text = r.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 600) text = text.substr(0, 600) + "...";
    std::printf("POST %s %s\n  -> %d in %.1f ms: %s\n\n", path.c_str(), body.dump().c_str(), st, ms,
                text.c_str());
    return r;
}

}  // namespace

int main() {
    bench::PgEnv env;
    if (!env.setup()) return 2;
    env.exec(
        "create table accounts (id int primary key, owner text, balance numeric(10,2));"
        "insert into accounts values (1, 'ana', 100.00), (2, 'budi', 50.50)");
    sqlsession::test::TestServer server(env.cfg, env.user, 16);
    sqlsession::test::HttpClient http(server.port);
    http.login();
    g_http = &http;
    const json base{{"tab", "demo"}, {"connection_id", env.conn.id}};
    // Lays the extra keys over a copy of base, where an extra key wins over one of the same name.
    // Given just "sql", the result holds tab, connection_id and sql.
    auto with = [&](json extra) {
        json b = base;
        for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = it.value();
        return b;
    };

    std::printf("== 1. run -> held transaction -> commit -> audit\n\n");
    post("/sql/api/run", with({{"sql",
                                "update accounts set balance = balance - 10 where id = 1; "
                                "update accounts set balance = balance + 10 where id = 2"}}));
    // Lets a little over two seconds pass while the transaction is held, so the countdown in the
    // next reply has visibly moved.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    post("/sql/api/state", json{{"tab", "demo"}});
    post("/sql/api/commit", json{{"tab", "demo"}});
    std::printf("audit rows in the store, oldest first:\n");
    auto rows = store::QueryLog::latest_for_user(env.user.id, 100);
    // The query gives the newest rows first; reversing them makes the list read in the order the
    // statements ran.
    std::reverse(rows.begin(), rows.end());
    for (const auto& q : rows) {
        std::printf("  #%lld %-7s %-5s rows=%-4s conn=%s db=%s  %s\n", static_cast<long long>(q.id),
                    q.status.c_str(), q.kind.c_str(),
                    q.rows ? std::to_string(*q.rows).c_str() : "null", q.connection_name.c_str(),
                    q.database.c_str(), q.sql.c_str());
    }

    std::printf("\n== 2. cancel of select pg_sleep(30)\n\n");
    // The run request blocks until its statement ends, so it needs a thread and a client of its
    // own while this thread sends the cancel. The lambda borrows locals of main(), which stay
    // alive because fut.get() waits for it.
    auto fut = std::async(std::launch::async, [&] {
        sqlsession::test::HttpClient other(server.port, http);
        auto t0 = std::chrono::steady_clock::now();
        auto r = other.post("/sql/api/run", with({{"sql", "select pg_sleep(30)"}}));
        return std::make_pair(bench::ms_since(t0), r.second);
    });
    // Gives the run half a second to reach the database; a cancel sent earlier could find nothing
    // to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Taken before the cancel is posted, so the printed delay includes the cancel's own round
    // trip.
    auto t0 = std::chrono::steady_clock::now();
    post("/sql/api/cancel", json{{"tab", "demo"}});
    auto [run_ms, reply] = fut.get();
    std::printf(
        "the run answered %.0f ms after the cancel was sent (%.0f ms after it started):\n  %s\n",
        bench::ms_since(t0), run_ms, reply.dump().c_str());
    std::printf("  audit: %s %s\n",
                store::QueryLog::latest_for_user(env.user.id, 1)[0].status.c_str(),
                store::QueryLog::latest_for_user(env.user.id, 1)[0].sql.c_str());

    std::printf("\n== 3. select of 1,000,001 rows\n\n");
    // Calls the client directly instead of post(), to print the counts and the last row rather
    // than the start of a long grid. With MAX_ROWS at 1000 the query offers far more rows than are
    // kept.
    for (int i = 0; i < 2; ++i) {
        auto t1 = std::chrono::steady_clock::now();
        auto [st, r] = http.post(
            "/sql/api/run",
            with({{"sql", "select g, 'row ' || g as label from generate_series(1, 1000001) g"}}));
        const json& res = r["results"][0];
        std::printf("  -> %d in %.1f ms: row_count=%s truncated=%s duration_ms=%s last row=%s\n",
                    st, bench::ms_since(t1), res["row_count"].dump().c_str(),
                    res["truncated"].dump().c_str(), res["duration_ms"].dump().c_str(),
                    res["rows"].back().dump().c_str());
    }
    env.teardown();
    return 0;
}
