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
                                     std::shared_ptr<DirectCore> core) {
  auto s = std::make_shared<WsState<beast::ssl_stream<DirectStream>>>(std::move(core), clientTls());
  return dialOn(s, ctx, u, options, [&u](const auto& st, const Context& c) {
    if (!SSL_set_tlsext_host_name(st->ws.next_layer().native_handle(), u.host.c_str())) {
      throw zorv::Error("set TLS server name");
    }
    st->ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(u.host));
    beast::error_code ec;
    st->ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (ec) throwFailure(c, ec);
  });
}

}  // namespace zorv::protocol::detail
