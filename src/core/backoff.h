// The reconnect back-off of the relay connections: a wait that doubles after
// every lost connection up to a ceiling, and starts again after a connection
// that lasted.
#pragma once

#include <chrono>
#include <functional>

#include "core/context.h"

namespace zorv {

inline constexpr std::chrono::nanoseconds kReconnectBackoffStart = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kReconnectBackoffMax = std::chrono::seconds(30);
// A connection that stayed up this long starts the schedule again.
inline constexpr std::chrono::nanoseconds kReconnectBackoffReset = std::chrono::seconds(60);

struct BackoffPolicy {
  std::chrono::nanoseconds start = kReconnectBackoffStart;
  std::chrono::nanoseconds max = kReconnectBackoffMax;
  std::chrono::nanoseconds reset_after = kReconnectBackoffReset;
  // Up to this fraction of the wait is added at random (0: none).
  double max_extra = 0;
};

class Backoff {
 public:
  explicit Backoff(BackoffPolicy policy) : policy_(policy), next_(policy.start) {}
  // The wait after a connection that stayed up for connected_for; random is
  // a fraction in [0, 1) that scales the random extra.
  std::chrono::nanoseconds next(std::chrono::nanoseconds connected_for, double random = 0);

 private:
  BackoffPolicy policy_;
  std::chrono::nanoseconds next_;
};

struct ReconnectHooks {
  // One connection, kept until it ends; returns how long it stayed up.
  std::function<std::chrono::nanoseconds(const Context&)> attempt;
  // Told of each lost connection and the wait that follows; may throw to
  // end the loop with that failure.
  std::function<void(std::chrono::nanoseconds connected_for, std::chrono::nanoseconds wait)> lost;
  // Sleeps unless ctx ends first; returns whether the whole time passed
  // (empty: sleep_for).
  std::function<bool(const Context&, std::chrono::nanoseconds)> sleep;
  // A uniformly random fraction in [0, 1) for the random extra (empty: 0).
  std::function<double()> random;
};

// Connects again and again until ctx ends. Throws what lost throws.
void reconnectLoop(const Context& ctx, const BackoffPolicy& policy, const ReconnectHooks& hooks);

}  // namespace zorv
