// While it lives, no thread can be made in this process: each asks for more
// stack than any machine has, so std::thread throws as on a machine out of
// threads. Threads that run already go on.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace zorv::testing {

class NoNewThreads {
 public:
  NoNewThreads() {
    ::pthread_getattr_default_np(&attr_);
    ::pthread_attr_getstacksize(&attr_, &stack_);
    setStack(std::size_t{1} << 46);
  }
  ~NoNewThreads() {
    setStack(stack_);
    ::pthread_attr_destroy(&attr_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  void setStack(std::size_t bytes) {
    ::pthread_attr_setstacksize(&attr_, bytes);
    ::pthread_setattr_default_np(&attr_);
  }
  pthread_attr_t attr_;
  std::size_t stack_ = 0;
};

}  // namespace zorv::testing
