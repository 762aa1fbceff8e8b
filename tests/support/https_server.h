// An HTTPS/1.1 server on 127.0.0.1 for the updater's download tests: one
// request per connection, answered by a handler that can also cut a body
// short or stall after the header. Requests are recorded in order.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "support/http_server.h"

namespace zorv::testing {

struct HttpsResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sends only this many bytes of the body (its full length is announced)
  // and then closes or, with stall, holds the connection open.
  std::optional<std::size_t> send_only;
  bool stall = false;
};

class HttpsServer {
 public:
  using Handler = std::function<HttpsResponse(const TestRequest&)>;

  HttpsServer(const std::string& chain_and_key, Handler handler)
      : handler_(std::move(handler)), tls_(boost::asio::ssl::context::tls_server) {
    tls_.use_certificate_chain_file(chain_and_key);
    tls_.use_private_key_file(chain_and_key, boost::asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }
  ~HttpsServer() { stop(); }

  unsigned short port() const { return port_; }
  // By host name, so the certificate's DNS name is what the client checks.
  std::string origin() const { return "https://localhost:" + std::to_string(port_); }

  std::vector<TestRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t requestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket waker(io_);
    waker.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& t : conn_threads_) t.join();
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
      open_fds_.push_back(sock.native_handle());
      conn_threads_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket sock) {
    namespace http = boost::beast::http;
    int fd = sock.native_handle();
    boost::beast::ssl_stream<boost::asio::ip::tcp::socket&> stream(sock, tls_);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (!ec) {
      boost::beast::flat_buffer buf;
      http::request<http::string_body> msg;
      http::read(stream, buf, msg, ec);
      if (!ec) answer(stream, msg);
    }
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
  }

  template <typename Stream, typename Message>
  void answer(Stream& stream, const Message& msg) {
    TestRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers[toLowerAscii(f.name_string())] = std::string(f.value());
    req.body = msg.body();
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    HttpsResponse out = handler_(req);
    std::string head = "HTTP/1.1 " + std::to_string(out.status) + " " + statusReason(out.status) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : out.headers) {
      head += k + ": " + v + "\r\n";
      if (toLowerAscii(k) == "content-length") has_length = true;
    }
    if (!has_length) head += "Content-Length: " + std::to_string(out.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    std::size_t n = out.send_only ? std::min(*out.send_only, out.body.size()) : out.body.size();
    boost::system::error_code ec;
    boost::asio::write(stream, boost::asio::buffer(head + out.body.substr(0, n)), ec);
    if (ec) return;
    if (out.stall) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_; });
      return;
    }
    if (!out.send_only) stream.shutdown(ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  unsigned short port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<int> open_fds_;
  std::list<std::thread> conn_threads_;
  std::vector<TestRequest> requests_;
};

}  // namespace zorv::testing
