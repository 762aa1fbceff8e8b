#include "net/loopback.h"

#include <gtest/gtest.h>

namespace zorv::net {
namespace {

TEST(Loopback, HostsAndURLs) {
  struct Case {
    const char* host;
    bool ip;
    bool host_ok;
  } hosts[] = {
      {"127.0.0.1", true, true},      {"127.9.9.9", true, true},   {"::1", true, true},
      {"::ffff:127.0.0.2", true, true}, {"localhost", false, true}, {"LocalHost", false, true},
      {"0.0.0.0", false, false},      {"192.168.1.5", false, false}, {"::", false, false},
      {"::1%lo", false, false},       {"myhost", false, false},    {"127.0.0.1.example", false, false},
      {"", false, false},
  };
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLoopbackIP(c.host), c.ip);
    EXPECT_EQ(isLoopbackHost(c.host), c.host_ok);
  }

  struct Url {
    const char* url;
    bool ok;
  } urls[] = {
      {"http://127.0.0.1:8788", true},   {"HTTP://127.0.0.1:8788/", true}, {"http://[::1]:8788", true},
      {"http://localhost:1", true},      {"https://127.0.0.1:8788", false}, {"http://0.0.0.0:8788", false},
      {"http://10.0.0.1:8788", false},   {"http://evil.example", false},   {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1.evil.example:80/x", false}, {"http://127.0.0.1/x", true},
      {"127.0.0.1:8788", false},         {"", false},                      {"http://[::1", false},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isLoopbackHttpUrl(c.url), c.ok);
  }
}

}  // namespace
}  // namespace zorv::net
