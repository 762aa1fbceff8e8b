// The writing side of one forwarded loopback connection: packets from the
// parent queue here and a task of their own delivers them to the local
// service.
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

#include "core/byte_budget.h"
#include "core/context.h"
#include "net/tcp.h"

namespace zorv::agent {

using namespace std::chrono_literals;

// Why a session's end resets its forwards.
inline constexpr std::string_view kForwardSessionEnded = "the session of this forward ended";

// What may wait for slow local services. There is no flow control on the
// wire, so what does not fit is dropped and the forward aborted at both
// ends: large enough that a service reading 1 MB/s takes a 100 MB upload.
inline constexpr std::size_t kForwardQueueBytes = 128u << 20;
inline constexpr std::size_t kForwardSessionQueueBytes = 256u << 20;
inline constexpr std::size_t kMaxForwardPacketBytes = 65536;
inline constexpr std::chrono::nanoseconds kForwardWriteTimeout = 10s;

// One forwarded loopback connection as the session sees it.
class ForwardConnection {
 public:
  virtual ~ForwardConnection() = default;
  // Queues bytes for the local service without waiting; throws when they
  // cannot be taken.
  virtual void enqueue(std::string_view data) = 0;
  // Closes; bytes still waiting are dropped and the connection reset.
  virtual void close() noexcept = 0;
  // abort, after a write under way has ended and kept its failure.
  virtual void abortAfterFailure(const std::string& reason) noexcept = 0;
  // Drops what waits and resets the connection, for reason.
  virtual void abort(const std::string& reason) noexcept = 0;
  // Ends the stream to the local service once what waits has been
  // delivered; the connection stays open for reading.
  virtual void finish() noexcept = 0;
  // Waits until nothing more goes to the local service: finish delivered
  // all and ended the stream, or the forward was closed or aborted.
  virtual void waitWritten() noexcept = 0;
  // Why bytes were dropped; empty when none were.
  virtual std::string abortReason() const = 0;
};

struct ForwardQueueLimits {
  std::size_t forward_bytes = kForwardQueueBytes;
  // Bytes waiting in all forwards of one session; none: only the forward's
  // own bound.
  std::shared_ptr<ByteBudget> session;
};

// Writes packets to one forwarded connection from a queue of its own, so the
// relay read loop never waits for the local service. A packet with nothing
// waiting before it is offered to the socket at once, without waiting.
// Bytes are never dropped quietly: a writer that ends with bytes undelivered
// resets the connection and keeps the reason for the parent.
class ForwardWriter : public ForwardConnection {
 public:
  // Starts the writer task through spawn. on_failure runs (on the writer
  // task) when a write fails while the writer was not being closed.
  static std::shared_ptr<ForwardWriter> newForwardWriter(const Context& parent,
                                                         std::shared_ptr<net::TcpConnection> conn,
                                                         std::chrono::nanoseconds write_timeout,
                                                         std::function<void()> on_failure,
                                                         const std::function<void(std::function<void()>)>& spawn,
                                                         ForwardQueueLimits limits = {});

  // Queues a copy of data without waiting. Throws "forward packet exceeds
  // bounded queue limit", "forward connection is closed", or, when the
  // bytes waiting would pass a bound, "forward local endpoint is not
  // consuming data; ..." naming the bound.
  void enqueue(std::string_view data) override;

  // Ends the writer and closes the connection, with a reset when bytes
  // were still waiting; only the first of close and abort acts, also after
  // finish.
  void close() noexcept override;
  // abort, once a write under way has ended: the connection failed under
  // the reader, and the write's failure is the reason to keep.
  void abortAfterFailure(const std::string& reason) noexcept override;
  // Drops what waits and resets the connection; the first reason given is
  // the one kept.
  void abort(const std::string& reason) noexcept override;
  // Delivers what waits, then shuts the writing side down, as the parent's
  // program did; reading goes on until close or abort.
  void finish() noexcept override;
  void waitWritten() noexcept override;
  // Why bytes were dropped; empty when none were.
  std::string abortReason() const override;

  net::TcpConnection& conn() { return *conn_; }
  // Whether the writer task has ended.
  bool finished() const;

 private:
  ForwardWriter(const Context& parent, std::shared_ptr<net::TcpConnection> conn, std::chrono::nanoseconds timeout,
                std::function<void()> on_failure, ForwardQueueLimits limits);
  void run();
  enum class Ending { kInOrder, kReset };
  // close and abort: ends the writer once; resets when aborting or when
  // bytes are still undelivered.
  void end(Ending how, const std::string& reason) noexcept;

  std::shared_ptr<net::TcpConnection> conn_;
  Context ctx_;
  std::chrono::nanoseconds write_timeout_;
  std::function<void()> on_failure_;
  CancelRegistration wake_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ForwardQueueLimits limits_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;  // the writer task is writing a packet
  bool draining_ = false;  // finish: the queue goes out, then the end of the stream
  bool done_ = false;
  bool closed_ = false;
  std::string reason_;
};

}  // namespace zorv::agent
