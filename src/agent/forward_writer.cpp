#include "agent/forward_writer.h"

#include "core/text.h"

namespace zorv::agent {

ForwardWriter::ForwardWriter(const Context& parent, std::shared_ptr<net::TcpConnection> conn,
                             std::chrono::nanoseconds timeout, std::function<void()> on_failure,
                             ForwardQueueLimits limits)
    : conn_(std::move(conn)),
      ctx_(parent.child()),
      write_timeout_(timeout),
      on_failure_(std::move(on_failure)),
      limits_(std::move(limits)) {}

std::shared_ptr<ForwardWriter> ForwardWriter::newForwardWriter(
    const Context& parent, std::shared_ptr<net::TcpConnection> conn, std::chrono::nanoseconds write_timeout,
    std::function<void()> on_failure, const std::function<void(std::function<void()>)>& spawn,
    ForwardQueueLimits limits) {
  std::shared_ptr<ForwardWriter> w(
      new ForwardWriter(parent, std::move(conn), write_timeout, std::move(on_failure), std::move(limits)));
  std::weak_ptr<ForwardWriter> weak = w;
  // The end of the parent (the session) aborts the forward: the service
  // must not take a stream that stopped with the session for a whole one.
  w->wake_ = w->ctx_.onCancel([weak] {
    if (auto self = weak.lock()) self->abort(std::string(kForwardSessionEnded));
  });
  spawn([w] { w->run(); });
  return w;
}

void ForwardWriter::run() {
  bool delivered = false;  // finish: all went out
  for (;;) {
    std::string packet;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || closed_ || draining_; });
      if (closed_) break;
      if (queue_.empty()) {
        delivered = true;
        break;
      }
      packet = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= packet.size();
      if (limits_.session) limits_.session->give(packet.size());
      writing_ = true;
    }
    // Not under ctx_: its end would close the stream in order mid-packet;
    // closing the writer wakes the write instead.
    std::exception_ptr failed;
    try {
      conn_->writeAll(Context::background(), packet, write_timeout_);
    } catch (...) {
      failed = std::current_exception();
    }
    {
      // The reason is in place before anyone can see the write over: the
      // reader, whose read the same failure ends, waits for it.
      std::lock_guard lock(mu_);
      writing_ = false;
      if (failed && !closed_) reason_ = "write to forward local endpoint failed: " + messageOf(failed);
      cv_.notify_all();
    }
    if (failed) {
      bool closing = ctx_.done() || [&] {
        std::lock_guard lock(mu_);
        return closed_;
      }();
      abort("write to forward local endpoint failed: " + messageOf(failed));
      if (!closing && on_failure_) on_failure_();
      break;
    }
  }
  if (delivered) {
    conn_->shutdownWrite();
  } else {
    close();
  }
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void ForwardWriter::enqueue(std::string_view data) {
  if (data.size() > kMaxForwardPacketBytes) throw Error("forward packet exceeds bounded queue limit");
  std::lock_guard lock(mu_);
  if (closed_ || draining_ || ctx_.done()) throw Error("forward connection is closed");
  // Nothing waits before it: what the socket takes now goes at once, so the
  // queue holds only what a slow service has not taken, not what a busy
  // machine has not yet scheduled the writer task for.
  if (queue_.empty() && !writing_) data.remove_prefix(conn_->trySend(data));
  if (data.empty()) return;
  if (queued_bytes_ + data.size() > limits_.forward_bytes) {
    throw errorf("forward local endpoint is not consuming data; more than {} bytes waited for it",
                 limits_.forward_bytes);
  }
  if (limits_.session && !limits_.session->take(data.size())) {
    throw errorf("forward local endpoints are not consuming data; more than {} bytes waited for this session's "
                 "forwards",
                 limits_.session->limit());
  }
  queue_.emplace_back(data);
  queued_bytes_ += data.size();
  cv_.notify_all();
}

void ForwardWriter::end(Ending how, const std::string& reason) noexcept {
  bool hard = how == Ending::kReset;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (hard && reason_.empty()) reason_ = reason;
    if (!queue_.empty() || writing_) {
      hard = true;
      if (reason_.empty()) reason_ = "forward closed before all data reached the local endpoint";
    }
    if (limits_.session) limits_.session->give(queued_bytes_);
    queue_.clear();
    queued_bytes_ = 0;
    cv_.notify_all();
  }
  // The connection first: the end of ctx_ must not close it in order.
  if (hard) {
    conn_->reset();
  } else {
    conn_->close();
  }
  ctx_.cancel();
}

void ForwardWriter::close() noexcept { end(Ending::kInOrder, ""); }

void ForwardWriter::abortAfterFailure(const std::string& reason) noexcept {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !writing_ || closed_; });
  }
  abort(reason);
}

void ForwardWriter::abort(const std::string& reason) noexcept { end(Ending::kReset, reason); }

void ForwardWriter::finish() noexcept {
  std::lock_guard lock(mu_);
  if (closed_ || draining_) return;
  draining_ = true;
  cv_.notify_all();
}

void ForwardWriter::waitWritten() noexcept {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

std::string ForwardWriter::abortReason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

bool ForwardWriter::finished() const {
  std::lock_guard lock(mu_);
  return done_;
}

}  // namespace zorv::agent
