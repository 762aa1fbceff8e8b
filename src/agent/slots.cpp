#include "agent/slots.h"

namespace zorv::agent {

bool CommandSlots::tryAcquire() {
  std::lock_guard lock(mu_);
  if (held_ >= capacity_) return false;
  ++held_;
  return true;
}

void CommandSlots::acquire(const Context& ctx) {
  auto wake = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return held_ < capacity_ || ctx.done(); });
  if (held_ >= capacity_) {
    lock.unlock();
    ctx.throwIfDone();
  }
  ++held_;
}

void CommandSlots::release() {
  {
    std::lock_guard lock(mu_);
    if (held_ > 0) --held_;
  }
  cv_.notify_one();
}

int CommandSlots::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace zorv::agent
