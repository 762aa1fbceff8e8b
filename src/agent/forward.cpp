#include "agent/forward.h"

#include <vector>

#include "agent/agent.h"
#include "agent/session_link.h"
#include "core/alloc.h"
#include "core/text.h"

namespace zorv::agent {

namespace {

void writeQuietly(protocol::MessageWriter& peer, const Context& ctx, const std::string& type,
                  const std::string& request_id, const Json& payload) {
  try {
    peer.writeMessage(ctx, type, request_id, payload);
  } catch (...) {
  }
}

}  // namespace

void ForwardHandler::openForward(const std::string& request_id, const protocol::ForwardOpen& req) {
  try {
    net::requireLoopbackEndpoint(req.remote, kForwardEndpointRule);
  } catch (...) {
    session_.sendError(request_id, std::current_exception());
    return;
  }
  std::shared_ptr<net::TcpConnection> conn;
  try {
    conn = net::TcpConnection::connect(session_.ctx(), req.remote, kForwardDialTimeout);
  } catch (...) {
    session_.sendError(request_id,
                       "connect child loopback endpoint " + req.remote + ": " + messageOf(std::current_exception()));
    return;
  }
  const std::string id = req.connection_id;
  std::shared_ptr<ForwardWriter> writer;
  std::string refusal;
  {
    std::lock_guard lock(mu_);
    if (forwards_.count(id)) {
      refusal = "forward connection ID is already active";
    } else if (forwards_.size() >= kMaxForwardsPerSession) {
      refusal = "maximum of 16 forward connections reached";
    } else {
      if (!budget_) budget_ = std::make_shared<ByteBudget>(kForwardSessionQueueBytes);
      ForwardQueueLimits limits{kForwardQueueBytes, budget_};
      if (session_.agent().options().forward_queue_bytes > 0) {
        limits.forward_bytes = static_cast<std::size_t>(session_.agent().options().forward_queue_bytes);
      }
      auto failed = std::make_shared<ForwardConnection*>(nullptr);
      writer = ForwardWriter::newForwardWriter(
          session_.ctx(), conn, session_.agent().options().forward_write_timeout,
          [this, request_id, id, failed] {
            session_.agent().logger().warn(
                "forward local write failed",
                {{"request_id", request_id}, {"connection_id", id}, {"cause", "write_deadline_or_io"}});
            // The close goes first, as in pumpForward.
            auto limit = session_.ctx().withTimeout(kForwardCloseSendTimeout);
            writeQuietly(session_.peer(), limit, "forward.close", request_id,
                         toJsonValue(protocol::ForwardClose{id, (*failed)->abortReason()}));
            takeForward(id, *failed);
          },
          [this](std::function<void()> fn) { session_.go(std::move(fn)); }, std::move(limits));
      *failed = writer.get();
      forwards_[id] = writer;
    }
  }
  if (!refusal.empty()) {
    conn->close();
    session_.sendError(request_id, refusal);
    return;
  }
  session_.agent().logger().info("forward connection opened",
                                 {{"request_id", request_id}, {"connection_id", id}, {"remote", req.remote}});
  writeQuietly(session_.peer(), session_.ctx(), "forward.opened", request_id, toJsonValue(protocol::ForwardOpened{id}));
  session_.go([this, request_id, id, conn, writer] { pumpForward(request_id, id, conn, writer); });
}

void ForwardHandler::pumpForward(const std::string& request_id, const std::string& id,
                                 const std::shared_ptr<net::TcpConnection>& conn,
                                 const std::shared_ptr<ForwardConnection>& writer) {
  std::string buf(kForwardReadBytes, '\0');
  std::string failure;  // what the service sent did not all reach the parent
  for (;;) {
    std::size_t n = 0;
    // Not under the session's context, whose end would close the stream in
    // order; the writer ends with the session and resets the connection.
    try {
      n = conn->readSome(Context::background(), buf.data(), buf.size());
    } catch (...) {
      failure = "read from forward local endpoint failed: " + messageOf(std::current_exception());
      break;
    }
    if (n == 0) break;
    try {
      session_.peer().writeMessage(session_.ctx(), "forward.data", request_id,
                                   protocol::ForwardData{id, Bytes{buf.substr(0, n)}});
    } catch (...) {
      failure = "send forward data failed: " + messageOf(std::current_exception());
      break;
    }
  }
  if (failure.empty()) {
    // The service ended its side: so does this forward, toward the parent,
    // while the parent's bytes still go to the service until the parent
    // ends its side too. Then both sides have ended and the connection
    // closes in order, all read.
    if (writer->abortReason().empty()) {
      writeQuietly(session_.peer(), session_.ctx(), "forward.close", request_id,
                   toJsonValue(protocol::ForwardClose{id, ""}));
    }
    writer->waitWritten();
    writer->close();
  } else {
    writer->abortAfterFailure(failure);
  }
  // Bytes that were dropped: the parent resets its side too. The close goes
  // before the forward leaves the table, so no "not active" answer to data
  // still on its way can overtake it.
  if (std::string reason = writer->abortReason(); !reason.empty()) {
    writeQuietly(session_.peer(), session_.ctx(), "forward.close", request_id,
                 toJsonValue(protocol::ForwardClose{id, reason}));
  }
  takeForward(id, writer.get());
  // What waited for a slow service goes back now, while other forwards stay
  // open. The budget was made before this forward opened and never changes.
  releaseAfterFall(*budget_);
}

void ForwardHandler::writeForward(const std::string& request_id, const protocol::ForwardData& req) {
  auto f = findForward(req.connection_id);
  if (!f) {
    session_.sendError(request_id, "forward connection " + quote(req.connection_id) + " is not active");
    return;
  }
  try {
    f->enqueue(req.data.data);
  } catch (...) {
    // A forward that ended stays in the table until its "forward.close" is
    // sent; what arrives until then is dropped.
    if (!f->abortReason().empty()) return;
    session_.agent().logger().warn("forward local queue rejected data", {{"request_id", request_id},
                                                                         {"connection_id", req.connection_id},
                                                                         {"cause", "closed_or_full_or_oversize"}});
    f->abort(messageOf(std::current_exception()));
  }
}

void ForwardHandler::closeForward(const std::string& connection_id, const std::string& error) {
  auto f = findForward(connection_id);
  if (!f) return;
  // Its reader takes the forward out once the close toward the parent is sent.
  if (error.empty()) {
    f->finish();
  } else {
    f->abort("the parent ended the forward: " + error);
  }
}

std::shared_ptr<ForwardConnection> ForwardHandler::findForward(const std::string& connection_id) const {
  std::lock_guard lock(mu_);
  auto it = forwards_.find(connection_id);
  return it == forwards_.end() ? nullptr : it->second;
}

std::shared_ptr<ForwardConnection> ForwardHandler::takeForward(const std::string& connection_id,
                                                               const ForwardConnection* only) {
  std::lock_guard lock(mu_);
  auto it = forwards_.find(connection_id);
  if (it == forwards_.end()) return nullptr;
  // A later forward that took the identifier again is not this one's to close.
  if (only && it->second.get() != only) return nullptr;
  auto f = std::move(it->second);
  forwards_.erase(it);
  return f;
}

std::size_t ForwardHandler::count() const {
  std::lock_guard lock(mu_);
  return forwards_.size();
}

std::size_t ForwardHandler::resetAll(const std::string& reason) {
  std::vector<std::shared_ptr<ForwardConnection>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, f] : forwards_) open.push_back(f);
  }
  // Each reader then sends its "forward.close" and takes its forward out.
  for (auto& f : open) f->abort(reason);
  return open.size();
}

void ForwardHandler::closeAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, conn] : forwards_) conn->abort(std::string(kForwardSessionEnded));
  forwards_.clear();
}

}  // namespace zorv::agent
