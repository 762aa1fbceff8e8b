// A relay stand-in for the daemon's unit tests: REST answers from a test
// function, and the parent WebSocket handed to the test as a Peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/error.h"
#include "net/guard.h"
#include "protocol/peer.h"
#include "protocol/websocket_server.h"

namespace zorv::testing {

class FakeRelay {
 public:
  using Request = protocol::UpgradeRequest;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  // Answers every request that is not a WebSocket upgrade (404 when unset).
  std::function<Response(const Request&)> rest;
  // Refuses a WebSocket upgrade with the returned reply.
  std::function<std::optional<Response>(const Request&)> refuse_upgrade;

  FakeRelay()
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    url = "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    accept();
    thread_ = std::thread([this] { net::runGuarded(io_, Logger::discard()); });
  }
  ~FakeRelay() { stop(); }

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

  // The relay's side of one parent connection: a reader keeps what arrives
  // (and answers pings and the closing handshake while it reads).
  class Side {
   public:
    explicit Side(std::shared_ptr<protocol::Connection> c) : peer(std::make_shared<protocol::Peer>(c)) {
      reader_ = std::thread([this] {
        try {
          for (;;) {
            auto e = peer->read(ctx_);
            std::lock_guard lock(mu_);
            got_.push_back(e);
            cv_.notify_all();
          }
        } catch (...) {
          std::lock_guard lock(mu_);
          if (const auto* closed = as<protocol::ConnectionClosed>(std::current_exception())) {
            close_code = closed->code;
            close_reason = closed->reason;
          }
          ended_ = true;
          cv_.notify_all();
        }
      });
    }
    ~Side() {
      peer->conn->closeNow();
      ctx_.cancel();
      reader_.join();
    }
    // The next envelope of the type (any type when empty), skipping others.
    std::optional<protocol::Envelope> next(const std::string& type = "",
                                           std::chrono::milliseconds wait = std::chrono::seconds(60)) {
      std::unique_lock lock(mu_);
      auto deadline = std::chrono::steady_clock::now() + wait;
      for (;;) {
        while (!got_.empty()) {
          auto e = got_.front();
          got_.pop_front();
          if (type.empty() || e.type == type) return e;
        }
        if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
      }
    }
    bool waitEnded(std::chrono::seconds wait = std::chrono::seconds(60)) {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, wait, [&] { return ended_; });
    }
    void send(const protocol::Envelope& e) { peer->write(Context(), e); }

    std::shared_ptr<protocol::Peer> peer;
    std::uint16_t close_code = 0;
    std::string close_reason;

   private:
    Context ctx_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<protocol::Envelope> got_;
    bool ended_ = false;
  };

  // The next parent connection.
  std::unique_ptr<Side> nextParent(std::chrono::seconds wait = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !conns_.empty(); });
    if (conns_.empty()) return nullptr;
    auto c = conns_.front();
    conns_.pop_front();
    return std::make_unique<Side>(c);
  }

  int upgrades() {
    std::lock_guard lock(mu_);
    return upgrades_;
  }

  std::string url;

 private:
  void accept() {
    acceptor_.async_accept(boost::asio::make_strand(io_), [this](boost::beast::error_code ec,
                                                                boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      serve(std::make_shared<boost::beast::tcp_stream>(std::move(socket)));
      accept();
    });
  }

  void serve(std::shared_ptr<boost::beast::tcp_stream> stream) {
    auto buffer = std::make_shared<boost::beast::flat_buffer>();
    auto parser = std::make_shared<boost::beast::http::request_parser<boost::beast::http::string_body>>();
    parser->body_limit(64 * 1024 * 1024);
    boost::beast::http::async_read(
        *stream, *buffer, *parser, [this, stream, buffer, parser](boost::beast::error_code ec, std::size_t) {
          if (ec) return;
          Request req = parser->release();
          if (boost::beast::websocket::is_upgrade(req)) {
            if (refuse_upgrade) {
              if (auto r = refuse_upgrade(req)) {
                write(stream, std::move(*r), false);
                return;
              }
            }
            protocol::asyncAcceptWebSocket(std::move(*stream), std::move(req), protocol::kMaxMessageBytes,
                                           [this](std::exception_ptr err, std::shared_ptr<protocol::Connection> c) {
                                             if (err || !c) return;
                                             std::lock_guard lock(mu_);
                                             conns_.push_back(c);
                                             ++upgrades_;
                                             cv_.notify_all();
                                           });
            return;
          }
          Response r = rest ? rest(req) : reply(404, "{\"error\":\"not found\"}");
          bool keep = req.keep_alive();
          r.keep_alive(keep);
          write(stream, std::move(r), keep);
        });
  }

  void write(std::shared_ptr<boost::beast::tcp_stream> stream, Response r, bool keep) {
    auto res = std::make_shared<Response>(std::move(r));
    boost::beast::http::async_write(*stream, *res, [this, stream, res, keep](boost::beast::error_code ec, std::size_t) {
      if (ec || !keep) {
        boost::beast::error_code ignored;
        stream->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        return;
      }
      serve(stream);
    });
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  bool stopped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<protocol::Connection>> conns_;
  int upgrades_ = 0;
};

}  // namespace zorv::testing
