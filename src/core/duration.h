// Durations that come from outside (a peer, the relay, a flag) can exceed
// what the clocks hold. These saturate instead of wrapping around, so a
// value too large for the clock means no limit, never a time in the past.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zorv {

std::chrono::nanoseconds saturatingMillis(std::int64_t ms);
std::chrono::nanoseconds saturatingAdd(std::chrono::nanoseconds a, std::chrono::nanoseconds b);

// d in To's unit, held at To's ends when it does not fit.
template <typename To, typename Rep, typename Period>
To saturatingCast(std::chrono::duration<Rep, Period> d) {
  using Wide = std::chrono::duration<long double, typename To::period>;
  const auto wide = std::chrono::duration_cast<Wide>(d);
  if (wide >= Wide(To::max())) return To::max();
  if (wide <= Wide(To::min())) return To::min();
  return std::chrono::duration_cast<To>(d);
}

// The instant d after now on clock C; nothing when it lies beyond what the
// clock holds (for d > 0 that means no deadline).
template <typename C>
std::optional<typename C::time_point> deadlineAfter(typename C::time_point now, typename C::duration d) {
  if (d > C::duration::zero() && now.time_since_epoch() > C::duration::max() - d) return std::nullopt;
  if (d < C::duration::zero() && now.time_since_epoch() < C::duration::min() - d) return C::time_point::min();
  return now + d;
}

}  // namespace zorv
