// A bare libpq connection for the benchmarks' floors: the session settings the PostgreSQL driver
// sets on its own connections (date, interval and bytea forms, shortest exact floats), so a floor
// reads the same texts the product does.
#pragma once
#include <libpq-fe.h>

#include <cstdio>
#include <string>

namespace quorvel::bench {

// Null with the reason on stderr (prefixed by `who`) when the server refuses.
inline PGconn* bare_pg_connect(const char* who, const std::string& host, const std::string& port,
                               const std::string& user, const std::string& password,
                               const char* dbname) {
    const char* keys[] = {"host", "port", "user", "password", "dbname", "options", nullptr};
    const char* vals[] = {host.c_str(),
                          port.c_str(),
                          user.c_str(),
                          password.c_str(),
                          dbname,
                          "-c DateStyle=ISO,MDY -c IntervalStyle=postgres -c bytea_output=hex "
                          "-c extra_float_digits=3",
                          nullptr};
    PGconn* c = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(c) == CONNECTION_OK) return c;
    std::fprintf(stderr, "%s: %s\n", who, PQerrorMessage(c));
    PQfinish(c);
    return nullptr;
}

}  // namespace quorvel::bench
