// One daemon socket of the stand-in relay.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "protocol/peer.h"
#include "tools/relay-sim/relay.h"

namespace zorv::relaysim {

// One daemon socket: a reader task that hands envelopes to the relay and a
// writer task that drains an outbound queue, so a slow daemon never blocks
// the sender of a routed message.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(Relay& relay, std::string id, std::string link_role, std::shared_ptr<protocol::Connection> conn)
      : machine_id(std::move(id)),
        role(std::move(link_role)),
        peer(std::make_shared<protocol::Peer>(std::move(conn))),
        relay_(relay) {}

  const std::string& id() const { return machine_id; }

  void start(TaskGroup& tasks) {
    auto self = shared_from_this();
    tasks.go([self](const Context& ctx) { self->readLoop(ctx); });
    tasks.go([self](const Context& ctx) { self->writeLoop(ctx); });
  }

  // Queues an envelope (or raw text) for the daemon. The writer task is
  // woken unless the caller delivers it next (deliver()), which spares a
  // thread switch per routed message.
  void enqueue(std::string text, bool wake_writer = true) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    if (wake_writer) writer_cv_.notify_one();
  }

  // Delivers what waits for the daemon on the calling thread when no one is
  // writing to it (a routed envelope then costs no hand-off to the writer
  // task); otherwise waits until less than limit bytes wait, or the socket is
  // gone: the sender's socket is not read meanwhile, as a relay's would not
  // be while its buffers toward a slow receiver are full.
  void deliver(std::size_t limit) {
    std::unique_lock lk(mu_);
    if (writing_ || closed_) {
      cv_.wait(lk, [&] { return queued_bytes_ < limit || closed_; });
      return;
    }
    // Only what is there now: a sender that keeps others busy would never return.
    for (std::size_t n = queue_.size(); n > 0 && !queue_.empty() && !closed_; --n) {
      if (!writeFront(lk)) return;
    }
  }

  void setStalled(bool on) {
    std::lock_guard lk(mu_);
    stalled_ = on;
    cv_.notify_all();
  }

  void drop() {
    peer->conn->closeNow();
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    writer_cv_.notify_all();
  }

  const std::string machine_id;
  const std::string role;
  const std::shared_ptr<protocol::Peer> peer;

 private:
  void readLoop(const Context& ctx) {
    std::exception_ptr why;
    std::string text;
    try {
      for (;;) {
        {
          // A stalled socket is not read, so pings go unanswered.
          auto reg = ctx.onCancel([this] {
            std::lock_guard l(mu_);
            cv_.notify_all();
          });
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return !stalled_ || closed_ || ctx.done(); });
          if (closed_ || ctx.done()) break;
        }
        RoutedText in;
        in.envelope = peer->read(ctx, text, [&in](std::string_view t) {
          // Small messages are logged as their text, without a summary.
          in = readRoutedText(t, t.size() > kMaxLoggedTextBytes);
          return std::move(in.envelope);
        });
        relay_.onEnvelope(shared_from_this(), in, text);
      }
    } catch (...) {
      why = std::current_exception();
    }
    drop();
    relay_.onClosed(shared_from_this(), why);
  }

  void writeLoop(const Context& ctx) {
    auto reg = ctx.onCancel([this] {
      std::lock_guard l(mu_);
      writer_cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    for (;;) {
      writer_cv_.wait(lk, [&] { return (!queue_.empty() && !writing_) || closed_ || ctx.done(); });
      if (closed_ || ctx.done()) return;
      if (!writeFront(lk)) return;
    }
  }

  // Writes the first queued message with mu_ released; one writer at a time
  // keeps the order. Returns false when the socket failed (it is dropped).
  bool writeFront(std::unique_lock<std::mutex>& lk) {
    writing_ = true;
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    bool ok = true;
    try {
      peer->conn->writeText(Context().withTimeout(protocol::kWriteTimeout), text);
    } catch (...) {
      ok = false;
    }
    if (!ok) drop();
    lk.lock();
    writing_ = false;
    queued_bytes_ -= text.size();
    cv_.notify_all();
    // What others queued meanwhile, expecting this write to end first.
    if (!queue_.empty()) writer_cv_.notify_one();
    return ok;
  }

  Relay& relay_;
  std::mutex mu_;
  std::condition_variable cv_;         // room in the backlog, stalls, closing
  std::condition_variable writer_cv_;  // the writer task: something to write
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;  // one writer of the socket at a time, in queue order
  bool stalled_ = false;
  bool closed_ = false;
};

}  // namespace zorv::relaysim
