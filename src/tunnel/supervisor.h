// The per-user tunnel supervisor: one long-running process that owns every
// tunnel entry of this user, stores them in definitions.json, publishes its
// loopback API in runtime.json, runs one worker per active entry and ends by
// itself once nothing is left to run or clean up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "fleetapi/client.h"
#include "fleetapi/machine_access.h"
#include "net/httpserver.h"
#include "net/tcp.h"
#include "tunnel/records.h"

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

// One tunnel entry: what is stored for it and what only lives while the
// supervisor runs. Every field is guarded by the supervisor's lock.
struct Entry {
  Definition def;
  // The context of the running worker; set exactly while one runs.
  std::optional<Context> worker;
  std::string attachment;
  bool attached = false;
  int metrics_port = 0;
  // A stop came when the running worker had already cleaned up: the cleanup
  // it owes runs in a new worker once this one has ended.
  bool cleanup_after_worker = false;
};
using EntryPtr = std::shared_ptr<Entry>;

// An entry found at start-up and what to do with it: run it (start) or only
// stop it and clean up at the relay.
struct RestoredWork {
  EntryPtr entry;
  bool start = false;
};

class Supervisor;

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
  // Replaces machineAPI when set (tests).
  std::function<fleetapi::MachineAccess(const std::string& role)> new_api;
  EntryTimings timings;
  StartTimings start_timings;
  // Finds a verified cloudflared for an entry's run (empty: ensureHelper).
  std::function<std::string(const Context&, const std::string& dir)> helper;
  // The program started as an entry's connector (empty: this program).
  std::string connector_program;
  // Replaces the entry run when set (tests).
  std::function<void(Supervisor&, const Context&, const EntryPtr&, bool start)> run_entry;
};

class Supervisor {
 public:
  // dir must exist. ctx is the supervisor's own context; shutdown cancels it.
  Supervisor(std::string dir, Runtime runtime, Context ctx, SupervisorOptions options);
  // Ends the supervisor and waits for its tasks: workers abandoned by the
  // shutdown have their contexts (and their cleanup tries) cut short.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  const std::string& dir() const { return dir_; }
  const Runtime& runtime() const { return runtime_; }
  const Context& context() const { return ctx_; }
  const Logger& logger() const { return options_.logger; }

  // Fills the table from definitions.json: a missing or empty file is no
  // entry; connector fields are reset. Throws the read failure or "read
  // tunnel definitions: <cause>".
  void loadDefinitions();

  // Decides for every stored entry whether it runs again, is only cleaned
  // up, or stays as it is; saves and returns the work.
  std::vector<RestoredWork> restore(bool resume);

  // Starts the entry's worker unless one runs already.
  void launch(const EntryPtr& e, bool start);

  // Records the stop cause (the first one stays), marks the entry
  // stop-pending and cancels its worker, or starts a cleanup-only one.
  void stop(const EntryPtr& e, bool preserve_autostart, std::string_view source, std::string_view reason);

  // Copies taken under the lock.
  Record snapshot(const EntryPtr& e) const;
  StartRequest request(const EntryPtr& e) const;
  Definition definition(const EntryPtr& e) const;
  std::vector<EntryPtr> entries() const;
  // Null when no entry has that request identifier.
  EntryPtr find(std::string_view request_id) const;
  // Adds an entry (or replaces the one with its request identifier) and saves.
  EntryPtr add(Definition def);

  // Applies change under the lock, keeps a stop cause recorded before, and
  // saves. Returns the save failure (logged), null on success; the change
  // stands either way.
  std::exception_ptr update(const EntryPtr& e, const std::function<void(Entry&)>& change);

  // One entry log line with the entry's identifying attributes.
  void log(std::string_view event, const EntryPtr& e) const;

  // The relay client for the entry's role, with the worker's time limit.
  // Throws the resolver's failure, or "machine enrollment changed; resolve
  // the old tunnel in the dashboard" when the enrolled machine is no longer
  // the one the entry was made for.
  fleetapi::Client api(const EntryPtr& e) const;
  fleetapi::MachineAccess machineAPI(const std::string& role) const;

  // Whether some entry has a running worker or owes a cleanup.
  bool active() const;
  // The reason recorded on entries stopped because the supervisor ends.
  std::string stopReason() const;
  // Fixes stopReason() from now on: what cancel_cause reads may go with
  // runSupervisor's caller while an abandoned worker still asks.
  void fixStopReason();
  // Ends the supervisor.
  void shutdown() { ctx_.cancel(); }

  // The loopback API.
  void handle(net::ServerRequest& req, net::ResponseWriter& w);

  // Stops a new foreground entry that no attachment claimed within the
  // deadline; returns at once when the supervisor ends first.
  void attachmentDeadline(const EntryPtr& e);

  // Records the supervisor's stop cause on every entry whose worker runs and
  // cancels those workers; saves. Workers end only through this or a stop.
  void stopWorkers(std::string_view reason);
  // Waits until no worker runs or d passed; returns whether none runs.
  bool waitWorkers(std::chrono::nanoseconds d);

  // The body of a worker (the entry run).
  void runEntry(const Context& ctx, const EntryPtr& e, bool start);

  // Watches a running connector until it exits (exited ends), the relay
  // reports another state or activation, or ctx ends.
  void monitor(const Context& ctx, const EntryPtr& e, const std::string& metrics, const Context& exited);

  // Makes sure the relay no longer holds the entry's activation; retries
  // until it is verified or the supervisor ends.
  void cleanupEntry(const EntryPtr& e);

  // A listener on a free loopback port that is no entry's local port; the
  // port becomes the entry's metrics port. Throws the listen failure or
  // "could not choose a private connector management port".
  std::unique_ptr<net::TcpListener> metricsListener(const EntryPtr& e);

  // From now on nothing is written to the supervisor's files: a worker
  // abandoned by the shutdown must not overwrite what a later supervisor keeps.
  void close() { closed_ = true; }

 private:
  bool authorized(const net::ServerRequest& req) const;
  void serveList(net::ResponseWriter& w);
  void serveStop(net::ServerRequest& req, net::ResponseWriter& w, bool background);
  void servePrepareInstall(net::ServerRequest& req, net::ResponseWriter& w);
  void serveStart(net::ServerRequest& req, net::ResponseWriter& w);
  void serveAttach(net::ServerRequest& req, net::ResponseWriter& w);
  // Decides "/start" against the table (under the lock): a live match, a
  // taken request identifier or port, or nothing (null).
  struct StartDecision;
  std::optional<StartDecision> decideStartLocked(const StartRequest& r, const std::string& machine_id) const;
  struct ConnectorChild;
  enum class StartOutcome { kEnding, kDone };
  void launchLocked(const EntryPtr& e, bool start);
  void runWorker(const EntryPtr& e, const Context& wctx, bool start);
  bool workerRunsLocked() const;
  StartOutcome startEntry(const Context& ctx, const EntryPtr& e, ConnectorChild& child);
  void stopConnector(const EntryPtr& e, ConnectorChild& child);
  void endEntry(const Context& ctx, const EntryPtr& e);
  bool cleanupTry(const EntryPtr& e);
  void saveLocked();
  void markSupervisorStopLocked(Entry& e, std::string_view reason);
  EntryPtr findLocked(std::string_view request_id) const;

  const std::string dir_;
  const Runtime runtime_;
  const Context ctx_;
  const SupervisorOptions options_;

  mutable std::mutex mu_;
  std::vector<EntryPtr> entries_;
  bool installing_ = false;
  std::atomic<bool> closed_ = false;

  // Its own lock: asked for under mu_.
  mutable std::mutex reason_mu_;
  std::optional<std::string> fixed_stop_reason_;

  // Told (under mu_) whenever a worker ends.
  std::condition_variable workers_cv_;

  // Workers, attachment deadlines and connector waiters. Last, so it is
  // waited for before anything they use goes.
  TaskGroup tasks_{Context::background()};
};

// The whole life of the supervisor process: lock, listen, publish, restore,
// serve until ctx ends, the server fails or nothing is left to do; then stop
// the workers and wait for them up to the shutdown limit. Throws "tunnel
// supervisor is already running", the directory, lock-file, listen and
// definitions failures, the runtime file's write failure, or the server's.
void runSupervisor(const Context& ctx, SupervisorOptions options);

// Writes one reply of the loopback API: compact JSON and a newline, never cached.
void localJSON(net::ResponseWriter& w, int status, const Json& value);

}  // namespace zorv::tunnel
