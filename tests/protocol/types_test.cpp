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
    EXPECT_EQ(TerminalTypes(c.request), c.terminal) << c.request;
  }
  EXPECT_TRUE(IsTerminal("exec.start", "exec.result"));
  EXPECT_TRUE(IsTerminal("exec.start", "error"));
  EXPECT_FALSE(IsTerminal("exec.start", "exec.output"));
  EXPECT_FALSE(IsTerminal("exec.start", "job.record"));
  EXPECT_TRUE(IsTerminal("forward.open", "forward.close"));
  EXPECT_FALSE(IsTerminal("forward.open", "forward.opened"));
}

TEST(EnvelopeTypesTest, TableIsConsistent) {
  std::set<std::string_view> seen;
  for (const auto& t : EnvelopeTypes()) {
    EXPECT_TRUE(seen.insert(t.type).second) << "duplicate " << t.type;
    if (t.kind == TypeKind::Request && !t.terminal.empty()) {
      const TypeInfo* reply = LookupType(t.terminal);
      ASSERT_NE(reply, nullptr) << t.type;
      EXPECT_TRUE(reply->ends_request) << t.terminal;
    }
    if (t.kind != TypeKind::Reply) {
      EXPECT_FALSE(t.ends_request) << t.type;
    }
  }
  EXPECT_EQ(seen.size(), 53u);

  EXPECT_TRUE(IsKnownType("hello"));
  EXPECT_TRUE(IsKnownType("transfer.progress"));
  EXPECT_FALSE(IsKnownType("exec.star"));
  EXPECT_FALSE(IsKnownType(""));
  EXPECT_TRUE(IsRequestType("sync.start"));
  EXPECT_FALSE(IsRequestType("sync.result"));
  EXPECT_FALSE(IsRequestType("cancel"));

  const TypeInfo* ack = LookupType("exec.result.ack");
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->payload, "");
  EXPECT_EQ(ack->senders, unsigned{kRoleRelay});
  EXPECT_EQ(ack->handlers, unsigned{kRoleClientAgent});
  EXPECT_EQ(LookupType("exec.receipt")->payload, "protocol.ExecResult");
  EXPECT_EQ(LookupType("exec.stdin")->senders, unsigned{kRoleNone});
  EXPECT_EQ(LookupType("forward.data")->senders, unsigned{kRoleParentDaemon | kRoleClientAgent});
  EXPECT_EQ(LookupType("clipboard")->payload, "protocol.ClipboardRequest");
  EXPECT_EQ(LookupType("screen.result")->payload, "protocol.ScreenCaptureResult");
}

}  // namespace
}  // namespace zorv::protocol
