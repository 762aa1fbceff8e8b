#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "core/fs.h"
#include "support/eventually.h"
#include "support/temp_env.h"
#include "tunnel/files.h"
#include "tunnel/supervisor.h"

namespace zorv::tunnel {
namespace {

using testing::eventually;
using testing::message;

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

Definition makeDefinition(const std::string& request_id, std::string_view state, bool autostart, bool stop_pending) {
  Definition d;
  d.request.port = 3000;
  d.request.background = autostart;
  d.request.autostart = autostart;
  d.request.request_id = request_id;
  d.record.id = "tun_" + request_id;
  d.record.hostname = request_id + ".example.test";
  d.record.state = state;
  d.record.activation_id = "act_" + request_id;
  d.record.request_id = request_id;
  d.record.port = 3000;
  d.record.background = autostart;
  d.record.autostart = autostart;
  d.machine_id = "machine_1";
  d.stop_pending = stop_pending;
  d.allocation_attempted = true;
  return d;
}

// Worker bodies that record how they were started and run until cancelled.
struct WorkerLog {
  std::mutex mu;
  std::vector<bool> starts;
  std::vector<std::string> request_ids;
  std::size_t count() {
    std::lock_guard l(mu);
    return starts.size();
  }
  std::function<void(EntryStore&, const Context&, const EntryPtr&, bool)> body() {
    return [this](EntryStore& sup, const Context& ctx, const EntryPtr& e, bool start) {
      {
        std::lock_guard l(mu);
        starts.push_back(start);
        request_ids.push_back(sup.request(e).request_id);
      }
      ctx.wait();
    };
  }
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override { privateDir(dir); }

  std::shared_ptr<Supervisor> make(SupervisorOptions options = {}) {
    return std::make_shared<Supervisor>(dir, Runtime{}, Context::background().child(), std::move(options));
  }
  void seed(const std::vector<Definition>& defs) { spit(definitionsPath(), dumpJson(toJsonValue(defs))); }
  std::string definitionsPath() const { return dir + "/definitions.json"; }
  std::vector<Definition> saved() const {
    return decodeJson<std::vector<Definition>>(readFile(definitionsPath()), "definitions");
  }

  testing::TempDir tmp;
  testing::ScopedEnv config{"ZORV_CONFIG_DIR", tmp.path()};
  std::string dir = tmp.path() + "/public-tunnels-v12";
};

TEST_F(SupervisorTest, MissingOrEmptyDefinitionsAreNoEntriesAndBadOnesStopStartUp) {
  auto sup = make();
  sup->store().load();
  EXPECT_TRUE(sup->store().entries().empty());
  spit(definitionsPath(), "");
  sup->store().load();
  EXPECT_TRUE(sup->store().entries().empty());
  spit(definitionsPath(), "{\"request\":1}");
  EXPECT_EQ(message([&] { make()->store().load(); }).rfind("read tunnel definitions: ", 0), 0u);
}

TEST_F(SupervisorTest, LoadKeepsTheLaterOfTwoDefinitionsAndResetsConnectorFields) {
  Definition first = makeDefinition("req1", "running", false, false);
  Definition later = makeDefinition("req1", "stopped", false, false);
  later.record.pid = 4242;
  later.record.connector_ready = true;
  seed({first, later});
  auto sup = make();
  sup->store().load();
  ASSERT_EQ(sup->store().entries().size(), 1u);
  Record r = sup->store().snapshot(sup->store().entries()[0]);
  EXPECT_EQ(r.state, "stopped");
  EXPECT_EQ(r.pid, 0);
  EXPECT_FALSE(r.connector_ready);
}

// Every row of the resume table, with and without --resume.
TEST_F(SupervisorTest, RestoreFollowsTheResumeTable) {
  struct Case {
    std::string name;
    std::string_view state;
    bool autostart, stop_pending, resume;
    std::optional<bool> work;  // start flag of the work item; none: no work
    bool fresh_record;
  } cases[] = {
      {"running autostart resumed", "running", true, false, true, true, false},
      {"stopped autostart resumed", "stopped", true, false, true, true, true},
      {"stop-pending autostart not resumed", "running", true, true, true, false, false},
      {"stopped without autostart left alone", "stopped", false, false, true, std::nullopt, false},
      {"running autostart without resume reconciled", "running", true, false, false, false, false},
      {"stopped autostart without resume left alone", "stopped", true, false, false, std::nullopt, false},
      {"stopped but owing cleanup", "stopped", false, true, false, false, false},
      {"provisioning without autostart", "provisioning", false, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Definition before = makeDefinition("req1", c.state, c.autostart, c.stop_pending);
    seed({before});
    auto sup = make();
    sup->store().load();
    auto work = sup->store().restore(c.resume);
    ASSERT_EQ(work.size(), c.work ? 1u : 0u);
    std::vector<Definition> after = saved();
    ASSERT_EQ(after.size(), 1u);
    const Definition& d = after[0];
    if (!c.work) {
      EXPECT_EQ(d, before);
      continue;
    }
    EXPECT_EQ(work[0].start, *c.work);
    EXPECT_EQ(sup->store().definition(work[0].entry), d);
    if (*c.work) {
      EXPECT_EQ(d.request.resume_activation_id, "act_req1");
      EXPECT_FALSE(d.stop_pending);
      EXPECT_EQ(d.record.stop_source, "");
      if (c.fresh_record) {
        EXPECT_NE(d.request.request_id, "req1");
        EXPECT_EQ(d.request.request_id.size(), 48u);
        EXPECT_EQ(d.request.hostname, "req1.example.test");
        Record fresh;
        fresh.state = "provisioning";
        fresh.background = true;
        fresh.autostart = true;
        fresh.hostname = "req1.example.test";
        fresh.request_id = d.request.request_id;
        fresh.port = 3000;
        EXPECT_EQ(d.record, fresh);
        EXPECT_FALSE(d.allocation_attempted);
        EXPECT_EQ(sup->store().find("req1"), nullptr);
        EXPECT_EQ(sup->store().find(d.request.request_id), work[0].entry);
      } else {
        EXPECT_EQ(d.request.request_id, "req1");
        EXPECT_EQ(d.record, before.record);
        EXPECT_TRUE(d.allocation_attempted);
      }
    } else {
      EXPECT_TRUE(d.stop_pending);
      EXPECT_EQ(d.preserve_autostart, c.autostart);
      EXPECT_EQ(d.record.stop_source, "supervisor");
      EXPECT_EQ(d.record.stop_reason, "recovery-reconcile");
      EXPECT_EQ(d.request.resume_activation_id, "");
    }
  }
}

TEST_F(SupervisorTest, RestoreKeepsAStopCauseRecordedEarlier) {
  Definition d = makeDefinition("req1", "running", false, true);
  d.record.stop_source = "local";
  d.record.stop_reason = "stop";
  d.record.stop_requested_at = "2026-01-02T03:04:05.5Z";
  seed({d});
  auto sup = make();
  sup->store().load();
  sup->store().restore(false);
  Record r = saved()[0].record;
  EXPECT_EQ(r.stop_source, "local");
  EXPECT_EQ(r.stop_reason, "stop");
  EXPECT_EQ(r.stop_requested_at, "2026-01-02T03:04:05.5Z");
}

// Entries the restore leaves alone come back exactly as they were stored,
// in the stored order.
TEST_F(SupervisorTest, UnchangedDefinitionsAreSavedBackByteExact) {
  const std::string stored = R"([
  {
    "request": {
      "port": 8080,
      "hostname": "docs.example.test",
      "domain": "example.test",
      "host_header": "localhost:8080",
      "background": true,
      "autostart": false,
      "request_id": "9f2c",
      "role": "client"
    },
    "record": {
      "stop_source": "local",
      "stop_reason": "stop",
      "stop_requested_at": "2026-03-01T10:11:12.123456789Z",
      "id": "tun_9f2c",
      "hostname": "docs.example.test",
      "url": "https://docs.example.test",
      "domain_id": "dom_1",
      "state": "stopped",
      "activation_id": "act_1",
      "request_id": "9f2c",
      "machine_id": "client_1",
      "machine_name": "Zoë's box",
      "port": 8080,
      "host_header": "localhost:8080",
      "background": true,
      "autostart": false,
      "connector_ready": false,
      "origin_ready": false,
      "management_stale": false,
      "cleanup_status": "verified",
      "last_contact": "2026-03-01T10:11:00Z",
      "error": "Tunnel allocation failed: <none> & more"
    },
    "machine_id": "client_1",
    "stop_pending": false,
    "preserve_autostart": false,
    "allocation_attempted": true
  },
  {
    "request": {
      "port": 3000,
      "background": false,
      "autostart": false,
      "request_id": "0a1b"
    },
    "record": {
      "id": "",
      "hostname": "",
      "url": "",
      "domain_id": "",
      "state": "stopped",
      "activation_id": "",
      "request_id": "0a1b",
      "machine_id": "",
      "machine_name": "",
      "port": 3000,
      "host_header": "",
      "background": false,
      "autostart": false,
      "connector_ready": false,
      "origin_ready": false,
      "management_stale": false,
      "cleanup_status": "not_needed"
    },
    "machine_id": "parent_1",
    "stop_pending": false,
    "preserve_autostart": false,
    "allocation_attempted": false
  }
]
)";
  spit(definitionsPath(), stored);
  auto sup = make();
  sup->store().load();
  EXPECT_TRUE(sup->store().restore(true).empty());
  EXPECT_EQ(readFile(definitionsPath()), stored);
  EXPECT_EQ(testing::fileMode(definitionsPath()), 0600);
}

TEST_F(SupervisorTest, TwoLaunchesOfOneEntryStartOneWorker) {
  WorkerLog workers;
  SupervisorOptions options;
  options.run_entry = workers.body();
  auto sup = make(options);
  EntryPtr e = sup->store().add(makeDefinition("req1", "provisioning", false, false));
  sup->workers().launch(e, true);
  sup->workers().launch(e, true);
  ASSERT_TRUE(eventually([&] { return workers.count() == 1; }));
  EXPECT_TRUE(sup->workers().active());
  sup->workers().stop(e, Autostart::kClear, "local", "stop");
  ASSERT_TRUE(sup->workers().wait(std::chrono::seconds(60)));
  EXPECT_EQ(workers.count(), 1u);
  EXPECT_EQ(workers.starts[0], true);
  // The worker's end clears its mark and saves.
  EXPECT_FALSE(sup->store().entries()[0]->worker.has_value());
  EXPECT_TRUE(saved()[0].stop_pending);
}

TEST_F(SupervisorTest, StopsWithoutAWorkerStartOneCleanupOnlyWorker) {
  WorkerLog workers;
  SupervisorOptions options;
  options.run_entry = workers.body();
  auto sup = make(options);
  EntryPtr e = sup->store().add(makeDefinition("req1", "running", true, false));
  sup->workers().stop(e, Autostart::kClear, "local", "stop");
  sup->workers().stop(e, Autostart::kPreserve, "local", "stop-background");
  ASSERT_TRUE(sup->workers().wait(std::chrono::seconds(60)));
  ASSERT_EQ(workers.count(), 1u);
  EXPECT_EQ(workers.starts[0], false);
  Definition d = sup->store().definition(e);
  EXPECT_EQ(d.record.stop_reason, "stop");
  EXPECT_TRUE(d.stop_pending);
  EXPECT_TRUE(d.preserve_autostart);
  // Autostart was cleared by the first stop; the second does not restore it.
  EXPECT_FALSE(d.request.autostart);
  EXPECT_FALSE(d.record.autostart);
  // A later stop finds no worker and starts a new one.
  sup->workers().stop(e, Autostart::kClear, "local", "stop");
  ASSERT_TRUE(eventually([&] { return workers.count() == 2; }));
  EXPECT_EQ(workers.starts[1], false);
  sup->workers().stopAll("context-cancelled");
  ASSERT_TRUE(sup->workers().wait(std::chrono::seconds(60)));
}

// A stop that comes when the worker has cleaned up but not yet ended still
// gets its cleanup, and the supervisor can idle out afterwards.
TEST_F(SupervisorTest, StopAsTheWorkerEndsGetsItsCleanup) {
  std::mutex mu;
  std::vector<bool> starts;
  Context cleaned, stopped;
  SupervisorOptions options;
  options.run_entry = [&](EntryStore& s, const Context&, const EntryPtr& e, bool start) {
    {
      std::lock_guard l(mu);
      starts.push_back(start);
    }
    s.update(e, [](Entry& x) {
      x.def.record.state = "stopped";
      x.def.stop_pending = false;
    });
    if (start) {
      // The window between the run's last look and the worker's end, held open.
      cleaned.cancel();
      stopped.wait();
    }
  };
  auto sup = make(options);
  EntryPtr e = sup->store().add(makeDefinition("req1", "provisioning", false, false));
  sup->workers().launch(e, true);
  cleaned.wait();
  sup->workers().stop(e, Autostart::kClear, "local", "stop");
  stopped.cancel();
  ASSERT_TRUE(eventually([&] { return !sup->workers().active(); })) << "a cleanup is owed with no worker to do it";
  std::lock_guard l(mu);
  EXPECT_EQ(starts, (std::vector<bool>{true, false}));
  EXPECT_FALSE(saved()[0].stop_pending);
}

// The stop without a worker with the real end of a run: nothing was ever
// asked of the relay, so the tunnel is stopped with no cleanup needed.
TEST_F(SupervisorTest, StoppedEntryThatNeverReachedTheRelayNeedsNoCleanup) {
  auto sup = make();
  Definition d = makeDefinition("req1", "provisioning", true, false);
  d.allocation_attempted = false;
  EntryPtr e = sup->store().add(d);
  sup->workers().stop(e, Autostart::kClear, "local", "stop");
  ASSERT_TRUE(sup->workers().wait(std::chrono::seconds(60)));
  Definition after = saved()[0];
  EXPECT_EQ(after.record.state, "stopped");
  EXPECT_EQ(after.record.cleanup_status, "not_needed");
  EXPECT_FALSE(after.stop_pending);
  EXPECT_EQ(after.record.stop_source, "local");
  EXPECT_FALSE(after.record.autostart);
  EXPECT_FALSE(sup->workers().active());
}

TEST_F(SupervisorTest, UpdateKeepsTheFirstStopCauseAgainstAReply) {
  auto sup = make();
  EntryPtr e = sup->store().add(makeDefinition("req1", "running", false, false));
  sup->store().update(e, [](Entry& entry) { setStopCause(entry.def.record, "connector", "connector-exited"); });
  Record first = sup->store().snapshot(e);
  Record reply;
  reply.id = "tun_req1";
  reply.state = "stopped";
  reply.stop_source = "relay";
  reply.stop_reason = "dashboard";
  reply.stop_requested_at = "2030-01-01T00:00:00Z";
  EXPECT_EQ(sup->store().update(e, [&](Entry& entry) { entry.def.record = reply; }), nullptr);
  Record r = saved()[0].record;
  EXPECT_EQ(r.state, "stopped");
  EXPECT_EQ(r.stop_source, "connector");
  EXPECT_EQ(r.stop_reason, "connector-exited");
  EXPECT_EQ(r.stop_requested_at, first.stop_requested_at);
}

TEST_F(SupervisorTest, ChangedEnrollmentIsRefusedOnEveryRelayCall) {
  std::atomic<int> resolved = 0;
  std::string enrolled = "machine_2";
  std::mutex mu;
  SupervisorOptions options;
  options.new_api = [&](const std::string& role) {
    EXPECT_EQ(role, "client");
    ++resolved;
    std::lock_guard l(mu);
    fleetapi::MachineAccess access{fleetapi::New("http://127.0.0.1:9", "credential"), {}};
    access.profile.device_id = enrolled;
    return access;
  };
  auto sup = make(options);
  Definition d = makeDefinition("req1", "running", false, false);
  d.request.role = "client";
  EntryPtr e = sup->store().add(d);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(message([&] { sup->relay().forEntry(e); }), "machine enrollment changed; resolve the old tunnel in the dashboard");
  }
  EXPECT_EQ(resolved, 3);
  {
    std::lock_guard l(mu);
    enrolled = "machine_1";
  }
  fleetapi::Client client = sup->relay().forEntry(e);
  EXPECT_EQ(client.base_url, "http://127.0.0.1:9");
  EXPECT_EQ(client.timeout, std::chrono::seconds(90));
}

// The whole process life, in this process, with short timings.
class RunSupervisorTest : public SupervisorTest {
 protected:
  std::string runtimePath() const { return dir + "/runtime.json"; }

  // Runs runSupervisor on a thread; its result lands in `result`.
  void start(const Context& ctx, SupervisorOptions options) {
    runner = std::thread([this, ctx, options = std::move(options)]() mutable {
      result = message([&] { runSupervisor(ctx, std::move(options)); });
      finished = true;
    });
  }
  void TearDown() override {
    if (runner.joinable()) runner.join();
  }

  std::thread runner;
  std::atomic<bool> finished = false;
  std::string result;
};

TEST_F(RunSupervisorTest, PublishesItsRuntimeRefusesASecondOneAndRemovesItOnExit) {
  Context ctx = Context::background().child();
  start(ctx, {});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(runtimePath()); }));
  EXPECT_EQ(testing::fileMode(runtimePath()), 0600);
  EXPECT_EQ(testing::fileMode(dir + "/supervisor.lock"), 0600);
  std::string text = readFile(runtimePath());
  Runtime rt = loadRuntime();
  EXPECT_EQ(rt.token.size(), 48u);
  EXPECT_EQ(rt.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(rt.pid, ::getpid());
  EXPECT_TRUE(isSupervisorURL(rt.url)) << rt.url;

  EXPECT_EQ(message([] { runSupervisor(Context::background(), {}); }), "tunnel supervisor is already running");
  EXPECT_EQ(readFile(runtimePath()), text);

  ctx.cancel();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(result, "<no error>");
  EXPECT_FALSE(std::filesystem::exists(runtimePath()));
  // The lock went with it: another supervisor may start.
  Context again = Context::background().child();
  again.cancel();
  EXPECT_EQ(message([&] { runSupervisor(again, {}); }), "<no error>");
}

TEST_F(RunSupervisorTest, EndsByItselfWhenNothingIsLeftToDo) {
  seed({makeDefinition("done", "stopped", false, false)});
  SupervisorOptions options;
  options.idle_check = std::chrono::milliseconds(50);
  start(Context::background(), options);
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(result, "<no error>");
  EXPECT_FALSE(std::filesystem::exists(runtimePath()));
}

TEST_F(RunSupervisorTest, StaysWhileACleanupIsOwed) {
  // Allocated at the relay and stopped: the cleanup stays owed.
  seed({makeDefinition("owed", "running", false, false)});
  SupervisorOptions options;
  options.idle_check = std::chrono::milliseconds(20);
  Context ctx = Context::background().child();
  start(ctx, options);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(runtimePath()); }));
  ASSERT_TRUE(eventually([&] { return !saved().empty() && saved()[0].stop_pending; }));
  EXPECT_FALSE(eventually([&] { return finished.load(); }, std::chrono::milliseconds(300)));
  ctx.cancel();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
}

TEST_F(RunSupervisorTest, ShutdownRecordsTheSignalOnRunningEntriesOnly) {
  for (std::string cause : {"signal-sigterm", "signal-interrupt", ""}) {
    SCOPED_TRACE(cause);
    Definition running = makeDefinition("run", "running", true, false);
    Definition stopped = makeDefinition("old", "stopped", false, false);
    seed({running, stopped});
    WorkerLog workers;
    SupervisorOptions options;
    options.resume = true;
    options.run_entry = workers.body();
    options.cancel_cause = [cause] { return cause; };
    Context ctx = Context::background().child();
    finished = false;
    start(ctx, options);
    ASSERT_TRUE(eventually([&] { return workers.count() == 1; }));
    ctx.cancel();
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    runner.join();
    EXPECT_EQ(result, "<no error>");
    auto after = saved();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].record.stop_source, "supervisor");
    EXPECT_EQ(after[0].record.stop_reason, cause.empty() ? "context-cancelled" : cause);
    EXPECT_TRUE(after[0].stop_pending);
    EXPECT_TRUE(after[0].preserve_autostart);
    EXPECT_EQ(after[1], stopped);
  }
}

TEST_F(RunSupervisorTest, AWorkerThatDoesNotEndIsAbandonedAfterTheShutdownWait) {
  seed({makeDefinition("stuck", "running", true, false)});
  std::atomic<bool> release = false;
  std::atomic<bool> entered = false;
  std::atomic<bool> returned = false;
  std::atomic<int> causes_asked_after_end = 0;
  std::atomic<bool> gave_up = false;
  std::string late_reason;
  SupervisorOptions options;
  options.resume = true;
  options.shutdown_wait = std::chrono::milliseconds(200);
  // What the cause reads belongs to runSupervisor's caller, gone once it returned.
  options.cancel_cause = [&] {
    if (gave_up) ++causes_asked_after_end;
    return std::string("signal-sigterm");
  };
  options.run_entry = [&](EntryStore& sup, const Context&, const EntryPtr& e, bool) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sup.update(e, [](Entry& entry) { entry.def.record.state = "late"; });
    late_reason = sup.stopReason();
    returned = true;
  };
  Context ctx = Context::background().child();
  start(ctx, options);
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  std::string before_end = readFile(definitionsPath());
  ctx.cancel();
  // Given up on after the wait: the runtime file goes and the lock is free
  // for the next supervisor while the worker still runs.
  auto lock_free = [&] {
    UniqueFd fd(::open((dir + "/supervisor.lock").c_str(), O_RDWR | O_CLOEXEC));
    try {
      lockFile(fd.get(), "supervisor.lock");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(runtimePath()) && lock_free(); }));
  gave_up = true;
  std::string at_end = readFile(definitionsPath());
  release = true;
  // The supervisor waits for its tasks before it goes.
  ASSERT_TRUE(eventually([&] { return returned.load() && finished.load(); }));
  // What the abandoned worker changes afterwards is not written.
  EXPECT_EQ(readFile(definitionsPath()), at_end);
  EXPECT_NE(at_end, before_end);
  // Its stop reason is the one fixed at the end, without asking the cause.
  EXPECT_EQ(late_reason, "signal-sigterm");
  EXPECT_EQ(causes_asked_after_end, 0);
}

TEST(SupervisorTimingsTest, TheTestSettingShortensNamedWaitsAndRefusesAnythingElse) {
  using namespace std::chrono_literals;
  {
    testing::ScopedEnv none(kTestTimingsEnv, std::nullopt);
    SupervisorOptions o;
    applyTestTimings(o);
    EXPECT_EQ(o.timings.monitor_interval, kMonitorInterval);
  }
  testing::ScopedEnv set(kTestTimingsEnv, "provisioning=10ms,monitor=200ms,heartbeat=1s,attachment=300ms");
  SupervisorOptions o;
  applyTestTimings(o);
  EXPECT_EQ(o.timings.provisioning_poll, 10ms);
  EXPECT_EQ(o.timings.monitor_interval, 200ms);
  EXPECT_EQ(o.timings.heartbeat_interval, 1s);
  EXPECT_EQ(o.start_timings.attachment_interval, 300ms);
  EXPECT_EQ(o.timings.cleanup_retry_wait, kCleanupRetryWait);
  for (const char* bad : {"monitor=soon", "idle=1s", "monitor", "monitor=1s,"}) {
    testing::ScopedEnv wrong(kTestTimingsEnv, bad);
    EXPECT_EQ(message([&] { applyTestTimings(o); }), "invalid tunnel test timings \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace zorv::tunnel
