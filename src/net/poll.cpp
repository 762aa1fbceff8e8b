#include "net/poll.h"

#include <cerrno>
#include <cstring>

#include "core/error.h"

namespace zorv::net {

bool pollUntil(std::span<pollfd> fds, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    timespec limit{};
    timespec* limit_ptr = nullptr;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= decltype(left)::zero()) return false;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      limit.tv_sec = static_cast<time_t>(ns / 1000000000);
      limit.tv_nsec = static_cast<long>(ns % 1000000000);
      limit_ptr = &limit;
    }
    int r = ::ppoll(fds.data(), fds.size(), limit_ptr, nullptr);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) throw zorv::Error(std::string("poll: ") + std::strerror(errno));
  }
}

}  // namespace zorv::net
