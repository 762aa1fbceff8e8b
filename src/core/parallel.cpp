#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace zorv {

void parallelFor(size_t n, unsigned workers, const std::function<void(size_t)>& fn) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  size_t threads = std::min<size_t>(workers, (n + kParallelBatch - 1) / kParallelBatch);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<size_t> first_failed{n};
  std::vector<std::exception_ptr> errors(n);
  auto work = [&] {
    for (;;) {
      size_t begin = next.fetch_add(kParallelBatch);
      if (begin >= n) return;
      size_t end = std::min(begin + kParallelBatch, n);
      for (size_t i = begin; i < end && i < first_failed.load(); ++i) {
        try {
          fn(i);
        } catch (...) {
          errors[i] = std::current_exception();
          size_t seen = first_failed.load();
          while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
          }
        }
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  if (size_t i = first_failed.load(); i < n) std::rethrow_exception(errors[i]);
}

}  // namespace zorv
