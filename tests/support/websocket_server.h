// A loopback WebSocket server for tests: it refuses upgrades on request,
// never answers when silent, and otherwise hands out the server side of
// each connection. Requests that are no upgrade go to rest, on connections
// kept alive as their callers ask.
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
#include <boost/beast/websocket.hpp>

#include "core/log.h"
#include "net/guard.h"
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
  // The reply to a request that is no upgrade (404 when unset).
  std::function<Response(const UpgradeRequest&)> rest;
  bool silent = false;

  TestWebSocketServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { net::runGuarded(io_, Logger::discard()); });
  }
  ~TestWebSocketServer() { stop(); }

  // Stops answering; later connections are refused.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    io_.stop();
    thread_.join();
    boost::beast::error_code ignored;
    acceptor_.close(ignored);
  }

  static Response reply(int status, const std::string& body, const std::string& type = "application/json") {
    Response r{static_cast<boost::beast::http::status>(status), 11};
    r.set(boost::beast::http::field::content_type, type);
    r.body() = body;
    r.prepare_payload();
    return r;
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

  // Upgrades accepted so far.
  int upgrades() {
    std::lock_guard lk(mu_);
    return upgrades_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void accept() {
    acceptor_.async_accept(boost::asio::make_strand(io_), [this](boost::beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      serve(std::make_shared<boost::beast::tcp_stream>(std::move(socket)));
      accept();
    });
  }

  void serve(std::shared_ptr<boost::beast::tcp_stream> stream) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto parser = std::make_shared<http::request_parser<http::string_body>>();
    parser->body_limit(64 * 1024 * 1024);
    http::async_read(*stream, *buffer, *parser, [this, stream, buffer, parser](beast::error_code ec, std::size_t) {
      if (ec) return;
      UpgradeRequest req = parser->release();
      if (!beast::websocket::is_upgrade(req)) {
        Response r = rest ? rest(req) : reply(404, "{\"error\":\"not found\"}");
        const bool keep = req.keep_alive();
        r.keep_alive(keep);
        write(stream, std::move(r), keep);
        return;
      }
      {
        std::lock_guard lk(mu_);
        last_ = req;
      }
      if (silent) {
        std::lock_guard lk(mu_);
        held_.push_back(stream);
        return;
      }
      if (auto res = decide(req)) {
        res->prepare_payload();
        write(stream, std::move(*res), false);
        return;
      }
      protocol::asyncAcceptWebSocket(std::move(*stream), std::move(req), protocol::kMaxMessageBytes,
                                     [this](std::exception_ptr, std::shared_ptr<protocol::Connection> c) {
                                       if (!c) return;
                                       std::lock_guard lk(mu_);
                                       conns_.push_back(c);
                                       ++upgrades_;
                                       cv_.notify_all();
                                     });
    });
  }

  // Writes r, then reads the next request when the connection is kept.
  void write(std::shared_ptr<boost::beast::tcp_stream> stream, Response r, bool keep) {
    auto res = std::make_shared<Response>(std::move(r));
    boost::beast::http::async_write(*stream, *res, [this, stream, res, keep](boost::beast::error_code ec, std::size_t) {
      if (ec || !keep) {
        boost::beast::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      serve(stream);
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
  int upgrades_ = 0;
  bool stopped_ = false;
};

}  // namespace zorv::testing
