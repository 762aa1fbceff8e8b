#include "protocol/websocket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "core/text.h"
#include "net/shared_io.h"
#include "protocol/websocket_beast.h"
#include "protocol/websocket_server.h"

namespace zorv::protocol {

namespace detail {

WsURL parseWsUrl(const std::string& url) {
  WsURL u;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw errorf("invalid websocket URL {}", quote(url));
  std::string scheme = toLowerAscii(url.substr(0, scheme_end));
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

}  // namespace detail

using namespace detail;

HandshakeError::HandshakeError(int s, std::string b)
    : zorv::Error(fmt::format("expected handshake response status code 101 but got {}", s)), status(s), body(std::move(b)) {}

std::shared_ptr<Connection> dial(const Context& ctx, const std::string& url, const DialOptions& options) {
  Context dial_ctx = ctx.withTimeout(options.handshake_timeout);
  try {
    WsURL u = parseWsUrl(url);
    auto strand = asio::make_strand(net::sharedIoContext());
    if (u.tls) return dialTls(dial_ctx, u, options, strand);
    auto s = std::make_shared<WsState<beast::tcp_stream>>(strand);
    return dialOn(s, dial_ctx, u, options, [](const auto&, const Context&) {});
  } catch (...) {
    auto cause = std::current_exception();
    if (!ctx.done() && dial_ctx.done()) {
      cause = std::make_exception_ptr(
          errorf("websocket handshake timed out after {}", formatDuration(options.handshake_timeout)));
    }
    throw wrap("failed to WebSocket dial", cause);
  }
}

void asyncAcceptWebSocket(beast::tcp_stream stream, UpgradeRequest request, std::size_t read_limit,
                          std::function<void(std::exception_ptr, std::shared_ptr<Connection>)> done) {
  stream.expires_never();
  auto s = std::make_shared<WsState<beast::tcp_stream>>(std::move(stream));
  s->ws.read_message_max(read_limit);
  s->ws.write_buffer_bytes(kWriteBufferBytes);
  s->ws.set_option(websocket::stream_base::timeout{
      websocket::stream_base::none(), websocket::stream_base::none(), false});
  auto req = std::make_shared<UpgradeRequest>(std::move(request));
  s->ws.async_accept(*req, [s, req, done = std::move(done)](beast::error_code ec) {
    if (ec) {
      done(std::make_exception_ptr(zorv::Error("websocket accept: " + ec.message())), nullptr);
      return;
    }
    s->watchPongs();
    done(nullptr, std::make_shared<BeastConnection<beast::tcp_stream>>(s));
  });
}

std::shared_ptr<Connection> AcceptWebSocket(UniqueFd socket, const net::ServerRequest& req, std::size_t read_limit) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw zorv::Error("websocket accept: " + std::string(std::strerror(errno)));
  }
  tcp::socket sock(asio::make_strand(net::sharedIoContext()));
  beast::error_code ec;
  sock.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socket.get(), ec);
  if (ec) throw zorv::Error("websocket accept: " + ec.message());
  socket.release();
  UpgradeRequest request;
  request.method_string(req.method());
  request.target(req.target());
  request.version(11);
  for (const auto& [name, value] : req.headers()) request.insert(name, value);
  std::promise<std::pair<std::exception_ptr, std::shared_ptr<Connection>>> accepted;
  asyncAcceptWebSocket(beast::tcp_stream(std::move(sock)), std::move(request), read_limit,
                       [&accepted](std::exception_ptr err, std::shared_ptr<Connection> conn) {
                         accepted.set_value({err, std::move(conn)});
                       });
  auto [err, conn] = accepted.get_future().get();
  if (err) std::rethrow_exception(err);
  return conn;
}

}  // namespace zorv::protocol
