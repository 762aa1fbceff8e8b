// The C library allocator's settings for programs that move bulk data
// through buffers of tens of kilobytes (forwarded bytes, envelopes) to
// megabytes (artifact chunks).
#pragma once

#include <cstddef>

#include "core/byte_budget.h"

namespace zorv {

// Freed memory up to this much stays with the allocator. Giving it back at
// every free costs a system call and, with several threads, a TLB flush on
// every core: once per envelope of a busy forward.
inline constexpr int kAllocatorKeepBytes = 16 << 20;
// Blocks from this size on get pages of their own. The 8 MiB artifact
// chunks stay below it, so each chunk reuses pages rather than mapping and
// faulting in fresh ones.
inline constexpr int kAllocatorMapBytes = 16 << 20;
// Arenas of a long-running daemon: one. By default each thread that
// allocates may get an arena of its own, up to eight per core, and each
// keeps what was freed in it, so a daemon whose syncs, transfers and
// forwards run on ever new threads grows with its history. Only the first
// arena gives its free top back when trimmed; any other keeps up to
// kAllocatorKeepBytes.
inline constexpr int kDaemonArenas = 1;

// Applies both settings; call once at start, before threads exist.
void tuneAllocator();

// Caps the arenas at kDaemonArenas, for the daemon roles only (one-shot
// commands end before arenas matter); call before the role starts a thread.
void tuneDaemonAllocator();

// Hands the allocator's free pages back to the system, in every arena; for a
// daemon after a large piece of work (a sync, a transfer, a forward), when
// the memory it needed is free again.
void releaseFreeMemory();

// What buffers must have given back before a release pays for itself; less
// than this the allocator may keep anyway.
inline constexpr std::size_t kReleaseFallBytes = kAllocatorKeepBytes;

// releaseFreeMemory once what budget counts has fallen by kReleaseFallBytes
// since the last release it led to; for the end of each connection whose
// buffers budget counts. What a connection freed stays in the one arena as
// long as anything allocated after it lives (another connection, the
// forward itself), so it goes back only through a release; connections
// that held little never pay for one.
void releaseAfterFall(ByteBudget& budget);

}  // namespace zorv
