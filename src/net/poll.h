// Waiting for sockets on the calling thread: a blocked call is woken by the
// kernel itself, not handed between threads.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <span>

namespace zorv::net {

// Waits until one of fds reports an event or deadline passes (none: no
// limit); interruptions are retried. Returns false when the deadline came
// first. Throws Error with the system's message when poll itself fails.
bool pollUntil(std::span<pollfd> fds, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace zorv::net
