// A loopback server with the editor's routes and a client that signs in like a browser: it keeps
// the session cookie and sends the anti-forgery token with every POST.
#pragma once
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "common/serving_app.h"
#include "core/config.h"
#include "store/records.h"
#include "views/views.h"
#include "web/http.h"

namespace quorvel::sqlsession::test {

// web::App with register_sql and GET /test/login, which signs in the given user and answers the
// session's anti-forgery token.
class TestServer {
  public:
    TestServer(const core::Config& cfg, const store::User& user, int threads = 8) : app(cfg) {
        views::register_sql(app);
        std::int64_t uid = user.id;
        app.get("/test/login", web::Guard::none, [uid](web::Ctx& ctx) {
            auto u = store::User::find(uid);
            ctx.login(*u);
            ctx.json(nlohmann::json{{"csrf", ctx.csrf_token()}});
        });
        app.set_threads(threads);
        serving.start(app);
        port = serving.port();
    }
    web::App app;
    testing::ServingApp serving;
    int port = -1;
};

class HttpClient {
  public:
    explicit HttpClient(int port) : cli_("127.0.0.1", port) { cli_.set_read_timeout(120, 0); }
    // A second client of the same signed-in browser.
    HttpClient(int port, const HttpClient& same) : HttpClient(port) {
        cookie_ = same.cookie_;
        csrf_ = same.csrf_;
    }

    void login() {
        auto res = cli_.Get("/test/login");
        if (!res) throw std::runtime_error("login request failed");
        take_cookie(*res);
        csrf_ = nlohmann::json::parse(res->body)["csrf"];
    }

    std::pair<int, nlohmann::json> post(const std::string& path, const nlohmann::json& body) {
        return post_raw(path, body.dump(), true);
    }
    // With parse false the reply is left in last_body() unparsed.
    std::pair<int, nlohmann::json> post_raw(const std::string& path, const std::string& body,
                                            bool with_token, const char* type = "application/json",
                                            bool parse = true) {
        httplib::Headers h{{"Cookie", cookie_}};
        if (with_token) h.emplace("X-CSRFToken", csrf_);
        if (!accept_encoding_.empty()) h.emplace("Accept-Encoding", accept_encoding_);
        auto res = cli_.Post(path, h, body, type);
        return answer(res, parse);
    }
    std::pair<int, nlohmann::json> post_form(const std::string& path, const std::string& form) {
        return post_raw(path, form, true, "application/x-www-form-urlencoded");
    }
    std::pair<int, nlohmann::json> get(const std::string& path) {
        auto res = cli_.Get(path, httplib::Headers{{"Cookie", cookie_}});
        return answer(res);
    }
    // Sent as Accept-Encoding with every POST ("identity" asks for an uncompressed answer);
    // empty leaves the library's default.
    void set_accept_encoding(std::string v) { accept_encoding_ = std::move(v); }
    // Keeps one connection open across requests, as a browser does (off by default: each
    // request then comes on a fresh connection).
    void set_keep_alive(bool on) {
        cli_.set_keep_alive(on);
        cli_.set_tcp_nodelay(on);  // as browsers do; else the body waits for a delayed ACK
    }
    // The signed-in browser's cookie ("name=value") and anti-forgery token.
    const std::string& cookie() const { return cookie_; }
    const std::string& csrf() const { return csrf_; }
    // The raw body of the last answer (for size measurements).
    const std::string& last_body() const { return last_body_; }

  private:
    std::pair<int, nlohmann::json> answer(const httplib::Result& res, bool parse = true) {
        if (!res) return {0, nlohmann::json()};
        take_cookie(*res);
        last_body_ = res->body;
        if (!parse) return {res->status, nlohmann::json()};
        return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
    }
    void take_cookie(const httplib::Response& res) {
        for (auto it = res.headers.find("Set-Cookie");
             it != res.headers.end() && it->first == "Set-Cookie"; ++it) {
            std::string v = it->second;
            auto semi = v.find(';');
            if (semi != std::string::npos) v = v.substr(0, semi);
            if (v.rfind(web::SESSION_COOKIE, 0) == 0) cookie_ = v;
        }
    }
    httplib::Client cli_;
    std::string cookie_;
    std::string csrf_;
    std::string last_body_;
    std::string accept_encoding_;
};

}  // namespace quorvel::sqlsession::test
