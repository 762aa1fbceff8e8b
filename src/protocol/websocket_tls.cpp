#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "protocol/websocket_beast.h"

namespace zorv::protocol::detail {

namespace {

asio::ssl::context& clientTls() {
  static asio::ssl::context* tls = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *tls;
}

}  // namespace

std::shared_ptr<Connection> dialTls(const Context& ctx, const WsURL& u, const DialOptions& options,
                                     asio::strand<asio::io_context::executor_type> strand) {
  auto s = std::make_shared<WsState<beast::ssl_stream<beast::tcp_stream>>>(strand, clientTls());
  return dialOn(s, ctx, u, options, [&u](const auto& st, const Context& c) {
    if (!SSL_set_tlsext_host_name(st->ws.next_layer().native_handle(), u.host.c_str())) {
      throw zorv::Error("set TLS server name");
    }
    st->ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(u.host));
    auto ec = runOp(st, c, [st](auto done) {
      st->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                          [done](beast::error_code e) { done(e); });
    });
    if (ec) throwFailure(c, ec);
  });
}

}  // namespace zorv::protocol::detail
