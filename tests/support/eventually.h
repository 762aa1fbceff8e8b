// Waiting for a condition in tests instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace zorv::testing {

// Polls pred until it holds or limit passes; returns whether it held.
// Generous limits: the machine running the tests may be heavily loaded.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace zorv::testing
