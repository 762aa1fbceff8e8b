// Remote commands and repository sync of a real `zorv client run`, through
// relay-sim, as a test parent sends them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>

#include "e2e/client_agent_fixture.h"
#include "core/fs.h"
#include "core/io.h"
#include "core/text.h"
#include "fleetapi/client.h"
#include "protocol/exec.h"
#include "protocol/sync.h"
#include "snapshot/build.h"
#include "support/eventually.h"
#include "support/testrepo.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;

const std::set<std::string> kExecEnd = {"exec.result", "error"};
const std::set<std::string> kSyncEnd = {"sync.result", "error"};
const std::string kAlreadyAdmitted =
    "retain command outcome before execution: command was already admitted; reconcile its original outcome instead "
    "of replaying";

protocol::ExecStart command(const std::string& text) {
  protocol::ExecStart req;
  req.command = text;
  req.shell = "sh";
  return req;
}

// One command's replies, checked for the order every command keeps: at most
// one "exec.ready", output, and "exec.result" last.
struct CommandReplies {
  int ready = 0;
  std::string out, err;
  protocol::ExecResult result;
};

CommandReplies summarize(const std::vector<protocol::Envelope>& sent, const std::string& session_id) {
  CommandReplies r;
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto& e = sent[i];
    EXPECT_EQ(e.session_id, session_id) << e.type;
    if (e.type == "exec.ready") {
      ++r.ready;
      EXPECT_GT(protocol::decodePayload<protocol::ExecReady>(e).pid, 0);
    } else if (e.type == "exec.output") {
      auto o = protocol::decodePayload<protocol::ExecOutput>(e);
      (o.stream == "stdout" ? r.out : r.err) += o.data.data;
    } else if (e.type == "exec.result") {
      EXPECT_EQ(i, sent.size() - 1) << "the result is last";
      r.result = protocol::decodePayload<protocol::ExecResult>(e);
    } else {
      ADD_FAILURE() << "unexpected " << encodeEnvelope(e);
    }
  }
  return r;
}

std::string message(const protocol::Envelope& e) {
  EXPECT_EQ(e.type, "error") << encodeEnvelope(e);
  return e.type == "error" ? protocol::decodePayload<protocol::Error>(e).message : "";
}

using ClientOpsTest = ClientAgentTest;

TEST_F(ClientOpsTest, CommandsInTheHomeDirectory) {
  auto client = startClient();
  ASSERT_TRUE(waitOnline()) << client->err();
  TestParent parent(connectParent());
  std::string session_id = claim();
  const std::string home = dir / "home";

  auto fed = command("ignored");
  fed.stdin_script = true;
  fed.stdin_data = Bytes{"echo fed\nexit 5\n"};
  auto limited = command("sleep 60");
  limited.timeout_ms = 300;
  auto unsynced = command("true");
  unsynced.workspace = protocol::WorkspaceRef{"repo_none", "ghost", "ghost", kParent};
  struct Case {
    const char* name;
    protocol::ExecStart start;
    std::optional<int64_t> exit_code;
    std::string out, err;
    bool timed_out;
    std::string error;
    int ready;
  };
  const Case cases[] = {
      {"exit status and both streams", command("pwd; printf oops >&2; exit 3"), 3, home + "\n", "oops", false, "", 1},
      {"script fed on standard input", fed, 5, "fed\n", "", false, "", 1},
      {"time limit", limited, std::nullopt, "", "", true, "context deadline exceeded", 1},
      {"workspace never synced", unsynced, -1, "", "", false,
       "workspace \"ghost\" has not been synced on this child; run `zorv sync` first", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "req_home_" + std::to_string(++n);
    parent.send("exec.start", id, c.start);
    auto r = summarize(parent.until(id, kExecEnd), session_id);
    EXPECT_EQ(r.ready, c.ready);
    if (c.exit_code) {
      EXPECT_EQ(r.result.exit_code, *c.exit_code);
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.result.cancelled, c.timed_out);
    EXPECT_EQ(r.result.timed_out, c.timed_out);
    EXPECT_EQ(r.result.error, c.error);
  }
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(30s), 0) << client->err();
}

// One slot: a command that never reads its input holds it; input queued for
// that command, a refused second command, a refused replay and the cancel all
// get through the same connection meanwhile.
TEST_F(ClientOpsTest, SlotsReplayCancelAndInputThatIsNotRead) {
  auto client = startClient({"--max-jobs", "1"});
  ASSERT_TRUE(waitOnline()) << client->err();
  TestParent parent(connectParent());
  std::string session_id = claim();

  auto stuck = command("ignored");
  stuck.stdin_script = true;
  // The shell sleeps before it reads on, so the rest fills the pipe.
  stuck.stdin_data = Bytes{"echo started\nsleep 300\n#" + std::string(4 << 20, 'x') + "\n"};
  parent.send("exec.start", "req_long", stuck);
  auto first = summarize(parent.until("req_long", {"exec.output"}), session_id);
  ASSERT_EQ(first.out, "started\n");

  parent.send("exec.stdin", "req_long", protocol::ExecStdin{Bytes{"echo more\n"}, true});
  parent.send("exec.start", "req_second", command("true"));
  auto second = parent.until("req_second", kExecEnd);
  ASSERT_EQ(second.size(), 1u);
  auto refused = summarize(second, session_id).result;
  EXPECT_EQ(refused.exit_code, -1);
  EXPECT_EQ(refused.error, "maximum of 1 concurrent commands reached");

  parent.send("exec.start", "req_long", command("touch replayed"));
  EXPECT_EQ(message(parent.until("req_long", {"error"}).back()), kAlreadyAdmitted);

  parent.send("cancel", "req_cancel", protocol::Cancel{"req_long"});
  auto rest = parent.until("req_long", {"exec.result"});
  auto result = protocol::decodePayload<protocol::ExecResult>(rest.back());
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.timed_out);
  EXPECT_FALSE(fs::exists(dir / "home/replayed"));

  // The slot is free again.
  parent.send("exec.start", "req_third", command("echo ok"));
  EXPECT_EQ(summarize(parent.until("req_third", kExecEnd), session_id).out, "ok\n");
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(30s), 0) << client->err();
}

TEST_F(ClientOpsTest, ReceiptsUntilAcknowledgedAndNoReplayAfterAKill) {
  relay->admin("POST", "/admin/settings", Json{{"ack_receipts", false}});
  auto client = startClient();
  ASSERT_TRUE(waitOnline()) << client->err();
  TestParent parent(connectParent());
  std::string session_id = claim();
  const std::string runs = dir / "home/runs.txt";
  const auto append = command("echo run >> runs.txt; exit 7");

  parent.send("exec.start", "req_append", append);
  EXPECT_EQ(summarize(parent.until("req_append", kExecEnd), session_id).result.exit_code, 7);
  auto finished = std::chrono::steady_clock::now();

  auto receipts = [&] {
    std::vector<Json> out;
    for (const auto& m : sentBy(kClient)) {
      if (m["type"] == "exec.receipt" && m.value("request_id", "") == "req_append") out.push_back(m);
    }
    return out;
  };
  // Re-sent about once a second while the relay does not acknowledge it.
  ASSERT_TRUE(testing::eventually([&] { return receipts().size() >= 3; }, kReplyTimeout)) << client->err();
  EXPECT_GE(std::chrono::steady_clock::now() - finished, 1500ms) << "three sends span two intervals";
  Json receipt = receipts()[0];
  EXPECT_EQ(receipt["session_id"], session_id);
  EXPECT_EQ(receipt["parent_id"], kParent);
  EXPECT_EQ(receipt["client_id"], kClient);
  EXPECT_EQ(receipt["payload"], (Json{{"exit_code", 7}, {"duration_ms", receipt["payload"]["duration_ms"]}}));

  // Killed and started again: the finished outcome is sent again, and the
  // same request is refused instead of run a second time.
  client->signal(SIGKILL);
  client->wait(30s);
  size_t before = receipts().size();
  client = startClient();
  ASSERT_TRUE(testing::eventually([&] { return receipts().size() > before; }, kReplyTimeout)) << client->err();
  parent.send("exec.start", "req_append", append);
  EXPECT_EQ(message(parent.until("req_append", {"error"}).back()), kAlreadyAdmitted);
  EXPECT_EQ(readFile(runs), "run\n");

  // Acknowledged at last: the retained record goes, and the relay keeps the outcome.
  relay->admin("POST", "/admin/settings", Json{{"ack_receipts", true}});
  const std::string outcomes = dataDir() + "/command-outcomes";
  auto retained = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(outcomes)) n += e.path().extension() == ".json";
    return n;
  };
  EXPECT_TRUE(testing::eventually([&] { return retained() == 0; }, kReplyTimeout)) << client->err();
  auto status = relay->call("GET", "/v12/operations/status?request_id=req_append", "", "pcred").json();
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["receipt"]["result"]["exit_code"], 7);
  EXPECT_EQ(status["receipt"]["result"]["has_error"], false);
  EXPECT_EQ(readFile(runs), "run\n");
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(30s), 0) << client->err();
}

// The parent side of a sync: snapshots of a real repository, uploaded as
// relay artifacts and announced with "sync.start".
class SyncParent {
 public:
  SyncParent(ClientAgentTest& t, TestParent& parent, std::string session_id)
      : t_(t), parent_(parent), session_id_(std::move(session_id)), api_(fleetapi::New(t.relay->url(), "pcred")) {}

  snapshot::testing::TestRepo repo;
  const protocol::WorkspaceRef ws{"repo_1", "demo", "demo", kParent};

  // Builds a snapshot (a delta on base when given), uploads it for the request.
  protocol::SyncStart announce(const std::string& request_id, const snapshot::Manifest* base = nullptr) {
    std::string out = t_.dir / ("snapshots/" + request_id);
    auto built = base ? snapshot::buildDeltaWithOptions(repo.root(), out, *base, {})
                      : snapshot::buildWithOptions(repo.root(), out, {});
    manifest = built.manifest;
    FileReader source(built.path);
    std::string id =
        api_.uploadArtifact(Context(), session_id_, request_id, kClient, "snapshot", source, built.size, built.sha256);
    protocol::SyncStart req;
    req.workspace = ws;
    req.destination = "~/.zorv/parent_e2e/demo--repo_1";
    req.snapshot_id = built.snapshot_id;
    req.base_snapshot_id = base ? base->snapshot_id : "";
    req.full = !base;
    req.force_init = !base;
    req.snapshot_path = "/v12/artifacts/" + id;
    req.archive_sha256 = built.sha256;
    req.compressed_size = built.size;
    return req;
  }

  struct Outcome {
    protocol::SyncResult result;
    std::vector<std::string> trace;  // types in order, repeats folded
    int acks = 0;                    // of the artifact when the result was read
  };
  Outcome sync(const std::string& request_id, const protocol::SyncStart& req) {
    parent_.send("sync.start", request_id, req, session_id_);
    return collect(request_id, req);
  }
  Outcome collect(const std::string& request_id, const protocol::SyncStart& req) {
    Outcome o;
    for (const auto& e : parent_.until(request_id, kSyncEnd)) {
      std::string t = e.type;
      if (t == "sync.progress") t += " " + protocol::decodePayload<protocol::SyncProgress>(e).phase;
      if (o.trace.empty() || o.trace.back() != t) o.trace.push_back(t);
      if (e.type == "sync.result") o.result = protocol::decodePayload<protocol::SyncResult>(e);
    }
    o.acks = t_.relay->admin("GET", "/admin/artifacts/" + artifactID(req))["acks"];
    return o;
  }
  static std::string artifactID(const protocol::SyncStart& req) {
    return req.snapshot_path.substr(req.snapshot_path.rfind('/') + 1);
  }

  snapshot::Manifest manifest;  // of the latest build

 private:
  ClientAgentTest& t_;
  TestParent& parent_;
  std::string session_id_;
  fleetapi::Client api_;
};

TEST_F(ClientOpsTest, SyncFullDeltaDriftFullThenCommandsInTheWorkspace) {
  auto client = startClient();
  ASSERT_TRUE(waitOnline()) << client->err();
  TestParent parent(connectParent());
  std::string session_id = claim();
  SyncParent p(*this, parent, session_id);
  const std::string ws = fleetstate::clientRepoDestination(dir / "home", kParent, "demo", "repo_1");
  const std::vector<std::string> applied = {"sync.progress downloading", "transfer.progress",
                                            "sync.progress applying", "sync.result"};

  p.repo.write("a.txt", "alpha\n");
  p.repo.write("dir/b.txt", "beta\n");
  p.repo.commit();
  auto full = p.announce("req_full");
  snapshot::Manifest m1 = p.manifest;
  auto r1 = p.sync("req_full", full);
  EXPECT_EQ(r1.result.error, "");
  EXPECT_TRUE(r1.result.full);
  EXPECT_EQ(r1.result.files, 2);
  EXPECT_EQ(r1.result.snapshot_id, full.snapshot_id);
  EXPECT_EQ(r1.trace, applied);
  EXPECT_EQ(r1.acks, 1) << "acknowledged before the result";
  EXPECT_EQ(readFile(ws + "/dir/b.txt"), "beta\n");

  auto in_ws = command("pwd; cat a.txt");
  in_ws.workspace = p.ws;
  parent.send("exec.start", "req_ws", in_ws);
  auto ran = summarize(parent.until("req_ws", kExecEnd), session_id);
  EXPECT_EQ(ran.ready, 1);
  EXPECT_EQ(ran.out, ws + "\nalpha\n");
  EXPECT_EQ(ran.result.exit_code, 0);

  p.repo.write("a.txt", "alpha 2\n");
  p.repo.git("rm -q dir/b.txt");
  p.repo.write("c.txt", "gamma\n");
  p.repo.commit();
  auto delta = p.announce("req_delta", &m1);
  snapshot::Manifest m2 = p.manifest;
  auto r2 = p.sync("req_delta", delta);
  EXPECT_EQ(r2.result.error, "");
  EXPECT_FALSE(r2.result.full);
  EXPECT_EQ(r2.result.files, 2);
  EXPECT_EQ(r2.result.removed, 1);
  EXPECT_EQ(r2.trace, applied);
  EXPECT_EQ(r2.acks, 1);
  EXPECT_EQ(readFile(ws + "/a.txt"), "alpha 2\n");
  EXPECT_FALSE(fs::exists(ws + "/dir/b.txt"));

  // A managed file edited on the client: the next delta asks for a full one.
  snapshot::testing::writeFile(ws + "/c.txt", "local edit\n");
  p.repo.write("a.txt", "alpha 3\n");
  p.repo.commit();
  auto drifted = p.announce("req_drift", &m2);
  auto r3 = p.sync("req_drift", drifted);
  EXPECT_TRUE(r3.result.needs_full);
  EXPECT_TRUE(startsWith(r3.result.error, "delta cannot be applied safely; full snapshot required")) << r3.result.error;
  EXPECT_EQ(r3.acks, 0) << "a failed sync is not acknowledged";
  EXPECT_EQ(readFile(ws + "/a.txt"), "alpha 2\n");

  auto again = p.announce("req_again");
  auto r4 = p.sync("req_again", again);
  EXPECT_EQ(r4.result.error, "");
  EXPECT_FALSE(r4.result.needs_full);
  EXPECT_EQ(r4.trace, applied);
  EXPECT_EQ(r4.acks, 1);
  EXPECT_EQ(readFile(ws + "/a.txt"), "alpha 3\n");
  EXPECT_EQ(readFile(ws + "/c.txt"), "gamma\n");
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(30s), 0) << client->err();
}

TEST_F(ClientOpsTest, SecondSyncWhileOneRunsIsRefused) {
  const std::string hold = dir / "apply-hold";
  auto client = startClient({"--sync-apply-hold", hold});
  ASSERT_TRUE(waitOnline()) << client->err();
  TestParent parent(connectParent());
  std::string session_id = claim();
  SyncParent p(*this, parent, session_id);
  p.repo.write("a.txt", "alpha\n");
  p.repo.commit();
  auto first = p.announce("req_first");
  // The first sync waits before it applies until the second was refused.
  snapshot::testing::writeFile(hold, "");
  auto second = first;
  second.snapshot_id = "snapshot_second";
  parent.send("sync.start", "req_first", first, session_id);
  parent.send("sync.start", "req_second", second, session_id);

  auto refused = p.collect("req_second", second);
  EXPECT_EQ(refused.trace, std::vector<std::string>{"sync.result"});
  EXPECT_EQ(refused.result.error, "another sync is already running; wait for it to finish, then run `zorv sync` again");
  EXPECT_EQ(refused.result.snapshot_id, "snapshot_second");
  EXPECT_EQ(refused.result.duration_ms, 0);
  std::filesystem::remove(hold);
  auto done = p.collect("req_first", first);
  EXPECT_EQ(done.result.error, "");
  EXPECT_EQ(done.acks, 1);
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(30s), 0) << client->err();
}

// A client killed while a sync is staged leaves the staged tree beside the
// workspaces; started again, it removes it, and keeps the workspace.
TEST_F(ClientOpsTest, StagingOfAKilledSyncIsRemovedAtTheNextStart) {
  const std::string hold = dir / "apply-hold";
  auto client = startClient({"--sync-apply-hold", hold});
  ASSERT_TRUE(waitOnline()) << client->err();
  TestParent parent(connectParent());
  std::string session_id = claim();
  SyncParent p(*this, parent, session_id);
  const std::string ws = fleetstate::clientRepoDestination(dir / "home", kParent, "demo", "repo_1");
  const std::string beside = fs::path(ws).parent_path();
  auto staging = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(beside, ec)) {
      if (startsWith(e.path().filename().string(), ".zorv-stage-")) out.push_back(e.path());
    }
    return out;
  };
  p.repo.write("a.txt", "alpha\n");
  p.repo.commit();
  EXPECT_EQ(p.sync("req_first", p.announce("req_first")).result.error, "");

  // The next sync holds before its install once the whole archive is staged.
  snapshot::testing::writeFile(hold, "");
  p.repo.write("a.txt", "alpha 2\n");
  p.repo.commit();
  parent.send("sync.start", "req_killed", p.announce("req_killed"), session_id);
  ASSERT_TRUE(testing::eventually([&] {
    auto found = staging();
    return found.size() == 1 && fs::exists(found[0] + "/a.txt");
  })) << client->err();
  client->signal(SIGKILL);
  client->wait(30s);
  ASSERT_EQ(staging().size(), 1u);

  client = startClient();
  ASSERT_TRUE(waitOnline()) << client->err();
  EXPECT_TRUE(testing::eventually([&] { return staging().empty(); })) << client->err();
  EXPECT_EQ(readFile(ws + "/a.txt"), "alpha\n");
  fs::remove(hold);
  EXPECT_EQ(p.sync("req_next", p.announce("req_next")).result.error, "");
  EXPECT_EQ(readFile(ws + "/a.txt"), "alpha 2\n");
  EXPECT_TRUE(staging().empty());
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(30s), 0) << client->err();
}

}  // namespace
}  // namespace zorv
