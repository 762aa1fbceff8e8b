// Wall-clock instants with nanosecond precision and the RFC 3339 forms used
// on the wire. The default value is the zero time, 0001-01-01T00:00:00Z. A
// parsed time keeps the offset it was written with, so that passing a
// peer's time on does not rewrite it; comparisons look at the instant only.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorv {

class Time {
 public:
  Time() = default;
  static Time now();
  static Time fromUnix(std::int64_t seconds, std::int32_t nanos = 0);
  static Time fromSys(std::chrono::system_clock::time_point t);
  // Throws Error on anything but an RFC 3339 date-time.
  static Time parseRfc3339(std::string_view text);

  bool isZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  std::int64_t unixSeconds() const { return seconds_; }
  std::int32_t nanos() const { return nanos_; }
  std::int64_t unixMillis() const { return seconds_ * 1000 + nanos_ / 1000000; }
  std::chrono::system_clock::time_point toSys() const;

  // Fractional seconds only when non-zero and without trailing zeros; in the
  // offset the time was parsed with ("+02:00"), "Z" for UTC.
  std::string rfc3339() const;
  // The same instant in UTC.
  Time utc() const;
  // UTC with exactly three fractional digits (log lines).
  std::string rfc3339Millis() const;

  Time operator+(std::chrono::nanoseconds d) const;
  Time operator-(std::chrono::nanoseconds d) const { return *this + (-d); }
  std::chrono::nanoseconds operator-(const Time& o) const;
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = seconds_ <=> o.seconds_; c != 0) return c;
    return nanos_ <=> o.nanos_;
  }
  bool operator==(const Time& o) const { return seconds_ == o.seconds_ && nanos_ == o.nanos_; }

 private:
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t seconds_ = kZeroSeconds;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;  // seconds east of UTC that rfc3339() writes
};

}  // namespace zorv
