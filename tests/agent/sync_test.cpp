#include "agent/sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/dispatch.h"
#include "agent/session.h"
#include "agent/agent_fixture.h"
#include "agent/workspace.h"
#include "core/path.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/text.h"
#include "fleetapi/transfer.h"
#include "fleetstate/profile.h"
#include "snapshot/build.h"
#include "snapshot/managed_state.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/machine_profile.h"
#include "support/testrepo.h"

namespace zorv::agent {
namespace {

namespace fs = std::filesystem;
using testing::RecordingWriter;
using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;
using zorv::testing::TestRequest;
using zorv::testing::TestResponse;
using zorv::testing::TestServer;

// A gate a relay handler can wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void waitArrived() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_; }));
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false, open_ = false;
};

// The relay's artifact download and acknowledgement endpoints over stored
// archives. An acknowledgement is also written to the session's writer as
// "test.ack", so its place among the client's replies can be checked.
class ArtifactRelay {
 public:
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  // May answer a request in the relay's place.
  std::function<std::optional<TestResponse>(const TestRequest&)> fault;

  ArtifactRelay() : server_([this](const TestRequest& r) { return handle(r); }) {}
  std::string url() const { return server_.url(); }
  TestServer& server() { return server_; }

  std::string seed(const std::string& data) {
    std::lock_guard lock(mu_);
    std::string id = "artifact_" + std::to_string(artifacts_.size() + 1);
    artifacts_[id] = data;
    return "/v12/artifacts/" + id;
  }
  std::vector<std::string> acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }

 private:
  TestResponse handle(const TestRequest& r) {
    if (fault) {
      if (auto out = fault(r)) return *out;
    }
    std::string id = r.path().substr(std::string("/v12/artifacts/").size());
    std::string data;
    {
      std::lock_guard lock(mu_);
      if (!artifacts_.count(id)) return {404, "", R"({"error":"artifact not found"})"};
      data = artifacts_[id];
    }
    if (r.method == "POST" && r.query() == "ack=1") {
      EXPECT_EQ(r.header("authorization"), "Bearer secret");
      {
        std::lock_guard lock(mu_);
        acked_.push_back(r.path());
      }
      writer->writeMessage(Context(), "test.ack", "", Json::object());
      return {200, "", "{}"};
    }
    const auto size = static_cast<std::int64_t>(data.size());
    if (r.query() == "manifest=1") {
      Json chunks = Json::object();
      for (std::int64_t i = 0; i * fleetapi::kChunkSize < size; ++i) {
        chunks[std::to_string(i)] = sha256Hex(data.substr(i * fleetapi::kChunkSize, fleetapi::kChunkSize));
      }
      return {200, "", dumpJson(Json{{"id", id}, {"upload_path", r.path()}, {"size", size},
                                      {"sha256", sha256Hex(data)}, {"chunk_size", fleetapi::kChunkSize},
                                      {"chunks", chunks}})};
    }
    if (r.query().rfind("chunk=", 0) == 0) {
      auto i = std::stoll(r.query().substr(6));
      return {200, "", data.substr(i * fleetapi::kChunkSize, fleetapi::kChunkSize)};
    }
    return {400, "", R"({"error":"bad request"})"};
  }

  std::mutex mu_;
  std::map<std::string, std::string> artifacts_;
  std::vector<std::string> acked_;
  TestServer server_;
};

struct SyncFixture {
  TempDir dir;
  ScopedEnv config{"ZORV_CONFIG_DIR", dir / "config"};
  snapshot::testing::TestRepo repo;
  // Downloads land here, so a file left behind shows.
  TempDir downloads;
  ScopedEnv tmp{"TMPDIR", downloads.path()};
  ArtifactRelay relay;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Session> s;
  protocol::WorkspaceRef ws{"repo_1", "demo", "demo", "parent_1"};
  int builds = 0;

  SyncFixture() {
    fs::create_directories(dir / "home");
    fleetstate::MachineProfile p =
        zorv::testing::machineProfile({.role = "client", .device_id = "client_1", .name = "box", .url = relay.url()});
    agent = Agent::newForTest(p, "secret", dir / "home", dir / "data", FleetOptions{});
    s = Session::newSession(*agent, relay.writer, Context());
  }
  ~SyncFixture() { s->close(); }

  std::string workspace() const { return fleetstate::clientRepoDestination(dir / "home", "parent_1", "demo", "repo_1"); }

  // Builds a snapshot of the repository (a delta when base is given) and
  // uploads it; returns the request announcing it.
  protocol::SyncStart build(const std::optional<snapshot::Manifest>& base = std::nullopt,
                            snapshot::Manifest* manifest = nullptr) {
    std::string out = dir / ("out" + std::to_string(++builds));
    auto built = base ? snapshot::buildDeltaWithOptions(repo.root(), out, *base, {})
                      : snapshot::buildWithOptions(repo.root(), out, {});
    if (manifest) *manifest = built.manifest;
    protocol::SyncStart req;
    req.workspace = ws;
    req.destination = "~/.zorv/parent_1/demo--repo_1";
    req.snapshot_id = built.snapshot_id;
    req.base_snapshot_id = base ? base->snapshot_id : "";
    req.full = !base;
    req.force_init = !base;
    req.snapshot_path = relay.seed(readFile(built.path));
    req.archive_sha256 = built.sha256;
    req.compressed_size = built.size;
    req.changed_files = static_cast<std::int64_t>(built.manifest.changes.size());
    req.tracked_files = 3;
    return req;
  }

  void send(const std::string& request_id, const protocol::SyncStart& req) {
    handleFleetEnvelope(*s, protocol::newEnvelope("sync.start", request_id, req));
  }

  // Waits for the request's result.
  protocol::SyncResult waitResult(const std::string& request_id) {
    std::optional<protocol::SyncResult> result;
    zorv::testing::eventually(
        [&] {
          for (const auto& e : relay.writer->sent()) {
            if (e.type == "sync.result" && e.request_id == request_id) {
              result = protocol::decodePayload<protocol::SyncResult>(e);
              return true;
            }
          }
          return false;
        },
        std::chrono::minutes(3), std::chrono::milliseconds(5));
    if (!result) throw Error("no sync.result for " + request_id);
    return *result;
  }

  protocol::SyncResult sync(const std::string& request_id, const protocol::SyncStart& req) {
    send(request_id, req);
    return waitResult(request_id);
  }

  // The types sent for a request, with the relay's acknowledgements in place.
  std::vector<std::string> trace(const std::string& request_id) {
    std::vector<std::string> out;
    for (const auto& e : relay.writer->sent()) {
      if (e.request_id == request_id) {
        std::string t = e.type;
        if (t == "sync.progress") t += " " + protocol::decodePayload<protocol::SyncProgress>(e).phase;
        if (out.empty() || out.back() != t) out.push_back(t);
      } else if (e.type == "test.ack") {
        out.push_back("ack");
      }
    }
    return out;
  }

  // The staging folders beside the workspace.
  std::vector<std::string> stagingFolders() const {
    std::vector<std::string> out;
    const fs::path parent = fs::path(workspace()).parent_path();
    if (!fs::exists(parent)) return out;
    for (const auto& e : fs::directory_iterator(parent)) {
      if (startsWith(e.path().filename().string(), ".zorv-stage-")) out.push_back(e.path());
    }
    return out;
  }

  // Every file and link of the client's home and configuration, with its
  // content or target.
  std::map<std::string, std::string> clientImage() const {
    std::map<std::string, std::string> out;
    for (const std::string& root : {dir / "home", dir / "config"}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_symlink()) out[e.path()] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) out[e.path()] = readFile(e.path());
        else out[e.path()] = "dir";
      }
    }
    return out;
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(downloads.path())) out.push_back(e.path().filename());
    for (const auto& e : fs::directory_iterator(agent->artifacts().dir())) {
      if (startsWith(e.path().filename().string(), kSnapshotDownloadPrefix)) out.push_back(e.path().filename());
    }
    return out;
  }
};

TEST(SyncTest, FullDeltaDriftThenFull) {
  SyncFixture f;
  f.repo.write("a.txt", "alpha\n");
  f.repo.write("dir/b.txt", "beta\n");
  f.repo.commit();
  snapshot::Manifest m1;
  auto full = f.build(std::nullopt, &m1);
  auto r1 = f.sync("req_1", full);
  EXPECT_EQ(r1.error, "");
  EXPECT_TRUE(r1.full);
  EXPECT_EQ(r1.snapshot_id, full.snapshot_id);
  EXPECT_EQ(r1.files, 2);
  EXPECT_EQ(r1.total_files, 2);
  EXPECT_EQ(r1.tracked_files, 3) << "echoed from the request";
  EXPECT_EQ(r1.workspace, f.ws);
  EXPECT_EQ(r1.destination, full.destination);
  EXPECT_EQ(readFile(f.workspace() + "/dir/b.txt"), "beta\n");
  EXPECT_EQ(f.trace("req_1"), (std::vector<std::string>{"sync.progress downloading", "transfer.progress",
                                                         "sync.progress applying", "ack", "sync.result"}));
  // The apply says it starts, then how many of its files are staged.
  std::vector<std::pair<std::int64_t, std::int64_t>> applying;
  for (const auto& e : f.relay.writer->sent()) {
    if (e.request_id != "req_1" || e.type != "sync.progress") continue;
    auto p = protocol::decodePayload<protocol::SyncProgress>(e);
    if (p.phase == "applying") applying.emplace_back(p.files, p.total_files);
  }
  ASSERT_GE(applying.size(), 2u);
  EXPECT_EQ(applying.front(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(applying.back(), std::make_pair(std::int64_t{2}, std::int64_t{2}));
  auto progress = f.relay.writer->waitFor("transfer.progress");
  EXPECT_EQ(protocol::decodePayload<fleetapi::TransferProgress>(progress).phase, "downloading");

  f.repo.write("a.txt", "alpha 2\n");
  f.repo.git("rm -q dir/b.txt");
  f.repo.write("c.txt", "gamma\n");
  f.repo.commit();
  snapshot::Manifest m2;
  auto delta = f.build(m1, &m2);
  auto r2 = f.sync("req_2", delta);
  EXPECT_EQ(r2.error, "");
  EXPECT_FALSE(r2.full);
  EXPECT_EQ(r2.files, 2);
  EXPECT_EQ(r2.removed, 1);
  EXPECT_EQ(readFile(f.workspace() + "/a.txt"), "alpha 2\n");
  EXPECT_FALSE(fs::exists(f.workspace() + "/dir/b.txt"));

  // Someone edits a managed file on the child: the next delta must not
  // overwrite it and asks for a full snapshot instead.
  snapshot::testing::writeFile(f.workspace() + "/c.txt", "local edit\n");
  f.repo.write("a.txt", "alpha 3\n");
  f.repo.commit();
  auto drifted = f.build(m2);
  auto r3 = f.sync("req_3", drifted);
  EXPECT_TRUE(r3.needs_full);
  EXPECT_TRUE(startsWith(r3.error, "delta cannot be applied safely; full snapshot required")) << r3.error;
  EXPECT_EQ(r3.files, 0);
  EXPECT_EQ(readFile(f.workspace() + "/a.txt"), "alpha 2\n");
  EXPECT_EQ(f.relay.acked().size(), 2u) << "a failed sync is not acknowledged";

  auto retry = f.build();
  auto r4 = f.sync("req_4", retry);
  EXPECT_EQ(r4.error, "");
  EXPECT_FALSE(r4.needs_full);
  EXPECT_EQ(readFile(f.workspace() + "/a.txt"), "alpha 3\n");
  EXPECT_EQ(readFile(f.workspace() + "/c.txt"), "gamma\n");
  EXPECT_EQ(f.relay.acked(), (std::vector<std::string>{full.snapshot_path, delta.snapshot_path, retry.snapshot_path}));
  EXPECT_TRUE(f.leftovers().empty());
}

TEST(SyncTest, DownloadChecks) {
  SyncFixture f;
  f.repo.write("a.txt", "alpha\n");
  f.repo.commit();
  const auto good = f.build();
  struct Case {
    std::string name;
    std::function<void(protocol::SyncStart&)> change;
    std::string error;
    bool relay_asked = true;
  };
  const auto size = good.compressed_size;
  const std::vector<Case> cases = {
      {"zero size", [](auto& r) { r.compressed_size = 0; }, "snapshot compressed size is invalid"},
      {"upper-case digest", [](auto& r) { for (auto& ch : r.archive_sha256) ch = static_cast<char>(std::toupper(ch)); },
       "snapshot archive checksum does not match"},
      {"wrong digest", [](auto& r) { r.archive_sha256 = sha256Hex("other"); },
       "snapshot archive checksum does not match"},
      {"artifact longer", [](auto& r) { r.compressed_size -= 1; },
       fmt::format("snapshot size is {} bytes; expected {}", size, size - 1)},
      {"artifact shorter", [](auto& r) { r.compressed_size += 1; },
       fmt::format("snapshot size is {} bytes; expected {}", size, size + 1)},
      {"largest size", [](auto& r) { r.compressed_size = std::numeric_limits<std::int64_t>::max(); },
       fmt::format("snapshot size is {} bytes; expected {}", size, std::numeric_limits<std::int64_t>::max())},
      {"other origin", [](auto& r) { r.snapshot_path = "http://127.0.0.2:9/v12/artifacts/artifact_1"; },
       "snapshot URL points to a different origin", false},
      {"network-path reference", [](auto& r) { r.snapshot_path = "//127.0.0.3/v12/artifacts/artifact_1"; },
       "snapshot URL points to a different origin", false},
      {"not an artifact path", [](auto& r) { r.snapshot_path = "/v12/fleet"; },
       "download snapshot: invalid bound artifact path", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = good;
    c.change(req);
    const auto asked = f.relay.server().requestCount();
    std::string id = "req_" + std::to_string(++n);
    auto r = f.sync(id, req);
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(r.needs_full);
    EXPECT_EQ(r.snapshot_id, good.snapshot_id);
    auto trace = f.trace(id);
    EXPECT_EQ(trace.front(), "sync.progress downloading");
    EXPECT_EQ(trace.back(), "sync.result");
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "sync.progress applying"), 0);
    if (!c.relay_asked) {
      EXPECT_EQ(f.relay.server().requestCount(), asked);
    }
    EXPECT_FALSE(fs::exists(f.workspace()));
    EXPECT_TRUE(f.leftovers().empty());
  }
  EXPECT_TRUE(f.relay.acked().empty());
}

// The archive is staged as it arrives, but a corrupted byte anywhere in it,
// in the first chunk or a later one, ends the sync with the digest error and
// leaves the client exactly as it was.
TEST(SyncTest, CorruptedChunkLeavesTheWorkspaceAsItWas) {
  SyncFixture f;
  f.repo.write("a.txt", "alpha\n");
  f.repo.commit();
  ASSERT_EQ(f.sync("req_0", f.build()).error, "");

  // More than one chunk of content that does not compress.
  std::string noise(static_cast<size_t>(fleetapi::kChunkSize) + (1 << 20), '\0');
  std::uint64_t x = 88172645463325252ULL;
  for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&noise[i], &x, 8);
  }
  f.repo.write("big.bin", noise);
  f.repo.write("a.txt", "alpha 2\n");
  f.repo.write("dir/new.txt", "new\n");
  f.repo.commit();
  const auto req = f.build();
  const std::string archive = readFile(fs::directory_iterator(f.dir / ("out" + std::to_string(f.builds)))->path());
  ASSERT_GT(archive.size(), static_cast<size_t>(fleetapi::kChunkSize));
  const auto before = f.clientImage();

  const std::vector<std::pair<std::string, size_t>> damage = {
      {"first block", 100},
      {"first chunk", archive.size() / 3},
      {"second chunk", static_cast<size_t>(fleetapi::kChunkSize) + 4096},
      {"trailer", archive.size() - 2},
  };
  int n = 0;
  for (const auto& [name, at] : damage) {
    SCOPED_TRACE(name);
    std::string bad = archive;
    bad[at] = static_cast<char>(bad[at] ^ 0x20);
    auto damaged = req;
    damaged.snapshot_path = f.relay.seed(bad);
    std::string id = "req_bad_" + std::to_string(++n);
    auto r = f.sync(id, damaged);
    EXPECT_EQ(r.error, "snapshot archive checksum does not match");
    EXPECT_EQ(r.files, 0);
    auto trace = f.trace(id);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "sync.progress applying"), 0);
    EXPECT_EQ(f.clientImage(), before);
    EXPECT_TRUE(f.stagingFolders().empty());
  }
  EXPECT_EQ(f.relay.acked().size(), 1u) << "only the first sync is acknowledged";
  // The undamaged archive goes through.
  EXPECT_EQ(f.sync("req_good", req).error, "");
  EXPECT_EQ(readFile(f.workspace() + "/big.bin"), noise);
}

TEST(SyncTest, EmptyWorkspaceIDIsRefused) {
  SyncFixture f;
  f.repo.write("a.txt", "alpha\n");
  f.repo.commit();
  auto req = f.build();
  req.workspace = {"", "home", "", ""};
  const auto asked = f.relay.server().requestCount();
  auto r = f.sync("req_1", req);
  EXPECT_EQ(r.error, "sync requires a workspace id; a snapshot is never applied to the home directory");
  EXPECT_EQ(f.trace("req_1"), (std::vector<std::string>{"sync.result"})) << "refused before any progress";
  EXPECT_EQ(f.relay.server().requestCount(), asked);
  EXPECT_FALSE(fs::exists(f.dir / "home/a.txt"));
  // The slot is free again.
  req.workspace = f.ws;
  EXPECT_EQ(f.sync("req_2", req).error, "");
}

TEST(SyncTest, OneSyncAtATime) {
  SyncFixture f;
  f.repo.write("a.txt", "alpha\n");
  f.repo.commit();
  auto req = f.build();
  Gate gate;
  f.relay.fault = [&](const TestRequest& r) -> std::optional<TestResponse> {
    if (r.query() == "chunk=0") gate.wait();
    return std::nullopt;
  };
  f.send("req_1", req);
  gate.waitArrived();
  // The archive is staged beside the workspace as it arrives; no copy of
  // the download is kept.
  EXPECT_TRUE(zorv::testing::eventually([&] { return !f.stagingFolders().empty(); }));
  EXPECT_TRUE(f.leftovers().empty());

  auto second = req;
  second.snapshot_id = "snap_second";
  auto r = f.sync("req_2", second);
  EXPECT_EQ(r.error, "another sync is already running; wait for it to finish, then run `zorv sync` again");
  EXPECT_EQ(r.snapshot_id, "snap_second");
  EXPECT_EQ(r.duration_ms, 0);
  EXPECT_EQ(f.trace("req_2"), (std::vector<std::string>{"sync.result"}));

  gate.open();
  auto first = f.waitResult("req_1");
  EXPECT_EQ(first.error, "") << "the running sync goes on";
  EXPECT_EQ(readFile(f.workspace() + "/a.txt"), "alpha\n");
}

// While anyone else (another agent of the same user) holds the workspace's
// lock, a sync is refused before it downloads anything.
TEST(SyncTest, AWorkspaceAnotherSyncHoldsIsRefusedBeforeTheDownload) {
  SyncFixture f;
  f.repo.write("a.txt", "alpha\n");
  f.repo.commit();
  auto req = f.build();
  fs::create_directories(fs::path(f.workspace()).parent_path());
  auto held = snapshot::tryLockWorkspace(f.workspace(), snapshot::LockHolder::kSync);
  ASSERT_TRUE(held);
  const auto asked = f.relay.server().requestCount();
  auto r = f.sync("req_1", req);
  EXPECT_EQ(r.error, "another sync is applying to workspace " + quote(f.workspace()) +
                         "; wait for it to finish, then run `zorv sync` again");
  EXPECT_EQ(f.trace("req_1"), (std::vector<std::string>{"sync.result"}));
  EXPECT_EQ(f.relay.server().requestCount(), asked);
  held.reset();
  EXPECT_EQ(f.sync("req_2", req).error, "");
  EXPECT_EQ(readFile(f.workspace() + "/a.txt"), "alpha\n");
}

TEST(SyncTest, RequestIDInUseIsRefusedAndTheSlotFreed) {
  SyncFixture f;
  f.repo.write("a.txt", "alpha\n");
  f.repo.commit();
  auto req = f.build();
  auto other = f.s->register_("busy");
  ASSERT_TRUE(other);
  f.send("busy", req);
  auto err = f.relay.writer->waitFor("error");
  EXPECT_EQ(err.request_id, "busy");
  EXPECT_EQ(protocol::decodePayload<protocol::Error>(err).message, "request id is already running");
  EXPECT_FALSE(other->done()) << "the other request goes on";
  EXPECT_EQ(f.sync("req_2", req).error, "");
}

TEST(SyncTest, FailuresAfterTheApplyKeepTheWorkspaceAndReportCounts) {
  SyncFixture f;
  f.repo.write("a.txt", "alpha\n");
  f.repo.commit();

  // The relay refuses the acknowledgement.
  auto req = f.build();
  f.relay.fault = [](const TestRequest& r) -> std::optional<TestResponse> {
    if (r.query() == "ack=1") return TestResponse{500, "", R"({"error":"artifact is gone"})"};
    return std::nullopt;
  };
  auto r = f.sync("req_1", req);
  EXPECT_EQ(r.error, "acknowledge snapshot artifact: artifact is gone");
  EXPECT_FALSE(r.needs_full);
  EXPECT_EQ(r.files, 1);
  EXPECT_EQ(r.total_files, 1);
  EXPECT_TRUE(r.full);
  EXPECT_EQ(readFile(f.workspace() + "/a.txt"), "alpha\n");

  // The archive holds another snapshot than announced.
  f.relay.fault = nullptr;
  f.repo.write("a.txt", "alpha 2\n");
  f.repo.commit();
  req = f.build();
  const std::string applied_id = req.snapshot_id;
  req.snapshot_id = "snap_announced";
  r = f.sync("req_2", req);
  EXPECT_EQ(r.error, "applied snapshot id " + quote(applied_id) + " does not match requested id \"snap_announced\"");
  EXPECT_EQ(r.files, 1);
  EXPECT_EQ(readFile(f.workspace() + "/a.txt"), "alpha 2\n");
  EXPECT_TRUE(f.relay.acked().empty());
  EXPECT_TRUE(f.leftovers().empty());
}

TEST(SyncTest, Cancel) {
  SyncFixture f;
  f.repo.write("a.txt", "alpha\n");
  f.repo.commit();
  auto req = f.build();

  // While the download runs: it fails, and the result is still written.
  auto gate = std::make_shared<Gate>();
  f.relay.fault = [gate](const TestRequest& r) -> std::optional<TestResponse> {
    if (r.query() == "chunk=0") gate->wait();
    return std::nullopt;
  };
  f.send("req_1", req);
  gate->waitArrived();
  handleFleetEnvelope(*f.s, protocol::newEnvelope("cancel", "", protocol::Cancel{"req_1"}));
  auto r = f.waitResult("req_1");
  gate->open();
  EXPECT_TRUE(startsWith(r.error, "save snapshot download: ") || startsWith(r.error, "download snapshot: "))
      << r.error;
  EXPECT_NE(r.error.find("context canceled"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(f.workspace()));

  // After the download: the apply is not interrupted; the acknowledgement is.
  auto ack = std::make_shared<Gate>();
  f.relay.fault = [ack](const TestRequest& request) -> std::optional<TestResponse> {
    if (request.query() == "ack=1") {
      ack->wait();
      return TestResponse{200, "", "{}"};
    }
    return std::nullopt;
  };
  f.send("req_2", req);
  ack->waitArrived();
  handleFleetEnvelope(*f.s, protocol::newEnvelope("cancel", "", protocol::Cancel{"req_2"}));
  r = f.waitResult("req_2");
  ack->open();
  EXPECT_TRUE(startsWith(r.error, "acknowledge snapshot artifact: ")) << r.error;
  EXPECT_NE(r.error.find("context canceled"), std::string::npos) << r.error;
  EXPECT_EQ(r.files, 1);
  EXPECT_EQ(readFile(f.workspace() + "/a.txt"), "alpha\n");
  EXPECT_TRUE(f.leftovers().empty());
}

TEST(SyncTest, ClosingTheSessionEndsARunningSyncSilently) {
  SyncFixture f;
  f.repo.write("a.txt", "alpha\n");
  f.repo.commit();
  auto req = f.build();
  auto gate = std::make_shared<Gate>();
  f.relay.fault = [gate](const TestRequest& r) -> std::optional<TestResponse> {
    if (r.query() == "chunk=0") gate->wait();
    return std::nullopt;
  };
  f.send("req_1", req);
  gate->waitArrived();
  f.s->close();
  gate->open();
  EXPECT_EQ(f.trace("req_1"), (std::vector<std::string>{"sync.progress downloading"}));
  EXPECT_FALSE(fs::exists(f.workspace()));
  EXPECT_TRUE(f.leftovers().empty());
}

}  // namespace
// The real file system in a process that ends with SIGKILL after its
// moves-th move.
class DyingAfterMoves : public snapshot::LocalFileOps {
 public:
  explicit DyingAfterMoves(int moves) : moves_(moves) {}
  void rename(const std::string& from_root, const std::string& from_rel, const std::string& to_root,
              const std::string& to_rel) override {
    snapshot::LocalFileOps::rename(from_root, from_rel, to_root, to_rel);
    if (++done_ == moves_) ::kill(::getpid(), SIGKILL);
  }
  std::unique_ptr<snapshot::FileOps> forThread() override { return std::make_unique<snapshot::LocalFileOps>(); }

 private:
  int moves_;
  int done_ = 0;
};

// The agent's start rolls back its own sync killed inside its install,
// knowing the state file by the workspace the journal names, and removes
// the temporary files of state saves a kill cut off long ago; one that a
// live save (another agent of the same user) may be writing stays.
TEST(SyncTest, TheStartRollsBackItsOwnKilledSyncAndRemovesCutOffStateSaves) {
  TempDir dir;
  ScopedEnv config{"ZORV_CONFIG_DIR", dir / "config"};
  snapshot::testing::TestRepo repo;
  const protocol::WorkspaceRef ws{"repo_1", "demo", "demo", "parent_1"};
  const std::string home = dir / "home";
  fs::create_directories(home);
  const std::string dest = fleetstate::clientRepoDestination(home, ws.parent_id, ws.slug, ws.id);
  const std::string state = fleetstate::managedStatePath("client_1", ws.parent_id, ws.id);
  snapshot::ApplyOptions options{dest, state, ""};
  options.owner = workspaceOwner(ws);
  auto applyFile = [&](const std::string& archive, snapshot::FileOps& ops) {
    std::ifstream in(archive, std::ios::binary);
    snapshot::apply(in, options, ops);
  };
  repo.write("a.txt", "alpha\n");
  repo.write("gone.txt", "gone\n");
  repo.commit();
  auto first = snapshot::buildWithOptions(repo.root(), dir / "out1", {});
  snapshot::LocalFileOps plain;
  applyFile(first.path, plain);
  const std::string before = readFile(dest + "/a.txt");
  repo.write("a.txt", "alpha 2\n");
  repo.git("rm -q gone.txt");
  repo.write("new.txt", "new\n");
  repo.commit();
  auto second = snapshot::buildDeltaWithOptions(repo.root(), dir / "out2", first.manifest, {});
  // gone.txt and a.txt moved out, the new a.txt moved in: then killed.
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      DyingAfterMoves ops(3);
      applyFile(second.path, ops);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(readFile(dest + "/a.txt"), "alpha 2\n");
  // Saves cut off: one long ago, one that may still be written.
  const std::string states = dirName(state);
  const std::string old_temp = states + "/.managed-0123456789ab";
  const std::string live_temp = states + "/.managed-ba9876543210";
  const std::string other = states + "/.managed-notours";
  for (const auto& p : {old_temp, live_temp, other}) snapshot::testing::writeFile(p, "{\"vers");
  fs::last_write_time(old_temp, fs::file_time_type::clock::now() - kStaleStateTempAge - std::chrono::minutes(1));
  fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::hours(24));

  fleetstate::MachineProfile p =
          zorv::testing::machineProfile(
          {.role = "client", .device_id = "client_1", .name = "box", .url = "http://127.0.0.1:1"});
  auto agent = Agent::newForTest(p, "secret", home, dir / "data", FleetOptions{});
  EXPECT_EQ(readFile(dest + "/a.txt"), before);
  EXPECT_EQ(readFile(dest + "/gone.txt"), "gone\n");
  EXPECT_FALSE(fs::exists(dest + "/new.txt"));
  for (const auto& e : fs::directory_iterator(dirName(dest))) {
    EXPECT_FALSE(startsWith(e.path().filename().string(), ".zorv-backup-")) << e.path();
  }
  EXPECT_EQ(snapshot::loadManagedState(state)->snapshot_id, first.snapshot_id);
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(live_temp));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace zorv::agent
