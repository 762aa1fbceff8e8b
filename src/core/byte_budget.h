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
  // Whether what is held has fallen by at least n from the most held since
  // the last true answer (or the start). A true answer counts anew from
  // what is held now; of callers at once, only one gets it.
  bool fellBy(std::size_t n);

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
};

}  // namespace zorv
