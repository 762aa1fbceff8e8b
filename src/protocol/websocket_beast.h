// The Beast WebSocket connection shared by the plain-TCP and the TLS
// transports, over a socket that its callers drive (direct_stream.h).
// Internal to the protocol folder: each transport instantiates these
// templates in its own file, so neither pays for the other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"
#include "protocol/direct_stream.h"
#include "protocol/websocket.h"

namespace boost::asio::ssl {
class context;
}

namespace zorv::protocol::detail {

namespace websocket = beast::websocket;

struct WsURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

// Throws Error "invalid websocket URL ..." or "unsupported websocket URL scheme ...".
WsURL parseWsUrl(const std::string& url);

struct PingWait {
  std::string payload;
  bool sent = false;
  beast::error_code ec;
  bool ponged = false;
};

template <class NextLayer>
struct WsState : std::enable_shared_from_this<WsState<NextLayer>> {
  explicit WsState(std::shared_ptr<DirectCore> c) : core(c), ws(DirectStream(std::move(c))) {}
  WsState(std::shared_ptr<DirectCore> c, std::shared_ptr<asio::ssl::context> t)
      : core(c), tls(std::move(t)), ws(DirectStream(std::move(c)), *tls) {}

  std::shared_ptr<DirectCore> core;
  // The TLS context of a wss stream, kept for as long as the stream.
  std::shared_ptr<asio::ssl::context> tls;
  websocket::stream<NextLayer> ws;
  beast::flat_buffer buffer;

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<PingWait> ping;  // the ping in flight, under mu
  std::uint64_t ping_seq = 0;

  // Pongs reach us through the control callback of the pending read.
  void watchPongs() {
    std::weak_ptr<WsState> weak = this->shared_from_this();
    ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      auto self = weak.lock();
      if (!self || kind != websocket::frame_type::pong) return;
      std::lock_guard lk(self->mu);
      if (self->ping && self->ping->payload == payload) self->ping->ponged = true;
      self->cv.notify_all();
    });
  }

  void drop() { core->drop(); }
};

// Runs an asynchronous operation of the stream from this thread until it
// completes; ctx ending drops the socket, which completes it.
template <class State, class Start>
beast::error_code runOp(const std::shared_ptr<State>& s, const Context& ctx, Start start) {
  return s->core->drive(ctx, [&start](DirectCore::Done done) { start(std::move(done)); });
}

[[noreturn]] inline void throwFailure(const Context& ctx, const beast::error_code& ec) {
  if (ctx.done()) std::rethrow_exception(ctx.err());
  throw zorv::Error(ec.message());
}

template <class NextLayer>
class BeastConnection final : public Connection {
 public:
  explicit BeastConnection(std::shared_ptr<WsState<NextLayer>> s) : s_(std::move(s)) {}
  ~BeastConnection() override { s_->drop(); }

  void writeText(const Context& ctx, const std::string& message) override {
    auto s = s_;
    auto ec = runOp(s, ctx, [s, &message](auto done) {
      s->ws.text(true);
      s->ws.async_write(asio::buffer(message), [done](beast::error_code write_ec, std::size_t) { done(write_ec); });
    });
    if (ec) throwFailure(ctx, ec);
  }

  std::string readMessage(const Context& ctx) override {
    auto s = s_;
    std::string out;
    websocket::close_reason reason;
    auto ec = runOp(s, ctx, [s, &out, &reason](auto done) {
      s->ws.async_read(s->buffer, [s, &out, &reason, done](beast::error_code read_ec, std::size_t) {
        if (!read_ec) out = beast::buffers_to_string(s->buffer.data());
        s->buffer.consume(s->buffer.size());
        if (read_ec == websocket::error::closed) reason = s->ws.reason();
        done(read_ec);
      });
    });
    if (ec == websocket::error::closed && !ctx.done()) {
      throw ConnectionClosed(reason.code, std::string(reason.reason.data(), reason.reason.size()));
    }
    if (ec) throwFailure(ctx, ec);
    return out;
  }

  void ping(const Context& ctx) override {
    auto s = s_;
    auto wait = std::make_shared<PingWait>();
    {
      std::lock_guard lk(s->mu);
      if (s->ping && !s->ping->sent) throw zorv::Error("previous ping is still being sent");
      wait->payload = "zorv-" + std::to_string(++s->ping_seq);
      s->ping = wait;
    }
    // Ending ctx gives up waiting, nothing more: the ping's write is left
    // to the connection's other callers.
    beast::error_code ec = s->core->drive(
        ctx,
        [s, wait](DirectCore::Done done) {
          s->ws.async_ping(websocket::ping_data(wait->payload.c_str()), [s, wait, done](beast::error_code ping_ec) {
            {
              std::lock_guard lk(s->mu);
              wait->sent = true;
              wait->ec = ping_ec;
              s->cv.notify_all();
            }
            done(ping_ec);
          });
        },
        false);
    if (ec) throw zorv::Error("failed to ping: " + ec.message());
    auto reg = ctx.onCancel([s] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return wait->ponged || ctx.done(); });
    if (wait->ponged) return;
    std::rethrow_exception(ctx.err());
  }

  void closeNow() noexcept override { s_->drop(); }

  void close(const Context& ctx, std::uint16_t code, const std::string& reason) noexcept override {
    auto s = s_;
    try {
      runOp(s, ctx, [s, code, reason](auto done) {
        s->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                          [done](beast::error_code ec) { done(ec); });
      });
    } catch (...) {
    }
    s->drop();
  }

 private:
  std::shared_ptr<WsState<NextLayer>> s_;
};

// A connected TCP socket for u, within ctx (its deadline included).
UniqueFd connectSocket(const Context& ctx, const WsURL& u);

// Runs secure(s) (the TLS handshake, or nothing), then the WebSocket
// handshake, on this thread; ctx ending drops the socket, which ends them.
template <class NextLayer, class Secure>
std::shared_ptr<Connection> dialOn(const std::shared_ptr<WsState<NextLayer>>& s, const Context& ctx,
                                    const WsURL& u, const DialOptions& options, Secure secure) {
  auto reg = ctx.onCancel([s] { s->drop(); });
  secure(s, ctx);

  auto headers = options.headers;
  s->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  s->ws.read_message_max(options.read_limit);
  s->ws.write_buffer_bytes(kWriteBufferBytes);
  websocket::response_type response;
  beast::error_code ec;
  s->ws.handshake(response, u.host_header, u.target, ec);
  if (ec == websocket::error::upgrade_declined && !ctx.done()) {
    std::string body = response.body();
    if (body.size() > kMaxHandshakeErrorBody) body.resize(kMaxHandshakeErrorBody);
    throw HandshakeError(response.result_int(), std::move(body));
  }
  if (ec) throwFailure(ctx, ec);
  s->watchPongs();
  return std::make_shared<BeastConnection<NextLayer>>(s);
}

// The TLS transport (websocket_tls.cpp).
std::shared_ptr<Connection> dialTls(const Context& ctx, const WsURL& u, const DialOptions& options,
                                     std::shared_ptr<DirectCore> core);

}  // namespace zorv::protocol::detail
