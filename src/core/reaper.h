// The one reaper of children that nobody waits for: programs started to run
// on their own (a browser, a detached helper), processes their owner let go
// before they ended, and, in a child subreaper, the orphans it adopts.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "core/process.h"

namespace zorv {

// How often the reaper looks for ended children while it has any to reap.
inline constexpr std::chrono::milliseconds kReapInterval{1000};

// Starts the program as spawnProcess does and leaves it to the reaper:
// nobody waits for it and it leaves no zombie. Returns its pid; throws the
// start failures of spawnProcess.
pid_t spawnDetached(const SpawnOptions& opts);

// Hands a child started by spawnProcess to the reaper, which reaps it once
// it has ended.
void reapWhenEnded(pid_t pid);

// Makes this program the child subreaper of its descendants, so the orphans
// of commands it stops come back to it instead of an init that may never
// reap them, and has the reaper reap them. Throws Error when the kernel
// refuses.
void becomeSubreaper();

namespace detail {
// One pass over the zombie children that nobody tracks: each is reaped on
// the pass after the one that first saw it, so code that started it with
// its own fork can still collect it first. Returns how many it reaped.
int reapOrphansOnce();
}  // namespace detail

}  // namespace zorv
