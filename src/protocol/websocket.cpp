#include "protocol/websocket.h"

#include <boost/beast/core/tcp_stream.hpp>

#include "core/text.h"
#include "net/tcp.h"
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
    auto core = std::make_shared<DirectCore>(
        net::dialTcp(dial_ctx, net::joinHostPort(u.host, u.port), options.handshake_timeout));
    if (u.tls) return dialTls(dial_ctx, u, options, core);
    auto s = std::make_shared<WsState<DirectStream>>(core);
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

namespace {

// The server's side of the upgrade, on this thread: the answer is a short
// write to a fresh socket.
std::shared_ptr<Connection> acceptOn(UniqueFd socket, const UpgradeRequest& request, std::size_t read_limit) {
  auto s = std::make_shared<WsState<DirectStream>>(std::make_shared<DirectCore>(std::move(socket)));
  s->ws.read_message_max(read_limit);
  s->ws.write_buffer_bytes(kWriteBufferBytes);
  beast::error_code ec;
  s->ws.accept(request, ec);
  if (ec) throw zorv::Error("websocket accept: " + ec.message());
  s->watchPongs();
  return std::make_shared<BeastConnection<DirectStream>>(s);
}

}  // namespace

void asyncAcceptWebSocket(beast::tcp_stream stream, UpgradeRequest request, std::size_t read_limit,
                          std::function<void(std::exception_ptr, std::shared_ptr<Connection>)> done) {
  std::shared_ptr<Connection> conn;
  try {
    beast::error_code ec;
    UniqueFd socket(stream.release_socket().release(ec));
    if (ec) throw zorv::Error("websocket accept: " + ec.message());
    conn = acceptOn(std::move(socket), request, read_limit);
  } catch (...) {
    done(std::current_exception(), nullptr);
    return;
  }
  done(nullptr, std::move(conn));
}

std::shared_ptr<Connection> AcceptWebSocket(UniqueFd socket, const net::ServerRequest& req, std::size_t read_limit) {
  UpgradeRequest request;
  request.method_string(req.method());
  request.target(req.target());
  request.version(11);
  for (const auto& [name, value] : req.headers()) request.insert(name, value);
  return acceptOn(std::move(socket), request, read_limit);
}

}  // namespace zorv::protocol
