// What a worker does for one entry. The relay run (allocation, connector,
// heartbeats) is not built yet: a started entry is held until it is stopped,
// and its end is recorded as every run's end is.
#include "tunnel/supervisor.h"

namespace zorv::tunnel {

void Supervisor::runEntry(const Context& ctx, const EntryPtr& e, bool start) {
  if (options_.run_entry) {
    options_.run_entry(*this, ctx, e, start);
    return;
  }
  if (start) ctx.wait();
  endEntry(ctx, e);
  cleanupEntry(e);
}

void Supervisor::endEntry(const Context& ctx, const EntryPtr& e) {
  std::string reason = ctx.done() ? stopReason() : std::string(kReasonSetupFailed);
  update(e, [&](Entry& entry) {
    setStopCause(entry.def.record, kSourceSupervisor, reason);
    entry.def.stop_pending = true;
    entry.def.record.connector_ready = false;
    entry.def.record.pid = 0;
  });
}

void Supervisor::cleanupEntry(const EntryPtr& e) {
  log("tunnel_cleanup_started", e);
  if (!definition(e).allocation_attempted) {
    update(e, [](Entry& entry) {
      entry.def.record.state = kStateStopped;
      entry.def.record.cleanup_status = kCleanupNotNeeded;
      entry.def.stop_pending = false;
    });
    log("tunnel_cleanup_not_needed", e);
  }
  // Otherwise the relay may hold the tunnel: the cleanup stays owed
  // (stop-pending) for the relay cleanup to take up.
}

}  // namespace zorv::tunnel
