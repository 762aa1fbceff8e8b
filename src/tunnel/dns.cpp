#include "tunnel/dns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/time.h"
#include "tunnel/records.h"

namespace zorv::tunnel {

namespace {

constexpr std::string_view kAdviceInvalid = "Inspect the reservation hostname. No resolver lookup was made.";
constexpr std::string_view kAdviceResolved =
    "This machine's resolver returned an address; verify the public HTTPS application separately. DNS alone does "
    "not prove reachability or application health.";
constexpr std::string_view kAdviceMissing =
    "This resolver has no address. After restart, negative DNS caching may delay access even when connector and "
    "origin are ready. Wait and repeat the read-only check; do not restart or clean up a healthy tunnel just for "
    "this result.";
constexpr std::string_view kAdviceUnverified =
    "DNS could not be verified from this machine. Check local resolver/network availability; preserve the running "
    "tunnel and its reservation.";

std::string advice(std::string_view status) {
  if (status == "invalid_hostname") return std::string(kAdviceInvalid);
  if (status == "resolved") return std::string(kAdviceResolved);
  if (status == "not_found" || status == "no_addresses") return std::string(kAdviceMissing);
  return std::string(kAdviceUnverified);
}

template <typename E>
bool isA(const std::exception_ptr& err) {
  return err && is<E>(err);
}

}  // namespace

bool validHostname(const std::string& name) {
  if (name.size() > kMaxHostnameBytes) return false;
  if (name.find('.') == std::string::npos) return false;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1) return false;
  std::string_view rest = name;
  for (;;) {
    auto dot = rest.find('.');
    if (!validHostnameLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

void to_json(Json& j, const DNSObservation& v) {
  j = Json::object();
  put(j, "status", v.status);
  put(j, "resolver", v.resolver);
  put(j, "observed_at", v.observed_at);
  put(j, "elapsed_ms", v.elapsed_ms);
  put(j, "public_http", v.public_http);
  put(j, "next_action", v.next_action);
}

DNSObservation checkDNS(const Context& ctx, const std::string& hostname, const IPLookup& lookup) {
  auto began = Context::Clock::now();
  DNSObservation obs;
  obs.resolver = "system";
  obs.public_http = "not_checked";
  if (!validHostname(hostname)) {
    obs.status = "invalid_hostname";
  } else {
    Context limited = ctx.withTimeout(kDNSCheckTimeout);
    std::exception_ptr lookup_err;
    std::vector<IPAddress> addrs;
    if (limited.done()) {
      lookup_err = limited.err();
    } else {
      try {
        addrs = lookup(limited, hostname);
      } catch (...) {
        lookup_err = std::current_exception();
      }
    }
    // Examined after the lookup: a deadline that passed just after it still counts.
    std::exception_ptr ctx_err = limited.err();
    const DNSError* dns = nullptr;
    if (lookup_err) dns = as<DNSError>(lookup_err);
    if (isA<Canceled>(ctx_err) || isA<Canceled>(lookup_err)) {
      obs.status = "cancelled";
    } else if (isA<DeadlineExceeded>(ctx_err) || isA<DeadlineExceeded>(lookup_err) || (dns && dns->timeout)) {
      obs.status = "timeout";
    } else if (dns && dns->not_found) {
      obs.status = "not_found";
    } else if (lookup_err) {
      obs.status = "resolver_error";
    } else {
      bool usable = false;
      for (const auto& a : addrs) usable = usable || a.bytes.size() == 4 || a.bytes.size() == 16;
      obs.status = usable ? "resolved" : "no_addresses";
    }
  }
  obs.next_action = advice(obs.status);
  obs.observed_at = Time::now().utc().rfc3339();
  obs.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Context::Clock::now() - began).count();
  return obs;
}

DNSError resolverError(const std::string& host, int rc) {
  return DNSError("lookup " + host + ": " + ::gai_strerror(rc), rc == EAI_AGAIN,
                  rc == EAI_NONAME || rc == EAI_NODATA);
}

std::vector<IPAddress> SystemResolver::operator()(const Context& ctx, const std::string& host) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<IPAddress> addrs;
  };
  auto shared = std::make_shared<Shared>();
  tasks_.go([shared, host](const Context&) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<IPAddress> addrs;
    for (addrinfo* ai = res; rc == 0 && ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        addrs.push_back({std::string(reinterpret_cast<const char*>(&in->sin_addr), 4), ""});
      } else if (ai->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        IPAddress a{std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16), ""};
        char name[IF_NAMESIZE] = {};
        if (in6->sin6_scope_id != 0 && ::if_indextoname(in6->sin6_scope_id, name)) a.zone = name;
        addrs.push_back(std::move(a));
      }
    }
    if (res) ::freeaddrinfo(res);
    std::lock_guard lock(shared->mu);
    shared->rc = rc;
    shared->addrs = std::move(addrs);
    shared->done = true;
    shared->cv.notify_all();
  });
  // Registered before the lock: it runs at once when ctx has already ended.
  auto reg = ctx.onCancel([shared] {
    std::lock_guard inner(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->done || ctx.done(); });
  if (!shared->done) std::rethrow_exception(ctx.err());
  if (shared->rc == 0) return shared->addrs;
  throw resolverError(host, shared->rc);
}

}  // namespace zorv::tunnel
