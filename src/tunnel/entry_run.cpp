#include "tunnel/entry_run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "core/fd.h"
#include "core/path.h"
#include "core/process.h"
#include "core/scope.h"
#include "platform/application.h"
#include "tunnel/connector.h"
#include "tunnel/files.h"
#include "tunnel/helper.h"

namespace zorv::tunnel {

namespace {

constexpr std::string_view kHelperFailed = "Could not install verified cloudflared; check network or reinstall ZORV.";
constexpr std::string_view kAllocationFailed = "Tunnel allocation failed: ";
constexpr std::string_view kGuardianFailed = "Could not create connector guardian: ";

// The failure's own text as a sentence that can follow another.
std::string sentence(std::string text) {
  if (text.empty()) return text;
  if (text.front() >= 'a' && text.front() <= 'z') text.front() = static_cast<char>(text.front() - 'a' + 'A');
  if (text.back() != '.') text += '.';
  return text;
}

std::string connectorStartFailed([[maybe_unused]] const std::exception& cause) {
#if defined(_WIN32)
  // There the one failure users meet, and can do something about.
  return "Connector could not start; Windows ARM64 requires Windows 11 x64 compatibility.";
#else
  return std::string("Connector could not start: ") + cause.what();
#endif
}

struct TokenReply {
  std::string token;
};
void from_json(const Json& j, TokenReply& v) { JsonReader(j, "token reply").get("token", v.token); }

// Tells when a started child has exited without reaping it, so its process
// group cannot be reused while signals may still be sent to it; it is reaped
// once released. The waiter is a task of the supervisor: a run may abandon a
// child that will not die, its supervisor may not.
class ChildExit {
 public:
  static std::shared_ptr<ChildExit> watch(TaskGroup& tasks, pid_t pid) {
    auto self = std::make_shared<ChildExit>();
    tasks.go([self, pid](const Context&) {
      waitExitThenReap(pid, [&self] {
        self->exited.cancel();
        self->released.wait();
      });
    });
    return self;
  }
  Context exited;
  Context released;
};

}  // namespace

// The run's own hold on its connector, shared with its exit guard.
struct EntryRun::ConnectorChild {
  std::string token_path;
  UniqueFd input;
  pid_t pid = -1;
  std::shared_ptr<ChildExit> exit;
};

EntryRun::EntryRun(EntryStore& store, const EntryRelay& relay, const SupervisorOptions& options, TaskGroup& tasks,
                   RelayCleanup& cleanup)
    : store_(store),
      relay_(relay),
      options_(options),
      tasks_(tasks),
      cleanup_(cleanup),
      monitor_(store, relay, options.timings) {}

void EntryRun::run(const Context& ctx, const EntryPtr& e, bool start) {
  ConnectorChild child;
  // On every way out, after the cleanup: nothing of the connector outlives the run.
  ScopeExit release_connector([&] {
    try {
      if (!child.token_path.empty()) {
        ::unlink(child.token_path.c_str());
        // A connector killed from outside leaves its configuration behind.
        ::unlink(connectorConfigPath(child.token_path).c_str());
      }
      child.input.reset();
      if (child.exit) {
        ::kill(-child.pid, SIGKILL);
        child.exit->exited.waitFor(options_.timings.connector_stop_wait);
        child.exit->released.cancel();
      }
      store_.update(e, [](Entry& entry) {
        entry.def.record.pid = 0;
        entry.def.record.connector_ready = false;
        entry.metrics_port = 0;
      });
    } catch (...) {
      // A destructor never throws; the supervisor's state stays as it was.
    }
  });

  if (start && startEntry(ctx, e, child) == StartOutcome::kDone) return;
  endEntry(ctx, e);
  cleanup_.run(e);
}

EntryRun::StartOutcome EntryRun::startEntry(const Context& ctx, const EntryPtr& e, ConnectorChild& child) {
  const EntryTimings& t = options_.timings;
  auto fail = [&](std::string error, bool stop_pending) {
    store_.update(e, [&](Entry& entry) {
      entry.def.record.error = error;
      if (stop_pending) entry.def.stop_pending = true;
    });
    return StartOutcome::kEnding;
  };

  // The connector program.
  auto began = Context::Clock::now();
  store_.log("tunnel_helper_verifying", e);
  std::string helper;
  std::string helper_failure;
  try {
    helper = options_.helper ? options_.helper(ctx, store_.dir()) : ensureHelper(ctx, store_.dir());
  } catch (const std::exception& ex) {
    store_.logger().warn("tunnel_helper_failed", {{"request_id", store_.request(e).request_id}, {"error", ex}});
    helper.clear();
    // What to put where: the terminal shows this record, not the log.
    helper_failure = sentence(ex.what());
  }
  store_.logger().info(
      "tunnel_helper_verification_finished",
      {{"request_id", store_.request(e).request_id},
       {"version", kHelperVersion},
       {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Context::Clock::now() - began).count()},
       {"verified", !helper.empty()}});
  if (helper.empty()) return fail(std::string(kHelperFailed) + " " + helper_failure, true);

  // Allocation.
  try {
    fleetapi::Client relay = relay_.forEntry(e);
    if (auto err = store_.update(e, [](Entry& entry) { entry.def.allocation_attempted = true; })) {
      std::rethrow_exception(err);
    }
    Json body = toJsonValue(store_.request(e));
    Record reply;
    relay.json(ctx, "POST", "/v12/tunnels", &body, fleetapi::into(reply));
    store_.update(e, [&](Entry& entry) { entry.def.record = reply; });
    // One tunnel, one entry: an idle entry of the same relay tunnel goes.
    store_.locked([&](EntryTable& table) {
      auto idle_copy = [&](const EntryPtr& other) {
        return other != e && !other->worker && !reply.id.empty() && other->def.record.id == reply.id;
      };
      if (std::erase_if(table.entries, idle_copy) == 0) return;
      try {
        store_.saveLocked();
      } catch (...) {
        store_.logger().error("tunnel_state_save_failed");
      }
    });
  } catch (const std::exception& ex) {
    fail(std::string(kAllocationFailed) + ex.what(), true);
    store_.log("tunnel_allocation_failed", e);
    return StartOutcome::kEnding;
  }

  // Provisioning, for as long as the relay takes.
  while (store_.snapshot(e).state == kStateProvisioning) {
    if (!sleepFor(ctx, t.provisioning_poll)) return StartOutcome::kEnding;
    try {
      fleetapi::Client relay = relay_.forEntry(e);
      Record reply;
      relay.json(ctx, "GET", remotePath(store_.snapshot(e).id), nullptr, fleetapi::into(reply));
      store_.update(e, [&](Entry& entry) { entry.def.record = reply; });
    } catch (const std::exception&) {
      // Asked again at the next poll.
    }
  }
  Record rec = store_.snapshot(e);
  if (rec.state != kStateRunning) return StartOutcome::kEnding;

  // The connector token, in a private file only.
  try {
    fleetapi::Client relay = relay_.forEntry(e);
    Json body{{"activation_id", rec.activation_id}};
    TokenReply reply;
    relay.json(ctx, "POST", remotePath(rec.id) + "/token", &body, fleetapi::into(reply));
    if (reply.token.empty()) return StartOutcome::kEnding;
    std::string tokens = joinPath(store_.dir(), kTokensDirName);
    privateDir(tokens);
    TempFile file(tokens, std::string(kConnectorTokenPrefix));
    child.token_path = file.path();
    try {
      file.write(reply.token);
      file.keep();
    } catch (...) {
      std::fill(reply.token.begin(), reply.token.end(), '\0');
      throw;
    }
    std::fill(reply.token.begin(), reply.token.end(), '\0');
  } catch (const std::exception& ex) {
    return fail(connectorStartFailed(ex), false);
  }

  // The metrics port, left free for cloudflared to bind.
  std::string metrics;
  try {
    auto listener = metricsListener(e);
    metrics = listener->address();
    listener->close();
  } catch (const std::exception& ex) {
    return fail(connectorStartFailed(ex), false);
  }

  // The connector child, in a process group of its own with our pipe on its input.
  std::string program;
  Pipe input;
  try {
    // This supervisor's own file may have been replaced or removed since it
    // started; the program that asked for the tunnel is there.
    std::string requester = store_.locked([&](EntryTable&) { return e->requester; });
    program = options_.connector_program.empty() ? platform::startableProgram(requester) : options_.connector_program;
    input = makePipe("connector input");
  } catch (const std::exception& ex) {
    std::string error = std::string(kGuardianFailed) + ex.what();
    store_.update(e, [&](Entry& entry) { entry.def.record.error = error; });
    cleanup_.run(e);
    return StartOutcome::kDone;
  }
  child.input = std::move(input.write);
  SpawnOptions spawn;
  spawn.argv = {program, "tunnel", "connector", "--helper", helper, "--token-file", child.token_path, "--metrics", metrics};
  spawn.stdin_fd = input.read.get();
  spawn.own_group = true;
  try {
    child.pid = spawnProcess(spawn);
  } catch (const std::exception& ex) {
    return fail(connectorStartFailed(ex), false);
  }
  input.read.reset();
  child.exit = ChildExit::watch(tasks_, child.pid);
  store_.update(e, [&](Entry& entry) { entry.def.record.pid = child.pid; });
  store_.log("tunnel_connector_started", e);
  monitor_.watch(ctx, e, metrics, child.exit->exited);
  stopConnector(e, child);
  return StartOutcome::kEnding;
}

void EntryRun::stopConnector(const EntryPtr& e, ConnectorChild& child) {
  const auto wait = options_.timings.connector_stop_wait;
  // The connector kills its cloudflared as soon as its input ends.
  child.input.reset();
  if (!child.exit->exited.waitFor(wait)) {
    ::kill(-child.pid, SIGKILL);
    if (!child.exit->exited.waitFor(wait)) store_.log("tunnel_local_connector_cleanup_unverified", e);
  }
  // A connector killed from outside left its cloudflared in the group: the
  // group is still ours while the connector is unreaped.
  ::kill(-child.pid, SIGKILL);
  child.exit->released.cancel();
  ::unlink(connectorConfigPath(child.token_path).c_str());
  child.exit.reset();
  child.pid = -1;
}

void EntryRun::endEntry(const Context& ctx, const EntryPtr& e) {
  std::string reason = ctx.done() ? store_.stopReason() : std::string(kReasonSetupFailed);
  store_.update(e, [&](Entry& entry) {
    setStopCause(entry.def.record, kSourceSupervisor, reason);
    entry.def.stop_pending = true;
    entry.def.record.connector_ready = false;
    entry.def.record.pid = 0;
  });
}

std::unique_ptr<net::TcpListener> EntryRun::metricsListener(const EntryPtr& e) {
  for (int attempt = 0; attempt < kMetricsPortAttempts; ++attempt) {
    auto listener = net::TcpListener::listen("127.0.0.1:0");
    int port = std::stoi(net::splitHostPort(listener->address()).port);
    bool taken = store_.locked([&](EntryTable& table) {
      bool used = std::any_of(table.entries.begin(), table.entries.end(),
                              [&](const EntryPtr& other) { return other->def.request.port == port; });
      if (!used) e->metrics_port = port;
      return used;
    });
    if (taken) {
      listener->close();
      continue;
    }
    return listener;
  }
  throw Error("could not choose a private connector management port");
}

}  // namespace zorv::tunnel
