// The client's side of a port forward: one loopback TCP connection per
// "forward.open", its bytes carried as "forward.data" both ways.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/session.h"
#include "core/context.h"
#include "net/tcp.h"

namespace zorv::agent {

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds kForwardDialTimeout = 10s;
inline constexpr std::size_t kMaxForwardsPerSession = 16;
inline constexpr std::size_t kForwardReadBytes = 32768;
inline constexpr std::size_t kForwardQueuePackets = 16;
inline constexpr std::size_t kMaxForwardPacketBytes = 65536;
inline constexpr std::chrono::nanoseconds kForwardWriteTimeout = 10s;
// The "forward.close" sent after a failed local write.
inline constexpr std::chrono::nanoseconds kForwardCloseSendTimeout = 2s;

// Throws "parse loopback endpoint <quoted name>: <cause>", "forward endpoint port must be
// between 1 and 65535" or "forward endpoints must use a loopback host".
void requireLoopbackEndpoint(const std::string& endpoint);

// Writes packets to one forwarded connection from a queue of its own, so the
// relay read loop never waits for the local service. A packet with nothing
// waiting before it is offered to the socket at once, without waiting.
class ForwardWriter : public ForwardConnection {
 public:
  // Starts the writer task through spawn. on_failure runs (on the writer
  // task) when a write fails while the writer was not being closed.
  static std::shared_ptr<ForwardWriter> newForwardWriter(const Context& parent,
                                                         std::shared_ptr<net::TcpConnection> conn,
                                                         std::chrono::nanoseconds write_timeout,
                                                         std::function<void()> on_failure,
                                                         const std::function<void(std::function<void()>)>& spawn);

  // Queues a copy of data without waiting. Throws "forward packet exceeds
  // bounded queue limit", "forward connection is closed" or "forward local
  // endpoint is not consuming data; connection queue is full".
  void enqueue(std::string_view data);

  // Ends the writer and closes the connection; only the first call acts.
  void close() noexcept override;

  net::TcpConnection& conn() { return *conn_; }
  // Whether the writer task has ended.
  bool finished() const;

 private:
  ForwardWriter(const Context& parent, std::shared_ptr<net::TcpConnection> conn, std::chrono::nanoseconds timeout,
                std::function<void()> on_failure);
  void run();

  std::shared_ptr<net::TcpConnection> conn_;
  Context ctx_;
  std::chrono::nanoseconds write_timeout_;
  std::function<void()> on_failure_;
  CancelRegistration wake_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool writing_ = false;  // the writer task is writing a packet
  bool done_ = false;
  bool closed_ = false;
};

}  // namespace zorv::agent
