// A loopback WebSocket server for tests: it refuses upgrades on request,
// never answers when silent, and otherwise hands out the server side of
// each connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "protocol/peer.h"
#include "protocol/websocket_server.h"

namespace zorv::testing {

class TestWebSocketServer {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using UpgradeRequest = protocol::UpgradeRequest;

  // A reply instead of the upgrade, or nullopt to accept it.
  std::function<std::optional<Response>(const UpgradeRequest&)> decide = [](const UpgradeRequest&) {
    return std::nullopt;
  };
  bool silent = false;

  TestWebSocketServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestWebSocketServer() {
    io_.stop();
    thread_.join();
  }
  TestWebSocketServer(const TestWebSocketServer&) = delete;
  TestWebSocketServer& operator=(const TestWebSocketServer&) = delete;

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path = "/v12/ws/client") const {
    return "ws://127.0.0.1:" + std::to_string(port()) + path;
  }

  // The next accepted connection, or null when none came within limit.
  std::shared_ptr<protocol::Connection> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return !conns_.empty(); });
    if (conns_.empty()) return nullptr;
    auto c = conns_.front();
    conns_.erase(conns_.begin());
    return c;
  }

  UpgradeRequest lastRequest() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void accept() {
    namespace beast = boost::beast;
    namespace http = beast::http;
    acceptor_.async_accept(boost::asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      auto buffer = std::make_shared<beast::flat_buffer>();
      auto req = std::make_shared<UpgradeRequest>();
      http::async_read(*stream, *buffer, *req, [this, stream, buffer, req](beast::error_code read_ec, std::size_t) {
        if (read_ec) return;
        {
          std::lock_guard lk(mu_);
          last_ = *req;
        }
        if (silent) {
          std::lock_guard lk(mu_);
          held_.push_back(stream);
          return;
        }
        if (auto res = decide(*req)) {
          auto r = std::make_shared<Response>(std::move(*res));
          r->prepare_payload();
          http::async_write(*stream, *r, [stream, r](beast::error_code, std::size_t) {
            beast::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
          });
          return;
        }
        protocol::asyncAcceptWebSocket(std::move(*stream), std::move(*req), protocol::kMaxMessageBytes,
                                       [this](std::exception_ptr, std::shared_ptr<protocol::Connection> c) {
                                         if (!c) return;
                                         std::lock_guard lk(mu_);
                                         conns_.push_back(c);
                                         cv_.notify_all();
                                       });
      });
      accept();
    });
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<protocol::Connection>> conns_;
  std::vector<std::shared_ptr<boost::beast::tcp_stream>> held_;
  UpgradeRequest last_;
};

}  // namespace zorv::testing
