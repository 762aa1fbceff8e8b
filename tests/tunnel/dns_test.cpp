// The hostname DNS check: its syntax rules, how lookup outcomes become
// status words, and one real lookup through the system resolver (of a
// name the hosts file answers, so nothing leaves this machine).
#include <gtest/gtest.h>
#include <netdb.h>

#include "core/error.h"
#include "core/time.h"
#include "tunnel/dns.h"

namespace zorv::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(TunnelDNSCheck, OnlyValidHostnamesAreLookedUp) {
  std::string max_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                         std::string(61, 'd');  // 253 bytes
  ASSERT_EQ(max_name.size(), 253u);
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"app.example.test", true},
      {"App-1.Example.TEST", true},
      {max_name, true},
      {max_name + "d", false},
      {"localhost", false},
      {"app..example.test", false},
      {"app.example.test.", false},
      {".example.test", false},
      {"192.168.1.10", false},
      {std::string(64, 'a') + ".test", false},
      {"-app.example.test", false},
      {"app-.example.test", false},
      {"app_1.example.test", false},
      {"", false},
  };
  for (const auto& c : cases) {
    int lookups = 0;
    DNSObservation obs = checkDNS(Context::background(), c.name, [&](const Context&, const std::string& host) {
      ++lookups;
      EXPECT_EQ(host, c.name);
      return std::vector<IPAddress>{{std::string(4, '\x01'), ""}};
    });
    EXPECT_EQ(obs.status, c.valid ? "resolved" : "invalid_hostname") << c.name;
    EXPECT_EQ(lookups, c.valid ? 1 : 0) << c.name;
    EXPECT_EQ(obs.resolver, "system");
    EXPECT_EQ(obs.public_http, "not_checked");
  }
}

TEST(TunnelDNSCheck, LookupOutcomesBecomeStatusWordsWithTheirAdvice) {
  const std::string missing =
      "This resolver has no address. After restart, negative DNS caching may delay access even when connector and "
      "origin are ready. Wait and repeat the read-only check; do not restart or clean up a healthy tunnel just for "
      "this result.";
  const std::string unverified =
      "DNS could not be verified from this machine. Check local resolver/network availability; preserve the running "
      "tunnel and its reservation.";
  struct Case {
    std::string what;
    IPLookup lookup;
    std::string status, advice;
    // The lookup waits for the deadline.
    bool waits = false;
  } cases[] = {
      {"v6 address", [](const Context&, const std::string&) { return std::vector<IPAddress>{{std::string(16, '\0'), "eth0"}}; },
       "resolved",
       "This machine's resolver returned an address; verify the public HTTPS application separately. DNS alone does "
       "not prove reachability or application health."},
      {"no usable address", [](const Context&, const std::string&) { return std::vector<IPAddress>{{"abc", ""}}; },
       "no_addresses", missing},
      {"nothing", [](const Context&, const std::string&) { return std::vector<IPAddress>{}; }, "no_addresses", missing},
      {"not found", [](const Context&, const std::string&) -> std::vector<IPAddress> { throw DNSError("no such host", false, true); },
       "not_found", missing},
      {"resolver timeout", [](const Context&, const std::string&) -> std::vector<IPAddress> { throw DNSError("i/o timeout", true, false); },
       "timeout", unverified},
      {"other failure", [](const Context&, const std::string&) -> std::vector<IPAddress> { throw Error("server misbehaving"); },
       "resolver_error", unverified},
      {"deadline", [](const Context& ctx, const std::string&) -> std::vector<IPAddress> { ctx.wait(); std::rethrow_exception(ctx.err()); },
       "timeout", unverified, true},
      {"deadline after an answer",
       [](const Context& ctx, const std::string&) { ctx.wait(); return std::vector<IPAddress>{{std::string(4, '\1'), ""}}; },
       "timeout", unverified, true},
  };
  for (const auto& c : cases) {
    auto began = Time::now();
    // The caller's own short deadline stands in for the check's 3 s where a
    // lookup waits for it; one that answers at once gets the whole 3 s, as a
    // loaded machine may pause the test for longer than a short deadline.
    Context caller = c.waits ? Context::background().withTimeout(50ms) : Context::background();
    DNSObservation obs = checkDNS(caller, "app.example.test", c.lookup);
    EXPECT_EQ(obs.status, c.status) << c.what;
    EXPECT_EQ(obs.next_action, c.advice) << c.what;
    EXPECT_GE(Time::parseRfc3339(obs.observed_at), began.utc() - 1ms) << obs.observed_at;
    EXPECT_EQ(obs.observed_at.back(), 'Z');
  }
}

// What getaddrinfo answers becomes the facts the check tells apart: a
// resolver that gave up waiting for its servers is a timeout however soon it
// says so.
TEST(TunnelDNSCheck, SystemResolverFailuresAreClassified) {
  struct Case {
    int rc;
    std::string status;
  } cases[] = {
      {EAI_AGAIN, "timeout"},
      {EAI_NONAME, "not_found"},
      {EAI_NODATA, "not_found"},
      {EAI_FAIL, "resolver_error"},
      {EAI_MEMORY, "resolver_error"},
  };
  for (const auto& c : cases) {
    DNSError err = resolverError("app.example.test", c.rc);
    EXPECT_EQ(err.what(), "lookup app.example.test: " + std::string(::gai_strerror(c.rc)));
    DNSObservation obs = checkDNS(Context::background(), "app.example.test",
                                  [&](const Context&, const std::string&) -> std::vector<IPAddress> { throw err; });
    EXPECT_EQ(obs.status, c.status) << c.rc;
  }
}

TEST(TunnelDNSCheck, ACancelledCallerGetsCancelledWithoutALookup) {
  Context ctx = Context::background().child();
  ctx.cancel();
  SystemResolver resolver;
  DNSObservation obs = checkDNS(ctx, "app.example.test", std::ref(resolver));
  EXPECT_EQ(obs.status, "cancelled");
  Json j = toJsonValue(obs);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "resolver", "observed_at", "elapsed_ms", "public_http",
                                            "next_action"}));
}

TEST(TunnelDNSCheck, TheSystemResolverLetsAnEndedCallerGo) {
  Context ctx = Context::background().child();
  ctx.cancel();
  SystemResolver resolver;
  // Cancelled, unless the lookup won the race; blocked never.
  try {
    EXPECT_FALSE(resolver(ctx, "localhost").empty());
  } catch (const Canceled&) {
  }
}

TEST(TunnelDNSCheck, TheSystemResolverAnswersFromTheHostsFile) {
  // "localhost" alone is no valid tunnel hostname, so a valid one is mapped
  // onto it: the check runs its whole way through the real resolver.
  SystemResolver resolver;
  DNSObservation obs =
      checkDNS(Context::background(), "localhost.example.test",
               [&resolver](const Context& ctx, const std::string&) { return resolver(ctx, "localhost"); });
  EXPECT_EQ(obs.status, "resolved");
  auto addrs = resolver(Context::background(), "localhost");
  ASSERT_FALSE(addrs.empty());
  bool loopback = false;
  for (const auto& a : addrs) loopback = loopback || a.bytes == std::string("\x7f\0\0\x01", 4);
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace zorv::tunnel
