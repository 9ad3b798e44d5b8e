// The browser assets under /static/ and the security headers of every answer. Both belong to the
// HTTP layer: the assets are the embedded copies of static/ (or the files of QUORVEL_ASSETS_DIR),
// sent with an ETag and an hour of caching; the headers keep every page free of inline scripts,
// foreign frames and foreign form targets.
#include <string>

#include "core/assets.h"
#include "web/http.h"

namespace quorvel::web {

namespace {

std::string content_type_for(const std::string& path) {
    auto ends = [&](const char* s) {
        std::string e(s);
        return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".woff")) return "font/woff";
    if (ends(".map") || ends(".json")) return "application/json";
    if (ends(".html")) return "text/html; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace

void App::add_security_headers() {
    server_.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' "
                       "data:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'; "
                       "form-action 'self'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "same-origin");
    });
}

void App::add_static_routes() {
    server_.Get(R"(/static/(.+))", [](const httplib::Request& req, httplib::Response& res) {
        std::string rel = "static/" + req.matches[1].str();
        auto body = core::asset(rel);
        if (!body) {
            res.status = 404;
            res.set_content("404 Not Found\n", "text/plain; charset=utf-8");
            return;
        }
        std::string etag = "\"" + std::to_string(core::asset_mtime(rel)) + "-" +
                           std::to_string(body->size()) + "\"";
        res.set_header("ETag", etag);
        res.set_header("Cache-Control", "public, max-age=3600");
        if (req.get_header_value("If-None-Match") == etag) {
            res.status = 304;
            return;
        }
        res.set_content(*body, content_type_for(rel));
    });
}

}  // namespace quorvel::web
