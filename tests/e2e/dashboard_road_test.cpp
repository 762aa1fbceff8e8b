// Dashboard operations with every process real: relay-sim sends `zorv
// parent run` a "dashboard.operation" through its admin route and records
// the "dashboard.event"s that come back, `zorv client run` carries the
// operation out, and Git makes the repository that a dashboard sync copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "core/encoding.h"
#include "core/fs.h"
#include "fleetstate/profile.h"
#include "fleetstate/repos.h"
#include "protocol/envelope.h"
#include "protocol/sync.h"
#include "support/eventually.h"
#include "support/fleet.h"
#include "support/sync_shape.h"
#include "support/testrepo.h"

namespace zorv {
namespace {

using testing::eventually;
using testing::Fleet;

const std::string kBox = Fleet::kClientIDs[0];

class DashboardRoad : public ::testing::Test {
 protected:
  // Has relay-sim send the parent a dashboard operation for box (or the
  // client given); the payload is left out when absent. Returns the session
  // the envelope carries.
  std::string send(const std::string& request_id, const std::optional<Json>& payload,
                   const std::string& client_id = kBox) {
    Json body = {{"parent_id", Fleet::kParentID}, {"client_id", client_id}, {"request_id", request_id}};
    if (payload) body["payload"] = *payload;
    return fleet.relay().admin("POST", "/admin/dashboard", body)["session_id"].get<std::string>();
  }
  // The events relay-sim recorded for a request, as they arrived.
  Json recorded(const std::string& request_id) {
    return fleet.relay().admin("GET", "/admin/dashboard-events?request_id=" + request_id)["events"];
  }
  // The event envelopes of a request once one of the final types arrived,
  // each checked to name the dashboard's request, client and session.
  std::vector<protocol::Envelope> finished(const std::string& request_id, const std::vector<std::string>& final_types,
                                           const std::string& session_id = "", const std::string& client_id = kBox) {
    std::vector<protocol::Envelope> out;
    bool ended = eventually([&] {
      out.clear();
      for (const auto& event : recorded(request_id)) out.push_back(protocol::decodeEnvelope(dumpJson(event["payload"])));
      return !out.empty() &&
             std::find(final_types.begin(), final_types.end(), out.back().type) != final_types.end();
    });
    EXPECT_TRUE(ended) << dumpJson(recorded(request_id));
    for (const auto& event : recorded(request_id)) {
      EXPECT_EQ(event["type"], "dashboard.event");
      EXPECT_EQ(event["parent_id"], Fleet::kParentID);
      EXPECT_EQ(event["client_id"], client_id);
      EXPECT_EQ(event.value("session_id", ""), session_id);
    }
    return out;
  }
  std::string claimBox() {
    auto claimed = fleet.runParent({"--json", "session", "claim", Fleet::kClientNames[0]});
    EXPECT_EQ(claimed.code, 0) << claimed.err;
    return parseJson(claimed.out)["session"]["id"].get<std::string>();
  }
  static Json execStart(const std::string& command) {
    return Json{{"type", "exec.start"},
                {"terminal_types", {"exec.result"}},
                {"payload", {{"command", command}, {"shell", "sh"}}}};
  }

  Fleet fleet;
};

TEST_F(DashboardRoad, ExecStartRunsOnTheClaimedClientAndItsEventsComeBackInOrder) {
  std::string session = claimBox();
  EXPECT_EQ(send("dash_exec", execStart("echo one; echo two >&2; exit 3")), session);
  auto events = finished("dash_exec", {"exec.result", "error"}, session);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().type, "exec.ready");
  EXPECT_EQ(events.back().type, "exec.result");
  EXPECT_EQ(events.back().payload->value("exit_code", -1), 3) << dumpJson(*events.back().payload);
  std::string out, err;
  for (const auto& e : events) {
    EXPECT_EQ(e.request_id, "dash_exec");
    EXPECT_EQ(e.client_id, kBox);
    if (e.type != "exec.output") continue;
    std::string data = base64Decode(e.payload->value("data", ""));
    (e.payload->value("stream", "") == "stdout" ? out : err) += data;
  }
  EXPECT_EQ(out, "one\n");
  EXPECT_EQ(err, "two\n");
}

TEST_F(DashboardRoad, SyncRunsFullThenDeltaWithTheLinesOfZorvSync) {
  snapshot::testing::TestRepo repo;
  repo.write("README.md", "# demo\n");
  repo.write("bin/run.sh", "#!/bin/sh\necho run\n", 0755);
  repo.commit();
  auto added = fleet.runParent({"repo", "add", repo.root(), "--name", "demo"});
  ASSERT_EQ(added.code, 0) << added.err;
  std::string destination;
  {
    testing::ScopedEnv config("ZORV_CONFIG_DIR", fleet.parentConfigDir());
    auto r = fleetstate::openRepos()->byPath(repo.root());
    destination = fleetstate::clientRepoDestination(fleet.clientHome(), Fleet::kParentID, r.slug, r.id);
  }
  // The sync claims the client itself; the dashboard names the claim only
  // once there is one.
  auto dashboard_sync = [&](const std::string& request_id) {
    std::string session = send(request_id, Json{{"type", "sync"}, {"repo_id", "DEMO"}}, kBox);
    return finished(request_id, {"sync.result", "error"}, session);
  };

  auto first = dashboard_sync("dash_sync_1");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.back().type, "sync.result") << protocol::encodeEnvelope(first.back());
  auto result = protocol::decodePayload<protocol::SyncResult>(first.back());
  EXPECT_TRUE(result.full);
  EXPECT_EQ(result.destination, destination);
  EXPECT_EQ(readFile(destination + "/README.md"), "# demo\n");
  EXPECT_EQ(readFile(destination + "/bin/run.sh"), "#!/bin/sh\necho run\n");

  repo.write("README.md", "# demo, changed\n");
  auto second = dashboard_sync("dash_sync_2");
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(second.back().type, "sync.result");
  result = protocol::decodePayload<protocol::SyncResult>(second.back());
  EXPECT_FALSE(result.full);
  EXPECT_EQ(readFile(destination + "/README.md"), "# demo, changed\n");

  // The same kind of delta through `zorv sync` writes the same lines.
  repo.write("README.md", "# demo, changed again\n");
  auto cli = fleet.runParent({"--json", "sync", Fleet::kClientNames[0]}, {.cwd = repo.root()});
  ASSERT_EQ(cli.code, 0) << cli.err;
  std::vector<protocol::Envelope> cli_lines;
  std::istringstream in(cli.out);
  for (std::string line; std::getline(in, line);) cli_lines.push_back(protocol::decodeEnvelope(line));
  EXPECT_EQ(testing::syncShape(second), testing::syncShape(cli_lines)) << cli.out;
  EXPECT_EQ(testing::syncShape(second).front(), "sync.progress:prepared");
  EXPECT_EQ(readFile(destination + "/README.md"), "# demo, changed again\n");
}

TEST_F(DashboardRoad, RefusedOperationsEndWithAnErrorEventAndTheDaemonKeepsServing) {
  struct Case {
    std::string request_id;
    std::optional<Json> payload;
    std::string client_id;
    std::string message;  // a prefix when it ends in ": "
  };
  auto check = [&](const Case& c) {
    std::string session = send(c.request_id, c.payload, c.client_id);
    auto events = finished(c.request_id, {"error"}, session, c.client_id);
    ASSERT_EQ(events.size(), 1u) << c.request_id;
    std::string message = protocol::decodePayload<protocol::Error>(events[0]).message;
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message) << c.request_id;
    }
  };
  // Before any claim on box.
  const Case unclaimed[] = {
      {"dash_unclaimed", execStart("true"), kBox, "parent holds no claim on client \"" + kBox + "\""},
      {"dash_unknown_client", execStart("true"), "client_nobody", "unknown client \"client_nobody\""},
      {"dash_not_a_record", Json("exec.start"), kBox, "decode dashboard.operation payload: "},
      {"dash_no_payload", std::nullopt, kBox, "decode dashboard.operation payload: unexpected end of JSON input"},
      {"dash_no_terminal", Json{{"type", "exec.start"}}, kBox,
       "dashboard operation type and terminal types are required"},
      {"dash_sync_nobody", Json{{"type", "sync"}, {"client_id", "nobody"}, {"repo_id", "demo"}}, kBox,
       "client \"nobody\" was not found"},
      {"dash_sync_no_repo", Json{{"type", "sync"}, {"repo_id", "demo"}}, kBox, "repository \"demo\" was not found"},
  };
  for (const auto& c : unclaimed) check(c);

  std::string session = claimBox();
  check({"dash_unknown_type", Json{{"type", "no.such.operation"}, {"terminal_types", {"no.such.result"}}}, kBox,
         "unsupported fleet operation \"no.such.operation\""});

  // The daemon goes on: an operation after them all runs, and none of them
  // sent a second event.
  send("dash_after", execStart("echo still here"));
  auto events = finished("dash_after", {"exec.result", "error"}, session);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "exec.result");
  EXPECT_EQ(events.back().payload->value("exit_code", -1), 0);
  for (const auto& c : unclaimed) EXPECT_EQ(recorded(c.request_id).size(), 1u) << c.request_id;
  auto health = parseJson(fleet.control("GET", "/v12/control/health").body);
  EXPECT_EQ(health["connected"], true);
}

}  // namespace
}  // namespace zorv
