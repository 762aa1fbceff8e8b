// The Beast WebSocket connection shared by the plain-TCP and the TLS
// transports. Internal to the protocol folder: each transport instantiates
// these templates in its own file, so neither pays for the other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/context.h"
#include "core/error.h"
#include "protocol/websocket.h"

namespace zorv::protocol::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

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
  template <class... Args>
  explicit WsState(Args&&... args) : ws(std::forward<Args>(args)...) {}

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

  void drop() {
    asio::post(ws.get_executor(), [self = this->shared_from_this()] {
      beast::error_code ec;
      auto& socket = beast::get_lowest_layer(self->ws).socket();
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    });
  }
};

// Starts an asynchronous operation on the stream's strand and waits for its
// completion; ctx ending runs cancel (dropping the socket by default), which
// completes the operation. Never call from the io_context's own threads.
template <class State, class Start, class Cancel>
beast::error_code runOp(const std::shared_ptr<State>& s, const Context& ctx, Start start, Cancel cancel) {
  auto promise = std::make_shared<std::promise<beast::error_code>>();
  auto future = promise->get_future();
  asio::dispatch(s->ws.get_executor(), [s, promise, start = std::move(start)]() mutable {
    start([promise](beast::error_code ec) { promise->set_value(ec); });
  });
  auto reg = ctx.onCancel(std::move(cancel));
  return future.get();
}

template <class State, class Start>
beast::error_code runOp(const std::shared_ptr<State>& s, const Context& ctx, Start start) {
  return runOp(s, ctx, std::move(start), [s] { s->drop(); });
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
    asio::dispatch(s->ws.get_executor(), [s, wait] {
      s->ws.async_ping(websocket::ping_data(wait->payload.c_str()), [s, wait](beast::error_code ec) {
        std::lock_guard lk(s->mu);
        wait->sent = true;
        wait->ec = ec;
        s->cv.notify_all();
      });
    });
    auto reg = ctx.onCancel([s] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return wait->ponged || (wait->sent && wait->ec) || ctx.done(); });
    if (wait->ponged) return;
    if (wait->sent && wait->ec) throw zorv::Error("failed to ping: " + wait->ec.message());
    std::rethrow_exception(ctx.err());
  }

  void closeNow() noexcept override { s_->drop(); }

  void close(const Context& ctx, std::uint16_t code, const std::string& reason) noexcept override {
    auto s = s_;
    try {
      runOp(s, ctx, [s, code, reason](auto done) {
        s->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [done](beast::error_code ec) { done(ec); });
      });
    } catch (...) {
    }
    s->drop();
  }

 private:
  std::shared_ptr<WsState<NextLayer>> s_;
};

// Resolves, connects, runs secure(s, ctx) (the TLS handshake, or nothing),
// then the WebSocket handshake.
template <class NextLayer, class Secure>
std::shared_ptr<Connection> dialOn(const std::shared_ptr<WsState<NextLayer>>& s, const Context& ctx,
                                    const WsURL& u, const DialOptions& options, Secure secure) {
  auto resolver = std::make_shared<tcp::resolver>(s->ws.get_executor());
  tcp::resolver::results_type endpoints;
  auto ec = runOp(
      s, ctx,
      [resolver, &endpoints, &u](auto done) {
        resolver->async_resolve(u.host, u.port,
                                [&endpoints, done](beast::error_code resolve_ec, tcp::resolver::results_type r) {
                                  endpoints = std::move(r);
                                  done(resolve_ec);
                                });
      },
      [s, resolver] { asio::post(s->ws.get_executor(), [resolver] { resolver->cancel(); }); });
  if (ec) throwFailure(ctx, ec);

  ec = runOp(s, ctx, [s, &endpoints](auto done) {
    beast::get_lowest_layer(s->ws).async_connect(endpoints, [s, done](beast::error_code connect_ec, tcp::endpoint) {
      // Envelopes are whole messages: send each at once, not after the last ACK.
      beast::error_code ignored;
      if (!connect_ec) beast::get_lowest_layer(s->ws).socket().set_option(tcp::no_delay(true), ignored);
      done(connect_ec);
    });
  });
  if (ec) throwFailure(ctx, ec);

  secure(s, ctx);

  auto headers = options.headers;
  s->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  s->ws.read_message_max(options.read_limit);
  s->ws.write_buffer_bytes(kWriteBufferBytes);
  websocket::response_type response;
  ec = runOp(s, ctx, [s, &response, &u](auto done) {
    s->ws.async_handshake(response, u.host_header, u.target, [done](beast::error_code handshake_ec) { done(handshake_ec); });
  });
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
                                     asio::strand<asio::io_context::executor_type> strand);

}  // namespace zorv::protocol::detail
