// The HTTP/1.1 server under the web application: asynchronous connections on Boost.Beast and
// Boost.Asio, handlers on worker pools, optional TLS.
//
// A few I/O threads own every connection; a kept-alive connection waiting for its next request
// costs no thread. Once a request head has arrived, the request goes to one of two worker pools:
// the long pool (statement runs, exports, uploads: routes marked with mark_long) or the short pool
// (everything else), so a burst of long work never keeps sign-in, pages or a Cancel waiting. The
// worker reads the body (after the pre-routing hook has had its say), runs the handler and writes
// the answer; streamed answers and bodies are read and written piece by piece, each piece with its
// own deadline. Requests and answers use cpp-httplib's plain Request and Response structures, so
// handlers written against them keep working.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <regex>
#include <string>

namespace quorvel::web {

// Limits and deadlines of the server. Every one is checked before the bytes it guards are kept.
struct Limits {
    std::size_t header_bytes = 64 * 1024;  // the whole request head; past it: 431
    std::size_t header_count = 100;        // header fields of one request; past it: 431
    // From the first byte of a request head to its end; a slower client gets 408 and is dropped.
    std::chrono::milliseconds head_deadline{10000};
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds idle_timeout{60000};
    std::size_t keep_alive_requests = 1000;  // requests per connection before it is closed
    // Each read of a body piece, and each write of an answer piece: slow but moving clients pass.
    std::chrono::milliseconds body_read_timeout{60000};
    std::chrono::milliseconds write_timeout{60000};
    std::chrono::milliseconds handshake_timeout{10000};  // TLS handshake
};

// A route pattern: an ECMAScript regular expression that must match the whole decoded path.
// A pattern without operator characters can only match its own text, so it is compared as text;
// the expression runs only to fill the groups of a path that matched.
class PathPattern {
  public:
    explicit PathPattern(const std::string& pattern);
    bool matches(const std::string& path) const;
    // As std::regex_match(path, groups, pattern).
    bool matches(const std::string& path, std::smatch& groups) const;

  private:
    std::regex re_;
    std::string text_;
    bool plain_ = false;
};

// One multipart/form-data body, fed in pieces of any size: each part's headers go to on_part,
// its content to on_data, in pieces as they arrive (how the body is cut into pieces changes
// nothing of what the callbacks see). feed is false when the body is malformed or a callback
// refused; the parser is of no further use then. done() tells whether the closing boundary
// has come.
class MultipartParser {
  public:
    explicit MultipartParser(std::string boundary);
    using PartFn = std::function<bool(const httplib::MultipartFormData&)>;
    using DataFn = std::function<bool(const char*, std::size_t)>;
    bool feed(const char* data, std::size_t len, const PartFn& on_part, const DataFn& on_data);
    bool done() const { return state_ == State::done; }

    static constexpr std::size_t MAX_PART_HEAD = 16 * 1024;  // header bytes of one part

  private:
    enum class State { preamble, after_delim, headers, body, done };
    void keep_tail();
    std::string delim_, buf_;
    State state_ = State::preamble;
};

// The boundary named by a multipart Content-Type value; "" when it names none or an unusable
// one (empty, longer than 70 characters).
std::string multipart_boundary(const std::string& content_type);

class Server {
  public:
    enum class HandlerResponse { Handled, Unhandled };
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    using ReaderHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                             const httplib::ContentReader&)>;
    using RoutingHandler =
        std::function<HandlerResponse(const httplib::Request&, httplib::Response&)>;
    using ExceptionHandler =
        std::function<void(const httplib::Request&, httplib::Response&, std::exception_ptr)>;
    using Logger = std::function<void(const httplib::Request&, const httplib::Response&)>;

    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Routes: the pattern must match the whole decoded path; its groups land in req.matches.
    // GET routes also answer HEAD (without the body). A POST route with a reader gets the body
    // unread and reads it itself; such routes always run on the long pool.
    void Get(const std::string& pattern, Handler h);
    void Post(const std::string& pattern, Handler h);
    void Post(const std::string& pattern, ReaderHandler h);
    // A PUT route always reads its body itself (the agent's file return), on the long pool.
    void Put(const std::string& pattern, ReaderHandler h);
    // Requests whose path matches run on the long pool.
    void mark_long(const std::string& pattern);

    // Runs on the worker before the body is read; Handled answers without reading it.
    void set_pre_routing_handler(RoutingHandler h);
    // Runs after every handler (and for unrouted requests), before the answer is written.
    void set_post_routing_handler(Handler h);
    // Runs for every answer with status 400 or more, after the handler.
    void set_error_handler(Handler h);
    void set_exception_handler(ExceptionHandler h);
    // Runs once the answer has been written (or has failed).
    void set_logger(Logger l);

    // Body limit of routes without a reader (0 = none): a larger Content-Length gets 413 before
    // the body is read; a chunked body is cut off with 413 when it passes the limit.
    void set_payload_max_length(std::size_t bytes);
    void set_limits(const Limits& l);
    const Limits& limits() const;
    // Worker counts; set before listening. The long pool defaults to twice the short pool.
    void set_threads(int short_pool, int long_pool = 0);
    // Serves HTTPS on the bound port from now on. Throws std::runtime_error when a file cannot
    // be read or the key does not fit the certificate.
    void set_tls(const std::string& cert_file, const std::string& key_file);
    bool tls() const;

    // Binds with the system's largest listen backlog. Returns the port (port 0 = any free one)
    // or -1 when the address cannot be used.
    int bind_to_any_port(const std::string& host);
    bool bind_to_port(const std::string& host, int port);
    // Serves until stop(); blocks. Returns false when nothing was bound.
    bool listen_after_bind();
    // Safe from any thread; makes listen_after_bind return. Open connections are dropped.
    void stop();
    bool is_running() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::web
