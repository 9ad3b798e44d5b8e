// Connection details of the throw-away test servers (tests/servers.sh) as driver logins, and
// small helpers shared by the driver tests.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "common/test_servers.h"
#include "dbdrivers/driver.h"

namespace quorvel::dbdrivers::testenv {

// The login of the server for the engine ("PG" or "MY") as the drivers take it, or nothing when
// the variables are unset.
inline std::optional<ConnInfo> server(const std::string& which, const std::string& engine) {
    auto login = testing::server_login(which);
    if (!login) return std::nullopt;
    ConnInfo ci;
    ci.engine = engine;
    ci.host = login->host;
    ci.port = login->port;
    ci.username = login->user;
    if (!login->password.empty()) ci.password = login->password;
    ci.name = "test " + engine;
    return ci;
}

using testing::closed_port;

// The error code `f` throws as TargetError, or "none".
inline std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const TargetError& e) {
        return e.code();
    }
    return "none";
}

// Runs one statement, ignoring its result.
inline void exec(TargetConnection& c, const std::string& sql) {
    auto cur = c.cursor();
    cur->execute(sql);
}

// Every row of one statement.
inline std::vector<Row> rows_of(TargetConnection& c, const std::string& sql) {
    auto cur = c.cursor();
    cur->execute(sql);
    return cur->fetch_all();
}

}  // namespace quorvel::dbdrivers::testenv

#define QV_REQUIRE_SERVER(var, which, engine)                              \
    auto var##_opt = ::quorvel::dbdrivers::testenv::server(which, engine); \
    if (!var##_opt) GTEST_SKIP() << "QUORVEL_TEST_" which "_* not set";    \
    ::quorvel::dbdrivers::ConnInfo var = *var##_opt
