// The client's command slots: one counting semaphore shared by remote
// commands, retained jobs and npm work.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/context.h"

namespace zorv::agent {

class CommandSlots {
 public:
  explicit CommandSlots(int capacity) : capacity_(capacity) {}
  int capacity() const { return capacity_; }

  // Takes a slot without waiting; false when every slot is held.
  bool tryAcquire();
  // Waits for a slot; throws the context's error when it ends first.
  void acquire(const Context& ctx);
  void release();
  int held() const;

 private:
  const int capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
};

}  // namespace zorv::agent
