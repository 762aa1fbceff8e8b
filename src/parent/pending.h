// Waiters for relay replies: one queue per outstanding request identifier,
// filled by the relay read loop without ever blocking it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/byte_budget.h"
#include "core/context.h"
#include "core/log.h"
#include "protocol/envelope.h"

namespace zorv::parent {

// Ordinary replies that may wait unread; one more place is kept for the
// final envelope, so a put never has to wait.
inline constexpr std::size_t kMaxUnreadEvents = 256;
// What an unread reply holds besides its payload's data, for waiters bound
// in bytes: a flood of tiny replies counts too.
inline constexpr std::size_t kUnreadReplyOverheadBytes = 512;
inline constexpr std::size_t kRequestIDBytes = 18;
inline constexpr std::string_view kRequestIDPrefix = "req_";

inline constexpr std::string_view kQueueOverflowMessage =
    "parent event queue overflow: output is incomplete and remote outcome may be unknown; do not automatically "
    "retry the operation";
inline constexpr std::string_view kRelayClosedMessage = "parent relay connection closed";

// A waiter bound in bytes rather than by kMaxUnreadEvents: what its unread
// replies may hold, and a budget it shares with other waiters (none: only
// its own bound).
struct UnreadBytes {
  std::size_t limit = 0;
  std::shared_ptr<ByteBudget> shared;
};

// The bytes an unread reply holds: its payload's "data" text and
// kUnreadReplyOverheadBytes.
std::size_t heldBytes(const protocol::Envelope& e);

// The replies of one request in arrival order; its owner is the only reader.
class EventQueue {
 public:
  EventQueue() = default;
  explicit EventQueue(std::optional<UnreadBytes> bound) : bound_(std::move(bound)) {}
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  enum class Next { kEvent, kClosed, kCanceled };

  // Waits for the next envelope, the end of the queue or the end of ctx. An
  // envelope already waiting wins over an ended ctx.
  Next pop(const Context& ctx, protocol::Envelope& out);
  std::size_t unread() const;
  // What the unread replies hold, for a queue bound in bytes; 0 otherwise.
  std::size_t unreadBytes() const;
  bool closed() const;
  // Waits until fewer than n envelopes wait unread, the queue is closed or
  // ctx ends.
  void waitUnreadBelow(const Context& ctx, std::size_t n);

  // A reader that can handle an envelope on the filling thread, sparing a
  // hand-off, sets take: an arriving envelope is offered to it when nothing
  // waits unread and the reader is not busy with the one it popped last
  // (from a pop until its next pop). take runs under the queue's lock and
  // must not block; it returns true when it took the envelope whole, else
  // the envelope (which take may change to what is left of it) is queued.
  // Empty: none. The owner clears it before what take uses goes away.
  using Take = std::function<bool(protocol::Envelope&)>;
  void setTake(Take take);

 private:
  friend class PendingTable;
  // Under the table's lock only. offer queues an ordinary reply (or hands
  // it to take) and moves from e; false, leaving e, when the queue's bound
  // has no room for it. putFinal always queues.
  bool offer(protocol::Envelope& e);
  void putFinal(protocol::Envelope e);
  void close();

  const std::optional<UnreadBytes> bound_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<protocol::Envelope> events_;
  std::deque<std::size_t> held_;  // per event, what it counts against a bound in bytes
  std::size_t held_bytes_ = 0;
  std::atomic<std::size_t> unread_{0};  // events_.size(), read without the lock
  bool closed_ = false;
  std::size_t draining_ = 0;  // callers in waitUnreadBelow
  Take take_;
  bool reader_busy_ = false;  // popped an envelope and has not come back yet
};

struct PendingRequest {
  std::shared_ptr<EventQueue> events;
  // Removes the registration; harmless when called again or after the
  // daemon ended the waiter. The queue is never closed by it.
  std::function<void()> release;
};

// Releases a waiter when the scope that registered it ends, however it ends.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(const PendingRequest& waiter) : release_(waiter.release) {}
  ~ReleaseOnExit() {
    if (release_) release_();
  }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  // The waiter has passed to another owner, which releases it.
  void dismiss() { release_ = nullptr; }

 private:
  std::function<void()> release_;
};

// The table of waiters of one daemon.
class PendingTable {
 public:
  explicit PendingTable(Logger logger) : logger_(std::move(logger)) {}

  // Registers a waiter ending on "error" and the given types, for the
  // client it waits on (empty: none in particular), bound by
  // kMaxUnreadEvents or, when given, in bytes. Throws "request ID is
  // already pending".
  PendingRequest add(const std::string& request_id, const std::vector<std::string>& terminal_types,
                     const std::string& client_id = "", std::optional<UnreadBytes> bound = std::nullopt);

  // Hands a relay envelope to the waiter of its request_id: a terminal type
  // ends it, an ordinary reply past the waiter's bound (the 257th unread,
  // or more bytes than it may hold) ends it with the overflow "error"; an
  // envelope without a waiter is logged at debug and dropped.
  void dispatch(protocol::Envelope e);

  // Ends every waiter with an "error" envelope carrying message.
  void failAll(const std::string& message);

  // The clients that waiters wait on.
  std::set<std::string> clients() const;
  // Ends every waiter of the client with an "error" envelope whose message
  // is made from its request identifier; returns how many it ended.
  std::size_t failClient(const std::string& client_id,
                         const std::function<std::string(const std::string&)>& message);

  std::size_t size() const;

 private:
  struct Waiter {
    std::shared_ptr<EventQueue> events;
    std::set<std::string, std::less<>> terminal;
    std::string client_id;
  };
  // Puts the final envelope, closes the queue and drops the entry.
  void endLocked(std::map<std::string, std::shared_ptr<Waiter>>::iterator it, protocol::Envelope final);

  Logger logger_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;
};

// "req_" and 18 random bytes as unpadded URL-safe base64 (28 characters).
// Throws the random source's failure.
std::string randomRequestID();

// A plain "error" envelope with the request identifier and the message.
protocol::Envelope protocolErrorEnvelope(const std::string& request_id, const std::string& message);

}  // namespace zorv::parent
