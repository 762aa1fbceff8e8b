// `zorv parent run` against relay-sim and a real `zorv client run`: the
// runtime file's life, the control routes over the real relay, operations
// that run commands on the client, a caller that hangs up, a relay drop, and
// the pass-through. Routing details are covered against a fake relay in
// tests/parent; these cases need the real peers.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/daemon_client.h"
#include "cli/errors.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "fleetstate/repos.h"
#include "protocol/envelope.h"
#include "protocol/exec.h"
#include "support/fleet.h"
#include "support/free_port.h"
#include "support/joined_thread.h"
#include "support/script.h"
#include "support/eventually.h"
#include "support/zorv_process.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using testing::Fleet;
using testing::FleetOptions;
using testing::HttpReply;
using testing::ScopedEnv;

constexpr auto kWait = 90s;

std::string execBody(const std::string& client, const std::string& command) {
  protocol::ExecStart start;
  start.command = command;
  start.shell = "sh";
  Json body = {{"client", client}, {"type", "exec.start"}, {"payload", toJsonValue(start)},
               {"terminal_types", {"exec.result"}}};
  return dumpJson(body);
}

std::vector<protocol::Envelope> envelopes(const std::string& ndjson) {
  std::vector<protocol::Envelope> out;
  std::istringstream in(ndjson);
  for (std::string line; std::getline(in, line);) out.push_back(protocol::decodeEnvelope(line));
  return out;
}

std::string errorText(const protocol::Envelope& e) { return protocol::decodePayload<protocol::Error>(e).message; }

// An operation request whose NDJSON reply is read in the background; the
// caller may hang up once the body holds a text.
class OpenStream {
 public:
  OpenStream(const Fleet& fleet, std::string body, std::string hang_up_after = "") {
    auto rt = fleet.runtime();
    thread_ = std::thread([this, rt, body = std::move(body), hang_up_after = std::move(hang_up_after)] {
      auto reply = testing::httpDo({.method = "POST",
                                    .url = rt.control_url + "/v12/control/operation",
                                    .headers = {"Authorization: Bearer " + rt.control_token},
                                    .body = body,
                                    .timeout_ms = 180000,
                                    .on_data = [this, hang_up_after](const std::string& piece) {
                                      std::lock_guard lock(mu_);
                                      seen_ += piece;
                                      return hang_up_after.empty() || seen_.find(hang_up_after) == std::string::npos;
                                    }});
      std::lock_guard lock(mu_);
      reply_ = std::move(reply);
      done_ = true;
    });
  }
  ~OpenStream() {
    if (thread_.joinable()) thread_.join();
  }

  bool waitFor(const std::string& text) {
    return testing::eventually([&] {
      std::lock_guard lock(mu_);
      return seen_.find(text) != std::string::npos;
    }, kWait);
  }
  HttpReply finish() {
    thread_.join();
    return reply_;
  }

 private:
  std::mutex mu_;
  std::string seen_;
  bool done_ = false;
  HttpReply reply_;
  std::thread thread_;
};

// The request identifiers of envelopes of a type that a machine sent.
Json sentOfType(const Fleet& fleet, const std::string& machine_id, const std::string& type) {
  Json out = Json::array();
  for (const auto& m : fleet.sentBy(machine_id)) {
    if (m.value("type", "") == type) out.push_back(m);
  }
  return out;
}

std::string claim(Fleet& fleet, const std::string& client) {
  auto r = fleet.control("POST", "/v12/control/session/claim", R"({"client":")" + client + R"("})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto j = parseJson(r.body);
  EXPECT_EQ(j["status"], "claimed") << r.body;
  return j["session"].value("id", "");
}

TEST(ParentDaemonE2E, RuntimeFileLifecycle) {
  Fleet fleet(FleetOptions{.start_client = false});
  auto first = fleet.runtime();
  EXPECT_EQ(testing::fileMode(fleet.runtimePath()), 0600);
  EXPECT_EQ(first.control_token.size(), 43u);
  EXPECT_EQ(first.pid, fleet.parentDaemon()->pid());
  EXPECT_EQ(first.fleet_id, Fleet::kFleetID);
  EXPECT_EQ(first.parent_name, Fleet::kParentName);
  // The bound port, not the requested 0.
  ASSERT_TRUE(first.control_url.starts_with("http://127.0.0.1:")) << first.control_url;
  EXPECT_NE(first.control_url, "http://127.0.0.1:0");

  // SIGTERM removes the file.
  EXPECT_EQ(fleet.stopParent(), 0);
  EXPECT_FALSE(std::filesystem::exists(fleet.runtimePath()));

  // A local shutdown request removes it too; each start has a fresh token.
  fleet.startParent();
  auto second = fleet.runtime();
  EXPECT_NE(second.control_token, first.control_token);
  EXPECT_EQ(second.control_token.size(), 43u);
  EXPECT_EQ(fleet.control("POST", "/v12/control/shutdown").status, 202);
  EXPECT_EQ(fleet.parentDaemon()->wait(kWait), 0) << fleet.parentDaemon()->err();
  EXPECT_FALSE(std::filesystem::exists(fleet.runtimePath()));
  EXPECT_NE(fleet.parentDaemon()->err().find("fleet parent daemon stopped by local request"), std::string::npos);

  // A file that another daemon wrote since is left in place.
  fleet.startParent();
  Json other = parseJson(readFile(fleet.runtimePath()));
  other["control_token"] = std::string(43, 'x');
  testing::writeFile(fleet.runtimePath(), dumpJson(other), 0600);
  EXPECT_EQ(fleet.stopParent(), 0);
  ASSERT_TRUE(std::filesystem::exists(fleet.runtimePath()));
  EXPECT_EQ(fleet.runtime().control_token, std::string(43, 'x'));
}

TEST(ParentDaemonE2E, ControlRoutesOverTheRealRelay) {
  // The parent's hello carries its registered repositories.
  Fleet fleet(FleetOptions{.start_parent = false});
  std::filesystem::create_directories(fleet.parentHome() + "/app");
  {
    ScopedEnv config("ZORV_CONFIG_DIR", fleet.parentConfigDir());
    fleetstate::openRepos()->add(fleet.parentHome() + "/app", "app");
  }
  fleet.startParent();
  Json hello = sentOfType(fleet, Fleet::kParentID, "hello").at(0);
  ASSERT_EQ(hello["payload"]["repos"].size(), 1u) << hello.dump();
  EXPECT_EQ(hello["payload"]["repos"][0]["name"], "app");

  auto health = parseJson(fleet.control("GET", "/v12/control/health").body);
  EXPECT_EQ(health["version"], 12);
  EXPECT_EQ(health["parent_id"], Fleet::kParentID);
  EXPECT_EQ(health["relay_url"], fleet.relay().url());
  EXPECT_EQ(health["connected"], true);
  EXPECT_NE(health["connected_at"], "0001-01-01T00:00:00Z");

  auto fleet_reply = fleet.control("GET", "/v12/control/fleet");
  ASSERT_EQ(fleet_reply.status, 200) << fleet_reply.body;
  auto clients = parseJson(fleet_reply.body)["clients"];
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]["id"], Fleet::kClientIDs[0]);
  EXPECT_EQ(clients[0]["online"], true);

  // Claimed by name in another letter case; released with 202, and the
  // client cleans the session up.
  std::string session = claim(fleet, "BOX");
  ASSERT_FALSE(session.empty());
  auto again = fleet.control("POST", "/v12/control/session/claim", R"({"client":"nobody"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(parseJson(again.body)["error"], "client \"nobody\" was not found");
  auto release = fleet.control("POST", "/v12/control/session/release", R"({"target":")" + session + R"("})");
  EXPECT_EQ(release.status, 202) << release.body;
  EXPECT_TRUE(testing::eventually([&] {
    Json state = fleet.relay().admin("GET", "/admin/state");
    for (const auto& c : state["claims"]) {
      if (c["id"] == session && c.contains("cleanup_result")) return c["cleanup_result"]["termination_verified"] == true;
    }
    return false;
  }, kWait));

  // The router's own replies; a wrong token is refused before routing.
  struct Case {
    std::string method, path;
    bool good_token;
    int status;
    std::string header, value;
  } cases[] = {
      {"GET", "/v12/control/health", false, 401, "", ""},
      {"GET", "/v12/control/no-such-route", false, 401, "", ""},
      {"GET", "/v12/control/relay/v12/fleet", false, 401, "", ""},
      {"GET", "/v12/control/operation", true, 405, "Allow", "POST"},
      {"GET", "/v12/control/no-such-route", true, 404, "", ""},
      {"GET", "/v12/control//health", true, 301, "Location", "/v12/control/health"},
      {"GET", "/v12/control/x/../health", true, 301, "Location", "/v12/control/health"},
      {"GET", "/v12/control/relay", true, 301, "Location", "/v12/control/relay/"},
  };
  for (const auto& c : cases) {
    auto r = fleet.control(c.method, c.path, std::nullopt, c.good_token ? std::nullopt : std::optional<std::string>("bad"));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"invalid local parent credential\"}\n") << c.path;
    }
    if (!c.header.empty()) {
      EXPECT_EQ(r.header(c.header), c.value) << c.path;
    }
  }
}

TEST(ParentDaemonE2E, OperationRunsOnTheClientAndStreamsToTheTerminalReply) {
  Fleet fleet;
  std::string session = claim(fleet, "box");
  auto r = fleet.control("POST", "/v12/control/operation", execBody(Fleet::kClientIDs[0], "echo hello; exit 3"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/x-ndjson");
  std::string request_id = r.header("X-ZORV-Request-ID");
  EXPECT_EQ(request_id.size(), 28u);
  auto got = envelopes(r.body);
  ASSERT_GE(got.size(), 3u) << r.body;
  // Output may come before "exec.ready"; the result is always last.
  std::string out;
  int ready = 0;
  for (const auto& e : got) {
    ready += e.type == "exec.ready";
    EXPECT_EQ(e.request_id, request_id);
    EXPECT_EQ(e.session_id, session);
    if (e.type == "exec.output") out += protocol::decodePayload<protocol::ExecOutput>(e).data.data;
  }
  EXPECT_EQ(out, "hello\n");
  EXPECT_EQ(ready, 1);
  ASSERT_EQ(got.back().type, "exec.result");
  EXPECT_EQ(protocol::decodePayload<protocol::ExecResult>(got.back()).exit_code, 3);

  // The command side reads the same stream through the runtime file.
  ScopedEnv config("ZORV_CONFIG_DIR", fleet.parentConfigDir());
  protocol::ExecStart start;
  start.command = "printf 'a\\nb\\n'; exit 4";
  start.shell = "sh";
  auto stream = cli::v12Operation(Context(), "box", "exec.start", toJsonValue(start), {"exec.result"});
  EXPECT_EQ(stream->header("X-ZORV-Request-ID").size(), 28u);
  std::string lines;
  try {
    cli::scanProtocolStream(*stream, [&](const protocol::Envelope& e, const std::string&) {
      if (e.type == "exec.output") lines += protocol::decodePayload<protocol::ExecOutput>(e).data.data;
      return e.type == "exec.result";
    });
    ADD_FAILURE() << "exit code 4 is a failure";
  } catch (const cli::RemoteExitError& e) {
    EXPECT_EQ(e.code, 4);
  }
  EXPECT_EQ(lines, "a\nb\n");
}

TEST(ParentDaemonE2E, CallerThatHangsUpStopsTheCommandOnTheClient) {
  Fleet fleet;
  claim(fleet, Fleet::kClientIDs[0]);
  std::string pidfile = fleet.clientHome() + "/cmd.pid";
  OpenStream call(fleet, execBody(Fleet::kClientIDs[0], "echo $$ > cmd.pid; echo started; sleep 120"),
                  "\"exec.output\"");
  ASSERT_TRUE(call.waitFor("\"exec.output\""));
  call.finish();

  // The daemon sends "cancel" for the operation; the client stops the
  // command and reports it cancelled.
  std::string request_id;
  ASSERT_TRUE(testing::eventually([&] {
    auto cancels = sentOfType(fleet, Fleet::kParentID, "cancel");
    if (cancels.empty()) return false;
    request_id = cancels[0]["payload"]["target_request_id"];
    return true;
  }, kWait));
  auto starts = sentOfType(fleet, Fleet::kParentID, "exec.start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["request_id"], request_id);
  Json result;
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& m : sentOfType(fleet, Fleet::kClientIDs[0], "exec.result")) {
      if (m["request_id"] == request_id) result = m;
    }
    return !result.is_null();
  }, kWait)) << fleet.clientDaemon()->err();
  EXPECT_EQ(result["payload"].value("cancelled", false), true) << result.dump();
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  // A probe only: the shell is a child of the client this test started.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0; }, kWait)) << "the command still runs";
}

TEST(ParentDaemonE2E, RelayDropEndsEveryOpenStream) {
  Fleet fleet;
  claim(fleet, Fleet::kClientIDs[0]);
  OpenStream a(fleet, execBody(Fleet::kClientIDs[0], "echo started; sleep 60"));
  OpenStream b(fleet, execBody(Fleet::kClientIDs[0], "echo started; sleep 60"));
  ASSERT_TRUE(a.waitFor("exec.output"));
  ASSERT_TRUE(b.waitFor("exec.output"));
  int hellos = static_cast<int>(sentOfType(fleet, Fleet::kParentID, "hello").size());

  fleet.relay().admin("POST", "/admin/drop", Json{{"machine_id", Fleet::kParentID}});
  for (auto* s : {&a, &b}) {
    auto r = s->finish();
    EXPECT_EQ(r.status, 200);
    auto got = envelopes(r.body);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().type, "error");
    EXPECT_EQ(got.back().request_id, r.header("X-ZORV-Request-ID"));
    EXPECT_EQ(errorText(got.back()), "parent relay connection closed");
  }
  // The daemon connects again and says hello anew.
  EXPECT_TRUE(testing::eventually([&] {
    return static_cast<int>(sentOfType(fleet, Fleet::kParentID, "hello").size()) > hellos &&
           parseJson(fleet.control("GET", "/v12/control/health").body)["connected"] == true;
  }, kWait)) << fleet.parentDaemon()->err();
}

TEST(ParentDaemonE2E, ACallerThatStopsReadingMeetsTheQueueBoundAndOthersGoOn) {
  Fleet fleet;
  std::string session = claim(fleet, "box");
  auto rt = fleet.runtime();
  // The caller takes the first piece and then reads nothing until told:
  // the daemon's writes stall while the client's output keeps arriving
  // without end (the client stops the command when the test ends).
  std::atomic<bool> resume = false, hang_up = false;
  HttpReply stalled;
  // A body that leaves early lets the caller read on and hang up.
  testing::JoinedThread caller([&] {
    stalled = testing::httpDo(
        {.method = "POST",
         .url = rt.control_url + "/v12/control/operation",
         .headers = {"Authorization: Bearer " + rt.control_token},
         .body = execBody(Fleet::kClientIDs[0], "cat /dev/zero"),
         .timeout_ms = 300000,
         .on_data = [&](const std::string&) {
           while (!resume) std::this_thread::sleep_for(10ms);
           return !hang_up.load();
         },
         .receive_buffer = 4096});
  }, [&] {
    hang_up = true;
    resume = true;
  });
  bool exhausted = fleet.parentDaemon()->waitForErr("parent request event buffer exhausted", kWait);
  hang_up = !exhausted;  // else the stream would go on for ever
  // Meanwhile the relay read loop serves every other request.
  auto other = fleet.control("POST", "/v12/control/operation", execBody(Fleet::kClientIDs[0], "echo other"));
  resume = true;
  caller.join();
  ASSERT_TRUE(exhausted) << fleet.parentDaemon()->err().substr(0, 4000);
  EXPECT_EQ(envelopes(other.body).back().type, "exec.result") << other.body;

  // Everything the queue held, then the overflow error.
  const std::string& body = stalled.body;
  ASSERT_FALSE(body.empty());
  size_t lines = std::count(body.begin(), body.end(), '\n');
  EXPECT_GT(lines, 256u);
  auto last = protocol::decodeEnvelope(body.substr(body.rfind('\n', body.size() - 2) + 1));
  EXPECT_EQ(last.type, "error");
  EXPECT_EQ(errorText(last),
            "parent event queue overflow: output is incomplete and remote outcome may be unknown; do not "
            "automatically retry the operation");
  EXPECT_EQ(last.client_id, Fleet::kClientIDs[0]);
  EXPECT_EQ(last.session_id, session);
  EXPECT_EQ(last.request_id, stalled.header("X-ZORV-Request-ID"));
}

// A daemon that stops, or is killed, ends the commands that stream from it
// until they are interrupted: each says the daemon ended its connection and
// names itself to run again (after `zorv parent run` when none runs).
TEST(ParentDaemonE2E, StreamingCommandsSayTheDaemonEndedAndWhatToRunAgain) {
  Fleet fleet;
  claim(fleet, Fleet::kClientIDs[0]);
  auto started =
      fleet.runParent({"--json", "job", "start", Fleet::kClientNames[0], "--", "sh", "-c", "echo a; sleep 600"});
  ASSERT_EQ(started.code, 0) << started.err;
  const std::string id = parseJson(started.out)["payload"]["id"];
  const std::string ended = "error: the connection to the parent daemon ended (the daemon stopped or restarted); ";
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "daemon killed" : "daemon stopped");
    const std::string local = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
    testing::ZorvProcess forward({"forward", Fleet::kClientNames[0], "--local", local, "--remote", "127.0.0.1:9"},
                                 fleet.parentEnv(), fleet.dir(), {.cwd = fleet.parentHome()});
    testing::ZorvProcess follow({"job", "logs", id, "--follow"}, fleet.parentEnv(), fleet.dir(),
                                {.cwd = fleet.parentHome()});
    ASSERT_TRUE(testing::eventually([&] { return forward.out().starts_with("Forwarding ") && follow.out() == "a\n"; }))
        << forward.err() << follow.err();
    if (killed) {
      fleet.parentDaemon()->signal(SIGKILL);
      EXPECT_EQ(fleet.parentDaemon()->wait(kWait), 128 + SIGKILL);
    } else {
      fleet.stopParent();
    }
    EXPECT_EQ(forward.wait(kWait), 1);
    EXPECT_EQ(follow.wait(kWait), 1);
    const std::string again_forward = "run `zorv forward box --local " + local + " --remote 127.0.0.1:9` again\n";
    const std::string again_follow = "run `zorv job logs " + id + " --follow` again\n";
    // Whether the step starts the daemon first depends on how far its end
    // has got (a killed daemon is a zombie until this test reaps it).
    EXPECT_TRUE(forward.err().starts_with(ended) && forward.err().ends_with(again_forward)) << forward.err();
    EXPECT_TRUE(follow.err().starts_with(ended) && follow.err().ends_with(again_follow)) << follow.err();
    fleet.startParent();
  }
}

TEST(ParentDaemonE2E, PassThroughReachesTheRelay) {
  Fleet fleet(FleetOptions{.start_client = false});
  // Admitted: the relay answers with the parent's credential.
  auto listed = fleet.control("GET", "/v12/control/relay/v12/fleet");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(parseJson(listed.body)["caller_id"], Fleet::kParentID);

  // The relay's own error reply comes back unchanged.
  auto direct = fleet.relay().call("GET", "/v12/sessions/release-status?session_id=nope", "", "parent-cred");
  auto passed = fleet.control("GET", "/v12/control/relay/v12/sessions/release-status?session_id=nope");
  EXPECT_GE(direct.status, 400);
  EXPECT_EQ(passed.status, direct.status);
  EXPECT_EQ(passed.body, direct.body);

  // A whole 8 MiB artifact chunk crosses as a raw body with its headers,
  // both ways.
  auto rt = fleet.runtime();
  auto relay_call = [&](const std::string& method, const std::string& path, std::optional<std::string> body,
                       std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + rt.control_token);
    return testing::httpDo(
        {.method = method, .url = rt.control_url + "/v12/control/relay" + path, .headers = headers, .body = body});
  };
  constexpr size_t kChunk = 8 << 20;
  std::string first(kChunk, '\0');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string last("a\0b\xff\n", 5);
  auto created = relay_call("POST", "/v12/artifacts",
                           dumpJson(Json{{"transfer_version", 1}, {"kind", "push"}, {"request_id", "req_x"},
                                          {"client_id", Fleet::kClientIDs[0]}, {"size", kChunk + last.size()},
                                          {"sha256", sha256Hex(first + last)}}),
                           {"Content-Type: application/json"});
  ASSERT_EQ(created.status, 200) << created.body;
  std::string upload_path = parseJson(created.body)["upload_path"];
  auto wrong_digest = relay_call("PUT", upload_path + "?chunk=1", last, {"X-ZORV-SHA256: " + std::string(64, '0')});
  EXPECT_EQ(wrong_digest.status, 400) << "the digest header reached the relay";
  EXPECT_EQ(relay_call("PUT", upload_path + "?chunk=0", first, {"X-ZORV-SHA256: " + sha256Hex(first)}).status, 200);
  EXPECT_EQ(relay_call("PUT", upload_path + "?chunk=1", last, {"X-ZORV-SHA256: " + sha256Hex(last)}).status, 200);
  EXPECT_EQ(relay_call("POST", upload_path + "?complete=1", "").status, 200);
  auto chunk = relay_call("GET", upload_path + "?chunk=0", std::nullopt);
  EXPECT_EQ(chunk.status, 200);
  EXPECT_EQ(chunk.header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(chunk.hasHeader("Cache-Control"));
  EXPECT_TRUE(chunk.body == first) << "chunk 0 came back with " << chunk.body.size() << " bytes";
  EXPECT_EQ(relay_call("GET", upload_path + "?chunk=1", std::nullopt).body, last);

  // Refused pairs never reach the relay; a path that is not clean once
  // decoded is redirected to its clean form, which is refused in turn.
  for (const char* path : {"/v12/control/relay/v12/machines/x", "/v12/control/relay/v12/artifacts/a%5Cb",
                           "/v12/control/relay/v12/tunnels/a%25b/token"}) {
    auto r = fleet.control("POST", path, "{}");
    EXPECT_EQ(r.status, 404) << path << " " << r.error;
    EXPECT_EQ(r.body, "{\"error\":\"unsupported parent relay endpoint\"}\n") << path;
  }
  for (const char* path : {"/v12/control/relay/v12/artifacts/..%2Fmachines/x",
                           "/v12/control/relay/v12/tunnels/%2e%2e/machines/x"}) {
    auto r = fleet.control("POST", path, "{}");
    EXPECT_EQ(r.status, 301) << path << " " << r.error;
    EXPECT_EQ(r.header("Location"), "/v12/control/relay/v12/machines/x") << path;
  }
  std::string log = fleet.parentDaemon()->err();
  EXPECT_EQ(log.find("parent-cred"), std::string::npos);
  EXPECT_EQ(log.find("machines/x"), std::string::npos);
}

}  // namespace
}  // namespace zorv
