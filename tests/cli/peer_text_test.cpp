// Text that a client, the relay or a file supplies reaches the terminal
// escaped: a name chosen by someone else cannot retitle the window, clear
// the screen or reorder what follows it.
#include <gtest/gtest.h>

#include <map>

#include "cli/fake_daemon.h"
#include "cli/testing.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "protocol/exec.h"
#include "protocol/sync.h"
#include "support/script.h"
#include "support/testrepo.h"
#include "tunnel/records.h"

namespace zorv::cli {
namespace {

using testing::eventStream;
using testing::FakeDaemon;
using testing::runRoot;
using zorv::testing::TestRequest;
using zorv::testing::TestResponse;

// Sets the window title, then clears the screen.
const std::string kHostile = "x\x1b]0;owned\x07\x1b[2J";
const std::string kShown = "x\\x1b]0;owned\\a\\x1b[2J";
// Shows what follows it right to left.
const std::string kReversing = "a\u202eb";

// One envelope of the reply stream, as the daemon relays it from the client.
std::string envelope(const std::string& type, const Json& payload) {
  return dumpJson(Json{{"version", 12},
                       {"type", type},
                       {"client_id", "client_1"},
                       {"session_id", "session_1"},
                       {"request_id", "req_1"},
                       {"payload", payload}}) +
         "\n";
}

TestResponse json(const Json& body) {
  TestResponse r(200, "", dumpJson(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

Json jobRecord(const std::string& id, const std::string& status) {
  return {{"id", id},        {"workspace", {{"id", ""}, {"name", ""}}}, {"argv", {"true"}}, {"cwd", "."},
          {"pid", 7},        {"status", status}, {"started_at", "2026-01-02T03:04:05Z"},
          {"stdout_bytes", 0}, {"stderr_bytes", 0}};
}

TEST(PeerText, ReachesTheTerminalEscaped) {
  snapshot::testing::TestRepo repo;
  repo.write("a.txt", "a\n");
  zorv::testing::TempDir work;
  zorv::testing::writeFile(work / "package-lock.json",
                           dumpJson(Json{{"lockfileVersion", 3},
                                         {"packages",
                                          {{"node_modules/" + kReversing,
                                            {{"version", "1.0.0"},
                                             {"resolved", "https://npm.corp.example/a.tgz"},
                                             {"integrity", "sha256-" + base64Encode(sha256("a"))}}}}}}));
  const std::string content = "hello\n";
  Json meta = {{"name", kHostile},       {"size", content.size()},
               {"sha256", sha256Hex(content)}, {"created_at", "2026-01-02T03:04:05Z"},
               {"expires_at", "2026-01-03T03:04:05Z"}};
  tunnel::Record tunnel_record;
  tunnel_record.id = "tunnel_1";
  tunnel_record.url = "https://" + kHostile;
  tunnel_record.state = "running";
  tunnel_record.error = kHostile;
  protocol::SyncResult sync_result;
  sync_result.destination = kHostile;
  Json fleet = {{"fleet_id", "fleet_1"},
                {"caller_id", testing::kFakeParentID},
                {"clients", {{{"id", "client_1"}, {"name", "box"}, {"role", "client"}, {"os", "linux"},
                              {"arch", "amd64"}, {"online", true}}}}};

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, TestResponse> replies;  // by request path
    std::string want;                             // on standard output or error
  };
  const Case cases[] = {
      {"parent approve: the enrolling machine's name",
       {"parent", "approve", "ABCD-EFGH"},
       {{"/v12/control/relay/v12/enrollment/approve", json({{"status", "approved"}, {"role", "client"}, {"name", kHostile}})}},
       "Approved client enrollment for " + kShown + " as parent"},
      {"client enroll: the relay's code and the identifier it gives",
       {"client", "enroll", "--no-browser", "--name", "box", "--url", "{relay}"},
       {{"/v12/enrollment/start", json({{"device_code", "d"}, {"user_code", kHostile},
                                        {"verification_uri", "http://127.0.0.1:1/enroll"},
                                        {"expires_at", "2099-01-01T00:00:00Z"}, {"interval_seconds", 1}})},
        {"/v12/enrollment/poll", json({{"status", "approved"}, {"fleet_id", "fleet_1"}, {"device_id", kHostile},
                                       {"credential", "c"}})},
        {"/v12/enrollment/ack", json(Json::object())}},
       "Client box enrolled as " + kShown},
      {"pull: the client's file name",
       {"pull", "box", "notes.txt", work / "pulled.txt"},
       {{"/v12/control/operation",
         eventStream(envelope("file.meta", meta) + envelope("file.chunk", {{"data", base64Encode(content)}}) +
                     envelope("file.result", {{"size", content.size()}, {"sha256", sha256Hex(content)}}))}},
       "Retrieved " + kShown + " to "},
      {"deps prepare: a package name from the lockfile",
       {"deps", "prepare", "--dry-run", "--registry-host", "npm.corp.example", "box", work.path()},
       {{"/v12/control/relay/v12/fleet", json(fleet)}},
       "Private dependency: a\\u202eb@1.0.0"},
      {"job start: the job id the client returns",
       {"job", "start", "box", "--", "true"},
       {{"/v12/control/operation", eventStream(envelope("job.record", jobRecord(kHostile, "running")))}},
       "Started " + kShown + " (PID 7)"},
      {"job inspect: the job's status",
       {"job", "inspect", "--client", "box", "job_1"},
       {{"/v12/control/operation", eventStream(envelope("job.record", jobRecord("job_1", kHostile)))}},
       "Status: " + kShown},
      {"sync: the destination the client returns",
       {"sync", "box", repo.root()},
       {{"/v12/control/sync", eventStream(envelope("sync.result", toJsonValue(sync_result)))}},
       " to " + kShown + ": 0 changed"},
      {"session claim: the session the relay grants",
       {"session", "claim", "box"},
       {{"/v12/control/relay/v12/sessions/claim",
         json({{"status", "claimed"},
               {"session", {{"id", kHostile}, {"parent_id", testing::kFakeParentID}, {"client_id", "client_1"},
                            {"state", "active"}, {"claimed_at", "2026-01-02T03:04:05Z"},
                            {"idle_deadline", "2026-01-02T04:04:05Z"}}}})}},
       "Session " + kShown + " claims client client_1"},
      {"tunnel inspect: the relay's record and its error",
       {"tunnel", "inspect", "tunnel_1"},
       {{"/v12/control/health", json({{"parent_id", testing::kFakeParentID}})},
        {"/v12/control/relay/v12/tunnels/tunnel_1", json(toJsonValue(tunnel_record))}},
       "https://" + kShown + " \u2192 http://127.0.0.1:0  [running;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon d([&](const TestRequest& req) {
      auto it = c.replies.find(req.path());
      return it != c.replies.end() ? it->second : TestResponse(404, "", R"({"error":"not found"})");
    });
    testing::saveParentEnrollment();
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "{relay}") a = d.server.url();
    }
    auto r = runRoot(args);
    const std::string shown = r.out + r.err;
    EXPECT_NE(shown.find(c.want), std::string::npos) << shown;
    for (const std::string raw : {"\x1b", "\x07", "\u202e"}) {
      EXPECT_EQ(shown.find(raw), std::string::npos) << shown;
    }
    std::filesystem::remove(work / "pulled.txt");
  }
}

}  // namespace
}  // namespace zorv::cli
