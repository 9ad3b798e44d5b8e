// What every test that needs a database server or a free loopback port shares: the logins of
// the throw-away PostgreSQL and MariaDB servers that tests/servers.sh starts (exported as
// QUORVEL_TEST_{PG,MY}_{HOST,PORT,USER,PASSWORD}), a port nothing listens on, and random
// suffixes that keep the databases and folders of parallel test processes apart.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

namespace quorvel::testing {

struct ServerLogin {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;  // empty when QUORVEL_TEST_*_PASSWORD is unset
};

// The login of the test server `which` ("PG" or "MY"), or nothing when its host, port or user
// variable is unset or empty (the tests then skip themselves).
inline std::optional<ServerLogin> server_login(const std::string& which) {
    auto get = [&](const char* what) -> std::string {
        const char* v = std::getenv(("QUORVEL_TEST_" + which + "_" + what).c_str());
        return v ? v : "";
    };
    ServerLogin s{get("HOST"), 0, get("USER"), get("PASSWORD")};
    const std::string port = get("PORT");
    if (s.host.empty() || port.empty() || s.user.empty()) return std::nullopt;
    s.port = std::stoi(port);
    return s;
}

// The variable prefix of an engine key: "PG" for "postgresql", "MY" for "mysql".
inline std::string server_of(const std::string& engine) {
    return engine == "postgresql" ? "PG" : "MY";
}

// A loopback port that nothing listens on: bound once to learn a free number, then released.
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

// Eight random hex digits, different in every call and every process.
inline std::string random_suffix() {
    static std::mt19937_64 rng{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
    char buf[20];
    std::snprintf(buf, sizeof buf, "%08llx",
                  static_cast<unsigned long long>(rng() & 0xffffffffULL));
    return buf;
}

}  // namespace quorvel::testing
