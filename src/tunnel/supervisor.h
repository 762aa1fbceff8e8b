// The per-user tunnel supervisor: one long-running process that owns every
// tunnel entry of this user, stores them in definitions.json, publishes its
// loopback API in runtime.json, runs one worker per active entry and ends by
// itself once nothing is left to run or clean up.
#pragma once

#include "core/context.h"
#include "net/httpserver.h"
#include "tunnel/api.h"
#include "tunnel/cleanup.h"
#include "tunnel/entry_relay.h"
#include "tunnel/entry_run.h"
#include "tunnel/entry_store.h"
#include "tunnel/records.h"
#include "tunnel/settings.h"
#include "tunnel/start.h"
#include "tunnel/workers.h"

namespace zorv::tunnel {

// The supervisor's parts, wired together: the entry store, the relay access,
// the entry workers with their run, and the loopback API.
class Supervisor {
 public:
  // dir must exist. ctx is the supervisor's own context; shutdown cancels it.
  Supervisor(std::string dir, Runtime runtime, Context ctx, SupervisorOptions options);
  // Ends the supervisor and waits for its tasks: workers abandoned by the
  // shutdown have their contexts (and their cleanup tries) cut short.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  EntryStore& store() { return store_; }
  const EntryRelay& relay() const { return relay_; }
  Workers& workers() { return workers_; }
  SupervisorAPI& api() { return api_; }
  const Runtime& runtime() const { return runtime_; }

  // Ends the supervisor.
  void shutdown() { ctx_.cancel(); }

 private:
  const Runtime runtime_;
  const Context ctx_;
  const SupervisorOptions options_;
  // Workers, attachment deadlines and connector waiters; the destructor
  // waits for them before anything they use goes.
  TaskGroup tasks_{Context::background()};
  EntryStore store_;
  EntryRelay relay_;
  RelayCleanup cleanup_;
  EntryRun run_;
  Workers workers_;
  StartEndpoints starts_;
  SupervisorAPI api_;
};

// The whole life of the supervisor process: lock, listen, publish, restore,
// serve until ctx ends, the server fails or nothing is left to do; then stop
// the workers and wait for them up to the shutdown limit. Throws "tunnel
// supervisor is already running", the directory, lock-file, listen and
// definitions failures, the runtime file's write failure, or the server's.
void runSupervisor(const Context& ctx, SupervisorOptions options);
// Applies the waits kTestTimingsEnv sets to options. Throws "invalid tunnel
// test timings <quoted setting>" for a setting it cannot read.
void applyTestTimings(SupervisorOptions& options);

}  // namespace zorv::tunnel
