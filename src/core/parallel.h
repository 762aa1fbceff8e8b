// Independent work items spread over a few threads, for CPU- or disk-bound
// loops such as hashing every file of a tree.
#pragma once

#include <cstddef>
#include <functional>

namespace zorv {

// Items a worker claims at a time: small enough to balance, large enough
// that claiming costs nothing next to the work.
inline constexpr size_t kParallelBatch = 16;

// Calls fn(i) for every i in [0, n) on up to `workers` threads (0 means one
// per core; the calling thread is one of them) and returns when all are done.
// When calls throw, rethrows the exception of the lowest index, as a loop in
// order would have; items after a failed one may be skipped.
void parallelFor(size_t n, unsigned workers, const std::function<void(size_t)>& fn);

}  // namespace zorv
