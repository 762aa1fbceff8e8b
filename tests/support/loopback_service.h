// A small TCP service on 127.0.0.1 for port-forward tests and benchmarks, and
// the plain socket calls of the program that uses a forward. The service
// echoes (keeping what it could not send yet, so it never stops reading),
// echoes and holds its side open after the far side's end of the stream,
// holds connections without reading a byte, sends a greeting and closes, or
// reads at a slow program's pace until the far side's end of the stream.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "core/error.h"

namespace zorv::testing {

class LoopbackService {
 public:
  enum class Mode { kEcho, kEchoThenHold, kHold, kGreet, kSlowSink };

  // read_rate: kSlowSink's bytes a second on each connection.
  explicit LoopbackService(Mode mode, std::string greeting = "", std::size_t read_rate = 0)
      : mode_(mode), greeting_(std::move(greeting)), read_rate_(read_rate) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw Error("loopback service: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackService() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
    ::close(listen_fd_);
  }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  // Connections still open on the service's side.
  int open() const { return open_; }
  // Connections whose far side ended its stream.
  int ended() const { return ended_; }
  std::size_t received() const { return received_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      ++open_;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
        --open_;
      });
    }
  }

  void serve(int fd) {
    if (mode_ == Mode::kGreet) {
      std::size_t off = 0;
      while (off < greeting_.size() && !stop_) {
        ssize_t n = ::send(fd, greeting_.data() + off, greeting_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
      return;
    }
    if (mode_ == Mode::kSlowSink) {
      sink(fd);
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // What could not be sent yet, in the pieces it was read in: a backlog
    // of many MiB is never copied whole, which would stall the reading.
    std::deque<std::string> pending;
    std::size_t sent = 0;  // of pending.front()
    bool eof = false;
    std::string buf(64 * 1024, '\0');
    while (!stop_) {
      pollfd p{fd, 0, 0};
      if (mode_ == Mode::kHold) p.events = POLLRDHUP;
      const bool echoes = mode_ == Mode::kEcho || mode_ == Mode::kEchoThenHold;
      if (echoes && !eof) p.events |= POLLIN;
      if (!pending.empty()) p.events |= POLLOUT;
      if (::poll(&p, 1, 50) <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL) && mode_ == Mode::kHold) return;
      if (p.revents & (POLLERR | POLLNVAL)) return;
      // Held after the end: until the connection goes.
      if (eof && mode_ == Mode::kEchoThenHold && (p.revents & POLLHUP)) return;
      if (!eof && (p.revents & (POLLIN | POLLHUP))) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno != EAGAIN) return;
        if (n == 0) {
          eof = true;
          ++ended_;
        }
        if (n > 0) {
          received_ += static_cast<std::size_t>(n);
          pending.emplace_back(buf.data(), static_cast<std::size_t>(n));
        }
      }
      if (p.revents & POLLOUT) {
        while (!pending.empty()) {
          const std::string& front = pending.front();
          ssize_t n = ::send(fd, front.data() + sent, front.size() - sent, MSG_NOSIGNAL);
          if (n < 0 && errno != EAGAIN) return;
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
          if (sent < front.size()) break;
          pending.pop_front();
          sent = 0;
        }
      }
      if (eof && pending.empty() && mode_ != Mode::kEchoThenHold) return;
    }
  }

  // Reads what comes at read_rate_ and keeps nothing; ends at the end of the stream.
  void sink(int fd) {
    std::string buf(64 * 1024, '\0');
    std::size_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!stop_) {
      // The pace of a slow program, not a wait for an event.
      std::this_thread::sleep_until(start + std::chrono::microseconds(got * 1000000 / read_rate_));
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n == 0) ++ended_;
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
      received_ += static_cast<std::size_t>(n);
    }
  }

  Mode mode_;
  std::string greeting_;
  std::size_t read_rate_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<int> ended_{0};
  std::atomic<std::size_t> received_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::thread> conns_;
};

// n bytes that no stage can take for a pattern, the same for the same seed.
inline std::string randomData(std::size_t n, std::uint64_t seed) {
  std::string data(n, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    auto v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  return data;
}

// A port on 127.0.0.1 that nothing listens on just now.
inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw Error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A connection to 127.0.0.1:port; -1 when it was refused. A receive_buffer
// other than 0 fixes the socket's receive buffer at about that many bytes.
inline int dialLoopback(int port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until n bytes came, the stream ended or limit passed.
inline std::string readUpTo(int fd, std::size_t n, std::chrono::milliseconds limit) {
  // Room for all of it first: regrowing a large string stalls the reader,
  // and a forward's replies pile up meanwhile.
  std::string out;
  out.reserve(n);
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// How the far side ended the stream within limit: "end" for an orderly end,
// else the read's failure ("Connection reset by peer"); "" when it did not
// end in time. Bytes that still arrive are read and dropped.
inline std::string streamEnd(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return "end";
    if (n < 0) return std::strerror(errno);
  }
}

// Whether the far side ended the stream (end of file or reset) within limit;
// bytes that still arrive are read and dropped.
inline bool endsWithin(int fd, std::chrono::milliseconds limit) { return !streamEnd(fd, limit).empty(); }

}  // namespace zorv::testing
