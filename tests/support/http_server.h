// A small HTTP/1.1 server on 127.0.0.1 for client tests: every request goes
// to a handler that may answer slowly; requests are recorded in order.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorv::testing {

struct TestRequest {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
  bool hasHeader(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
  std::string path() const { return target.substr(0, target.find('?')); }
  std::string query() const {
    auto q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }
};

struct TestResponse {
  TestResponse() = default;
  TestResponse(int s, std::string phrase, std::string b) : status(s), reason(std::move(phrase)), body(std::move(b)) {}
  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before answering; cut short when the server stops
};

// The request a Beast message carries, header names in lower case.
template <typename Message>
TestRequest testRequestOf(const Message& msg) {
  TestRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers[name] = std::string(f.value());
  }
  req.body = msg.body();
  return req;
}

// The accept and stop loop of the test servers: connections to 127.0.0.1 on
// a port of its own, each served on a thread of its own, and the requests
// they record, in order. A server's constructor calls start() last and its
// destructor stop() first, since serve() runs on the loop's threads.
class LoopbackTestServer {
 public:
  LoopbackTestServer(const LoopbackTestServer&) = delete;
  LoopbackTestServer& operator=(const LoopbackTestServer&) = delete;

  unsigned short port() const { return port_; }

  std::vector<TestRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t requestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Connections accepted so far.
  size_t connectionCount() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Waits until at least n requests have arrived (or the timeout passes).
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

  // Shuts open connections down, ends every wait for the stop and joins the
  // loop's threads; idempotent.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    boost::system::error_code ec;
    // Wakes the blocking accept.
    boost::asio::ip::tcp::socket waker(io_);
    waker.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (accept_thread_.joinable()) accept_thread_.join();
    waker.close(ec);
    for (auto& t : conn_threads_) t.join();
  }

 protected:
  LoopbackTestServer() : acceptor_(io_) {
    namespace net = boost::asio;
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }
  virtual ~LoopbackTestServer() { stop(); }

  void start() {
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }
  // One connection, until it ends or the server stops; the loop shuts it
  // down afterwards.
  virtual void serve(boost::asio::ip::tcp::socket& sock) = 0;

  void record(const TestRequest& req) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    cv_.notify_all();
  }
  // Waits for the stop, at most limit when given; returns whether it came.
  bool waitForStop(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::unique_lock lock(mu_);
    if (!limit) {
      cv_.wait(lock, [&] { return stopped_; });
      return true;
    }
    return cv_.wait_for(lock, *limit, [&] { return stopped_; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      boost::asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (ec) continue;
      ++accepted_;
      open_fds_.push_back(sock.native_handle());
      conn_threads_.emplace_back([this, s = std::move(sock)]() mutable {
        serve(s);
        boost::system::error_code ignored;
        s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        // Still open here, so the number cannot have been reused.
        std::lock_guard done(mu_);
        std::erase(open_fds_, s.native_handle());
      });
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<int> open_fds_;
  std::list<std::thread> conn_threads_;
  std::vector<TestRequest> requests_;
  size_t accepted_ = 0;
};

class TestServer : public LoopbackTestServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) { start(); }
  ~TestServer() { stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  void serve(boost::asio::ip::tcp::socket& sock) override {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      boost::system::error_code ec;
      http::read(sock, buf, parser, ec);
      if (ec) break;
      auto& msg = parser.get();
      TestRequest req = testRequestOf(msg);
      record(req);
      TestResponse out = handler_(req);
      if (out.delay.count() > 0 && waitForStop(out.delay)) break;
      http::response<http::string_body> resp;
      resp.version(11);
      resp.result(static_cast<unsigned>(out.status));
      if (!out.reason.empty()) resp.reason(out.reason);
      for (const auto& [k, v] : out.headers) resp.set(k, v);
      resp.body() = std::move(out.body);
      resp.keep_alive(msg.keep_alive());
      resp.prepare_payload();
      http::write(sock, resp, ec);
      if (ec || !msg.keep_alive()) break;
    }
  }

  Handler handler_;
};

}  // namespace zorv::testing
