// Waiting in tests for a condition that another thread or process brings
// about, instead of sleeping for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace zorv::testing {

// How often eventually checks its condition unless told otherwise.
inline constexpr std::chrono::milliseconds kEventuallyInterval{10};

// Checks pred every interval until it holds or budget passes; returns whether
// it held. Budgets are generous: the machine running the tests may be loaded.
template <typename Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds budget = std::chrono::seconds(60),
                std::chrono::milliseconds interval = kEventuallyInterval) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(interval);
  }
  return pred();
}

}  // namespace zorv::testing
