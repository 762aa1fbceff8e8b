#include "core/alloc.h"

#include <malloc.h>

namespace zorv {

void tuneAllocator() {
  // Either call failing leaves the allocator's own choice, which only costs speed.
  mallopt(M_MMAP_THRESHOLD, kAllocatorMapBytes);
  mallopt(M_TRIM_THRESHOLD, kAllocatorKeepBytes);
}

void tuneDaemonAllocator() { mallopt(M_ARENA_MAX, kDaemonArenas); }

void releaseFreeMemory() {
#ifndef __SANITIZE_ADDRESS__
  malloc_trim(0);
#endif
  // Under AddressSanitizer the C library's heap holds none of the program's
  // memory, and two first trims at once race its lazy set-up.
}

void releaseAfterFall(ByteBudget& budget) {
  if (budget.fellBy(kReleaseFallBytes)) releaseFreeMemory();
}

}  // namespace zorv
