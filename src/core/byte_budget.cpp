#include "core/byte_budget.h"

namespace zorv {

bool ByteBudget::take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    if (used + n > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  const std::size_t now = used + n;
  std::size_t peak = peak_.load();
  while (peak < now && !peak_.compare_exchange_weak(peak, now)) {
  }
  return true;
}

void ByteBudget::give(std::size_t n) { used_ -= n; }

bool ByteBudget::fellBy(std::size_t n) {
  std::size_t peak = peak_.load();
  const std::size_t now = used_.load();
  return peak >= now + n && peak_.compare_exchange_strong(peak, now);
}

}  // namespace zorv
