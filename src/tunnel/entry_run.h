// What a worker does for one entry: a verified cloudflared, the allocation at
// the relay, its provisioning, the connector token, one connector child
// watched by the monitor, the child's stop, and the cleanup at the relay.
#pragma once

#include <memory>

#include "core/context.h"
#include "net/tcp.h"
#include "tunnel/cleanup.h"
#include "tunnel/entry_relay.h"
#include "tunnel/entry_store.h"
#include "tunnel/monitor.h"
#include "tunnel/settings.h"

namespace zorv::tunnel {

class EntryRun {
 public:
  // tasks holds the waiters of connector children, which may outlive a run.
  EntryRun(EntryStore& store, const EntryRelay& relay, const SupervisorOptions& options, TaskGroup& tasks,
           RelayCleanup& cleanup);

  // The body of a worker: start is false for a stop and cleanup alone.
  void run(const Context& ctx, const EntryPtr& e, bool start);

  // A listener on a free loopback port that is no entry's local port; the
  // port becomes the entry's metrics port. Throws the listen failure or
  // "could not choose a private connector management port".
  std::unique_ptr<net::TcpListener> metricsListener(const EntryPtr& e);

 private:
  struct ConnectorChild;
  enum class StartOutcome { kEnding, kDone };
  StartOutcome startEntry(const Context& ctx, const EntryPtr& e, ConnectorChild& child);
  void stopConnector(const EntryPtr& e, ConnectorChild& child);
  void endEntry(const Context& ctx, const EntryPtr& e);

  EntryStore& store_;
  const EntryRelay& relay_;
  const SupervisorOptions& options_;
  TaskGroup& tasks_;
  RelayCleanup& cleanup_;
  ConnectorMonitor monitor_;
};

}  // namespace zorv::tunnel
