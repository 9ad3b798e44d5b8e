// An in-process web::App serving on a random loopback port from a thread of its own, for tests
// that talk to the real HTTP stack. Build the App and register its routes first, then start.
#pragma once
#include <chrono>
#include <stdexcept>
#include <thread>

#include "web/http.h"

namespace quorvel::testing {

class ServingApp {
  public:
    ServingApp() = default;
    explicit ServingApp(web::App& app) { start(app); }
    ServingApp(const ServingApp&) = delete;
    ServingApp& operator=(const ServingApp&) = delete;
    ~ServingApp() { stop(); }

    // Binds 127.0.0.1 on a free port and serves until stop(). Returns once the server accepts
    // connections (a stop() before that would be lost); throws when it does not within 30 s.
    void start(web::App& app) {
        stop();
        app_ = &app;
        port_ = app.bind("127.0.0.1", 0);
        if (port_ <= 0) throw std::runtime_error("the test server could not bind a port");
        thread_ = std::thread([this] { app_->listen_after_bind(); });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!app.server().is_running()) {
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("the test server did not start listening");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Stops serving and waits for the server thread; the App stays usable for a new start().
    void stop() {
        if (app_) app_->stop();
        if (thread_.joinable()) thread_.join();
        app_ = nullptr;
    }
    int port() const { return port_; }

  private:
    web::App* app_ = nullptr;
    std::thread thread_;
    int port_ = -1;
};

}  // namespace quorvel::testing
