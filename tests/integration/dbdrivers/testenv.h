// Connection details of the throw-away test servers (tests/servers.sh), from QUORVEL_TEST_*, and
// small helpers shared by the driver tests.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "dbdrivers/driver.h"

namespace quorvel::dbdrivers::testenv {

// The login of the server for the engine ("PG" or "MY"), or nothing when the variables are unset.
inline std::optional<ConnInfo> server(const std::string& which, const std::string& engine) {
    auto get = [&](const char* what) -> std::optional<std::string> {
        std::string name = "QUORVEL_TEST_" + which + "_" + what;
        const char* v = std::getenv(name.c_str());
        if (!v || !*v) return std::nullopt;
        return std::string(v);
    };
    auto host = get("HOST"), port = get("PORT"), user = get("USER"), pass = get("PASSWORD");
    if (!host || !port || !user) return std::nullopt;
    ConnInfo ci;
    ci.engine = engine;
    ci.host = *host;
    ci.port = std::stoi(*port);
    ci.username = *user;
    ci.password = pass;
    ci.name = "test " + engine;
    return ci;
}

// A loopback port nothing listens on.
inline int closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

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
