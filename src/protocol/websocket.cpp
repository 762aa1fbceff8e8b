#include "protocol/websocket.h"

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/text.h"
#include "protocol/websocket_server.h"

namespace zorv::protocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Threads of the io_context shared by every dialled connection.
constexpr int kIoThreads = 2;

// Lives for the whole process: nothing at exit has to wait for a stuck peer.
asio::io_context& shared_io() {
  struct Shared {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  };
  static Shared* shared = [] {
    auto* s = new Shared();
    for (int i = 0; i < kIoThreads; ++i) std::thread([s] { s->io.run(); }).detach();
    return s;
  }();
  return shared->io;
}

asio::ssl::context& client_tls() {
  static asio::ssl::context* tls = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *tls;
}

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
  void watch_pongs() {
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
beast::error_code run_op(const std::shared_ptr<State>& s, const Context& ctx, Start start, Cancel cancel) {
  auto promise = std::make_shared<std::promise<beast::error_code>>();
  auto future = promise->get_future();
  asio::dispatch(s->ws.get_executor(), [s, promise, start = std::move(start)]() mutable {
    start([promise](beast::error_code ec) { promise->set_value(ec); });
  });
  auto reg = ctx.on_cancel(std::move(cancel));
  return future.get();
}

template <class State, class Start>
beast::error_code run_op(const std::shared_ptr<State>& s, const Context& ctx, Start start) {
  return run_op(s, ctx, std::move(start), [s] { s->drop(); });
}

[[noreturn]] void throw_failure(const Context& ctx, const beast::error_code& ec) {
  if (ctx.done()) std::rethrow_exception(ctx.err());
  throw zorv::Error(ec.message());
}

template <class NextLayer>
class BeastConnection final : public Connection {
 public:
  explicit BeastConnection(std::shared_ptr<WsState<NextLayer>> s) : s_(std::move(s)) {}
  ~BeastConnection() override { s_->drop(); }

  void WriteText(const Context& ctx, const std::string& message) override {
    auto s = s_;
    auto ec = run_op(s, ctx, [s, &message](auto done) {
      s->ws.text(true);
      s->ws.async_write(asio::buffer(message), [done](beast::error_code ec, std::size_t) { done(ec); });
    });
    if (ec) throw_failure(ctx, ec);
  }

  std::string ReadMessage(const Context& ctx) override {
    auto s = s_;
    std::string out;
    websocket::close_reason reason;
    auto ec = run_op(s, ctx, [s, &out, &reason](auto done) {
      s->ws.async_read(s->buffer, [s, &out, &reason, done](beast::error_code ec, std::size_t) {
        if (!ec) out = beast::buffers_to_string(s->buffer.data());
        s->buffer.consume(s->buffer.size());
        if (ec == websocket::error::closed) reason = s->ws.reason();
        done(ec);
      });
    });
    if (ec == websocket::error::closed && !ctx.done()) {
      throw ConnectionClosed(reason.code, std::string(reason.reason.data(), reason.reason.size()));
    }
    if (ec) throw_failure(ctx, ec);
    return out;
  }

  void Ping(const Context& ctx) override {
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
    auto reg = ctx.on_cancel([s] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return wait->ponged || (wait->sent && wait->ec) || ctx.done(); });
    if (wait->ponged) return;
    if (wait->sent && wait->ec) throw zorv::Error("failed to ping: " + wait->ec.message());
    std::rethrow_exception(ctx.err());
  }

  void CloseNow() noexcept override { s_->drop(); }

  void Close(const Context& ctx, std::uint16_t code, const std::string& reason) noexcept override {
    auto s = s_;
    try {
      run_op(s, ctx, [s, code, reason](auto done) {
        s->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [done](beast::error_code ec) { done(ec); });
      });
    } catch (...) {
    }
    s->drop();
  }

 private:
  std::shared_ptr<WsState<NextLayer>> s_;
};

struct WsURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

WsURL parse_ws_url(const std::string& url) {
  WsURL u;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw errorf("invalid websocket URL {}", quote(url));
  std::string scheme = to_lower_ascii(url.substr(0, scheme_end));
  if (scheme == "wss") {
    u.tls = true;
  } else if (scheme != "ws") {
    throw errorf("unsupported websocket URL scheme {}", quote(scheme));
  }
  std::string rest = url.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_start);
  u.target = path_start == std::string::npos ? "/" : rest.substr(path_start);
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
  if (authority.find('@') != std::string::npos) throw errorf("invalid websocket URL {}", quote(url));
  u.host_header = authority;
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) throw errorf("invalid websocket URL {}", quote(url));
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw errorf("invalid websocket URL {}", quote(url));
      port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) throw errorf("invalid websocket URL {}", quote(url));
  u.port = port.empty() ? (u.tls ? "443" : "80") : port;
  return u;
}

template <class NextLayer>
std::shared_ptr<Connection> dial_on(const std::shared_ptr<WsState<NextLayer>>& s, const Context& ctx,
                                    const WsURL& u, const DialOptions& options) {
  auto resolver = std::make_shared<tcp::resolver>(s->ws.get_executor());
  tcp::resolver::results_type endpoints;
  auto ec = run_op(
      s, ctx,
      [resolver, &endpoints, &u](auto done) {
        resolver->async_resolve(u.host, u.port,
                                [&endpoints, done](beast::error_code ec, tcp::resolver::results_type r) {
                                  endpoints = std::move(r);
                                  done(ec);
                                });
      },
      [s, resolver] { asio::post(s->ws.get_executor(), [resolver] { resolver->cancel(); }); });
  if (ec) throw_failure(ctx, ec);

  ec = run_op(s, ctx, [s, &endpoints](auto done) {
    beast::get_lowest_layer(s->ws).async_connect(endpoints, [s, done](beast::error_code ec, tcp::endpoint) {
      // Envelopes are whole messages: send each at once, not after the last ACK.
      beast::error_code ignored;
      if (!ec) beast::get_lowest_layer(s->ws).socket().set_option(tcp::no_delay(true), ignored);
      done(ec);
    });
  });
  if (ec) throw_failure(ctx, ec);

  if constexpr (!std::is_same_v<NextLayer, beast::tcp_stream>) {
    if (!SSL_set_tlsext_host_name(s->ws.next_layer().native_handle(), u.host.c_str())) {
      throw zorv::Error("set TLS server name");
    }
    s->ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(u.host));
    ec = run_op(s, ctx, [s](auto done) {
      s->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                         [done](beast::error_code ec) { done(ec); });
    });
    if (ec) throw_failure(ctx, ec);
  }

  auto headers = options.headers;
  s->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  s->ws.read_message_max(options.read_limit);
  websocket::response_type response;
  ec = run_op(s, ctx, [s, &response, &u](auto done) {
    s->ws.async_handshake(response, u.host_header, u.target, [done](beast::error_code ec) { done(ec); });
  });
  if (ec == websocket::error::upgrade_declined && !ctx.done()) {
    std::string body = response.body();
    if (body.size() > kMaxHandshakeErrorBody) body.resize(kMaxHandshakeErrorBody);
    throw HandshakeError(response.result_int(), std::move(body));
  }
  if (ec) throw_failure(ctx, ec);
  s->watch_pongs();
  return std::make_shared<BeastConnection<NextLayer>>(s);
}

}  // namespace

HandshakeError::HandshakeError(int s, std::string b)
    : zorv::Error(fmt::format("expected handshake response status code 101 but got {}", s)), status(s), body(std::move(b)) {}

std::shared_ptr<Connection> Dial(const Context& ctx, const std::string& url, const DialOptions& options) {
  Context dial_ctx = ctx.with_timeout(options.handshake_timeout);
  try {
    WsURL u = parse_ws_url(url);
    auto strand = asio::make_strand(shared_io());
    if (u.tls) {
      auto s = std::make_shared<WsState<beast::ssl_stream<beast::tcp_stream>>>(strand, client_tls());
      return dial_on(s, dial_ctx, u, options);
    }
    auto s = std::make_shared<WsState<beast::tcp_stream>>(strand);
    return dial_on(s, dial_ctx, u, options);
  } catch (...) {
    auto cause = std::current_exception();
    if (!ctx.done() && dial_ctx.done()) {
      cause = std::make_exception_ptr(
          errorf("websocket handshake timed out after {}", format_duration(options.handshake_timeout)));
    }
    throw wrap("failed to WebSocket dial", cause);
  }
}

void AsyncAcceptWebSocket(beast::tcp_stream stream, UpgradeRequest request, std::size_t read_limit,
                          std::function<void(std::exception_ptr, std::shared_ptr<Connection>)> done) {
  stream.expires_never();
  auto s = std::make_shared<WsState<beast::tcp_stream>>(std::move(stream));
  s->ws.read_message_max(read_limit);
  s->ws.set_option(websocket::stream_base::timeout{
      websocket::stream_base::none(), websocket::stream_base::none(), false});
  auto req = std::make_shared<UpgradeRequest>(std::move(request));
  s->ws.async_accept(*req, [s, req, done = std::move(done)](beast::error_code ec) {
    if (ec) {
      done(std::make_exception_ptr(zorv::Error("websocket accept: " + ec.message())), nullptr);
      return;
    }
    s->watch_pongs();
    done(nullptr, std::make_shared<BeastConnection<beast::tcp_stream>>(s));
  });
}

}  // namespace zorv::protocol
