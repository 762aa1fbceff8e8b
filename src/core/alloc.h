// The C library allocator's settings for programs that move bulk data
// through buffers of tens of kilobytes (forwarded bytes, envelopes) to
// megabytes (artifact chunks).
#pragma once

namespace zorv {

// Freed memory up to this much stays with the allocator. Giving it back at
// every free costs a system call and, with several threads, a TLB flush on
// every core: once per envelope of a busy forward.
inline constexpr int kAllocatorKeepBytes = 16 << 20;
// Blocks from this size on get pages of their own. The 8 MiB artifact
// chunks stay below it, so each chunk reuses pages rather than mapping and
// faulting in fresh ones.
inline constexpr int kAllocatorMapBytes = 16 << 20;

// Applies both settings; call once at start, before threads exist.
void tuneAllocator();

}  // namespace zorv
