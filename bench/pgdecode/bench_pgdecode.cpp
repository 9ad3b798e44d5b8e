// Decoding speed of PostgreSQL result cells: the same rows (the wide export table, as a
// temporary table) fetched once in text and once in binary format, then decoded
// into one reused row again and again, as the export's row source does. Prints the fetch time of
// each format and the nanoseconds per cell of each decoder, per column and over the whole row,
// as medians of alternated runs.
//
//   bench_pgdecode [ROWS] [RUNS]      (defaults 200000 and 7)
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bare_pg.h"
#include "dbdrivers/pg_binary.h"
#include "dbdrivers/pg_decode.h"

namespace qd = quorvel::dbdrivers;
namespace pg = quorvel::dbdrivers::pg;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The wide export table (bench/export), as a temporary table of the connection.
std::string create_table(long rows) {
    return "create temp table bench14 as select g as id, (g * 7) % 100000 as qty, "
           "g * 0.37::float8 as ratio, (g % 100000) * 1.25::numeric(12,2) as price, "
           "'name ' || g as name, md5(g::text) || ' note, with comma' as note, g % 3 = 0 as flag, "
           "date '2020-01-01' + (g % 2000) as day, "
           "timestamp '2024-01-01 00:00:00' + g * interval '1 second' as at, "
           "case when g % 10 = 0 then null else 'tag' || (g % 50) end as tag, "
           "g::int8 * 1000003 as big, g * 1e-7::float8 as score, "
           "'Kota \u00e9 ' || (g % 100) as city, "
           "timestamp '2024-01-01 00:00:00.123456' + g * interval '1 millisecond' as updated "
           "from generate_series(1, " +
           std::to_string(rows) + ") g";
}

// Decodes column `c` of every row (every column when c < 0) into one reused row, in blocks of
// rows that stay in the processor's cache; returns the seconds taken per pass over the rows.
template <typename Decode>
double decode_all(PGresult* res, int c, qd::Row& row, Decode decode) {
    constexpr int BLOCK = 2000, REPEAT = 10;
    const int n = PQntuples(res), cols = PQnfields(res);
    const int first = c < 0 ? 0 : c, last = c < 0 ? cols : c + 1;
    row.resize(static_cast<size_t>(cols));
    auto t = Clock::now();
    for (int b = 0; b < n; b += BLOCK) {
        for (int rep = 0; rep < REPEAT; ++rep) {
            for (int i = b; i < std::min(n, b + BLOCK); ++i) {
                for (int k = first; k < last; ++k) {
                    qd::Value& v = row[static_cast<size_t>(k)];
                    v.clear();
                    if (PQgetisnull(res, i, k)) continue;
                    decode(k, PQgetvalue(res, i, k), PQgetlength(res, i, k), v);
                }
            }
        }
    }
    return seconds_since(t) / REPEAT;
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 200000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (env("QUORVEL_TEST_PG_HOST").empty()) {
        std::fprintf(stderr, "bench_pgdecode: QUORVEL_TEST_PG_* not set, skipped\n");
        return 0;
    }
    const std::string port = env("QUORVEL_TEST_PG_PORT"), user = env("QUORVEL_TEST_PG_USER"),
                      host = env("QUORVEL_TEST_PG_HOST"),
                      password = env("QUORVEL_TEST_PG_PASSWORD");
    PGconn* conn =
        quorvel::bench::bare_pg_connect("bench_pgdecode", host, port, user, password, "postgres");
    if (!conn) return 1;
    PGresult* made = PQexec(conn, create_table(rows).c_str());
    if (PQresultStatus(made) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "bench_pgdecode: %s", PQerrorMessage(conn));
        return 1;
    }
    PQclear(made);
    const std::string sql = "select * from bench14";
    PGresult* text = nullptr;
    PGresult* binary = nullptr;
    std::vector<double> fetch_text, fetch_binary;
    for (int r = 0; r < runs; ++r) {
        PQclear(text);
        PQclear(binary);
        auto t = Clock::now();
        text = PQexecParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        fetch_text.push_back(seconds_since(t));
        t = Clock::now();
        binary = PQexecParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
        fetch_binary.push_back(seconds_since(t));
        if (PQresultStatus(text) != PGRES_TUPLES_OK || PQresultStatus(binary) != PGRES_TUPLES_OK) {
            std::fprintf(stderr, "bench_pgdecode: %s", PQerrorMessage(conn));
            return 1;
        }
    }
    const int cols = PQnfields(text);
    std::vector<pg::ColumnDecoder> tdec;
    std::vector<pg::BinaryDecoder> bdec;
    for (int c = 0; c < cols; ++c) {
        tdec.push_back(pg::decoder_for(PQftype(text, c)));
        bdec.push_back(pg::binary_decoder_for(PQftype(binary, c)));
    }
    auto text_cell = [&](int c, const char* data, int len, qd::Value& v) {
        pg::decode_into(v, tdec[static_cast<size_t>(c)], std::string_view(data, len));
    };
    auto binary_cell = [&](int c, const char* data, int len, qd::Value& v) {
        pg::decode_binary(bdec[static_cast<size_t>(c)], data, len, v);
    };
    std::printf("bench_pgdecode: %ld rows x %d columns, %d runs, medians\n", rows, cols, runs);
    std::printf("fetch (server + wire + libpq), s: text %.3f  binary %.3f  ratio %.2f\n",
                median(fetch_text), median(fetch_binary),
                median(fetch_binary) / median(fetch_text));
    std::printf("%-12s %-10s %10s %10s %6s\n", "column", "type", "text ns", "binary ns", "ratio");
    qd::Row row;
    const double cells = static_cast<double>(rows);
    for (int c = -1; c < cols; ++c) {
        std::vector<double> t, b;
        for (int r = 0; r < runs; ++r) {
            t.push_back(decode_all(text, c, row, text_cell));
            b.push_back(decode_all(binary, c, row, binary_cell));
        }
        const double per = c < 0 ? cells * cols : cells;
        const double tn = median(t) / per * 1e9, bn = median(b) / per * 1e9;
        std::printf("%-12s %-10s %10.1f %10.1f %6.2f\n", c < 0 ? "(all)" : PQfname(text, c),
                    c < 0 ? "" : pg::type_name(PQftype(text, c)).c_str(), tn, bn, bn / tn);
    }
    PQclear(text);
    PQclear(binary);
    PQfinish(conn);
    return 0;
}
