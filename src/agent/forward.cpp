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

ForwardWriter::ForwardWriter(const Context& parent, std::shared_ptr<net::TcpConnection> conn,
                             std::chrono::nanoseconds timeout, std::function<void()> on_failure)
    : conn_(std::move(conn)), ctx_(parent.child()), write_timeout_(timeout), on_failure_(std::move(on_failure)) {}

std::shared_ptr<ForwardWriter> ForwardWriter::newForwardWriter(
    const Context& parent, std::shared_ptr<net::TcpConnection> conn, std::chrono::nanoseconds write_timeout,
    std::function<void()> on_failure, const std::function<void(std::function<void()>)>& spawn) {
  std::shared_ptr<ForwardWriter> w(new ForwardWriter(parent, std::move(conn), write_timeout, std::move(on_failure)));
  std::weak_ptr<ForwardWriter> weak = w;
  w->wake_ = w->ctx_.onCancel([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    }
  });
  spawn([w] { w->run(); });
  return w;
}

void ForwardWriter::run() {
  for (;;) {
    std::string packet;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || closed_ || ctx_.done(); });
      if (closed_ || ctx_.done()) break;
      packet = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    }
    bool failed = false;
    try {
      conn_->writeAll(ctx_, packet, write_timeout_);
    } catch (...) {
      failed = true;
    }
    {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    if (failed) {
      bool closing = ctx_.done();
      close();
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
  if (closed_ || ctx_.done()) throw Error("forward connection is closed");
  if (queue_.size() >= kForwardQueuePackets) {
    throw Error("forward local endpoint is not consuming data; connection queue is full");
  }
  // Nothing waits before it: what the socket takes now goes at once, so the
  // queue holds only what a slow service has not taken, not what a busy
  // machine has not yet scheduled the writer task for.
  if (queue_.empty() && !writing_) data.remove_prefix(conn_->trySend(data));
  if (data.empty()) return;
  queue_.emplace_back(data);
  cv_.notify_all();
}

void ForwardWriter::close() noexcept {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();  // what still waits is dropped
    cv_.notify_all();
  }
  ctx_.cancel();
  conn_->close();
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
      auto failed = std::make_shared<const ForwardConnection*>(nullptr);
      writer = ForwardWriter::newForwardWriter(
          ctx_, conn, kForwardWriteTimeout,
          [this, request_id, id, failed] {
            agent_.logger().warn("forward local write failed",
                                 {{"request_id", request_id}, {"connection_id", id}, {"cause", "write_deadline_or_io"}});
            closeForward(id, *failed);
            auto limit = ctx_.withTimeout(std::chrono::duration_cast<Context::Clock::duration>(kForwardCloseSendTimeout));
            writeQuietly(*peer_, limit, "forward.close", request_id, toJsonValue(protocol::ForwardClose{id, ""}));
          },
          [this](std::function<void()> fn) { go(std::move(fn)); });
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
  for (;;) {
    std::size_t n = 0;
    try {
      n = conn->readSome(ctx_, buf.data(), buf.size());
    } catch (...) {
      break;
    }
    if (n == 0) break;
    try {
      peer_->writeMessage(ctx_, "forward.data", request_id, protocol::ForwardData{id, Bytes{buf.substr(0, n)}});
    } catch (...) {
      break;
    }
  }
  closeForward(id, writer.get());
  writer->close();
  writeQuietly(*peer_, ctx_, "forward.close", request_id, toJsonValue(protocol::ForwardClose{id, ""}));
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
    closeForward(req.connection_id, f.get());
  }
}

void Session::closeForward(const std::string& connection_id) { closeForward(connection_id, nullptr); }

void Session::closeForward(const std::string& connection_id, const ForwardConnection* only) {
  std::shared_ptr<ForwardConnection> f;
  {
    std::lock_guard lock(forward_mu);
    auto it = forwards.find(connection_id);
    if (it == forwards.end()) return;
    // A later forward that took the identifier again is not this one's to close.
    if (only && it->second.get() != only) return;
    f = std::move(it->second);
    forwards.erase(it);
  }
  f->close();
}

}  // namespace zorv::agent
