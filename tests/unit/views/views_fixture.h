// A throw-away store and an in-process server with the account and dashboard routes, plus a
// small visitor that keeps its session cookie and anti-forgery token and can connect from any
// loopback address (the server sees the peer address, which is what the setup and throttle
// rules look at).
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/serving_app.h"
#include "core/config.h"
#include "core/crypto.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/records.h"
#include "views/views.h"
#include "web/http.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

// Points the process-wide store at a fresh SQLite file, so build it before calling make_user or
// sending requests, and keep it alive until the server is done with the folder.
class TempStore {
  public:
    TempStore() {
        char tmpl[] = "/tmp/quorvel-views-XXXXXX";
        // mkdtemp writes the unique suffix into its argument, which is why the template is a
        // writable array. The path is set before upgrade(), which then works on that file.
        dir_ = ::mkdtemp(tmpl);
        store::Db::set_path(dir_ / "quorvel.sqlite");
        store::upgrade();
    }
    ~TempStore() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_;
};

inline store::User make_user(const std::string& name, const std::string& password,
                             bool admin = false, bool system = false, bool active = true) {
    // The unit of work is committed before returning, so the saved user is there for requests
    // handled on the server's threads.
    store::UnitOfWork uow;
    store::User u;
    u.username = name;
    u.is_admin = admin;
    u.is_system = system;
    u.active = active;
    u.set_password(password);
    u.save();
    uow.commit();
    return u;
}

class TestServer {
  public:
    explicit TestServer(const fs::path& instance, bool desktop = false, int threads = 4) {
        // The configuration is complete before set_app_config and the App receive it, and the
        // routes and thread count are in place before serving_ starts listening.
        cfg_.SECRET_KEY = "unit-test-secret-key-0123456789abcdef";
        cfg_.INSTANCE_DIR = instance;
        cfg_.DATA_DIR = instance / "data";
        cfg_.DESKTOP = desktop;
        cfg_.FERNET_KEY = core::new_key();
        core::set_app_config(cfg_);
        app_ = std::make_unique<web::App>(cfg_);
        views::register_auth(*app_);
        views::register_main(*app_);
        views::register_users(*app_);
        views::register_connections(*app_);
        views::register_sql(*app_);
        app_->set_threads(threads);
        serving_.start(*app_);
    }
    int port() const { return serving_.port(); }
    web::App& app() { return *app_; }

  private:
    core::Config cfg_;
    std::unique_ptr<web::App> app_;
    // Declared last so that it is destroyed first, while the app it was started on still exists.
    testing::ServingApp serving_;
};

struct Answer {
    // Stays 0 when no response arrived; the visitor has then already recorded a test failure.
    int status = 0;
    std::string location;
    std::string body;
    // (category, message) of every flash shown on the page.
    std::vector<std::pair<std::string, std::string>> flashes() const {
        std::vector<std::pair<std::string, std::string>> out;
        // [\s\S]*? also crosses line breaks, which a dot would not, and stops at the nearest
        // message element. The message ends at the first "<".
        static const std::regex re(
            R"re(data-flash="([a-z]+)"[\s\S]*?<div class="flex-grow-1">([^<]*)</div>)re");
        for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it)
            out.emplace_back((*it)[1].str(), (*it)[2].str());
        return out;
    }
    // Compares with the text as it stands in the page: entities are not decoded, so a message
    // holding "<" has to be given as "&lt;".
    bool has_flash(const std::string& category, const std::string& message) const {
        for (auto& f : flashes())
            if (f.first == category && f.second == message) return true;
        return false;
    }
};

class Visitor {
  public:
    Visitor(int port, std::string source = "127.0.0.1") : port_(port), source_(std::move(source)) {}

    Answer get(const std::string& path) { return send("GET", path, {}); }
    // Posts a form with the anti-forgery token of the last page seen.
    Answer post(const std::string& path, httplib::Params form) {
        // Params is a multimap, so a csrf_token the caller supplied stays in the form beside this
        // one. Before any page has been loaded the token sent is empty.
        form.emplace("csrf_token", csrf_);
        return send("POST", path, form);
    }
    // Loads the sign-in page for a token, then posts the name and password.
    Answer sign_in(const std::string& name, const std::string& password,
                   const std::string& next = "") {
        get("/login");
        std::string path = "/login";
        // Encoding keeps the target inside one parameter: "/a?b=1" becomes "%2Fa%3Fb%3D1", and an
        // "&" in it cannot start another parameter.
        if (!next.empty()) path += "?next=" + httplib::detail::encode_query_param(next);
        Answer a = post(path, {{"username", name}, {"password", password}});
        if (a.status == 302) get("/dashboard");  // picks up the new session's token
        return a;
    }
    const std::string& cookie() const { return cookie_; }
    const std::string& csrf() const { return csrf_; }
    // Posts a JSON body with the token in the X-CSRFToken header.
    Answer post_json(const std::string& path, const std::string& body) {
        // Unlike send, this does not bind source_, and it leaves cookie_, csrf_ and the answer's
        // location as they were.
        httplib::Client cli("127.0.0.1", port_);
        httplib::Headers headers{{"X-CSRFToken", csrf_}};
        if (!cookie_.empty())
            headers.emplace("Cookie", std::string(web::SESSION_COOKIE) + "=" + cookie_);
        Answer a;
        auto r = cli.Post(path.c_str(), headers, body, "application/json");
        if (!r) {
            ADD_FAILURE() << "POST " << path << " failed: " << httplib::to_string(r.error());
            return a;
        }
        a.status = r->status;
        a.body = r->body;
        return a;
    }
    void set_cookie(const std::string& c) { cookie_ = c; }

  private:
    Answer send(const std::string& method, const std::string& path, const httplib::Params& form) {
        httplib::Client cli("127.0.0.1", port_);
        std::string src = source_;
        // Binding before the connect fixes the peer address the server sees. The port stays 0, so
        // the system picks a free one for each connection.
        cli.set_socket_options([src](socket_t sock) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, src.c_str(), &a.sin_addr);
            ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
        });
        httplib::Headers headers;
        if (!cookie_.empty())
            headers.emplace("Cookie", std::string(web::SESSION_COOKIE) + "=" + cookie_);
        httplib::Result r = method == "GET" ? cli.Get(path.c_str(), headers)
                                            : cli.Post(path.c_str(), headers, form);
        Answer a;
        if (!r) {
            ADD_FAILURE() << method << " " << path << " failed: " << httplib::to_string(r.error());
            return a;
        }
        a.status = r->status;
        a.location = r->get_header_value("Location");
        a.body = r->body;
        if (r->has_header("Set-Cookie")) {
            std::string sc = r->get_header_value("Set-Cookie");
            // With "quorvel_session=abc; HttpOnly" the prefix is 16 characters and the semicolon
            // sits at 19, giving the 3 characters "abc". Without a semicolon the length is huge
            // and substr takes the rest.
            std::string prefix = std::string(web::SESSION_COOKIE) + "=";
            if (sc.rfind(prefix, 0) == 0)
                cookie_ = sc.substr(prefix.size(), sc.find(';') - prefix.size());
        }
        static const std::regex meta(R"re(<meta name="csrf-token" content="([0-9a-f]+)">)re");
        std::smatch m;
        // A page without the tag, such as a bare redirect, leaves the previous token in place.
        if (std::regex_search(a.body, m, meta)) csrf_ = m[1].str();
        return a;
    }

    int port_;
    std::string source_;
    std::string cookie_;
    std::string csrf_;
};

}  // namespace quorvel::testing
