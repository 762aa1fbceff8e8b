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

#include "core/error.h"
#include "core/json.h"
#include "fleetstate/runtime.h"
#include "protocol/peer.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/websocket_server.h"

namespace zorv::testing {

// The health reply of the daemon that rt names once it says connected, else
// the last one. The daemon counts itself connected only after its hello has
// gone out, so an operation sent as soon as the relay has the hello may
// still find no connection.
inline Json connectedHealth(const fleetstate::Runtime& rt) {
  HttpCall call;
  call.url = rt.control_url + "/v12/control/health";
  call.headers = {"Authorization: Bearer " + rt.control_token};
  Json health;
  eventually([&] {
    HttpReply reply = httpDo(call);
    health = reply.status == 200 ? parseJson(reply.body) : Json();
    return health.is_object() && health.value("connected", false);
  });
  return health;
}

class FakeRelay {
 public:
  using Request = TestWebSocketServer::UpgradeRequest;
  using Response = TestWebSocketServer::Response;

  // Answers every request that is not a WebSocket upgrade (404 when unset).
  std::function<Response(const Request&)> rest;
  // Refuses a WebSocket upgrade with the returned reply.
  std::function<std::optional<Response>(const Request&)> refuse_upgrade;

  FakeRelay() {
    server_.rest = [this](const Request& req) { return rest ? rest(req) : reply(404, "{\"error\":\"not found\"}"); };
    server_.decide = [this](const Request& req) -> std::optional<Response> {
      return refuse_upgrade ? refuse_upgrade(req) : std::nullopt;
    };
    url = "http://127.0.0.1:" + std::to_string(server_.port());
  }

  // Stops answering; later connections are refused.
  void stop() { server_.stop(); }

  static Response reply(int status, const std::string& body, const std::string& type = "application/json") {
    return TestWebSocketServer::reply(status, body, type);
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
    auto c = server_.next(wait);
    return c ? std::make_unique<Side>(c) : nullptr;
  }

  // The next parent connection once its hello has come and the daemon that
  // rt names counts itself connected (see connectedHealth). Null when
  // either does not happen.
  std::unique_ptr<Side> connectedParent(const fleetstate::Runtime& rt) {
    auto side = nextParent();
    if (!side || !side->next("hello") || !connectedHealth(rt).value("connected", false)) return nullptr;
    return side;
  }

  int upgrades() { return server_.upgrades(); }

  std::string url;

 private:
  TestWebSocketServer server_;
};

}  // namespace zorv::testing
