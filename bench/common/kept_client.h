// A kept-alive HTTP/1.1 client for the loopback benchmarks: one connection with TCP_NODELAY that
// reads answers in large pieces, as a browser does (the HTTP library's client reads 4 KB at a
// time and waits for readiness before each piece). It connects again when the server has ended
// the connection (it does so after a number of requests) or a request failed.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::bench {

class KeptClient {
  public:
    KeptClient(int port, std::string cookie, std::string csrf)
        : port_(port), cookie_(std::move(cookie)), csrf_(std::move(csrf)), buf_(1 << 20) {}
    ~KeptClient() { drop(); }
    KeptClient(const KeptClient&) = delete;
    KeptClient& operator=(const KeptClient&) = delete;

    // The answer's status (0 when the connection failed) and body of a JSON POST.
    std::pair<int, std::string> post(const std::string& path, const std::string& body) {
        if (fd_ < 0 && !connect_now()) return {0, ""};
        std::string req = "POST " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\n"
                          "Content-Type: application/json\r\nCookie: " +
                          cookie_ + "\r\nX-CSRFToken: " + csrf_ +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        for (size_t sent = 0; sent < req.size();) {
            ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return fail();
            sent += static_cast<size_t>(n);
        }
        std::string in;
        size_t head_end = std::string::npos, want = 0;
        bool closing = false;
        for (;;) {
            ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (n <= 0) return fail();
            in.append(buf_.data(), static_cast<size_t>(n));
            if (head_end == std::string::npos) {
                head_end = in.find("\r\n\r\n");
                if (head_end == std::string::npos) continue;
                std::string head = in.substr(0, head_end);
                for (auto& ch : head) ch = static_cast<char>(std::tolower(ch));
                auto cl = head.find("content-length:");
                if (cl == std::string::npos) return fail();
                want = head_end + 4 + std::stoul(head.substr(cl + 15));
                closing = head.find("connection: close") != std::string::npos;
            }
            if (in.size() >= want) break;
        }
        if (closing) drop();
        return {std::atoi(in.c_str() + 9), in.substr(head_end + 4, want - head_end - 4)};
    }

  private:
    std::pair<int, std::string> fail() {
        drop();
        return {0, ""};
    }
    bool connect_now() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        drop();
        return false;
    }
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    int port_;
    std::string cookie_, csrf_;
    std::vector<char> buf_;
};

}  // namespace quorvel::bench
