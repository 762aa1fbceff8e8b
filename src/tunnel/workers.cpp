#include "tunnel/workers.h"

#include <algorithm>
#include <optional>

namespace zorv::tunnel {

Workers::Workers(EntryStore& store, EntryRun& run, Body body, Context supervisor, TaskGroup& tasks)
    : store_(store), run_(run), body_(std::move(body)), supervisor_(std::move(supervisor)), tasks_(tasks) {}

void Workers::launch(const EntryPtr& e, bool start) {
  store_.locked([&](EntryTable&) { launchLocked(e, start); });
}

void Workers::launchLocked(const EntryPtr& e, bool start) {
  if (e->worker) return;
  // Not derived from the supervisor's context: a shutdown cancels each
  // worker itself, after recording why, so no worker can end unrecorded.
  Context wctx = tasks_.context().child();
  e->worker = wctx;
  if (supervisor_.done()) {
    markSupervisorStop(*e, store_.stopReason());
    wctx.cancel();
  }
  try {
    tasks_.go([this, e, wctx, start](const Context&) { runWorker(e, wctx, start); });
  } catch (...) {
    e->worker.reset();
    throw;
  }
}

void Workers::runWorker(const EntryPtr& e, const Context& wctx, bool start) {
  try {
    if (body_) {
      body_(store_, wctx, e, start);
    } else {
      run_.run(wctx, e, start);
    }
  } catch (const std::exception& ex) {
    store_.logger().error("tunnel entry worker failed", {{"request_id", store_.request(e).request_id}, {"error", ex}});
  } catch (...) {
    store_.logger().error("tunnel entry worker failed", {{"request_id", store_.request(e).request_id}});
  }
  store_.locked([&](EntryTable& table) {
    e->worker.reset();
    if (e->cleanup_after_worker) {
      e->cleanup_after_worker = false;
      try {
        launchLocked(e, false);
      } catch (const std::exception& ex) {
        store_.logger().error("tunnel entry worker failed", {{"request_id", e->def.request.request_id}, {"error", ex}});
      }
    }
    const Definition& d = e->def;
    if (!e->worker && d.record.state == kStateStopped && !d.stop_pending && !d.record.error.empty() &&
        d.record.id.empty() && d.request.resume_activation_id.empty()) {
      // A start that failed before the relay held anything for it: its caller
      // got the error, and there is nothing to stop or remove.
      std::erase(table.entries, e);
    }
    try {
      store_.saveLocked();
    } catch (...) {
      // The next successful save writes it.
    }
  });
}

void Workers::stop(const EntryPtr& e, Autostart autostart, std::string_view source, std::string_view reason) {
  std::optional<Context> worker = store_.locked([&](EntryTable&) {
    Definition& d = e->def;
    // A worker that ran its cleanup already will not look again.
    if (e->worker && d.record.state == kStateStopped && !d.stop_pending) e->cleanup_after_worker = true;
    setStopCause(d.record, source, reason);
    d.stop_pending = true;
    d.preserve_autostart = autostart == Autostart::kPreserve;
    if (!d.preserve_autostart) {
      d.request.autostart = false;
      d.record.autostart = false;
    }
    try {
      store_.saveLocked();
    } catch (...) {
      // Kept in memory; the next successful save writes it.
    }
    return e->worker;
  });
  if (worker) {
    worker->cancel();
  } else {
    launch(e, false);
  }
}

void Workers::stopAll(std::string_view reason) {
  store_.locked([&](EntryTable& table) {
    for (auto& e : table.entries) {
      if (!e->worker) continue;
      markSupervisorStop(*e, reason);
      e->worker->cancel();
    }
    try {
      store_.saveLocked();
    } catch (...) {
      // Shutting down: the next supervisor restores from what was saved last.
    }
  });
}

bool Workers::wait(std::chrono::nanoseconds d) {
  return store_.waitUntil(d, [](const EntryTable& table) {
    return std::none_of(table.entries.begin(), table.entries.end(),
                        [](const EntryPtr& e) { return e->worker.has_value(); });
  });
}

bool Workers::active() const {
  return store_.locked([](EntryTable& table) {
    return std::any_of(table.entries.begin(), table.entries.end(),
                       [](const EntryPtr& e) { return e->worker || e->def.stop_pending; });
  });
}

}  // namespace zorv::tunnel
