// POST /v12/control/sync against a fake relay (fleet, claims, an artifact
// store) whose WebSocket side plays the client: full then delta snapshots,
// the one full retry after a refused delta, the base that only a clean
// result moves, and the refusals before and failures after the stream starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "core/crypto.h"
#include "core/fs.h"
#include "fleetstate/profile.h"
#include "fleetstate/repos.h"
#include "fleetstate/runtime.h"
#include "parent/fake_relay.h"
#include "parent/parent.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/log_buffer.h"
#include "support/machine_profile.h"
#include "support/temp_env.h"
#include "support/testrepo.h"

namespace zorv::parent {
namespace {

namespace fs = std::filesystem;
using testing::FakeRelay;
using testing::httpDo;
using testing::HttpReply;

constexpr std::int64_t kChunk = 8388608;

// The relay's REST side: one client in the fleet, a claim answer the test
// sets, and an artifact store that keeps what was uploaded.
struct RelayState {
  std::mutex mu;
  Json claim_reply = {{"status", "claimed"}, {"session", {{"id", "session_1"}}}};
  std::map<std::string, std::string> artifacts;  // id -> bytes
  int next_artifact = 0;

  FakeRelay::Response answer(const FakeRelay::Request& req) {
    std::lock_guard lock(mu);
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    if (path == "/v12/fleet") {
      // Online and claimed by this parent, so that a long wait is not taken
      // for a lost client.
      Json client = {{"id", "client_1"},
                     {"name", "builder"},
                     {"home_directory", "/home/builder"},
                     {"online", true},
                     {"claiming_parent_id", "parent_1"}};
      return FakeRelay::reply(200, dumpJson(Json{{"fleet_id", "fleet_1"}, {"parents", Json::array()},
                                                  {"clients", Json::array({client})}, {"sessions", Json::array()}}));
    }
    if (path == "/v12/sessions/claim") return FakeRelay::reply(200, dumpJson(claim_reply));
    if (path == "/v12/artifacts" && req.method() == boost::beast::http::verb::post) {
      Json body = parseJson(req.body());
      EXPECT_EQ(body["kind"], "snapshot");
      EXPECT_EQ(body["session_id"], "session_1");
      EXPECT_EQ(body["client_id"], "client_1");
      std::string id = "artifact_" + std::to_string(++next_artifact);
      artifacts[id];
      return FakeRelay::reply(200, dumpJson(Json{{"id", id}, {"upload_path", "/v12/artifacts/" + id},
                                                  {"size", body["size"]}, {"sha256", body["sha256"]},
                                                  {"chunk_size", kChunk}, {"chunks", Json::object()}}));
    }
    if (path.rfind("/v12/artifacts/", 0) == 0) {
      std::string id = path.substr(std::string("/v12/artifacts/").size());
      if (req.method() == boost::beast::http::verb::put) {
        artifacts[id] += req.body();
        return FakeRelay::reply(204, "");
      }
      if (query == "complete=1") return FakeRelay::reply(200, "{}");
    }
    return FakeRelay::reply(404, R"({"error":"not found"})");
  }
  std::string artifact(const std::string& snapshot_path) {
    std::lock_guard lock(mu);
    return artifacts[snapshot_path.substr(std::string("/v12/artifacts/").size())];
  }
};

std::vector<protocol::Envelope> linesOf(const std::string& body) {
  std::vector<protocol::Envelope> out;
  std::stringstream ss(body);
  for (std::string l; std::getline(ss, l);) out.push_back(protocol::decodeEnvelope(l));
  return out;
}

std::vector<std::string> typesOf(const std::vector<protocol::Envelope>& lines) {
  std::vector<std::string> out;
  for (const auto& e : lines) {
    std::string t = e.type;
    if (t == "sync.progress") t += ":" + protocol::decodePayload<protocol::SyncProgress>(e).phase;
    // Upload progress comes once per chunk and once when done; one is enough here.
    if (t == "transfer.progress" && !out.empty() && out.back() == t) continue;
    out.push_back(t);
  }
  return out;
}

class SyncRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snapshot::testing::pinGitEnvironment();
    relay.rest = [this](const FakeRelay::Request& req) { return state.answer(req); };
    fs::create_directories(tmp_dir);
    zorv::testing::saveMachineProfile({.url = relay.url}, "relay-secret");
    repo.write("README.md", "hello\n");
    repo.write("bin/run.sh", "#!/bin/sh\necho run\n", 0755);
    repo.commit();
    registered = fleetstate::openRepos()->add(repo.root(), "demo").repo;
  }
  void TearDown() override {
    side.reset();
    if (daemon) {
      ctx.cancel();
      running.get();
    }
  }

  // Starts the daemon; with a relay connection unless told otherwise.
  // Preparation is not reported unless a test asks for it: how long a build
  // takes here is not the test's to decide.
  void start(bool connect = true, std::chrono::nanoseconds preparing_interval = std::chrono::hours(1),
             std::size_t dashboard_sync_bytes = kMaxDashboardSyncBytes) {
    if (!connect) {
      relay.refuse_upgrade = [](const FakeRelay::Request&) -> std::optional<FakeRelay::Response> {
        return FakeRelay::reply(503, "");
      };
    }
    Options o;
    o.control_listen = "127.0.0.1:0";
    o.logger = Logger(log, LogLevel::kDebug, LogFormat::kText);
    o.timing.sleep = [](const Context& c, std::chrono::nanoseconds) {
      return sleepFor(c, std::chrono::milliseconds(50));
    };
    o.timing.preparing_progress_interval = preparing_interval;
    o.dashboard_sync_bytes = dashboard_sync_bytes;
    daemon = Parent::New(std::move(o));
    running = std::async(std::launch::async, [this] { daemon->run(ctx); });
    auto loaded = zorv::testing::eventuallyLoaded([] { return fleetstate::loadRuntime(); });
    ASSERT_TRUE(loaded && !loaded->control_token.empty());
    rt = *loaded;
    if (connect) {
      side = relay.connectedParent(rt);
      ASSERT_TRUE(side);
    }
  }

  HttpReply post(const std::string& body) {
    return httpDo({.method = "POST",
                   .url = rt.control_url + "/v12/control/sync",
                   .headers = {"Authorization: Bearer " + rt.control_token},
                   .body = body,
                   .timeout_ms = 120000});
  }
  std::future<HttpReply> postAsync(const std::string& body) {
    return std::async(std::launch::async, [this, body] { return post(body); });
  }
  // A "dashboard.operation" from the relay for client_1, under a session
  // the dashboard names.
  void dashboard(const std::string& request_id, const Json& payload) {
    side->send(protocol::newRoutedEnvelope("dashboard.operation", request_id, "fleet_1", "parent_1", "client_1",
                                           "session_dash", payload));
  }
  // The events of a dashboard sync up to its result or error, checked to
  // name the dashboard's request.
  std::vector<protocol::Envelope> dashboardEvents(const std::string& request_id) {
    std::vector<protocol::Envelope> out;
    for (;;) {
      auto event = expect("dashboard.event");
      EXPECT_TRUE(event);
      if (!event) return out;
      EXPECT_EQ(event->request_id, request_id);
      EXPECT_EQ(event->client_id, "client_1");
      EXPECT_EQ(event->session_id, "session_dash");
      EXPECT_EQ(event->fleet_id, "fleet_1");
      EXPECT_EQ(event->parent_id, "parent_1");
      out.push_back(protocol::decodeEnvelope(dumpJson(*event->payload)));
      if (out.back().type == "sync.result" || out.back().type == "error") return out;
    }
  }
  std::string request(bool full = false) {
    return dumpJson(Json{{"client", "builder"}, {"repo_id", "demo"}, {"full", full}});
  }

  // The next envelope of the type; what came before it is kept in passed.
  std::optional<protocol::Envelope> expect(const std::string& type) {
    for (;;) {
      auto e = side->next("", std::chrono::seconds(60));
      if (!e || e->type == type) return e;
      passed.push_back(*e);
    }
  }
  // Plays the client for one "sync.start": the progress and result lines.
  protocol::SyncStart answer(protocol::Envelope* got, protocol::SyncResult result) {
    auto e = expect("sync.start");
    EXPECT_TRUE(e);
    if (!e) return {};
    if (got) *got = *e;
    auto start = protocol::decodePayload<protocol::SyncStart>(*e);
    auto reply = [&](const std::string& type, const auto& payload) {
      side->send(protocol::newRoutedEnvelope(type, e->request_id, "fleet_1", "parent_1", "client_1", "session_1",
                                             payload));
    };
    reply("sync.progress", protocol::SyncProgress{.phase = "applying"});
    if (result.snapshot_id.empty()) result.snapshot_id = start.snapshot_id;
    result.destination = "/somewhere/the/client/chose";
    reply("sync.result", result);
    return start;
  }
  std::optional<std::string> baseSnapshot() {
    auto loaded = daemon->syncBases().load("client_1", registered.id);
    if (!loaded.found) return std::nullopt;
    return loaded.manifest->snapshot_id;
  }
  bool snapshotDirsLeft() {
    for (const auto& e : fs::directory_iterator(tmp_dir)) {
      if (e.path().filename().string().rfind("zorv-v12-snapshot-", 0) == 0) return true;
    }
    return false;
  }

  zorv::testing::TempDir dir;
  zorv::testing::ScopedEnv config_env{"ZORV_CONFIG_DIR", dir.path() + "/config"};
  zorv::testing::ScopedEnv backend_env{"ZORV_CREDENTIAL_BACKEND", "file"};
  std::string tmp_dir = dir.path() + "/tmp";
  snapshot::testing::TestRepo repo;  // made before TMPDIR moves
  zorv::testing::ScopedEnv tmp_env{"TMPDIR", tmp_dir};
  fleetstate::Repo registered;
  RelayState state;
  FakeRelay relay;
  zorv::testing::LogBuffer log_buf;
  std::ostream log{&log_buf};
  std::unique_ptr<Parent> daemon;
  std::unique_ptr<FakeRelay::Side> side;
  std::vector<protocol::Envelope> passed;
  Context ctx;
  std::future<void> running;
  fleetstate::Runtime rt;
};

TEST_F(SyncRouteTest, FirstSyncIsFullThenADeltaAgainstTheAppliedBase) {
  start();
  auto call = postAsync(request());
  protocol::Envelope first_env;
  auto first = answer(&first_env, {.full = true, .files = 2});
  auto reply = call.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/x-ndjson");
  EXPECT_FALSE(reply.hasHeader("Cache-Control"));
  EXPECT_FALSE(reply.hasHeader("X-ZORV-Request-ID"));

  // The snapshot itself: full, routed within the claim, the uploaded bytes.
  std::string destination = fleetstate::clientRepoDestination("/home/builder", "parent_1", registered.slug,
                                                               registered.id);
  EXPECT_EQ(first_env.session_id, "session_1");
  EXPECT_EQ(first_env.client_id, "client_1");
  EXPECT_EQ(first_env.request_id.rfind("req_", 0), 0u);
  EXPECT_TRUE(first.full);
  EXPECT_TRUE(first.force_init);
  EXPECT_EQ(first.base_snapshot_id, "");
  EXPECT_EQ(first.workspace, (protocol::WorkspaceRef{registered.id, "demo", registered.slug, "parent_1"}));
  EXPECT_EQ(first.destination, destination);
  EXPECT_EQ(first.total_files, 2);
  EXPECT_EQ(first.changed_files, 2);
  std::string archive = state.artifact(first.snapshot_path);
  EXPECT_EQ(sha256Hex(archive), first.archive_sha256);
  EXPECT_EQ(static_cast<std::int64_t>(archive.size()), first.compressed_size);

  auto lines = linesOf(reply.body);
  EXPECT_EQ(typesOf(lines), (std::vector<std::string>{"sync.progress:prepared", "transfer.progress",
                                                      "sync.progress:applying", "sync.result"}));
  for (const auto& l : lines) EXPECT_EQ(l.request_id, first_env.request_id);
  auto prepared = protocol::decodePayload<protocol::SyncProgress>(lines.front());
  EXPECT_TRUE(prepared.full);
  EXPECT_EQ(prepared.changed_files, 2);
  EXPECT_EQ(prepared.compressed_size, first.compressed_size);
  // The result names the daemon's destination, not the client's.
  EXPECT_EQ(protocol::decodePayload<protocol::SyncResult>(lines.back()).destination, destination);
  EXPECT_EQ(baseSnapshot(), first.snapshot_id);
  EXPECT_FALSE(snapshotDirsLeft());

  repo.write("README.md", "hello again\n");
  call = postAsync(request());
  auto second = answer(nullptr, {.files = 1});
  EXPECT_EQ(call.get().status, 200);
  EXPECT_FALSE(second.full);
  EXPECT_FALSE(second.force_init);
  EXPECT_EQ(second.base_snapshot_id, first.snapshot_id);
  EXPECT_EQ(second.changed_files, 1);
  EXPECT_EQ(second.total_files, 2);
  EXPECT_EQ(baseSnapshot(), second.snapshot_id);

  auto text = log_buf.text();
  for (auto msg : {"fleet snapshot preparation started", "fleet snapshot prepared", "fleet repository sync started",
                   "fleet repository sync finished", "snapshot transfer progress"}) {
    EXPECT_NE(text.find(std::string("msg=\"") + msg + "\""), std::string::npos) << msg;
  }
}

TEST_F(SyncRouteTest, PreparationIsReportedBeforeItIsDoneWithTrueCounters) {
  start(true, std::chrono::nanoseconds(0));
  repo.write("data/big.bin", std::string(300000, 'x'));
  repo.commit();
  auto call = postAsync(request());
  answer(nullptr, {.full = true, .files = 3});
  auto lines = linesOf(call.get().body);
  auto types = typesOf(lines);
  // Preparing reports, then what was prepared, then the upload.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], "sync.progress:preparing");
  auto prepared_at = std::find(types.begin(), types.end(), "sync.progress:prepared") - types.begin();
  ASSERT_LT(prepared_at, static_cast<long>(types.size()));
  EXPECT_EQ(types[prepared_at + 1], "transfer.progress");
  std::int64_t files = 0, bytes = 0;
  for (long i = 0; i < prepared_at; ++i) {
    EXPECT_EQ(types[i], "sync.progress:preparing");
    auto p = protocol::decodePayload<protocol::SyncProgress>(lines[i]);
    EXPECT_TRUE(p.full);
    EXPECT_GT(p.files, files);
    EXPECT_GE(p.bytes, bytes);
    files = p.files;
    bytes = p.bytes;
  }
  // The last report counts every entry and byte of content that went in.
  EXPECT_EQ(files, protocol::decodePayload<protocol::SyncProgress>(lines[prepared_at]).changed_files);
  EXPECT_EQ(bytes, 300000 + 6 + 19);
}

TEST_F(SyncRouteTest, RefusedDeltaIsRetriedOnceWithAFullSnapshot) {
  start();
  auto call = postAsync(request());
  auto base = answer(nullptr, {.full = true});
  ASSERT_EQ(call.get().status, 200);

  repo.write("new.txt", "new\n");
  call = postAsync(request());
  protocol::Envelope delta_env, full_env;
  auto delta = answer(&delta_env, {.needs_full = true, .error = "delta cannot be applied safely; full snapshot required"});
  auto full = answer(&full_env, {.full = true, .files = 3});
  auto lines = linesOf(call.get().body);
  EXPECT_FALSE(delta.full);
  EXPECT_TRUE(full.full);
  EXPECT_TRUE(full.force_init);
  EXPECT_NE(full_env.request_id, delta_env.request_id);
  EXPECT_NE(full.snapshot_path, delta.snapshot_path);
  EXPECT_EQ(typesOf(lines),
            (std::vector<std::string>{"sync.progress:prepared", "transfer.progress", "sync.progress:applying",
                                      "sync.progress:retrying-full", "sync.progress:prepared", "transfer.progress",
                                      "sync.progress:applying", "sync.result"}));
  for (const auto& l : lines) {
    if (l.type != "sync.progress" || protocol::decodePayload<protocol::SyncProgress>(l).phase != "retrying-full") {
      continue;
    }
    EXPECT_EQ(l.request_id, "");
    EXPECT_EQ(l.session_id, "session_1");
    EXPECT_EQ(dumpJson(*l.payload), R"({"phase":"retrying-full","full":true})");
  }
  EXPECT_EQ(baseSnapshot(), full.snapshot_id);
  EXPECT_NE(full.snapshot_id, base.snapshot_id);

  // A full try that still asks for a full snapshot is not retried, and a
  // result with an error moves no base.
  for (auto [full_flag, needs] : {std::pair{true, true}, std::pair{false, false}}) {
    call = postAsync(request(full_flag));
    answer(nullptr, {.needs_full = needs, .error = "apply failed"});
    lines = linesOf(call.get().body);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().type, "sync.result");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.type == "sync.result"; }), 1);
    EXPECT_EQ(baseSnapshot(), full.snapshot_id);
  }
  EXPECT_FALSE(snapshotDirsLeft());
}

TEST_F(SyncRouteTest, InvalidBaseEndsTheStreamUntilAFullSyncReplacesIt) {
  start();
  std::string path = daemon->syncBases().path("client_1", registered.id);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << R"({"version":1,"client_id":"client_1","repo_id":"someone-else","manifest":{}})";
  auto reply = post(request());
  EXPECT_EQ(reply.status, 200);
  auto lines = linesOf(reply.body);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].type, "error");
  EXPECT_EQ(lines[0].request_id, "");
  EXPECT_EQ(lines[0].client_id, "");
  EXPECT_EQ(protocol::decodePayload<protocol::Error>(lines[0]).message, "saved v12 sync base is invalid");

  auto call = postAsync(request(true));
  auto fixed = answer(nullptr, {.full = true});
  EXPECT_EQ(linesOf(call.get().body).back().type, "sync.result");
  EXPECT_EQ(baseSnapshot(), fixed.snapshot_id);
}

// A claim the relay queued: that it waits there, and what to do.
const std::string kQueued = "the claim on client \"builder\" waits at the relay";
const std::string kQueuedNextStep =
    ", behind another parent's claim or a cleanup that is not verified (quarantine); see which with `zorv sessions`; "
    "release a claim of this parent with `zorv session release builder`, then run `zorv sync builder` again";
const std::string kQueuedAtOne = kQueued + " (position 1 in its queue)" + kQueuedNextStep;

TEST_F(SyncRouteTest, RefusalsBeforeTheStream) {
  start(false);
  struct Case {
    std::string body;
    int status;
    std::string error;
    std::function<void()> prepare;
  } cases[] = {
      {R"({"client":"builder","repo_id":"demo","extra":1})", 400, "unknown field \"extra\""},
      {R"({"client":"client_9","repo_id":"demo"})", 404, "client \"client_9\" was not found"},
      {R"({"client":"builder","repo_id":"nope"})", 404, "repository \"nope\" was not found"},
      {R"({"client":"builder","repo_id":"demo"})", 409, "client is busy; " + kQueuedAtOne,
       [this] {
         state.claim_reply = {{"status", "queued"}, {"session", {{"id", "session_2"}}}, {"position", 1},
                              {"error", "client is busy"}};
       }},
      {R"({"client":"builder","repo_id":"demo"})", 409, kQueued + kQueuedNextStep,
       [this] { state.claim_reply = {{"status", "queued"}, {"session", {{"id", "session_2"}}}}; }},
      {R"({"client":"builder","repo_id":"demo"})", 409, "claim refused by policy",
       [this] { state.claim_reply = {{"status", "denied"}, {"error", "claim refused by policy"}}; }},
      {R"({"client":"builder","repo_id":"DEMO"})", 404, "repository \"demo\" is removed",
       [] { fleetstate::openRepos()->remove("demo"); }},
  };
  for (auto& c : cases) {
    if (c.prepare) c.prepare();
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(parseJson(r.body)["error"], c.error) << c.body;
  }
}

TEST_F(SyncRouteTest, WithoutARelayConnectionTheStreamEndsAfterTheUpload) {
  start(false);
  auto reply = post(request());
  auto lines = linesOf(reply.body);
  EXPECT_EQ(typesOf(lines), (std::vector<std::string>{"sync.progress:prepared", "transfer.progress", "error"}));
  EXPECT_EQ(protocol::decodePayload<protocol::Error>(lines.back()).message,
            "parent is not connected to the ZORV relay");
  EXPECT_FALSE(baseSnapshot());
  EXPECT_FALSE(snapshotDirsLeft());
}

TEST_F(SyncRouteTest, RelayDropDuringTheWaitEndsWithTwoErrorLines) {
  start();
  auto call = postAsync(request());
  ASSERT_TRUE(side->next("sync.start", std::chrono::seconds(60)));
  // Dropped once the parent is done sending and waits for the result: a
  // drop while its write is still finishing fails the send instead.
  ASSERT_TRUE(zorv::testing::eventually(
      [&] { return log_buf.text().find("msg=\"fleet repository sync started\"") != std::string::npos; }));
  side.reset();  // the relay connection drops
  auto lines = linesOf(call.get().body);
  ASSERT_GE(lines.size(), 2u);
  auto a = lines[lines.size() - 2], b = lines.back();
  EXPECT_EQ(a.type, "error");
  EXPECT_NE(a.request_id, "");
  EXPECT_EQ(b.type, "error");
  EXPECT_EQ(b.request_id, "");
  EXPECT_EQ(protocol::decodePayload<protocol::Error>(a).message, "parent relay connection closed");
  EXPECT_EQ(protocol::decodePayload<protocol::Error>(b).message, "parent relay connection closed");
  EXPECT_FALSE(baseSnapshot());
}

// A dashboard sync makes the same tries as the control route, but holds its
// lines until the last try has ended and then sends each as one event.
TEST_F(SyncRouteTest, DashboardSyncSendsItsLinesTogetherOnceItEnded) {
  start();
  dashboard("dash_1", Json{{"type", "sync"}, {"repo_id", "DEMO"}});
  auto delta = answer(nullptr, {.needs_full = true, .error = "delta cannot be applied safely; full snapshot required"});
  auto full = answer(nullptr, {.full = true, .files = 2});
  for (const auto& e : passed) EXPECT_NE(e.type, "dashboard.event") << "an event went out before the sync ended";
  auto events = dashboardEvents("dash_1");
  EXPECT_EQ(typesOf(events),
            (std::vector<std::string>{"sync.progress:prepared", "transfer.progress", "sync.progress:applying",
                                      "sync.progress:retrying-full", "sync.progress:prepared", "transfer.progress",
                                      "sync.progress:applying", "sync.result"}));
  ASSERT_FALSE(events.empty());
  std::string destination = fleetstate::clientRepoDestination("/home/builder", "parent_1", registered.slug,
                                                               registered.id);
  EXPECT_EQ(protocol::decodePayload<protocol::SyncResult>(events.back()).destination, destination);
  EXPECT_EQ(baseSnapshot(), full.snapshot_id);
  EXPECT_NE(delta.snapshot_id, full.snapshot_id);

  // A result with an error text moves no base.
  repo.write("README.md", "changed\n");
  dashboard("dash_2", Json{{"type", "sync"}, {"client_id", "builder"}, {"repo_id", "demo"}});
  answer(nullptr, {.error = "apply failed"});
  events = dashboardEvents("dash_2");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(protocol::decodePayload<protocol::SyncResult>(events.back()).error, "apply failed");
  EXPECT_EQ(baseSnapshot(), full.snapshot_id);
  EXPECT_FALSE(snapshotDirsLeft());
}

// A dashboard sync that cannot start ends with one error event and sends
// the client nothing.
TEST_F(SyncRouteTest, DashboardSyncRefusalsEndWithOneErrorEvent) {
  start();
  struct Case {
    Json payload;
    std::string message;
    std::function<void()> prepare;
  } cases[] = {
      {{{"type", "sync"}, {"client_id", "nobody"}, {"repo_id", "demo"}}, "client \"nobody\" was not found"},
      {{{"type", "sync"}, {"repo_id", "nope"}}, "repository \"nope\" was not found"},
      {{{"type", "sync"}, {"repo_id", "demo"}}, "client is busy; " + kQueuedAtOne,
       [this] {
         std::lock_guard lock(state.mu);
         state.claim_reply = {{"status", "queued"}, {"session", {{"id", "session_2"}}}, {"position", 1},
                              {"error", "client is busy"}};
       }},
      {{{"type", "sync"}, {"repo_id", "demo"}}, "claim refused by policy",
       [this] {
         std::lock_guard lock(state.mu);
         state.claim_reply = {{"status", "denied"}, {"error", "claim refused by policy"}};
       }},
  };
  int n = 0;
  for (auto& c : cases) {
    if (c.prepare) c.prepare();
    std::string request_id = "dash_refused_" + std::to_string(++n);
    dashboard(request_id, c.payload);
    auto events = dashboardEvents(request_id);
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].type, "error");
    EXPECT_EQ(events[0].request_id, request_id);
    EXPECT_EQ(protocol::decodePayload<protocol::Error>(events[0]).message, c.message);
  }
  for (const auto& e : passed) EXPECT_NE(e.type, "sync.start");
}

// A client that floods a dashboard sync with progress cannot grow the
// daemon's memory without end: past the bound the sync is given up, and the
// overflow error is its last event.
TEST_F(SyncRouteTest, DashboardSyncThatOutgrowsItsBoundEndsWithTheOverflowError) {
  // The real bound takes 16 MiB of progress to reach; the way it is reached
  // is the same at 64 KiB.
  const std::size_t bound = 64 * 1024;
  start(true, std::chrono::hours(1), bound);
  dashboard("dash_big", Json{{"type", "sync"}, {"repo_id", "demo"}});
  auto e = expect("sync.start");
  ASSERT_TRUE(e);
  const std::string pad(4096, 'x');
  const std::size_t floods = bound / pad.size() + 1;
  for (std::size_t i = 0; i < floods; ++i) {
    side->send(protocol::newRoutedEnvelope("sync.progress", e->request_id, "fleet_1", "parent_1", "client_1",
                                           "session_1", Json{{"phase", "applying"}, {"note", pad}}));
  }
  auto events = dashboardEvents("dash_big");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "error");
  EXPECT_EQ(events.back().request_id, "dash_big");
  EXPECT_EQ(protocol::decodePayload<protocol::Error>(events.back()).message, kQueueOverflowMessage);
  auto flooded = std::count_if(events.begin(), events.end(), [](const auto& l) { return l.type == "sync.progress"; });
  EXPECT_GE(flooded, static_cast<long>(floods) - 3);
  EXPECT_LT(flooded, static_cast<long>(floods));
  EXPECT_FALSE(baseSnapshot());

  // The daemon goes on once the client has ended the sync it gave up on.
  protocol::SyncResult failed;
  failed.error = "apply failed";
  side->send(protocol::newRoutedEnvelope("sync.result", e->request_id, "fleet_1", "parent_1", "client_1",
                                         "session_1", failed));
  dashboard("dash_after", Json{{"type", "sync"}, {"repo_id", "demo"}});
  answer(nullptr, {.full = true});
  EXPECT_EQ(dashboardEvents("dash_after").back().type, "sync.result");
}

}  // namespace
}  // namespace zorv::parent
