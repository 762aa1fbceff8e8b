#include "agent/forward.h"

#include "agent/agent.h"
#include "core/text.h"
#include "net/loopback.h"
#include "protocol/sync.h"

namespace zorv::agent {

void requireLoopbackEndpoint(const std::string& endpoint) {
  net::HostPort hp;
  try {
    hp = net::splitHostPort(endpoint);
  } catch (...) {
    throw wrap("parse loopback endpoint " + quote(endpoint), std::current_exception());
  }
  bool digits = !hp.port.empty() && hp.port.size() <= 5 &&
                hp.port.find_first_not_of("0123456789") == std::string::npos;
  int port = digits ? std::stoi(hp.port) : 0;
  if (port < 1 || port > 65535) throw Error("forward endpoint port must be between 1 and 65535");
  if (!net::isLoopbackHost(hp.host)) throw Error("forward endpoints must use a loopback host");
}

// --- writer ----------------------------------------------------------------------

bool ForwardBudget::take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    if (used + n > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void ForwardBudget::give(std::size_t n) { used_ -= n; }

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
  // The end of the parent (the session) ends the writer: in order when
  // nothing waits, with a reset when bytes would be lost.
  w->wake_ = w->ctx_.onCancel([weak] {
    if (auto self = weak.lock()) self->close();
  });
  spawn([w] { w->run(); });
  return w;
}

void ForwardWriter::run() {
  for (;;) {
    std::string packet;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || closed_ || draining_; });
      if (closed_ || queue_.empty()) break;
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
  close();
  std::lock_guard lock(mu_);
  done_ = true;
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

void ForwardWriter::end(bool hard, const std::string& reason) noexcept {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (!queue_.empty() || writing_) {
      hard = true;
      if (reason_.empty()) reason_ = "forward closed before all data reached the local endpoint";
    }
    if (hard && !reason.empty()) reason_ = reason;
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

void ForwardWriter::close() noexcept { end(false, ""); }

void ForwardWriter::closeAfterFailure() noexcept {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !writing_ || closed_; });
  }
  close();
}

void ForwardWriter::abort(const std::string& reason) noexcept { end(true, reason); }

void ForwardWriter::finish() noexcept {
  {
    std::lock_guard lock(mu_);
    if (closed_ || draining_) return;
    draining_ = true;
    if (!queue_.empty() || writing_) {
      cv_.notify_all();
      return;
    }
  }
  close();
}

std::string ForwardWriter::abortReason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

bool ForwardWriter::finished() const {
  std::lock_guard lock(mu_);
  return done_;
}

// --- session handlers ----------------------------------------------------------------

namespace {

void writeQuietly(protocol::MessageWriter& peer, const Context& ctx, const std::string& type,
                  const std::string& request_id, const Json& payload) {
  try {
    peer.writeMessage(ctx, type, request_id, payload);
  } catch (...) {
  }
}

}  // namespace

void Session::openForward(const std::string& request_id, const protocol::ForwardOpen& req) {
  try {
    requireLoopbackEndpoint(req.remote);
  } catch (...) {
    sendError(request_id, std::current_exception());
    return;
  }
  std::shared_ptr<net::TcpConnection> conn;
  try {
    conn = net::TcpConnection::connect(ctx_, req.remote, kForwardDialTimeout);
  } catch (...) {
    sendError(request_id, "connect child loopback endpoint " + req.remote + ": " + messageOf(std::current_exception()));
    return;
  }
  const std::string id = req.connection_id;
  std::shared_ptr<ForwardWriter> writer;
  std::string refusal;
  {
    std::lock_guard lock(forward_mu);
    if (forwards.count(id)) {
      refusal = "forward connection ID is already active";
    } else if (forwards.size() >= kMaxForwardsPerSession) {
      refusal = "maximum of 16 forward connections reached";
    } else {
      if (!forward_budget) forward_budget = std::make_shared<ForwardBudget>(kForwardSessionQueueBytes);
      ForwardQueueLimits limits{kForwardQueueBytes, forward_budget};
      if (agent_.options().forward_queue_bytes > 0) {
        limits.forward_bytes = static_cast<std::size_t>(agent_.options().forward_queue_bytes);
      }
      auto failed = std::make_shared<ForwardConnection*>(nullptr);
      writer = ForwardWriter::newForwardWriter(
          ctx_, conn, kForwardWriteTimeout,
          [this, request_id, id, failed] {
            agent_.logger().warn("forward local write failed",
                                 {{"request_id", request_id}, {"connection_id", id}, {"cause", "write_deadline_or_io"}});
            takeForward(id, *failed);
            auto limit = ctx_.withTimeout(kForwardCloseSendTimeout);
            writeQuietly(*peer_, limit, "forward.close", request_id,
                         toJsonValue(protocol::ForwardClose{id, (*failed)->abortReason()}));
          },
          [this](std::function<void()> fn) { go(std::move(fn)); }, std::move(limits));
      *failed = writer.get();
      forwards[id] = writer;
    }
  }
  if (!refusal.empty()) {
    conn->close();
    sendError(request_id, refusal);
    return;
  }
  agent_.logger().info("forward connection opened",
                       {{"request_id", request_id}, {"connection_id", id}, {"remote", req.remote}});
  writeQuietly(*peer_, ctx_, "forward.opened", request_id, toJsonValue(protocol::ForwardOpened{id}));
  go([this, request_id, id, conn, writer] { pumpForward(request_id, id, conn, writer); });
}

void Session::pumpForward(const std::string& request_id, const std::string& id,
                          const std::shared_ptr<net::TcpConnection>& conn,
                          const std::shared_ptr<ForwardConnection>& writer) {
  std::string buf(kForwardReadBytes, '\0');
  bool failed = false;
  for (;;) {
    std::size_t n = 0;
    // Not under the session's context, whose end would close the stream in
    // order; the writer ends with the session and closes the connection.
    try {
      n = conn->readSome(Context::background(), buf.data(), buf.size());
    } catch (...) {
      failed = true;
      break;
    }
    if (n == 0) break;
    try {
      peer_->writeMessage(ctx_, "forward.data", request_id, protocol::ForwardData{id, Bytes{buf.substr(0, n)}});
    } catch (...) {
      break;
    }
  }
  takeForward(id, writer.get());
  if (failed) {
    writer->closeAfterFailure();
  } else {
    writer->close();
  }
  // Bytes that were dropped: the parent resets its side too.
  writeQuietly(*peer_, ctx_, "forward.close", request_id,
               toJsonValue(protocol::ForwardClose{id, writer->abortReason()}));
}

void Session::writeForward(const std::string& request_id, const protocol::ForwardData& req) {
  std::shared_ptr<ForwardConnection> f;
  {
    std::lock_guard lock(forward_mu);
    auto it = forwards.find(req.connection_id);
    if (it != forwards.end()) f = it->second;
  }
  if (!f) {
    sendError(request_id, "forward connection " + quote(req.connection_id) + " is not active");
    return;
  }
  try {
    f->enqueue(req.data.data);
  } catch (...) {
    agent_.logger().warn("forward local queue rejected data", {{"request_id", request_id},
                                                               {"connection_id", req.connection_id},
                                                               {"cause", "closed_or_full_or_oversize"}});
    takeForward(req.connection_id, f.get());
    // The reader's "forward.close" carries the reason.
    f->abort(messageOf(std::current_exception()));
  }
}

void Session::closeForward(const std::string& connection_id) {
  if (auto f = takeForward(connection_id, nullptr)) f->finish();
}

std::shared_ptr<ForwardConnection> Session::takeForward(const std::string& connection_id,
                                                        const ForwardConnection* only) {
  std::lock_guard lock(forward_mu);
  auto it = forwards.find(connection_id);
  if (it == forwards.end()) return nullptr;
  // A later forward that took the identifier again is not this one's to close.
  if (only && it->second.get() != only) return nullptr;
  auto f = std::move(it->second);
  forwards.erase(it);
  return f;
}

}  // namespace zorv::agent
