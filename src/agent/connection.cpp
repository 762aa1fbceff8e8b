#include "agent/connection.h"

#include <unistd.h>

#include <thread>

#include "agent/agent.h"
#include "agent/dispatch.h"
#include "agent/session.h"
#include "core/scope.h"
#include "core/text.h"
#include "fleetapi/client.h"
#include "fleetstate/state.h"
#include "protocol/peer.h"
#include "protocol/sync.h"
#include "protocol/websocket.h"
#include "remoteexec/command.h"
#include "updater/watcher.h"

namespace zorv::agent {

namespace {

inline constexpr const char* kRouteMismatch = "client session route mismatch; reconcile the existing claim before retrying";
// The answer to every operation but "session.cleanup" and "cancel" of a
// route whose cleanup was not verified.
inline constexpr const char* kQuarantinedMessage =
    "client is quarantined: the cleanup of this claim was not verified; nothing was started";

bool sameRoute(const protocol::Envelope& a, const protocol::Envelope& b) {
  return a.fleet_id == b.fleet_id && a.parent_id == b.parent_id && a.client_id == b.client_id &&
         a.session_id == b.session_id;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ",") + w;
  return out;
}

}  // namespace

void FleetLink::run(const Context& parent) {
  Context ctx = parent.child();
  ScopeExit finish([&] {
    agent_.jobs().close();
    ctx.cancel();
  });

  // Up to half the wait again at random, so a fleet that lost the relay at
  // once does not come back at once.
  const Timing& timing = agent_.timing;
  BackoffPolicy policy{timing.backoff_initial, timing.backoff_max, timing.backoff_reset_after, 0.5};
  std::exception_ptr failure;
  ReconnectHooks hooks;
  hooks.attempt = [this, &failure](const Context& c) {
    failure = nullptr;
    return runConnection(c, failure);
  };
  hooks.lost = [this, &failure](std::chrono::nanoseconds connected_for, std::chrono::nanoseconds wait) {
    if (const auto* fatal = as<FatalError>(failure)) throw *fatal;
    agent_.logger().warn("fleet client connection lost; reconnecting",
                         {{"client_id", agent_.fleetProfile().device_id},
                          {"error", failure},
                          {"connected_for", connected_for},
                          {"retry_in", wait}});
  };
  hooks.sleep = timing.sleep;
  hooks.random = timing.jitter;
  // Only the parent inside the installed application updates itself; for a
  // client the watcher returns at once.
  updater::watch(ctx, fleetstate::kRoleClient, agent_.logger());
  reconnectLoop(ctx, policy, hooks);
}

protocol::Hello FleetLink::buildHello() const {
  protocol::Hello h = protocol::daemonHello(std::string(fleetstate::kRoleClient), agent_.fleetProfile().fleet_id,
                                            agent_.fleetProfile().device_id, agent_.options().name);
  if (::access("/bin/sh", X_OK) == 0) h.shells = std::vector<std::string>{"sh"};
  h.runtimes = remoteexec::availableRuntimes();
  h.max_jobs = agent_.options().max_jobs;
  h.home_directory = agent_.fleetHome();
  h.jobs = agent_.jobs().summaries();
  h.capabilities = agent_.capabilities();
  h.tags = agent_.options().tags;
  h.displays = agent_.displayInventory();
  return h;
}

std::chrono::nanoseconds FleetLink::runConnection(const Context& ctx, std::exception_ptr& failure) {
  using Clock = std::chrono::steady_clock;
  std::string url;
  try {
    url = fleetapi::webSocketUrl(agent_.fleetProfile().url, "client");
  } catch (...) {
    failure = std::make_exception_ptr(FatalError(std::current_exception()));
    return {};
  }
  std::shared_ptr<protocol::Connection> conn;
  try {
    protocol::DialOptions dial;
    dial.headers = {{"Authorization", "Bearer " + agent_.fleetSecret()}};
    conn = protocol::dial(ctx, url, dial);
  } catch (...) {
    auto err = std::current_exception();
    const auto* handshake = as<protocol::HandshakeError>(err);
    int status = handshake ? handshake->status : 0;
    if (status == 401 || status == 403) {
      failure = std::make_exception_ptr(FatalError(
          std::make_exception_ptr(Error("client credential was rejected; ZORV v12 requires `zorv client enroll`"))));
    } else if (status == 404 || status == 426) {
      failure = std::make_exception_ptr(FatalError(
          std::make_exception_ptr(Error("relay does not support ZORV protocol v12; upgrade and enroll again"))));
    } else {
      failure = std::make_exception_ptr(wrap("connect fleet client websocket", err));
    }
    return {};
  }

  Context conn_ctx = ctx.child();
  auto peer = std::make_shared<protocol::Peer>(conn, protocol::kWriteTimeout);
  peer->keep_alive_interval = agent_.timing.keep_alive_interval;
  peer->keep_alive_timeout = agent_.timing.keep_alive_timeout;
  const protocol::Hello hello = buildHello();
  try {
    peer->writeMessage(conn_ctx, "hello", "", hello);
  } catch (...) {
    failure = std::make_exception_ptr(wrap("send fleet client hello", std::current_exception()));
    conn->closeNow();
    return {};
  }
  agent_.logger().info("fleet client connected", {{"fleet_id", agent_.fleetProfile().fleet_id},
                                                  {"client_id", agent_.fleetProfile().device_id},
                                                  {"client_name", agent_.options().name},
                                                  {"computer_name", hello.computer_name},
                                                  {"relay_url", agent_.fleetProfile().url},
                                                  {"os", hello.os},
                                                  {"arch", hello.arch},
                                                  {"home", agent_.fleetHome()},
                                                  {"shells", hello.shells ? joinWords(*hello.shells) : std::string()},
                                                  {"runtimes", joinWords(hello.runtimes)},
                                                  {"capabilities", joinWords(hello.capabilities)},
                                                  {"tags", joinWords(hello.tags)},
                                                  {"display_count", hello.displays.size()},
                                                  {"max_jobs", hello.max_jobs}});
  const auto connected_at = Clock::now();

  // The outcome flusher and the keep-alive live as long as this connection.
  TaskGroup daemons(conn_ctx);
  daemons.go([this, peer](const Context& flush_ctx) {
    do {
      try {
        flushCommandOutcomes(flush_ctx, *peer);
      } catch (...) {
        if (!flush_ctx.done()) {
          agent_.logger().warn("retained command outcome delivery failed", {{"error", std::current_exception()}});
        }
        return;  // the next connection starts again
      }
    } while (sleepFor(flush_ctx, agent_.timing.flush_period));
  });

  daemons.go([this, peer, hello](const Context& keep_alive_ctx) {
    try {
      peer->keepAlive(keep_alive_ctx, [&](const Context& check_ctx) {
        const auto& profile = agent_.fleetProfile();
        peer->writeRouted(check_ctx, "hello", "", profile.fleet_id, "", profile.device_id, "", hello);
      });
    } catch (...) {
      if (!keep_alive_ctx.done()) {
        agent_.logger().warn("fleet client connection health check failed",
                             {{"client_id", agent_.fleetProfile().device_id}, {"error", std::current_exception()}});
      }
    }
  });

  std::shared_ptr<Session> bound;
  std::optional<protocol::Envelope> route;
  // Set by an unverified cleanup: the route stays bound to its closed session.
  bool quarantined = false;
  try {
    for (;;) {
      protocol::Envelope env;
      try {
        env = peer->read(conn_ctx);
      } catch (...) {
        throw wrap("read fleet parent message", std::current_exception());
      }
      const std::string& me = agent_.fleetProfile().device_id;
      if (!env.client_id.empty() && env.client_id != me) continue;
      if (env.type == "exec.result.ack") {
        // Outcome acknowledgements are accepted whatever claim is bound, so
        // outcomes of an earlier claim or connection can still be settled.
        if (env.fleet_id == agent_.fleetProfile().fleet_id && env.client_id == me && !env.parent_id.empty() &&
            !env.session_id.empty() && agent_.outcomes()) {
          try {
            agent_.outcomes()->acknowledge(env);
          } catch (...) {
            agent_.logger().warn("command outcome acknowledgement failed",
                                 {{"request_id", env.request_id}, {"error", std::current_exception()}});
          }
        }
        continue;
      }
      const bool ours = env.fleet_id == agent_.fleetProfile().fleet_id && env.client_id == me;
      // The parent of the bound claim connected again, or holds a new claim:
      // its earlier connection is gone, and with it the far end of every
      // forward.
      if (ours && bound && env.parent_id == route->parent_id) {
        if (env.type == "hello") {
          resetForwards(*bound, *route, "parent_reconnected");
        } else if (!env.session_id.empty() && env.session_id != route->session_id) {
          resetForwards(*bound, *route, "claim_session_changed");
        }
      }
      // A parent's hello is news, never a request, and binds nothing.
      if (env.type == "hello") continue;
      bool ok = ours && !env.parent_id.empty() && !env.session_id.empty() && (!route || sameRoute(env, *route));
      if (!ok) {
        try {
          peer->writeRouted(conn_ctx, "error", env.request_id, env.fleet_id, env.parent_id, env.client_id,
                            env.session_id, protocol::Error{kRouteMismatch});
        } catch (...) {
        }
        continue;
      }
      if (!route) {
        route = env;
        // Before anything runs for the claim: its marked processes are
        // proven by a start after this.
        agent_.jobs().noteClaim(env.session_id);
        auto writer = std::make_shared<protocol::RoutedWriter>(peer, env.fleet_id, env.parent_id, env.client_id,
                                                                env.session_id);
        bound = Session::newSession(agent_, writer, conn_ctx);
        bound->exec().outcome_route = env;
      }
      if (env.type == "session.cleanup") {
        quarantined = !runCleanup(conn_ctx, *peer, env, bound, route);
        continue;
      }
      if (quarantined && env.type != "cancel") {
        // The closed session can neither run nor answer anything: refuse
        // here, through the connection, and start nothing.
        try {
          peer->writeRouted(conn_ctx, "error", env.request_id, env.fleet_id, env.parent_id, env.client_id,
                            env.session_id, protocol::Error{kQuarantinedMessage});
        } catch (...) {
        }
        continue;
      }
      handleFleetEnvelope(*bound, env);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (bound) bound->close();
  daemons.cancel();
  daemons.wait();
  conn_ctx.cancel();
  conn->closeNow();
  return Clock::now() - connected_at;
}

void FleetLink::resetForwards(Session& session, const protocol::Envelope& route, const std::string& cause) {
  const std::size_t n = session.forwards().resetAll("the parent connection of this forward ended");
  if (n == 0) return;
  agent_.logger().warn("forward connections of an ended parent connection reset", {{"parent_id", route.parent_id},
                                                                                  {"session_id", route.session_id},
                                                                                  {"forwards", n},
                                                                                  {"cause", cause}});
}

void FleetLink::flushCommandOutcomes(const Context& ctx, protocol::Peer& peer) {
  sendOutcomeReceipts(agent_.outcomes(), [&](const protocol::Envelope& receipt) { peer.write(ctx, receipt); });
}

bool FleetLink::runCleanup(const Context& conn_ctx, protocol::Peer& peer, const protocol::Envelope& env,
                           std::shared_ptr<Session>& bound, std::optional<protocol::Envelope>& route) {
  std::string reason;
  try {
    reason = protocol::decodePayload<protocol::SessionCleanup>(env).reason;
  } catch (...) {
    // an undecodable cleanup is still a cleanup
  }
  protocol::CleanupResult result = bound->cleanup(reason);
  auto jobs_outcome = agent_.jobs().cleanupSession();
  bool push_gone = bound->files().cleanupPushDirectories();
  result.cancelled_jobs = jobs_outcome.cancelled;
  bool reconciled = bound->commandCleanupReconciled();
  bool verified = reconciled && jobs_outcome.verified && push_gone;
  result.termination_verified = verified;
  if (verified) {
    result.error.clear();
  } else {
    if (!push_gone) result.error = "temporary pushed files could not be removed";
    if (!jobs_outcome.remaining.empty()) {
      result.error = "remaining process IDs: " + formatIntList(jobs_outcome.remaining) + " " +
                     leftoverAdvice(jobs_outcome.left);
    }
    if (result.error.empty()) result.error = "cleanup could not be verified; inspect client diagnostics";
  }
  peer.writeRouted(conn_ctx, "session.cleanup.result", env.request_id, env.fleet_id, env.parent_id,
                   agent_.fleetProfile().device_id, env.session_id, result);
  LogAttrs attrs = {{"fleet_id", env.fleet_id},
                    {"parent_id", env.parent_id},
                    {"client_id", agent_.fleetProfile().device_id},
                    {"session_id", env.session_id},
                    {"request_id", env.request_id},
                    {"reason", reason},
                    {"cancelled_requests", result.cancelled_requests},
                    {"cancelled_jobs", result.cancelled_jobs},
                    {"closed_forwards", result.closed_forwards},
                    {"closed_control_sessions", result.closed_control_sessions},
                    {"termination_verified", verified},
                    {"error", result.error}};
  if (verified) {
    agent_.logger().info("fleet session cleanup verified", attrs);
    agent_.jobs().forgetClaims();
    agent_.jobs().resume();
    bound.reset();
    route.reset();
  } else {
    agent_.logger().warn("fleet session cleanup NOT verified; client remains quarantined", attrs);
  }
  return verified;
}

}  // namespace zorv::agent
