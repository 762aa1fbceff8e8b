#include "core/byte_budget.h"

namespace zorv {

bool ByteBudget::take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    if (used + n > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void ByteBudget::give(std::size_t n) { used_ -= n; }

}  // namespace zorv
