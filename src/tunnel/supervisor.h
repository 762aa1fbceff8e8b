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
#include "net/httpserver.h"
#include "tunnel/machine_api.h"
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

// One tunnel entry: what is stored for it and what only lives while the
// supervisor runs. Every field is guarded by the supervisor's lock.
struct Entry {
  Definition def;
  // The context of the running worker; set exactly while one runs.
  std::optional<Context> worker;
  std::string attachment;
  bool attached = false;
  int metrics_port = 0;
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
  std::function<MachineAccess(const std::string& role)> new_api;
  // Replaces the entry run when set (tests).
  std::function<void(Supervisor&, const Context&, const EntryPtr&, bool start)> run_entry;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // dir must exist. ctx is the supervisor's own context; shutdown cancels it.
  Supervisor(std::string dir, Runtime runtime, Context ctx, SupervisorOptions options);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  const std::string& dir() const { return dir_; }
  const Runtime& runtime() const { return runtime_; }
  const Context& context() const { return ctx_; }
  const Logger& logger() const { return options_.logger; }

  // Fills the table from definitions.json: a missing or empty file is no
  // entry; connector fields are reset. Throws the read failure or "read
  // tunnel definitions: %w".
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
  MachineAccess machineAPI(const std::string& role) const;

  // Whether some entry has a running worker or owes a cleanup.
  bool active() const;
  // The reason recorded on entries stopped because the supervisor ends.
  std::string stopReason() const;
  // Ends the supervisor.
  void shutdown() { ctx_.cancel(); }

  // The loopback API.
  void handle(net::ServerRequest& req, net::ResponseWriter& w);

  // Records the supervisor's stop cause on every entry whose worker runs and
  // cancels those workers; saves. Workers end only through this or a stop.
  void stopWorkers(std::string_view reason);
  // Waits until no worker runs or d passed; returns whether none runs.
  bool waitWorkers(std::chrono::nanoseconds d);

  // The body of a worker (the entry run).
  void runEntry(const Context& ctx, const EntryPtr& e, bool start);

  // From now on nothing is written to the supervisor's files: a worker
  // abandoned by the shutdown must not overwrite what a later supervisor keeps.
  void close() { closed_ = true; }

 private:
  bool authorized(const net::ServerRequest& req) const;
  void serveList(net::ResponseWriter& w);
  void serveStop(net::ServerRequest& req, net::ResponseWriter& w, bool background);
  void servePrepareInstall(net::ServerRequest& req, net::ResponseWriter& w);
  void endEntry(const Context& ctx, const EntryPtr& e);
  void cleanupEntry(const EntryPtr& e);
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

  std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  int workers_ = 0;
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
