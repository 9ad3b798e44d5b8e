// Connection details of the throw-away test servers (tests/servers.sh), from QUORVEL_TEST_*.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace quorvel::dbdrivers::testenv

#define QV_REQUIRE_SERVER(var, which, engine)                              \
    auto var##_opt = ::quorvel::dbdrivers::testenv::server(which, engine); \
    if (!var##_opt) GTEST_SKIP() << "QUORVEL_TEST_" which "_* not set";    \
    ::quorvel::dbdrivers::ConnInfo var = *var##_opt
