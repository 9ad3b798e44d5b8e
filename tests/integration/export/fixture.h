// An in-process web application with the export and history routes, a temporary store, signed-in
// clients and connection records for the test servers of tests/servers.sh.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/serving_app.h"
#include "common/test_servers.h"
#include "core/config.h"
#include "store/records.h"
#include "web/http.h"

namespace exporttest {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A test server's login from QUORVEL_TEST_{PG,MY}_*; nullopt when the variables are unset.
using ServerEnv = quorvel::testing::ServerLogin;
inline std::optional<ServerEnv> server_env(const std::string& prefix) {
    return quorvel::testing::server_login(prefix);
}

// A client with a signed-in session: the cookie and anti-forgery token ride on every request.
struct Session {
    std::unique_ptr<httplib::Client> http;
    std::string cookie;
    std::string csrf;
    httplib::Headers headers() const;
    httplib::Result get(const std::string& path);
    httplib::Result post_form(const std::string& path, const httplib::Params& form);
    httplib::Result post_json(const std::string& path, const Json& body);
};

class AppFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Rebuilds the application with changed settings (before sessions are made).
    void start(const std::function<void(quorvel::core::Config&)>& tune = {});
    void stop();

    std::int64_t make_user(const std::string& username, bool admin,
                           const std::string& full_name = "");
    std::int64_t make_connection(const std::string& name, const std::string& engine,
                                 const ServerEnv& env, const std::string& default_db);
    Session login(std::int64_t user_id);
    // Every audit record, oldest first.
    std::vector<quorvel::store::QueryLog> logs();

    fs::path dir_;
    quorvel::core::Config cfg_;
    std::unique_ptr<quorvel::web::App> app_;
    quorvel::testing::ServingApp serving_;
    int port_ = 0;
};

// Runs a command through the shell and returns its standard output (and error).
std::string shell(const std::string& cmd, int* status = nullptr);

}  // namespace exporttest
