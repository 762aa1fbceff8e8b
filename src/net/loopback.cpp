#include "net/loopback.h"

#include <string>

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/text.h"
#include "net/tcp.h"

namespace zorv::net {

bool isLoopbackIP(std::string_view host) {
  if (host.find('%') != std::string_view::npos) return false;  // no zones
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool isLoopbackHost(std::string_view host) { return toLowerAscii(host) == "localhost" || isLoopbackIP(host); }

bool isLoopbackHttpUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (toLowerAscii(u.scheme()) != "http" || !u.has_authority()) return false;
  if (u.host_type() == boost::urls::host_type::ipvfuture) return false;
  // Boost.URL 1.81 reads "http://127.0.0.1.evil.example" as host 127.0.0.1
  // and path ".evil.example"; after an authority a path begins with '/'.
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return false;
  return isLoopbackHost(u.host_address());
}

void requireLoopbackEndpoint(const std::string& endpoint, const LoopbackEndpointRule& rule) {
  HostPort hp;
  try {
    hp = splitHostPort(endpoint);
  } catch (...) {
    throw wrap(fmt::format(fmt::runtime(rule.unparsable), quote(endpoint)), std::current_exception());
  }
  bool port_ok = !hp.port.empty() && hp.port != "0";
  if (rule.port_number) {
    bool digits = !hp.port.empty() && hp.port.size() <= 5 &&
                  hp.port.find_first_not_of("0123456789") == std::string::npos;
    int port = digits ? std::stoi(hp.port) : 0;
    port_ok = port >= 1 && port <= 65535;
  }
  if (!port_ok) throw Error(std::string(rule.bad_port));
  if (!isLoopbackHost(hp.host)) throw Error(std::string(rule.not_loopback));
}

}  // namespace zorv::net
