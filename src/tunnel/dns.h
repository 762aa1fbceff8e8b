// A read-only look at whether this machine's own resolver can already see a
// tunnel's public hostname. Advisory: it never probes the public HTTPS
// application and never changes a tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace zorv::tunnel {

using namespace std::chrono_literals;

// One lookup is given this long.
inline constexpr std::chrono::nanoseconds kDNSCheckTimeout = 3s;
inline constexpr std::size_t kMaxHostnameBytes = 253;

struct DNSObservation {
  std::string status;
  std::string resolver;
  std::string observed_at;
  std::int64_t elapsed_ms = 0;
  std::string public_http;
  std::string next_action;
};
void to_json(Json& j, const DNSObservation& v);

// One address of a lookup: 4 or 16 bytes, and the IPv6 zone if any.
struct IPAddress {
  std::string bytes;
  std::string zone;
};

// A resolver failure with the two facts the check tells apart.
class DNSError : public Error {
 public:
  DNSError(const std::string& message, bool timed_out, bool host_not_found)
      : Error(message), timeout(timed_out), not_found(host_not_found) {}
  bool timeout;
  bool not_found;
};

// The failure of a getaddrinfo lookup of host that returned rc. EAI_AGAIN,
// the answer when no name server replied in time, is flagged a timeout;
// EAI_NONAME and EAI_NODATA are flagged not found.
DNSError resolverError(const std::string& host, int rc);

// Looks host up; throws DNSError, ctx's error, or any other failure.
using IPLookup = std::function<std::vector<IPAddress>(const Context& ctx, const std::string& host)>;

// Whether name has at least two labels, each valid (validHostnameLabel),
// at most 253 bytes in all, and is no IP address.
bool validHostname(const std::string& name);

// Checks the hostname's syntax and, when it is valid, looks it up once
// within 3 s. Never throws: every outcome is a status word with its advice.
DNSObservation checkDNS(const Context& ctx, const std::string& hostname, const IPLookup& lookup);

// The system resolver (getaddrinfo). A lookup cannot be interrupted: the
// caller leaves when ctx ends, while the lookup finishes in a task of this
// object, which waits for it when it goes.
class SystemResolver {
 public:
  // Throws DNSError or ctx's error.
  std::vector<IPAddress> operator()(const Context& ctx, const std::string& host);

 private:
  TaskGroup tasks_{Context::background()};
};

}  // namespace zorv::tunnel
