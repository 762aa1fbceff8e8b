#include "net/tls.h"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "core/error.h"

namespace zorv::net {

namespace asio = boost::asio;

namespace {

std::shared_ptr<asio::ssl::context> load(const std::string& ca_file) {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (ca_file.empty()) {
      ctx->set_default_verify_paths();
    } else {
      ctx->load_verify_file(ca_file);
    }
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    throw zorv::Error(std::string("load trusted certificates: ") + e.what());
  }
}

}  // namespace

std::shared_ptr<asio::ssl::context> tlsClientContext(const std::string& ca_file) {
  if (!ca_file.empty()) return load(ca_file);
  // Loading the system store costs; a failed load is tried again next time.
  static const std::shared_ptr<asio::ssl::context> system = load("");
  return system;
}

void expectTlsServer(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    return;
  }
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
}

}  // namespace zorv::net
