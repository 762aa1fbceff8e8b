// The one check that an address is on this machine's loopback interface.
// Host names other than "localhost" are never resolved, so a name cannot be
// pointed elsewhere to pass it.
#pragma once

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

}  // namespace zorv::net
