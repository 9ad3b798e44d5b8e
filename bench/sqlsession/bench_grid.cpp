// CPU cost of the editor's result handling for the run benchmark's rows (1000 x 10 mixed
// columns: int4, int8, text, varchar, numeric, float8, bool, timestamp, date, jsonb), apart from
// the network: decoding the rows of a result already in memory, and writing the grid's JSON
// text, each column on its own and the whole grid.
//
//   bench_grid [rounds=200]     (QUORVEL_TEST_PG_* must be set)
#include <chrono>
#include <cstdio>

#include "bench_env.h"
#include "sqlsession/value_format.h"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    bench::PgEnv env;
    if (!env.setup()) return 0;
    env.exec(
        "create table bench (id int primary key, big int8, name text, code varchar(20), "
        "amount numeric(12,2), ratio float8, flag bool, created timestamp, day date, doc jsonb); "
        "insert into bench select g, g * 1000003, 'name ' || g, 'C' || (g % 97), g * 1.25, "
        "g / 7.0, g % 2 = 0, timestamp '2024-01-01' + g * interval '1 minute', "
        "date '2024-01-01' + g, jsonb_build_object('k', g, 'tag', 'x' || g) "
        "from generate_series(1, 1000) g");
    auto driver = dbdrivers::driver_for(sqlsession::conn_info(env.conn));
    auto conn = driver->connect(dbdrivers::DbChoice(env.db));
    std::vector<double> decode;
    std::vector<dbdrivers::Row> rows;
    for (int k = 0; k < std::max(rounds / 4, 5); ++k) {
        auto cur = conn->cursor();
        cur->execute("select * from bench order by id");
        rows.clear();
        auto t0 = Clock::now();
        cur->fetch_each(2000, [&](const dbdrivers::Row& r) { rows.push_back(r); });
        decode.push_back(bench::ms_since(t0));
        cur->close();
    }
    conn->rollback();
    std::printf("1000 rows x 10 columns, median of %d rounds (ms)\n", rounds);
    std::printf("  decode (fetch_each from memory, rows copied):  %7.3f\n", bench::median(decode));
    const size_t cols = rows.empty() ? 0 : rows[0].size();
    std::string out;
    for (size_t c = 0; c < cols; ++c) {
        std::vector<double> t;
        for (int k = 0; k < rounds; ++k) {
            out.clear();
            auto t0 = Clock::now();
            for (const auto& r : rows) sqlsession::append_json(out, r[c]);
            t.push_back(bench::ms_since(t0));
        }
        std::printf("  cells of column %zu (%-9s) one by one:        %7.3f\n", c,
                    dbdrivers::kind_name(rows[0][c].kind), bench::median(t));
    }
    std::vector<double> grid, fresh;
    for (int k = 0; k < rounds; ++k) {
        out.clear();
        auto t0 = Clock::now();
        sqlsession::GridWriter w(out);
        for (const auto& r : rows) w.row(r);
        w.finish();
        grid.push_back(bench::ms_since(t0));
        std::string f;
        t0 = Clock::now();
        f.reserve(64 + 1000 * cols * 12);
        sqlsession::GridWriter w2(f);
        for (const auto& r : rows) w2.row(r);
        w2.finish();
        fresh.push_back(bench::ms_since(t0));
    }
    std::printf("  grid JSON, reused buffer:                      %7.3f (%zu bytes)\n",
                bench::median(grid), out.size());
    std::printf("  grid JSON, fresh buffer as a run reserves it:  %7.3f\n", bench::median(fresh));
    conn->close();
    env.teardown();
    return 0;
}
