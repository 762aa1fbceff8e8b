// The worker of each entry: at most one per entry, started, stopped and
// waited for; its body is the entry run.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "core/context.h"
#include "tunnel/entry_run.h"
#include "tunnel/entry_store.h"

namespace zorv::tunnel {

// Whether a stop keeps the entry's autostart for the next supervisor.
enum class Autostart { kClear, kPreserve };

class Workers {
 public:
  using Body = std::function<void(EntryStore&, const Context&, const EntryPtr&, bool start)>;
  // supervisor is the supervisor's own context; workers run as tasks of
  // tasks. body replaces run's when set (tests).
  Workers(EntryStore& store, EntryRun& run, Body body, Context supervisor, TaskGroup& tasks);

  // Starts the entry's worker unless one runs already.
  void launch(const EntryPtr& e, bool start);

  // Records the stop cause (the first one stays), marks the entry
  // stop-pending and cancels its worker, or starts a cleanup-only one.
  void stop(const EntryPtr& e, Autostart autostart, std::string_view source, std::string_view reason);

  // Records the supervisor's stop cause on every entry whose worker runs and
  // cancels those workers; saves. Workers end only through this or a stop.
  void stopAll(std::string_view reason);
  // Waits until no worker runs or d passed; returns whether none runs.
  bool wait(std::chrono::nanoseconds d);

  // Whether some entry has a running worker or owes a cleanup.
  bool active() const;

 private:
  // Inside store_.locked().
  void launchLocked(const EntryPtr& e, bool start);
  void runWorker(const EntryPtr& e, const Context& wctx, bool start);

  EntryStore& store_;
  EntryRun& run_;
  const Body body_;
  const Context supervisor_;
  TaskGroup& tasks_;
};

}  // namespace zorv::tunnel
