#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv {
namespace {

TEST(ParallelForTest, RunsEveryItemOnceForAnyWorkerCount) {
  for (size_t n : {size_t{0}, size_t{1}, kParallelBatch, 10 * kParallelBatch + 3}) {
    for (unsigned workers : {0u, 1u, 4u}) {
      SCOPED_TRACE(std::to_string(n) + " items, " + std::to_string(workers) + " workers");
      std::vector<std::atomic<int>> calls(n);
      parallelFor(n, workers, [&](size_t i) { calls[i]++; });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
    }
  }
}

// Several items fail, the later ones possibly first: the lowest index wins,
// and every item before it still ran.
TEST(ParallelForTest, RethrowsTheFailureOfTheLowestIndex) {
  const size_t n = 40 * kParallelBatch;
  const size_t lowest = 9 * kParallelBatch + 5;
  for (unsigned workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    std::vector<std::atomic<int>> calls(n);
    try {
      parallelFor(n, workers, [&](size_t i) {
        calls[i]++;
        if (i == lowest || i == n - 1 || i == 30 * kParallelBatch) throw std::runtime_error(std::to_string(i));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::to_string(lowest));
    }
    for (size_t i = 0; i < lowest; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  }
}

}  // namespace
}  // namespace zorv
