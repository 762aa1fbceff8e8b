// The limits and waits of the tunnel supervisor, and the settings tests
// shorten or replace.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/log.h"
#include "fleetapi/machine_access.h"

namespace zorv::tunnel {

using namespace std::chrono_literals;

// How often the supervisor checks whether anything is left to do.
inline constexpr std::chrono::nanoseconds kIdleCheckInterval = 60s;
// What a shutdown waits for the server and the workers together.
inline constexpr std::chrono::nanoseconds kShutdownWait = 20s;
inline constexpr std::chrono::nanoseconds kReadHeaderTimeout = 5s;
inline constexpr std::chrono::nanoseconds kIdleConnectionTimeout = 30s;
// Every relay call of an entry's worker.
inline constexpr std::chrono::milliseconds kWorkerRelayTimeout = 90s;
// Request bodies of the loopback API.
inline constexpr std::size_t kStartBodyLimit = 16384;
inline constexpr std::size_t kRequestBodyLimit = 4096;
// How often /prepare-install looks whether every entry has finished.
inline constexpr std::chrono::nanoseconds kInstallPollInterval = 100ms;
// An entry's run: the relay's provisioning is asked about this often.
inline constexpr std::chrono::nanoseconds kProvisioningPoll = 2s;
// A running connector and its origin are probed this often ...
inline constexpr std::chrono::nanoseconds kMonitorInterval = 3s;
// ... each probe within this ...
inline constexpr std::chrono::nanoseconds kReadinessProbeTimeout = 1s;
// ... and the relay hears a heartbeat when more than this passed since the last one.
inline constexpr std::chrono::nanoseconds kHeartbeatInterval = 10s;
inline constexpr std::chrono::nanoseconds kHeartbeatTimeout = 10s;
// A connector whose input closed (and then one killed) is awaited this long.
inline constexpr std::chrono::nanoseconds kConnectorStopWait = 5s;
// One cleanup try at the relay, and the wait before the next one.
inline constexpr std::chrono::nanoseconds kCleanupTryTimeout = 20s;
inline constexpr std::chrono::nanoseconds kCleanupRetryWait = 15s;
// Free ports tried for a connector's metrics before giving up.
inline constexpr int kMetricsPortAttempts = 20;
// "/start" waits this long for the relay's tunnel identifier, looking this often.
inline constexpr std::chrono::nanoseconds kStartWait = 240s;
inline constexpr std::chrono::nanoseconds kStartPoll = 100ms;
// A foreground tunnel nobody attached to within this is stopped.
inline constexpr std::chrono::nanoseconds kAttachmentDeadline = 15s;
// An attached terminal gets the record this often, each write within the limit.
inline constexpr std::chrono::nanoseconds kAttachmentInterval = 1s;
inline constexpr std::chrono::nanoseconds kAttachmentWriteTimeout = 5s;
inline constexpr std::size_t kAttachmentReadLimit = 32768;

// The waits of "/start" and "/attach", shortened by tests.
struct StartTimings {
  std::chrono::nanoseconds wait = kStartWait;
  std::chrono::nanoseconds poll = kStartPoll;
  std::chrono::nanoseconds attachment_deadline = kAttachmentDeadline;
  std::chrono::nanoseconds attachment_interval = kAttachmentInterval;
  std::chrono::nanoseconds attachment_write = kAttachmentWriteTimeout;
};

// The waits of an entry's run, shortened by tests.
struct EntryTimings {
  std::chrono::nanoseconds provisioning_poll = kProvisioningPoll;
  std::chrono::nanoseconds monitor_interval = kMonitorInterval;
  std::chrono::nanoseconds probe_timeout = kReadinessProbeTimeout;
  std::chrono::nanoseconds heartbeat_interval = kHeartbeatInterval;
  std::chrono::nanoseconds heartbeat_timeout = kHeartbeatTimeout;
  std::chrono::nanoseconds connector_stop_wait = kConnectorStopWait;
  std::chrono::nanoseconds cleanup_try_timeout = kCleanupTryTimeout;
  std::chrono::nanoseconds cleanup_retry_wait = kCleanupRetryWait;
};

class EntryStore;
struct Entry;
using EntryPtr = std::shared_ptr<Entry>;

// For tests only: "name=duration" pairs separated by commas (provisioning,
// monitor, heartbeat, attachment), for example "monitor=100ms".
inline constexpr const char* kTestTimingsEnv = "ZORV_TUNNEL_TEST_TIMINGS";

struct SupervisorOptions {
  // Run stored autostart tunnels again (a start at login).
  bool resume = false;
  Logger logger = Logger::discard();
  // The word the supervisor's context was cancelled with ("signal-sigterm",
  // "signal-interrupt"); empty or absent for any other end.
  std::function<std::string()> cancel_cause;
  std::chrono::nanoseconds idle_check = kIdleCheckInterval;
  std::chrono::nanoseconds shutdown_wait = kShutdownWait;
  std::chrono::nanoseconds install_poll = kInstallPollInterval;
  // Replaces the relay access by role when set (tests).
  std::function<fleetapi::MachineAccess(const std::string& role)> new_api;
  EntryTimings timings;
  StartTimings start_timings;
  // Finds a verified cloudflared for an entry's run (empty: ensureHelper).
  std::function<std::string(const Context&, const std::string& dir)> helper;
  // The program started as an entry's connector (empty: this program).
  std::string connector_program;
  // Replaces the entry run when set (tests).
  std::function<void(EntryStore&, const Context&, const EntryPtr&, bool start)> run_entry;
};

}  // namespace zorv::tunnel
