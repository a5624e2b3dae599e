// A small HTTP server on 127.0.0.1 for the client's tests: each connection runs a scripted
// handler on its own thread over blocking sockets, so a test can send a response piece by
// piece, stall, close or reset the connection, and see when the client went away. Every wait
// gives up at a deadline instead of hanging. Test-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/message.hpp"

namespace ovrin::http::testing {

inline constexpr std::chrono::seconds kServerDeadline{30};

struct RawRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // The next request (body read by Content-Length), or nullopt at EOF or the deadline.
  std::optional<RawRequest> read_request() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawRequest req;
    std::string_view head(buffer_.data(), end);
    std::size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.rfind(' ');
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      const std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    buffer_.erase(0, end + 4);
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) length = std::stoul(std::string(*cl));
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    req.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return req;
  }

  // Exactly `n` raw bytes, or nullopt at EOF or the deadline.
  std::optional<std::string> read_exactly(std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether the client closed (or reset) the connection before the deadline.
  bool wait_peer_closed() {
    for (;;) {
      if (!wait_readable()) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

  // Ends the connection with a TCP reset instead of an orderly close.
  void reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  void close() {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // From another thread: unblocks the handler's reads.
  void shutdown() {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // For handlers that speak another layer (TLS) over the socket themselves.
  int fd() const { return fd_; }

 private:
  bool wait_readable() {
    pollfd p{fd_, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::milliseconds(kServerDeadline).count());
    return ::poll(&p, 1, ms) > 0;
  }

  bool fill() {
    if (fd_ < 0 || !wait_readable()) return false;
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::mutex mu_;  // fd_ changes only on the handler's thread, under mu_
  int fd_;
  std::string buffer_;
};

class TestServer {
 public:
  using Handler = std::function<void(Connection&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  ~TestServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    {
      std::lock_guard lk(mu_);
      for (auto& c : connections_) c->shutdown();
    }
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

  std::size_t connections_accepted() const { return accepted_.load(); }
  std::size_t handlers_finished() const { return finished_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      accepted_.fetch_add(1);
      std::lock_guard lk(mu_);
      auto& conn = connections_.emplace_back(std::make_unique<Connection>(fd));
      threads_.emplace_back([this, c = conn.get()] {
        handler_(*c);
        c->close();
        finished_.fetch_add(1);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> finished_{0};
  std::mutex mu_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// "HTTP/1.1 <status>" with a Content-Length and `body`.
inline std::string response(std::string_view status, std::string_view body,
                            std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

// One chunk of a chunked body.
inline std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

}  // namespace ovrin::http::testing
