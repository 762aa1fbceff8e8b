#include "core/time.h"

#include <fmt/format.h>

#include "core/duration.h"
#include "core/error.h"
#include "core/text.h"

namespace zorv {

using namespace std::chrono;

Time Time::now() { return fromSys(system_clock::now()); }

Time Time::fromUnix(std::int64_t seconds, std::int32_t nanos) {
  Time t;
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  return t;
}

Time Time::fromSys(system_clock::time_point tp) {
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t s = ns / 1000000000, n = ns % 1000000000;
  return fromUnix(s, static_cast<std::int32_t>(n));
}

system_clock::time_point Time::toSys() const {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(seconds_) + nanoseconds(nanos_)));
}

Time Time::operator+(nanoseconds d) const {
  std::int64_t s = d.count() / 1000000000, n = d.count() % 1000000000;
  Time t = fromUnix(seconds_ + s, static_cast<std::int32_t>(nanos_ + n));
  t.offset_ = offset_;
  return t;
}

Time Time::utc() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

nanoseconds Time::operator-(const Time& o) const {
  // Seconds of the civil range (years 1 to 9999) never overflow; their
  // nanoseconds can.
  constexpr std::int64_t kMaxSeconds = nanoseconds::max().count() / 1000000000 - 1;
  std::int64_t secs = seconds_ - o.seconds_;
  if (secs > kMaxSeconds) return nanoseconds::max();
  if (secs < -kMaxSeconds) return nanoseconds::min();
  return seconds(secs) + nanoseconds(nanos_ - o.nanos_);
}

nanoseconds saturatingMillis(std::int64_t ms) {
  constexpr std::int64_t kMaxMillis = nanoseconds::max().count() / 1000000;
  if (ms > kMaxMillis) return nanoseconds::max();
  if (ms < -kMaxMillis) return nanoseconds::min();
  return milliseconds(ms);
}

nanoseconds saturatingAdd(nanoseconds a, nanoseconds b) {
  if (b > nanoseconds::zero() && a > nanoseconds::max() - b) return nanoseconds::max();
  if (b < nanoseconds::zero() && a < nanoseconds::min() - b) return nanoseconds::min();
  return a + b;
}

namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil civil(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400, rem = unix_seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

std::string dateTime(std::int64_t unix_seconds) {
  Civil c = civil(unix_seconds);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

std::string Time::rfc3339() const {
  std::string out = dateTime(seconds_ + offset_);
  if (nanos_ != 0) {
    std::string f = fmt::format("{:09d}", nanos_);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offset_ == 0) return out + "Z";
  int minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string Time::rfc3339Millis() const { return dateTime(seconds_) + fmt::format(".{:03d}Z", nanos_ / 1000000); }

Time Time::parseRfc3339(std::string_view text) {
  auto bad = [&]() { return Error("parsing time " + quote(text) + ": not an RFC 3339 time"); };
  auto digits = [&](size_t at, size_t n) -> int {
    if (at + n > text.size()) throw bad();
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') throw bad();
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto expect = [&](size_t at, char c) {
    if (at >= text.size() || (text[at] != c && !(c == 'T' && text[at] == 't'))) throw bad();
  };
  int y = digits(0, 4);
  expect(4, '-');
  int mo = digits(5, 2);
  expect(7, '-');
  int d = digits(8, 2);
  expect(10, 'T');
  int h = digits(11, 2);
  expect(13, ':');
  int mi = digits(14, 2);
  expect(16, ':');
  int s = digits(17, 2);
  size_t i = 19;
  std::int32_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t start = i;
    std::int64_t frac = 0;
    int count = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (count < 9) {
        frac = frac * 10 + (text[i] - '0');
        ++count;
      }
      ++i;
    }
    if (i == start) throw bad();
    while (count < 9) {
      frac *= 10;
      ++count;
    }
    nanos = static_cast<std::int32_t>(frac);
  }
  std::int64_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    int oh = digits(i + 1, 2);
    expect(i + 3, ':');
    int om = digits(i + 4, 2);
    if (oh > 23 || om > 59) throw bad();
    offset = sign * (oh * 3600 + om * 60);
    i += 6;
  } else {
    throw bad();
  }
  if (i != text.size()) throw bad();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) throw bad();
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  Time t = fromUnix(days * 86400 + h * 3600 + mi * 60 + s - offset, nanos);
  t.offset_ = static_cast<std::int32_t>(offset);
  return t;
}

}  // namespace zorv
