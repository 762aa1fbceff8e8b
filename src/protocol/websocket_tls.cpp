#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/tls.h"
#include "protocol/websocket_beast.h"

namespace zorv::protocol::detail {

std::shared_ptr<Connection> dialTls(const Context& ctx, const WsURL& u, const DialOptions& options,
                                     std::shared_ptr<DirectCore> core) {
  auto s = std::make_shared<WsState<beast::ssl_stream<DirectStream>>>(std::move(core),
                                                                      net::tlsClientContext(options.ca_file));
  return dialOn(s, ctx, u, options, [&u](const auto& st, const Context& c) {
    net::expectTlsServer(st->ws.next_layer().native_handle(), u.host);
    beast::error_code ec;
    st->ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (ec) throwFailure(c, ec);
  });
}

}  // namespace zorv::protocol::detail
