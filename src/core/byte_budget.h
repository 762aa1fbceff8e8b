// A bound on bytes that several holders share: each takes before it holds
// and gives back what it no longer holds.
#pragma once

#include <atomic>
#include <cstddef>

namespace zorv {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  // Takes n bytes; false (taking nothing) when that would pass the limit.
  bool take(std::size_t n);
  void give(std::size_t n);
  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace zorv
