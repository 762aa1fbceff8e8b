#include "protocol/types.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zorv::protocol {
namespace {

using Types = std::vector<std::string_view>;

TEST(EnvelopeTypesTest, TerminalTypesOfRequests) {
  struct Case {
    std::string_view request;
    Types terminal;
  } cases[] = {
      {"exec.start", {"exec.result", "error"}},
      {"job.start", {"job.record", "error"}},
      {"job.stop", {"job.record", "error"}},
      {"job.inspect", {"job.record", "error"}},
      {"job.logs", {"job.logs_done", "error"}},
      {"file.read", {"file.result", "error"}},
      {"push.start", {"push.result", "error"}},
      {"npm.probe", {"npm.probe.result", "error"}},
      {"sync.start", {"sync.result", "error"}},
      {"control.session.start", {"control.session.record", "error"}},
      {"control.session.stop", {"control.session.record", "error"}},
      {"control.session.inspect", {"control.session.record", "error"}},
      {"screen.info", {"screen.info.result", "error"}},
      {"screen.capture", {"screen.result", "error"}},
      {"input.perform", {"input.result", "error"}},
      {"ui.request", {"ui.result", "error"}},
      {"clipboard", {"clipboard.result", "error"}},
      {"forward.open", {"forward.close", "error"}},
      // Its further terminal types travel in the payload.
      {"dashboard.operation", {"error"}},
      // Not requests: only an error ends anything.
      {"hello", {"error"}},
      {"exec.output", {"error"}},
      {"no.such.type", {"error"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalTypes(c.request), c.terminal) << c.request;
  }
  EXPECT_TRUE(isTerminal("exec.start", "exec.result"));
  EXPECT_TRUE(isTerminal("exec.start", "error"));
  EXPECT_FALSE(isTerminal("exec.start", "exec.output"));
  EXPECT_FALSE(isTerminal("exec.start", "job.record"));
  EXPECT_TRUE(isTerminal("forward.open", "forward.close"));
  EXPECT_FALSE(isTerminal("forward.open", "forward.opened"));
}

TEST(EnvelopeTypesTest, TableIsConsistent) {
  std::set<std::string_view> seen;
  for (const auto& t : envelopeTypes()) {
    EXPECT_TRUE(seen.insert(t.type).second) << "duplicate " << t.type;
    if (t.kind == TypeKind::kRequest && !t.terminal.empty()) {
      const TypeInfo* reply = lookupType(t.terminal);
      ASSERT_NE(reply, nullptr) << t.type;
      EXPECT_TRUE(reply->ends_request) << t.terminal;
    }
    if (t.kind != TypeKind::kReply) {
      EXPECT_FALSE(t.ends_request) << t.type;
    }
  }
  EXPECT_EQ(seen.size(), 53u);

  EXPECT_TRUE(isKnownType("hello"));
  EXPECT_TRUE(isKnownType("transfer.progress"));
  EXPECT_FALSE(isKnownType("exec.star"));
  EXPECT_FALSE(isKnownType(""));
  EXPECT_TRUE(isRequestType("sync.start"));
  EXPECT_FALSE(isRequestType("sync.result"));
  EXPECT_FALSE(isRequestType("cancel"));

  const TypeInfo* ack = lookupType("exec.result.ack");
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->payload, "");
  EXPECT_EQ(ack->senders, unsigned{kRoleRelay});
  EXPECT_EQ(ack->handlers, unsigned{kRoleClientAgent});
  EXPECT_EQ(lookupType("exec.receipt")->payload, "protocol.ExecResult");
  EXPECT_EQ(lookupType("exec.stdin")->senders, unsigned{kRoleNone});
  EXPECT_EQ(lookupType("forward.data")->senders, unsigned{kRoleParentDaemon | kRoleClientAgent});
  EXPECT_EQ(lookupType("clipboard")->payload, "protocol.ClipboardRequest");
  EXPECT_EQ(lookupType("screen.result")->payload, "protocol.ScreenCaptureResult");
}

}  // namespace
}  // namespace zorv::protocol
