#include "core/backoff.h"

#include <algorithm>

namespace zorv {

std::chrono::nanoseconds Backoff::next(std::chrono::nanoseconds connected_for, double random) {
  if (connected_for >= policy_.reset_after) next_ = policy_.start;
  auto wait = next_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                          random * policy_.max_extra * static_cast<double>(next_.count())));
  next_ = std::min(next_ * 2, policy_.max);
  return wait;
}

void reconnectLoop(const Context& ctx, const BackoffPolicy& policy, const ReconnectHooks& hooks) {
  Backoff backoff(policy);
  for (;;) {
    auto connected_for = hooks.attempt(ctx);
    if (ctx.done()) return;
    auto wait = backoff.next(connected_for, hooks.random ? hooks.random() : 0);
    if (hooks.lost) hooks.lost(connected_for, wait);
    bool slept = hooks.sleep ? hooks.sleep(ctx, wait) : sleepFor(ctx, wait);
    if (!slept) return;
  }
}

}  // namespace zorv
