// Waiting in tests for a condition that another thread or process brings
// about, instead of sleeping for a fixed time.
#pragma once

#include <chrono>
#include <optional>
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

// Calls load until it returns instead of throwing (a file not written yet)
// or budget passes; returns its value, or nothing.
template <typename Load>
auto eventuallyLoaded(Load&& load, std::chrono::milliseconds budget = std::chrono::seconds(60))
    -> std::optional<decltype(load())> {
  std::optional<decltype(load())> value;
  eventually(
      [&] {
        try {
          value = load();
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      budget);
  return value;
}

}  // namespace zorv::testing
