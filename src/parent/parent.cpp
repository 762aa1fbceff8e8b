#include "parent/parent.h"

#include <unistd.h>

#include <iostream>

#include "core/text.h"
#include "fleetapi/machine_access.h"
#include "fleetstate/runtime.h"
#include "fleetstate/state.h"
#include "net/loopback.h"
#include "protocol/inventory.h"
#include "protocol/types.h"
#include "updater/watcher.h"

namespace zorv::parent {

namespace {

const std::string kLoopbackMessage = "parent control listener must use a loopback address";

// A daemon already published for this configuration that still answers its
// health route keeps it: a second one would knock it off the relay and take
// its runtime file. A stale file (nobody answers) is no obstacle.
void refuseWhileAnotherRuns() {
  fleetstate::Runtime rt;
  try {
    rt = fleetstate::loadRuntime();
  } catch (...) {
    return;
  }
  // The token goes only to this machine.
  if (!net::isLoopbackHttpUrl(rt.control_url)) return;
  try {
    auto api = fleetapi::New(rt.control_url, rt.control_token);
    api.json(Context().withTimeout(kRunningDaemonProbeTimeout), "GET", std::string(fleetapi::kDaemonHealthPath));
  } catch (...) {
    return;
  }
  throw zorv::Error("a parent daemon is already running at " + rt.control_url + " (pid " + std::to_string(rt.pid) +
                    "); stop it first (kill " + std::to_string(rt.pid) + ") or use the one that runs");
}

DaemonBasics basicsOf(const Options& options, fleetstate::MachineProfile profile) {
  Timing timing = options.timing;
  if (!timing.sleep) timing.sleep = [](const Context& c, std::chrono::nanoseconds d) { return sleepFor(c, d); };
  if (!timing.now) timing.now = [] { return Context::Clock::now(); };
  return DaemonBasics{std::move(profile), *options.logger, std::move(timing)};
}

}  // namespace

void requireLoopback(const std::string& address) {
  if (!net::isLoopbackHost(net::splitHostPort(address).host)) throw zorv::Error(kLoopbackMessage);
}

// --- construction and run ---------------------------------------------------

Parent::Parent(Options options, fleetstate::LoadedProfile loaded)
    : options_(std::move(options)),
      basics_(basicsOf(options_, std::move(loaded.profile))),
      api_(fleetapi::New(basics_.profile.url, loaded.credential)),
      pending_(basics_.logger),
      link_(basics_, loaded.credential, pending_, [this](protocol::Envelope e) { dispatch(std::move(e)); }),
      clients_(basics_, api_),
      syncer_(basics_, api_, link_, pending_, clients_),
      forwarder_(basics_, link_, pending_, clients_),
      dashboard_(basics_, api_, link_, pending_, clients_, syncer_, options_.dashboard_sync_bytes),
      control_(basics_, api_, loaded.credential, link_, pending_, clients_, syncer_, forwarder_,
               [this] { requestStop(); }) {}

Parent::~Parent() = default;

std::unique_ptr<Parent> Parent::New(Options options) {
  auto loaded = fleetstate::loadProfile(fleetstate::kRoleParent);
  if (options.control_listen.empty()) options.control_listen = std::string(kDefaultControlListen);
  requireLoopback(options.control_listen);
  refuseWhileAnotherRuns();
  if (!options.logger) options.logger = zorv::Logger(std::cerr, LogLevel::kInfo, LogFormat::kText);
  fleetstate::openRepos();
  return std::unique_ptr<Parent>(new Parent(std::move(options), std::move(loaded)));
}

void Parent::dispatch(protocol::Envelope e) {
  if (e.type == protocol::kTypeDashboardOperation) {
    // Not a reply, so it never reaches a waiter.
    dashboard_.start(std::move(e));
    return;
  }
  if (e.type == protocol::kTypeHello) {
    // News, never a reply. A client's hello comes on its new relay
    // connection: the earlier one is gone, and the agent ended every
    // request it carried, forwards that wait for nothing included.
    if (!e.client_id.empty()) clientReconnected(e);
    return;
  }
  pending_.dispatch(std::move(e));
}

void Parent::clientReconnected(const protocol::Envelope& hello) {
  std::string name;
  try {
    name = protocol::decodePayload<protocol::Hello>(hello).device_name;
  } catch (...) {
    // The identifier names it as well.
  }
  const std::string shown = quote(name.empty() ? hello.client_id : name);
  const std::size_t ended = pending_.failClient(hello.client_id, [&](const std::string& request_id) {
    return "client " + shown + " connected to the relay again before request " + request_id +
           " ended; what its earlier connection carried for the request has ended";
  });
  if (ended == 0) return;
  basics_.logger.warn("fleet client reconnected while operations wait", {{"parent_id", basics_.profile.device_id},
                                                                         {"client_id", hello.client_id},
                                                                         {"session_id", hello.session_id}});
}

void Parent::requestStop() {
  std::lock_guard lock(stop_mu_);
  stop_ = true;
  stop_cv_.notify_all();
}

void Parent::run(const Context& outer) {
  // The daemon's tasks end on the way out, after the graceful steps, so that
  // a signal still lets the relay see the closing handshake.
  Context ctx;
  // The update watcher runs for as long as the daemon; it returns at once
  // unless this program is the one inside the installed application.
  TaskGroup updating(ctx);
  updating.go([this](const Context& watch_ctx) { updater::watch(watch_ctx, fleetstate::kRoleParent, basics_.logger); });
  std::string bound;
  try {
    bound = control_.server().listen(options_.control_listen);
  } catch (...) {
    ctx.cancel();
    throw wrap("listen on parent control address " + options_.control_listen, std::current_exception());
  }
  // "localhost" may resolve anywhere; serve only on what is really loopback.
  if (!net::isLoopbackIP(net::splitHostPort(bound).host)) {
    control_.server().close();
    ctx.cancel();
    throw zorv::Error(kLoopbackMessage);
  }

  fleetstate::Runtime rt;
  rt.control_url = "http://" + bound;
  rt.control_token = control_.token();
  rt.parent_id = basics_.profile.device_id;
  rt.parent_name = basics_.profile.name;
  rt.fleet_id = basics_.profile.fleet_id;
  rt.relay_url = basics_.profile.url;
  rt.pid = ::getpid();
  rt.started_at = Time::now();
  try {
    fleetstate::saveRuntime(rt);
  } catch (...) {
    control_.server().close();
    ctx.cancel();
    throw;
  }

  basics_.logger.info("fleet parent daemon started", {{"fleet_id", basics_.profile.fleet_id},
                                                      {"parent_id", basics_.profile.device_id},
                                                      {"parent_name", basics_.profile.name},
                                                      {"relay_url", basics_.profile.url},
                                                      {"control_listen", bound},
                                                      {"pid", static_cast<std::int64_t>(rt.pid)}});
  if (options_.on_started) options_.on_started(bound);

  // The first of: cancellation, a local shutdown request, a failed server,
  // the end of the relay loop (which only follows cancellation).
  std::exception_ptr serve_error;
  bool serve_failed = false;
  bool loop_done = false;
  auto notify = [this](const std::function<void()>& change) {
    std::lock_guard lock(stop_mu_);
    change();
    stop_cv_.notify_all();
  };
  // They are joined in their order below; the groups also join them if
  // anything in between throws.
  TaskGroup serving(Context{});
  TaskGroup relay(ctx);
  serving.go([&](const Context&) {
    try {
      control_.server().serve();
    } catch (...) {
      auto err = std::current_exception();
      notify([&] {
        serve_error = err;
        serve_failed = true;
      });
    }
  });
  relay.go([&](const Context& relay_ctx) {
    try {
      link_.run(relay_ctx);
    } catch (...) {
      // Every attempt reports its own failure; the loop only ends with ctx.
    }
    notify([&] { loop_done = true; });
  });
  TaskGroup watching(ctx);
  watching.go([&](const Context& watch_ctx) { clients_.watchLost(watch_ctx, pending_); });
  auto outer_reg = outer.onCancel([&] { notify([] {}); });

  enum class Why { kCancelled, kStopped, kServeFailed, kLoopDone } why;
  {
    std::unique_lock lock(stop_mu_);
    stop_cv_.wait(lock, [&] { return outer.done() || stop_ || serve_failed || loop_done; });
    why = outer.done() ? Why::kCancelled : stop_ ? Why::kStopped : serve_failed ? Why::kServeFailed : Why::kLoopDone;
  }

  if (why == Why::kCancelled || why == Why::kStopped) {
    control_.server().shutdown(Context().withTimeout(options_.timing.shutdown_grace));
    link_.close();
    basics_.logger.info(
        why == Why::kCancelled ? "fleet parent daemon stopped" : "fleet parent daemon stopped by local request",
        {{"parent_id", basics_.profile.device_id}});
  }

  try {
    fleetstate::removeRuntime(control_.token());
  } catch (...) {
  }
  ctx.cancel();
  relay.wait();
  watching.wait();
  // Requests still streaming get what the ended connection put in their
  // queues before the server takes their connections away.
  control_.server().close();
  serving.wait();
  if (why == Why::kServeFailed) std::rethrow_exception(serve_error);
}

}  // namespace zorv::parent
