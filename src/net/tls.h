// The TLS client set-up of every outbound connection (HTTPS and wss): which
// CAs it trusts and which server name it checks.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace zorv::net {

// A client context that verifies the peer against the CAs of ca_file (PEM),
// or against the system's trust store when ca_file is empty (that one is
// loaded once and shared). Throws Error "load trusted certificates: <cause>".
std::shared_ptr<boost::asio::ssl::context> tlsClientContext(const std::string& ca_file);

// Names the server a connection expects: a host name is sent as SNI and
// checked against the certificate's DNS names, an IP address against its IP
// names.
void expectTlsServer(SSL* ssl, const std::string& host);

}  // namespace zorv::net
