// The one check that an address is on this machine's loopback interface.
// Host names other than "localhost" are never resolved, so a name cannot be
// pointed elsewhere to pass it.
#pragma once

#include <string>
#include <string_view>

namespace zorv::net {

// Whether host is an IP literal (IPv6 without brackets, no zone) in
// 127.0.0.0/8, ::1, or an IPv4-mapped loopback address.
bool isLoopbackIP(std::string_view host);

// A loopback IP literal, or "localhost" in any letter case.
bool isLoopbackHost(std::string_view host);

// Whether url is a plain-HTTP URL whose host passes
// isLoopbackHost. False for anything that does not parse.
bool isLoopbackHttpUrl(std::string_view url);

// The wording and port rule of a check that an endpoint (host, colon, port)
// is on loopback; each caller keeps the words its users know.
struct LoopbackEndpointRule {
  // Wraps the split failure; "{}" stands for the quoted endpoint.
  std::string_view unparsable;
  std::string_view bad_port;
  std::string_view not_loopback;
  // Only a port number from 1 to 65535; otherwise any port but none or "0"
  // passes here, and a name fails where it is used.
  bool port_number = true;
};

// Throws the rule's unparsable wrapper around the split failure, its
// bad_port or its not_loopback message.
void requireLoopbackEndpoint(const std::string& endpoint, const LoopbackEndpointRule& rule);

}  // namespace zorv::net
