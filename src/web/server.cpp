// The Beast server behind web::Server (see server.h for the threading model).
//
// A connection lives on its own strand. The I/O threads wait for a request head (idle time-out
// first, then the head deadline once its first byte has come), then hand the connection to a
// worker. The worker blocks on asynchronous operations that the I/O threads carry out (each one
// with its own deadline), so a handler can read its body and stream its answer with plain calls
// while no thread is ever spent on a connection between requests. One request per connection is
// in flight at a time: pipelined requests wait in the read buffer and are answered in order.
#include "web/server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <zlib.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"

namespace quorvel::web {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t kPiece = 1 << 20;  // body reads and answer writes

// A fixed set of threads running queued tasks in order of arrival. Idle workers take tasks last
// in, first out: the worker that finished most recently gets the next task. A client that asks
// again and again (the editor's runs, a page and its assets) thus meets the thread it met last,
// with its processor caches, its store session's page cache and its allocator arena still warm;
// handing each request to the worker that waited longest instead made a 1000-row run's handler
// about a third slower.
class Pool {
  public:
    void start(int n, const char* name) {
        for (int i = 0; i < n; ++i) slots_.emplace_back();
        for (int i = 0; i < n; ++i)
            threads_.emplace_back([this, name, i] {
                pthread_setname_np(pthread_self(),
                                   (std::string(name) + std::to_string(i)).substr(0, 15).c_str());
                run(slots_[static_cast<std::size_t>(i)]);
            });
    }
    void post(std::function<void()> task) {
        std::unique_lock lk(mu_);
        if (!idle_.empty()) {
            Slot* worker = idle_.back();
            idle_.pop_back();
            worker->task = std::move(task);
            lk.unlock();
            worker->wake.notify_one();
            return;
        }
        tasks_.push_back(std::move(task));
        ++queued_;
    }
    bool nothing_queued() const { return queued_ == 0; }
    void join() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        for (auto& s : slots_) s.wake.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
        std::lock_guard lk(mu_);
        tasks_.clear();
        idle_.clear();
    }

  private:
    struct Slot {
        std::condition_variable wake;
        std::function<void()> task;  // handed over by post while the worker was idle
    };
    // A worker is idle (on idle_) only while no task is queued: post hands a task to an idle
    // worker when there is one, and queues it only when every worker is busy.
    void run(Slot& me) {
        std::unique_lock lk(mu_);
        for (;;) {
            if (done_) return;
            std::function<void()> task;
            if (me.task) {
                task = std::move(me.task);
                me.task = nullptr;
            } else if (!tasks_.empty()) {
                task = std::move(tasks_.front());
                tasks_.pop_front();
                --queued_;
            } else {
                idle_.push_back(&me);
                me.wake.wait(lk, [&] { return done_ || me.task; });
                continue;
            }
            lk.unlock();
            task();
            lk.lock();
        }
    }
    std::mutex mu_;
    std::deque<std::function<void()>> tasks_;
    std::deque<Slot> slots_;   // one per thread; a deque never moves them
    std::vector<Slot*> idle_;  // idle workers, the most recently idle last
    std::vector<std::thread> threads_;
    std::atomic<int> queued_{0};
    bool done_ = false;
};

struct Route {
    PathPattern pattern;
    Server::Handler handler;
    Server::ReaderHandler reader;
};

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// name="x"; filename="y" (quoted or bare) out of a Content-Disposition value.
std::string disposition_param(const std::string& value, const std::string& key) {
    std::size_t pos = 0;
    while ((pos = value.find(';', pos)) != std::string::npos) {
        ++pos;
        while (pos < value.size() && value[pos] == ' ') ++pos;
        auto eq = value.find('=', pos);
        if (eq == std::string::npos) return "";
        if (lower(value.substr(pos, eq - pos)) != key) continue;
        std::size_t v = eq + 1;
        if (v < value.size() && value[v] == '"') {
            auto close = value.find('"', v + 1);
            return value.substr(v + 1,
                                close == std::string::npos ? std::string::npos : close - v - 1);
        }
        auto end = value.find(';', v);
        return value.substr(v, end == std::string::npos ? std::string::npos : end - v);
    }
    return "";
}

// The header lines of one part; false without a Content-Disposition.
bool parse_part_headers(const std::string& block, httplib::MultipartFormData& part) {
    std::size_t pos = 0;
    bool disposition = false;
    while (pos < block.size()) {
        auto end = block.find("\r\n", pos);
        if (end == std::string::npos) end = block.size();
        std::string line = block.substr(pos, end - pos);
        pos = end + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-disposition") {
            disposition = true;
            part.name = disposition_param(value, "name");
            part.filename = disposition_param(value, "filename");
        } else if (name == "content-type") {
            part.content_type = value;
        }
    }
    return disposition;
}

std::string reason_for(int status) {
    auto r = http::obsolete_reason(static_cast<http::status>(status));
    return r.empty() ? std::string("Unknown") : std::string(r);
}

// One request as the worker sees it: blocking reads of its body and writes of its answer.
class Exchange {
  public:
    virtual ~Exchange() = default;
    // Calls `sink` with the body in pieces of at most 1 MiB. Returns false when the body broke
    // off, timed out or the sink refused a piece; `*timed_out` tells the first case apart.
    virtual bool read_body(const std::function<bool(const char*, std::size_t)>& sink,
                           bool* timed_out) = 0;
    virtual bool body_done() const = 0;
    virtual bool write(const std::vector<net::const_buffer>& pieces) = 0;
    virtual bool is_tls() const = 0;
    virtual bool keep_alive() const = 0;
};

}  // namespace

// ---------------------------------------------------------------- route patterns

PathPattern::PathPattern(const std::string& pattern) : re_(pattern), text_(pattern) {
    plain_ = pattern.find_first_of("^$\\.*+?()[]{}|") == std::string::npos;
}

bool PathPattern::matches(const std::string& path) const {
    return plain_ ? path == text_ : std::regex_match(path, re_);
}

bool PathPattern::matches(const std::string& path, std::smatch& groups) const {
    if (plain_ && path != text_) return false;
    return std::regex_match(path, groups, re_);
}

// ---------------------------------------------------------------- multipart bodies

MultipartParser::MultipartParser(std::string boundary) : delim_("\r\n--" + std::move(boundary)) {
    buf_ = "\r\n";  // the first boundary has no line break before it
}

bool MultipartParser::feed(const char* data, std::size_t len, const PartFn& on_part,
                           const DataFn& on_data) {
    buf_.append(data, len);
    for (;;) {
        if (state_ == State::preamble) {
            auto at = buf_.find(delim_);
            if (at == std::string::npos) {
                keep_tail();
                return true;
            }
            buf_.erase(0, at + delim_.size());
            state_ = State::after_delim;
        } else if (state_ == State::after_delim) {
            if (buf_.size() < 2) return true;
            if (buf_.compare(0, 2, "--") == 0) {
                state_ = State::done;
                buf_.clear();
                return true;
            }
            if (buf_.compare(0, 2, "\r\n") != 0) return false;
            buf_.erase(0, 2);
            state_ = State::headers;
        } else if (state_ == State::headers) {
            // The same verdict whether the head came in one piece or in many: too long when
            // its end lies past the limit (unseen, it starts at buf_.size() - 3 at the earliest).
            auto end = buf_.find("\r\n\r\n");
            if (end == std::string::npos) return buf_.size() <= MAX_PART_HEAD + 3;
            if (end > MAX_PART_HEAD) return false;
            httplib::MultipartFormData part;
            if (!parse_part_headers(buf_.substr(0, end + 2), part)) return false;
            buf_.erase(0, end + 4);
            state_ = State::body;
            if (!on_part(part)) return false;
        } else if (state_ == State::body) {
            auto at = buf_.find(delim_);
            if (at == std::string::npos) {
                // Everything but a possible start of the delimiter is content.
                std::size_t safe =
                    buf_.size() >= delim_.size() ? buf_.size() - delim_.size() + 1 : 0;
                if (safe && !on_data(buf_.data(), safe)) return false;
                buf_.erase(0, safe);
                return true;
            }
            if (at && !on_data(buf_.data(), at)) return false;
            buf_.erase(0, at + delim_.size());
            state_ = State::after_delim;
        } else {
            buf_.clear();  // the epilogue is ignored
            return true;
        }
    }
}

void MultipartParser::keep_tail() {
    if (buf_.size() > delim_.size()) buf_.erase(0, buf_.size() - delim_.size());
}

std::string multipart_boundary(const std::string& content_type) {
    auto at = content_type.find("boundary=");
    if (at == std::string::npos) return "";
    std::string b = content_type.substr(at + 9);
    b = b.substr(0, b.find(';'));
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    if (b.empty() || b.size() > 70) return "";
    return b;
}

// ---------------------------------------------------------------- server state

struct Server::Impl {
    net::io_context io;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    tcp::acceptor acceptor{io};
    std::optional<ssl::context> tls;
    std::vector<Route> get_routes, post_routes, put_routes;
    std::vector<PathPattern> long_routes;
    RoutingHandler pre_routing;
    Handler post_routing, error_handler;
    ExceptionHandler exception_handler;
    Logger logger;
    Limits limits;
    std::size_t payload_max = 0;
    int short_threads = 32, long_threads = 0;
    Pool short_pool, long_pool;
    std::atomic<bool> running{false}, stopped{false};
    std::atomic<bool> trim_pending{false};
    std::atomic<int> long_active{0};  // long requests queued or running

    void accept();
    template <class Stream>
    void start_connection(tcp::socket socket);
    bool is_long(const httplib::Request& req) const;
    const Route* find(const httplib::Request& req, httplib::Request& mreq) const;
    // Serves one request; returns whether the connection may carry another.
    bool serve(Exchange& ex, httplib::Request& req);
    void after_long_work();
};

namespace {

// Blocks the calling worker until the operation started by `start` (on the connection's strand)
// completes. Gives up when the server stops, whose I/O threads then run nothing more.
template <class Executor, class Start>
std::pair<error_code, std::size_t> wait_for(Server::Impl& srv, const Executor& ex, Start start) {
    auto done = std::make_shared<std::promise<std::pair<error_code, std::size_t>>>();
    auto result = done->get_future();
    net::dispatch(ex, [start = std::move(start), done]() mutable {
        start([done](error_code ec, std::size_t n) { done->set_value({ec, n}); });
    });
    while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
        if (srv.stopped) return {net::error::operation_aborted, 0};
    return result.get();
}

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>>, public Exchange {
  public:
    template <class... Args>
    Connection(Server::Impl& srv, Args&&... args)
        : srv_(srv), stream_(std::forward<Args>(args)...) {}

    void start() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            error_code ec;
            stream_.socket().non_blocking(true, ec);
            next_request();
        } else {
            beast::get_lowest_layer(stream_).expires_after(srv_.limits.handshake_timeout);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](error_code ec) {
                                        if (ec) return self->close();
                                        self->next_request();
                                    });
        }
    }

    // Exchange, on the worker.
    bool read_body(const std::function<bool(const char*, std::size_t)>& sink,
                   bool* timed_out) override {
        if (timed_out) *timed_out = false;
        if (parser_->is_done()) return true;
        if (!continue_sent_ &&
            beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            continue_sent_ = true;
            static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!write({net::buffer(cont)})) return false;
        }
        if (!piece_) piece_ = std::make_unique<char[]>(kPiece);
        while (!parser_->is_done()) {
            auto& body = parser_->get().body();
            body.data = piece_.get();
            body.size = kPiece;
            error_code ec;
            parser_->eager(true);
            while (!ec && !parser_->is_done() && body.size > 0) {
                // Bytes already buffered (a small form or JSON body comes with its head) are
                // parsed right here.
                if (buffer_.size() > 0) {
                    std::size_t used = parser_->put(buffer_.data(), ec);
                    buffer_.consume(used);
                    if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
                    if (ec || used > 0) continue;
                }
                if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
                    ec = read_more();
                } else {
                    auto [e, n] = wait_for(srv_, stream_.get_executor(), [this](auto handler) {
                        arm(srv_.limits.body_read_timeout);
                        http::async_read(stream_, buffer_, *parser_,
                                         [this, handler = std::move(handler)](
                                             error_code e, std::size_t k) mutable {
                                             timer_.cancel();
                                             handler(e, k);
                                         });
                    });
                    ec = e == http::error::need_buffer ? error_code{} : e;
                }
            }
            if (ec) {
                if (timed_out) *timed_out = timed_out_;
                body_broken_ = true;  // the answer can still be written
                return false;
            }
            std::size_t got = kPiece - body.size;
            if (got && !sink(piece_.get(), got)) return false;
        }
        return true;
    }
    bool body_done() const override { return parser_->is_done() && !body_broken_; }
    bool write(const std::vector<net::const_buffer>& pieces) override {
        if (broken_) return false;
        beast::buffers_suffix<std::vector<net::const_buffer>> rest(pieces);
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            // Plain sockets are written straight from the worker (the socket is non-blocking;
            // a full send buffer is waited out with poll), which costs no trip through the I/O
            // threads. The worker is taken for the answer's time either way.
            auto& sock = stream_.socket();
            while (beast::buffer_bytes(rest) > 0) {
                error_code ec;
                std::size_t sent = sock.write_some(rest, ec);
                if (!ec) {
                    rest.consume(sent);
                    continue;
                }
                if ((ec != net::error::would_block && ec != net::error::try_again) ||
                    !wait_ready(POLLOUT, srv_.limits.write_timeout)) {
                    broken_ = true;
                    return false;
                }
            }
            return true;
        } else {
            auto [ec, n] = wait_for(srv_, stream_.get_executor(), [this, &rest](auto handler) {
                beast::get_lowest_layer(stream_).expires_after(srv_.limits.write_timeout);
                net::async_write(stream_, rest, std::move(handler));
            });
            if (ec) broken_ = true;
            return !ec;
        }
    }
    // Waits until the plain socket is readable or writable; false on the deadline or a stop.
    bool wait_ready(short events, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (srv_.stopped) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{beast::get_lowest_layer(stream_).socket().native_handle(), events, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 200)));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }
    // One non-blocking read of a plain socket into the buffer, waiting for the body deadline.
    error_code read_more() {
        auto& sock = beast::get_lowest_layer(stream_).socket();
        timed_out_ = false;
        for (;;) {
            error_code ec;
            std::size_t n = sock.read_some(buffer_.prepare(64 * 1024), ec);
            if (!ec) {
                buffer_.commit(n);
                return {};
            }
            if (ec != net::error::would_block && ec != net::error::try_again) return ec;
            if (!wait_ready(POLLIN, srv_.limits.body_read_timeout)) {
                timed_out_ = !srv_.stopped;
                return beast::error::timeout;
            }
        }
    }
    bool is_tls() const override { return !std::is_same_v<Stream, beast::tcp_stream>; }
    bool keep_alive() const override {
        // The answer says so when it is the connection's last (its request count is reached).
        return parser_->keep_alive() && served_ + 1 < srv_.limits.keep_alive_requests &&
               !srv_.stopped;
    }

  private:
    void next_request() {
        if (srv_.stopped) return close();
        if (buffer_.size() > 0) return read_head();
        // Between requests only the idle time-out runs; the head deadline starts with a byte.
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            // An idle connection keeps no buffer: it waits for the socket to become readable.
            // (A TLS stream may hold decrypted bytes the socket does not show, so it reads.)
            parser_.reset();
            req_ = httplib::Request();
            buffer_.shrink_to_fit();
            arm(srv_.limits.idle_timeout);
            stream_.socket().async_wait(tcp::socket::wait_read,
                                        [self = this->shared_from_this()](error_code ec) {
                                            self->timer_.cancel();
                                            if (ec || self->timed_out_) return self->close();
                                            self->read_head();
                                        });
            return;
        }
        beast::get_lowest_layer(stream_).expires_after(srv_.limits.idle_timeout);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](error_code ec, std::size_t n) {
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->read_head();
                                });
    }

    void read_head() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(srv_.limits.header_bytes));
        parser_->body_limit(boost::none);  // routes count their own bytes (see Impl::serve)
        continue_sent_ = false;
        beast::get_lowest_layer(stream_).expires_never();
        arm(srv_.limits.head_deadline);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](error_code ec, std::size_t) {
                                    self->timer_.cancel();
                                    self->on_head(ec);
                                });
    }

    // Read deadlines run on a timer of their own that cancels the read, so the connection is
    // still open for the 408 (the stream's own expiry would close it).
    void arm(std::chrono::milliseconds ms) {
        timed_out_ = false;
        timer_.expires_after(ms);
        timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (ec) return;
            self->timed_out_ = true;
            error_code e;
            beast::get_lowest_layer(self->stream_).socket().cancel(e);
        });
    }

    void on_head(error_code ec) {
        if (timed_out_) return refuse(408);
        if (ec == http::error::end_of_stream || ec == net::error::eof ||
            ec == net::error::connection_reset)
            return close();
        if (ec == http::error::header_limit) return refuse(431);
        if (ec) return refuse(400);
        auto& head = parser_->get();
        std::size_t fields = 0;
        for (auto it = head.begin(); it != head.end(); ++it) ++fields;
        if (fields > srv_.limits.header_count) return refuse(431);

        build_request();
        dispatch_request();
    }

    // The request structure out of the parsed head.
    void build_request() {
        auto& head = parser_->get();
        req_ = httplib::Request();
        req_.method = std::string(head.method_string());
        req_.target = std::string(head.target());
        req_.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        for (auto it = head.begin(); it != head.end(); ++it)
            req_.headers.emplace(std::string(it->name_string()), std::string(it->value()));
        std::string path = req_.target;
        // An absolute-form target ("http://host/path") is served by its path.
        if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
            auto slash = path.find('/', path.find("//") + 2);
            path = slash == std::string::npos ? "/" : path.substr(slash);
        }
        auto q = path.find('?');
        if (q != std::string::npos) {
            httplib::detail::parse_query_text(path.substr(q + 1), req_.params);
            path = path.substr(0, q);
        }
        req_.path = httplib::detail::decode_url(path, false);
        // A connection's two addresses stay what they were: asked for once.
        if (!addresses_known_) {
            error_code e;
            auto& sock = beast::get_lowest_layer(stream_).socket();
            auto remote = sock.remote_endpoint(e);
            if (!e) {
                remote_addr_ = remote.address().to_string();
                remote_port_ = remote.port();
            }
            auto local = sock.local_endpoint(e);
            if (!e) {
                local_addr_ = local.address().to_string();
                local_port_ = local.port();
            }
            addresses_known_ = true;
        }
        req_.remote_addr = remote_addr_;
        req_.remote_port = remote_port_;
        req_.local_addr = local_addr_;
        req_.local_port = local_port_;
        // No deadline while the worker has the connection; each of its operations sets one.
        beast::get_lowest_layer(stream_).expires_never();
    }

    void dispatch_request() {
        bool is_long = srv_.is_long(req_);
        if (is_long) ++srv_.long_active;
        (is_long ? srv_.long_pool : srv_.short_pool)
            .post([self = this->shared_from_this(), is_long] { self->work(is_long); });
    }

    // On a worker: serves the request, then the ones that follow at once on a plain
    // connection, then gives the connection back to the I/O threads.
    void work(bool is_long) {
        for (;;) {
            bool again = false;
            try {
                again = srv_.serve(*this, req_);
            } catch (const std::exception& ex) {
                core::log_error("HTTP connection failed: {}", ex.what());
            }
            if (is_long) srv_.after_long_work();
            auto self = this->shared_from_this();
            if (!again || ++served_ >= srv_.limits.keep_alive_requests) {
                net::post(stream_.get_executor(), [self] { self->close(); });
                return;
            }
            if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
                Next next = next_inline(is_long);
                if (next == Next::serve) continue;
                if (next == Next::handled) return;
                // Nothing else is pending on the connection, so the wait for its next request
                // is started from here, without waking an I/O thread first.
                next_request();
                return;
            }
            net::post(stream_.get_executor(), [self] { self->next_request(); });
            return;
        }
    }

    // A client that asks again at once (a poll loop, a page's assets, a script) is served on
    // the same worker when its next head is complete within a millisecond, belongs to the same
    // pool and that pool has nothing waiting; anything else goes the usual way through the I/O
    // threads.
    enum class Next { none, serve, handled };
    Next next_inline(bool on_long) {
        if (!(on_long ? srv_.long_pool : srv_.short_pool).nothing_queued() || srv_.stopped)
            return Next::none;
        auto& sock = stream_.socket();
        if (buffer_.size() == 0) {
            pollfd p{sock.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 1) <= 0) return Next::none;
            error_code ec;
            std::size_t n = sock.read_some(buffer_.prepare(8192), ec);
            if (ec) return Next::none;  // the I/O threads see the same state and act on it
            buffer_.commit(n);
        }
        auto text = buffer_.data();
        std::string_view bytes(static_cast<const char*>(text.data()), text.size());
        if (bytes.find("\r\n\r\n") == std::string_view::npos) return Next::none;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(srv_.limits.header_bytes));
        parser_->body_limit(boost::none);
        continue_sent_ = false;
        error_code ec;
        std::size_t used = parser_->put(buffer_.data(), ec);
        if (ec || !parser_->is_header_done()) {
            parser_.reset();  // the I/O threads parse it again and answer the fault
            return Next::none;
        }
        buffer_.consume(used);
        std::size_t fields = 0;
        for (auto it = parser_->get().begin(); it != parser_->get().end(); ++it) ++fields;
        if (fields > srv_.limits.header_count) {
            net::post(stream_.get_executor(),
                      [self = this->shared_from_this()] { self->refuse(431); });
            return Next::handled;
        }
        build_request();
        bool is_long = srv_.is_long(req_);
        if (is_long != on_long) {
            dispatch_request();  // the other pool's work
            return Next::handled;
        }
        if (is_long) ++srv_.long_active;
        return Next::serve;
    }

    // A request that cannot be served: a short plain answer, then the connection is closed.
    void refuse(int status) {
        auto text = std::make_shared<std::string>(
            "HTTP/1.1 " + std::to_string(status) + " " + reason_for(status) +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
            std::to_string(reason_for(status).size() + 5) + "\r\n\r\n" + std::to_string(status) +
            " " + reason_for(status) + "\n");
        core::log_line("HTTP",
                       fmt::format("refused {} from the connection's request head", status));
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
        net::async_write(
            stream_, net::buffer(*text),
            [self = this->shared_from_this(), text](error_code, std::size_t) { self->close(); });
    }

    // Ends the connection after what was written has gone out: the sending side closes first
    // and what the client still sends is read and dropped for a moment, because closing with
    // unread bytes would reset the connection and could destroy the answer in flight.
    void close() {
        timer_.cancel();
        auto& lowest = beast::get_lowest_layer(stream_);
        error_code ec;
        lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            lowest.socket().close(ec);
            return;
        }
        lowest.expires_after(std::chrono::seconds(1));
        drain(0);
    }
    void drain(std::size_t so_far) {
        static char sink[16384];  // what is drained is never looked at
        beast::get_lowest_layer(stream_).async_read_some(
            net::buffer(sink, sizeof sink),
            [self = this->shared_from_this(), so_far](error_code ec, std::size_t n) {
                if (ec || so_far + n > 4 * kPiece) {
                    error_code e;
                    beast::get_lowest_layer(self->stream_).socket().close(e);
                    return;
                }
                self->drain(so_far + n);
            });
    }

    Server::Impl& srv_;
    Stream stream_;
    net::steady_timer timer_{stream_.get_executor()};
    bool timed_out_ = false;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::unique_ptr<char[]> piece_;
    httplib::Request req_;
    bool addresses_known_ = false;
    std::string remote_addr_, local_addr_;
    int remote_port_ = -1, local_port_ = -1;
    std::size_t served_ = 0;
    bool continue_sent_ = false;
    bool broken_ = false;       // a write failed: nothing more goes out
    bool body_broken_ = false;  // the body cannot be read on
};

// A sink whose writes go out as pieces of the answer, chunked or not.
struct SinkState {
    Exchange* ex;
    bool chunked = false;
    bool failed = false;
    bool finished = false;
    std::uint64_t written = 0;
};

void bind_sink(httplib::DataSink& sink, SinkState& st) {
    sink.write = [&st](const char* data, std::size_t len) {
        if (st.failed) return false;
        if (len == 0) return true;
        if (st.chunked) {
            char size[24];
            int n = std::snprintf(size, sizeof size, "%zx\r\n", len);
            static const char crlf[] = "\r\n";
            if (!st.ex->write({net::buffer(size, static_cast<std::size_t>(n)),
                               net::buffer(data, len), net::buffer(crlf, 2)}))
                st.failed = true;
        } else if (!st.ex->write({net::buffer(data, len)})) {
            st.failed = true;
        }
        if (!st.failed) st.written += len;
        return !st.failed;
    };
    sink.done = [&st] {
        if (st.finished || st.failed) return;
        st.finished = true;
        if (st.chunked) {
            static const std::string last = "0\r\n\r\n";
            if (!st.ex->write({net::buffer(last)})) st.failed = true;
        }
    };
    sink.is_writable = [&st] { return !st.failed; };
}

// One "bytes=a-b" range over a body of `size` bytes, or nothing when the header asks for
// anything else (several ranges, other units, unsatisfiable).
std::optional<std::pair<std::size_t, std::size_t>> single_range(const std::string& h,
                                                                std::size_t size) {
    if (h.rfind("bytes=", 0) != 0 || h.find(',') != std::string::npos || size == 0)
        return std::nullopt;
    std::string range_text = h.substr(6);
    auto dash = range_text.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a = range_text.substr(0, dash), b = range_text.substr(dash + 1);
    auto digits = [](const std::string& s) {
        return !s.empty() && s.size() < 19 &&
               s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (a.empty()) {
        if (!digits(b)) return std::nullopt;
        std::size_t n = std::stoull(b);
        if (n == 0) return std::nullopt;
        return std::make_pair(n >= size ? 0 : size - n, size - 1);
    }
    if (!digits(a) || (!b.empty() && !digits(b))) return std::nullopt;
    std::size_t first = std::stoull(a);
    std::size_t last = b.empty() ? size - 1 : std::min<std::size_t>(std::stoull(b), size - 1);
    if (first >= size || last < first) return std::nullopt;
    return std::make_pair(first, last);
}

// Answers worth compressing: text of any kind.
bool compressible(const std::string& type) {
    return type.rfind("text/", 0) == 0 || type.find("json") != std::string::npos ||
           type.find("javascript") != std::string::npos || type.find("svg") != std::string::npos ||
           type.find("xml") != std::string::npos;
}

std::optional<std::string> gzip(const std::string& in) {
    z_stream zs{};
    if (deflateInit2(&zs, 5, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace

void Server::Impl::accept() {
    acceptor.async_accept(net::make_strand(io), [this](error_code ec, tcp::socket socket) {
        if (stopped) return;
        if (!ec) {
            error_code e;
            socket.set_option(tcp::no_delay(true), e);
            if (tls)
                start_connection<beast::ssl_stream<beast::tcp_stream>>(std::move(socket));
            else
                start_connection<beast::tcp_stream>(std::move(socket));
        } else if (ec == net::error::operation_aborted) {
            return;
        }
        accept();
    });
}

template <class Stream>
void Server::Impl::start_connection(tcp::socket socket) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        std::make_shared<Connection<Stream>>(*this, std::move(socket))->start();
    } else {
        std::make_shared<Connection<Stream>>(*this, std::move(socket), *tls)->start();
    }
}

bool Server::Impl::is_long(const httplib::Request& req) const {
    if (req.method == "POST" || req.method == "PUT")
        for (auto& r : req.method == "PUT" ? put_routes : post_routes)
            if (r.reader && r.pattern.matches(req.path)) return true;
    for (auto& p : long_routes)
        if (p.matches(req.path)) return true;
    return false;
}

const Route* Server::Impl::find(const httplib::Request& req, httplib::Request& mreq) const {
    const std::vector<Route>* routes = nullptr;
    if (req.method == "GET" || req.method == "HEAD") routes = &get_routes;
    if (req.method == "POST") routes = &post_routes;
    if (req.method == "PUT") routes = &put_routes;
    if (!routes) return nullptr;
    for (auto& r : *routes)
        if (r.pattern.matches(mreq.path, mreq.matches)) return &r;
    return nullptr;
}

void Server::Impl::after_long_work() {
    // Exports and statement runs allocate on many threads; the freed memory is given back once
    // the long pool has gone idle, at most every two seconds (a trim costs about a millisecond
    // and the next requests fault their pages in again, so never after every request).
    if (--long_active > 0 || trim_pending.exchange(true)) return;
    auto timer = std::make_shared<net::steady_timer>(io, std::chrono::seconds(2));
    timer->async_wait([this, timer](error_code ec) {
        trim_pending = false;
        if (!ec && long_active == 0) malloc_trim(0);
    });
}

bool Server::Impl::serve(Exchange& ex, httplib::Request& req) {
    httplib::Response res;
    bool routed = false;
    bool close = false;
    bool head = req.method == "HEAD";
    try {
        if (pre_routing && pre_routing(req, res) == HandlerResponse::Handled) {
            routed = true;
        } else if (const Route* route = find(req, req)) {
            routed = true;
            if (route->reader) {
                auto content = [&ex](httplib::ContentReceiver receiver) {
                    return ex.read_body(
                        [&](const char* d, std::size_t n) { return receiver(d, n); }, nullptr);
                };
                auto multipart = [&ex, &req](httplib::MultipartContentHeader on_header,
                                             httplib::ContentReceiver receiver) {
                    std::string boundary = multipart_boundary(req.get_header_value("Content-Type"));
                    if (!req.is_multipart_form_data() || boundary.empty()) return false;
                    MultipartParser parser(boundary);
                    bool ok = ex.read_body(
                        [&](const char* d, std::size_t n) {
                            return parser.feed(d, n, on_header, [&](const char* p, std::size_t m) {
                                return receiver(p, m);
                            });
                        },
                        nullptr);
                    return ok && parser.done();
                };
                route->reader(req, res, httplib::ContentReader(content, multipart));
            } else {
                // The body is kept in memory: it is bounded by the payload limit.
                bool too_big = false, timed_out = false;
                bool ok = ex.read_body(
                    [&](const char* d, std::size_t n) {
                        if (payload_max && req.body.size() + n > payload_max) {
                            too_big = true;
                            return false;
                        }
                        req.body.append(d, n);
                        return true;
                    },
                    &timed_out);
                if (!ok) {
                    res.status = too_big ? 413 : timed_out ? 408 : 400;
                    res.set_header("Connection", "close");
                } else {
                    std::string type = req.get_header_value("Content-Type");
                    if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
                        httplib::detail::parse_query_text(req.body, req.params);
                    } else if (req.is_multipart_form_data()) {
                        std::string boundary = multipart_boundary(type);
                        MultipartParser parser(boundary);
                        httplib::MultipartFormData* current = nullptr;
                        bool good = !boundary.empty() &&
                                    parser.feed(
                                        req.body.data(), req.body.size(),
                                        [&](const httplib::MultipartFormData& part) {
                                            current = &req.files.emplace(part.name, part)->second;
                                            return true;
                                        },
                                        [&](const char* d, std::size_t n) {
                                            if (current) current->content.append(d, n);
                                            return true;
                                        }) &&
                                    parser.done();
                        if (!good) {
                            req.files.clear();
                            res.status = 400;
                        }
                    }
                    if (res.status == -1) route->handler(req, res);
                }
            }
        }
    } catch (...) {
        res = httplib::Response();
        if (exception_handler) {
            exception_handler(req, res, std::current_exception());
        } else {
            res.status = 500;
        }
    }
    if (!routed && res.status == -1) res.status = 404;
    if (res.status == -1) res.status = 200;
    if (post_routing) post_routing(req, res);
    if (res.status >= 400 && error_handler) error_handler(req, res);

    // A body the handler left unread cannot be skipped reliably: the connection ends here.
    if (!ex.body_done()) close = true;
    if (!ex.keep_alive() || res.get_header_value("Connection") == "close") close = true;
    if (ex.is_tls()) {
        for (auto& [k, v] : res.headers)
            if (k == "Set-Cookie" && v.find("; Secure") == std::string::npos) v += "; Secure";
    }

    bool provider = static_cast<bool>(res.content_provider_);
    bool chunked = provider && res.is_chunked_content_provider_;
    bool no_body = res.status == 304 || res.status == 204 || res.status < 200;

    // One range of an in-memory body (static files); anything else gets the whole body.
    if (!provider && res.status == 200 && (req.method == "GET") && req.has_header("Range") &&
        !res.has_header("Content-Range")) {
        if (auto r = single_range(req.get_header_value("Range"), res.body.size())) {
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(r->first) + "-" +
                                                std::to_string(r->second) + "/" +
                                                std::to_string(res.body.size()));
            res.body = res.body.substr(r->first, r->second - r->first + 1);
        }
    }

    // In-memory text answers go out compressed to clients that take gzip (pages, JSON, the
    // script bundles); streamed answers and ranges never are.
    if (!provider && !no_body && res.status == 200 && res.body.size() >= 860 &&
        res.body.size() <= (64u << 20) && !res.has_header("Content-Encoding") &&
        req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos &&
        compressible(res.get_header_value("Content-Type"))) {
        if (auto z = gzip(res.body)) {
            res.body = std::move(*z);
            res.set_header("Content-Encoding", "gzip");
            res.set_header("Vary", "Accept-Encoding");
        }
    }

    std::string out =
        "HTTP/1.1 " + std::to_string(res.status) + " " + reason_for(res.status) + "\r\n";
    for (auto& [k, v] : res.headers) {
        if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
            beast::iequals(k, "Connection"))
            continue;
        out += k + ": " + v + "\r\n";
    }
    if (!no_body) {
        if (chunked)
            out += "Transfer-Encoding: chunked\r\n";
        else if (provider)
            out += "Content-Length: " + std::to_string(res.content_length_) + "\r\n";
        else
            out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";

    bool ok;
    if (head || no_body) {
        ok = ex.write({net::buffer(out)});
        res.content_provider_success_ = ok;
    } else if (!provider) {
        if (res.body.size() <= kPiece) {
            ok = ex.write({net::buffer(out), net::buffer(res.body)});
        } else {
            ok = ex.write({net::buffer(out)});
            for (std::size_t at = 0; ok && at < res.body.size(); at += kPiece)
                ok = ex.write(
                    {net::buffer(res.body.data() + at, std::min(kPiece, res.body.size() - at))});
        }
    } else {
        ok = ex.write({net::buffer(out)});
        SinkState st{&ex, chunked};
        httplib::DataSink sink;
        bind_sink(sink, st);
        try {
            if (chunked) {
                while (ok && !st.finished && !st.failed) {
                    if (!res.content_provider_(static_cast<std::size_t>(st.written), 0, sink))
                        break;
                }
                ok = ok && st.finished && !st.failed;
            } else {
                while (ok && st.written < res.content_length_ && !st.failed) {
                    auto before = st.written;
                    if (!res.content_provider_(
                            static_cast<std::size_t>(st.written),
                            res.content_length_ - static_cast<std::size_t>(st.written), sink))
                        break;
                    if (st.written == before) break;  // a provider that sends nothing would spin
                }
                ok = ok && st.written == res.content_length_ && !st.failed;
            }
        } catch (const std::exception& e) {
            core::log_error("Streamed answer to {} {} failed: {}", req.method, req.path, e.what());
            ok = false;
        }
        res.content_provider_success_ = ok;
    }
    if (logger) logger(req, res);
    return ok && !close;
}

// ---------------------------------------------------------------- Server

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
    stop();
    impl_->short_pool.join();
    impl_->long_pool.join();
}

void Server::Get(const std::string& pattern, Handler h) {
    impl_->get_routes.push_back({PathPattern(pattern), std::move(h), nullptr});
}
void Server::Post(const std::string& pattern, Handler h) {
    impl_->post_routes.push_back({PathPattern(pattern), std::move(h), nullptr});
}
void Server::Post(const std::string& pattern, ReaderHandler h) {
    // Reader routes are matched first, before their body is touched.
    impl_->post_routes.insert(impl_->post_routes.begin(),
                              Route{PathPattern(pattern), nullptr, std::move(h)});
}
void Server::Put(const std::string& pattern, ReaderHandler h) {
    impl_->put_routes.push_back(Route{PathPattern(pattern), nullptr, std::move(h)});
}
void Server::mark_long(const std::string& pattern) {
    impl_->long_routes.emplace_back(pattern);
}
void Server::set_pre_routing_handler(RoutingHandler h) {
    impl_->pre_routing = std::move(h);
}
void Server::set_post_routing_handler(Handler h) {
    impl_->post_routing = std::move(h);
}
void Server::set_error_handler(Handler h) {
    impl_->error_handler = std::move(h);
}
void Server::set_exception_handler(ExceptionHandler h) {
    impl_->exception_handler = std::move(h);
}
void Server::set_logger(Logger l) {
    impl_->logger = std::move(l);
}
void Server::set_payload_max_length(std::size_t bytes) {
    impl_->payload_max = bytes;
}
void Server::set_limits(const Limits& l) {
    impl_->limits = l;
}
const Limits& Server::limits() const {
    return impl_->limits;
}
void Server::set_threads(int short_pool, int long_pool) {
    impl_->short_threads = short_pool > 0 ? short_pool : 1;
    impl_->long_threads = long_pool;
}
bool Server::tls() const {
    return impl_->tls.has_value();
}

void Server::set_tls(const std::string& cert_file, const std::string& key_file) {
    ssl::context ctx(ssl::context::tls_server);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::single_dh_use);
    error_code ec;
    ctx.use_certificate_chain_file(cert_file, ec);
    if (ec)
        throw std::runtime_error("Cannot read the TLS certificate " + cert_file + ": " +
                                 ec.message());
    ctx.use_private_key_file(key_file, ssl::context::pem, ec);
    if (ec) throw std::runtime_error("Cannot read the TLS key " + key_file + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
        throw std::runtime_error("The TLS key " + key_file +
                                 " does not belong to the certificate " + cert_file);
    impl_->tls.emplace(std::move(ctx));
}

bool Server::bind_to_port(const std::string& host, int port) {
    try {
        error_code ec;
        auto addr = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
        tcp::endpoint ep;
        if (ec) {
            tcp::resolver resolver(impl_->io);
            auto results = resolver.resolve(host, std::to_string(port), ec);
            if (ec || results.empty()) return false;
            ep = *results.begin();
        } else {
            ep = tcp::endpoint(addr, static_cast<unsigned short>(port));
        }
        auto& a = impl_->acceptor;
        if (a.is_open()) a.close();
        a.open(ep.protocol());
        a.set_option(net::socket_base::reuse_address(true));
        a.bind(ep, ec);
        if (ec) {
            a.close();
            return false;
        }
        a.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            a.close();
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int Server::bind_to_any_port(const std::string& host) {
    if (!bind_to_port(host, 0)) return -1;
    error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? -1 : ep.port();
}

bool Server::listen_after_bind() {
    auto& s = *impl_;
    if (!s.acceptor.is_open() || s.stopped) return false;
    // Every open connection is a descriptor: take all the system allows.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    // The C library gives each thread that meets contention an arena of its own and keeps each
    // arena's high-water mark, so a hundred workers that once exported a large result each hold
    // megabytes forever. A few shared arenas (unless the operator set MALLOC_ARENA_MAX) and the
    // trimming after long work (after_long_work) keep the resident size near what is in use.
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 8);
    s.short_pool.start(s.short_threads, "http-w");
    s.long_pool.start(s.long_threads > 0 ? s.long_threads : 2 * s.short_threads, "http-long");
    s.work.emplace(s.io.get_executor());
    s.accept();
    unsigned hw = std::max(2u, std::thread::hardware_concurrency());
    int io_threads = static_cast<int>(std::clamp(hw / 4, 2u, 4u));
    std::vector<std::thread> extra;
    s.running = true;
    for (int i = 1; i < io_threads; ++i)
        extra.emplace_back([&s, i] {
            pthread_setname_np(pthread_self(), ("http-io" + std::to_string(i)).c_str());
            s.io.run();
        });
    s.io.run();
    for (auto& t : extra) t.join();
    s.running = false;
    s.short_pool.join();
    s.long_pool.join();
    return true;
}

void Server::stop() {
    auto& s = *impl_;
    if (s.stopped.exchange(true)) return;
    net::post(s.io, [&s] {
        error_code ec;
        s.acceptor.close(ec);
        s.work.reset();
    });
    s.io.stop();
}

bool Server::is_running() const {
    return impl_->running;
}

}  // namespace quorvel::web
