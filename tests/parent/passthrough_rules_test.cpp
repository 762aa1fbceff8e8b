#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/router.h"
#include "parent/passthrough.h"

namespace zorv::parent {
namespace {

struct Case {
  const char* method;
  const char* path;  // decoded relay path
  const char* label; // nullptr: refused
};

const Case kCases[] = {
    {"GET", "/v12/fleet", "fleet.discover"},
    {"POST", "/v12/fleet", nullptr},
    {"GET", "/v12/fleet/", nullptr},
    {"GET", "/V12/fleet", nullptr},
    {"GET", "/v12/updates/latest", "update.latest"},
    {"GET", "/v12/sessions/release-status", "session.release_status"},
    {"GET", "/v12/operations/status", "operation.status"},
    {"POST", "/v12/enrollment/approve", "enrollment.approve"},
    {"POST", "/v12/machines/update", "machine.update"},
    {"POST", "/v12/machines/pause", "machine.pause"},
    {"POST", "/v12/machines/forget", nullptr},
    {"POST", "/v12/sessions/claim", "session.claim"},
    {"POST", "/v12/sessions/release", "session.release"},
    {"POST", "/v12/artifacts", "artifact.create"},
    {"PUT", "/v12/artifacts/ab12", "artifact.transfer"},
    {"GET", "/v12/artifacts/ab12", "artifact.transfer"},
    {"POST", "/v12/artifacts/ab12", "artifact.transfer"},
    {"DELETE", "/v12/artifacts/ab12", nullptr},
    // Encoded dot segments and separators arrive decoded and are refused.
    {"GET", "/v12/artifacts/../machines/x", nullptr},
    {"GET", "/v12/artifacts/./x", nullptr},
    {"GET", "/v12/artifacts/a//b", nullptr},
    {"GET", "/v12/artifacts/", nullptr},
    {"GET", "/v12/artifacts/a\\b", nullptr},
    {"GET", "/v12/artifacts/a%2Fb", nullptr},
    {"GET", "/v12/feedback", "feedback.read"},
    {"POST", "/v12/feedback", "feedback.submit"},
    {"GET", "/v12/feedback/read", nullptr},
    {"GET", "/v12/feedback/ab12", "feedback.read"},
    {"DELETE", "/v12/feedback/ab12", nullptr},
    {"GET", "/v12/feedback/ab12/attachments", nullptr},
    {"POST", "/v12/feedback/ab12/attachments", "feedback.attachment"},
    {"PUT", "/v12/feedback/ab12/attachments/one", "feedback.attachment"},
    {"POST", "/v12/feedback/ab12/attachments/one", "feedback.attachment"},
    {"PUT", "/v12/feedback/ab12/other/one", nullptr},
    {"GET", "/v12/feedback/a%b", nullptr},
    {"GET", "/v12/feedback/..", nullptr},
    {"GET", "/v12/tunnels", "tunnel.inspect"},
    {"POST", "/v12/tunnels", "tunnel.start"},
    {"GET", "/v12/tunnels/cancel-request", nullptr},
    {"POST", "/v12/tunnels/cancel-request", "tunnel.cancel_request"},
    {"GET", "/v12/tunnels/t1", "tunnel.inspect"},
    {"DELETE", "/v12/tunnels/t1", "tunnel.remove"},
    {"POST", "/v12/tunnels/t1", nullptr},
    {"POST", "/v12/tunnels/t1/token", "tunnel.token"},
    {"POST", "/v12/tunnels/t1/heartbeat", "tunnel.heartbeat"},
    {"POST", "/v12/tunnels/t1/stop", "tunnel.stop"},
    {"POST", "/v12/tunnels/t1/start", nullptr},
    {"POST", "/v12/tunnels/a/stop/now", nullptr},
    {"POST", "/v12/tunnels//stop", nullptr},
    {"GET", "/v12/tunnels/a\\b", nullptr},
    {"GET", "/v12/tunnel-domains", "tunnel.domain"},
    {"POST", "/v12/tunnel-domains", "tunnel.domain"},
    {"DELETE", "/v12/tunnel-domains/d1", "tunnel.domain"},
    {"DELETE", "/v12/tunnel-domains/cancel-request", "tunnel.domain"},
    {"POST", "/v12/tunnel-domains/d1/primary", "tunnel.domain"},
    {"POST", "/v12/tunnel-domains/d1/other", nullptr},
    {"GET", "/v12/ws/parent", nullptr},
    {"GET", "", nullptr},
};

TEST(RelayAllowList, AdmitsExactlyTheTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(allowedRelayEndpoint(c.method, c.path), c.label != nullptr);
    if (c.label) {
      EXPECT_EQ(relayEndpointLabel(c.method, c.path), c.label);
      EXPECT_EQ(relayEndpointLabel(c.method, std::string(kRelayPrefix) + c.path), c.label);
    }
  }
  EXPECT_EQ(relayEndpointLabel("POST", "/v12/fleet"), "unsupported");
}

// The wire form a caller sends, decoded as the router decodes it, then judged.
TEST(RelayAllowList, EncodedFormsAreJudgedDecoded) {
  struct Wire {
    const char* method;
    const char* target;
    bool admitted;
  } wires[] = {
      {"GET", "/v12/artifacts/..%2Fmachines/x", false},
      {"GET", "/v12/artifacts/%2e%2e/machines/x", false},
      {"GET", "/v12/artifacts/a%5Cb", false},
      {"GET", "/v12/feedback/a%25b", false},
      {"POST", "/v12/tunnels/t%2Fx/stop", false},  // six pieces once decoded
      {"PUT", "/v12/artifacts/ab12?chunk=3", true},
      {"GET", "/v12/%66leet", true},
  };
  for (const auto& w : wires) {
    SCOPED_TRACE(w.target);
    EXPECT_EQ(allowedRelayEndpoint(w.method, net::splitTarget(w.target).path), w.admitted);
  }
}

TEST(RelayFailureCause, CallerFirstThenFailureKind) {
  Context live;
  Context gone;
  gone.cancel();
  Context late = Context().withTimeout(std::chrono::nanoseconds(1));
  late.wait();
  auto make = [](auto e) { return std::make_exception_ptr(e); };
  EXPECT_EQ(relayFailureCause(gone, make(net::TransportError("x", false, true, true))), "caller_cancelled");
  EXPECT_EQ(relayFailureCause(late, nullptr), "caller_deadline");
  EXPECT_EQ(relayFailureCause(live, make(wrap("post", make(Canceled())))), "upstream_cancelled");
  EXPECT_EQ(relayFailureCause(live, make(DeadlineExceeded())), "upstream_deadline");
  EXPECT_EQ(relayFailureCause(live, make(net::TransportError("x", false, true, true))), "connection_reset");
  EXPECT_EQ(relayFailureCause(live, make(net::TransportError("x", true, true))), "transport_timeout");
  EXPECT_EQ(relayFailureCause(live, make(net::TransportError("x", false, true))), "transport_error");
}

}  // namespace
}  // namespace zorv::parent
