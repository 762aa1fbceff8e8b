// The daemon's options, its waits and clocks, and what every part of a
// running daemon shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/log.h"
#include "fleetstate/profile.h"
#include "protocol/peer.h"

namespace zorv::parent {

using namespace std::chrono_literals;

inline constexpr std::string_view kDefaultControlListen = "127.0.0.1:8788";
// Graceful HTTP shutdown when the daemon stops.
inline constexpr std::chrono::nanoseconds kShutdownGrace = 10s;
// How long a snapshot may take to build before its progress is reported.
inline constexpr std::chrono::nanoseconds kPreparingProgressInterval = 1s;
// While operations wait on clients, the relay's inventory is read this
// often; an operation of a client that went offline or is no longer claimed
// by this parent is ended, so that its caller does not wait forever.
inline constexpr std::chrono::nanoseconds kFleetWatchPeriod = 3s;
// A forward bridge that waits for replies to what it sent reads on after
// this long without one (see forward.h).
inline constexpr std::chrono::nanoseconds kForwardReplyStall = 100ms;
// Dashboard operations: the limit of a whole operation.
inline constexpr std::chrono::nanoseconds kDashboardOperationTimeout = 2h;
// A dashboard sync holds its lines until it ends. A sync that ends within
// the operation's limit writes a few MB at most (a preparing report a second,
// a transfer report per chunk and retry); the bound stops only a client that
// floods progress, and ends that sync like the control API's queue overflow.
inline constexpr std::size_t kMaxDashboardSyncBytes = 16 * 1024 * 1024;

// Waits and clocks of the daemon, replaceable by tests.
struct Timing {
  // Sleeps d unless ctx ends first; returns whether the whole time passed.
  std::function<bool(const Context&, std::chrono::nanoseconds)> sleep;
  std::function<Context::Clock::time_point()> now;
  std::chrono::nanoseconds keep_alive_interval = protocol::kKeepAliveInterval;
  std::chrono::nanoseconds shutdown_grace = kShutdownGrace;
  // How often the relay's inventory is read while operations wait.
  std::chrono::nanoseconds fleet_watch_period = kFleetWatchPeriod;
  // Snapshot preparation is reported no sooner than this after it began, and
  // at most this often.
  std::chrono::nanoseconds preparing_progress_interval = kPreparingProgressInterval;
  // The limit of one dashboard operation.
  std::chrono::nanoseconds dashboard_operation_timeout = kDashboardOperationTimeout;
  // How long a forward bridge waits for replies before it reads on.
  std::chrono::nanoseconds forward_reply_stall = kForwardReplyStall;
};

struct Options {
  // host:port of the control API; empty means 127.0.0.1:8788.
  std::string control_listen;
  // Where the daemon logs; none means a text logger on standard error.
  std::optional<zorv::Logger> logger;
  Timing timing;
  // The most a dashboard sync may hold of its lines; tests make it small.
  std::size_t dashboard_sync_bytes = kMaxDashboardSyncBytes;
  // Called once the control listener is bound and the runtime file written,
  // with the address the listener reports (the chosen port for port 0).
  std::function<void(const std::string& control_address)> on_started;
};

// What every part of a running daemon reads: its enrollment, its logger and
// its clocks (sleep and now always set).
struct DaemonBasics {
  fleetstate::MachineProfile profile;
  zorv::Logger logger;
  Timing timing;

  std::chrono::nanoseconds sinceStart(Context::Clock::time_point start) const { return timing.now() - start; }
};

}  // namespace zorv::parent
