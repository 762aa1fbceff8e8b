#include "agent/session.h"

#include "agent/agent.h"
#include "core/text.h"
#include "protocol/exec.h"

namespace zorv::agent {

Session::Session(Agent& agent, std::shared_ptr<protocol::MessageWriter> writer, const Context& conn_ctx)
    : agent_(agent), peer_(std::move(writer)), ctx_(conn_ctx.child()), group_(std::make_unique<TaskGroup>(ctx_)) {}

Session::~Session() { close(); }

std::shared_ptr<Session> Session::newSession(Agent& agent, std::shared_ptr<protocol::MessageWriter> writer,
                                             const Context& conn_ctx) {
  std::shared_ptr<Session> s(new Session(agent, std::move(writer), conn_ctx));
  std::weak_ptr<Session> weak = s;
  s->unsubscribe_jobs_ = agent.jobs().subscribe([weak](const protocol::JobRecord& record, Recovered recovered) {
    auto self = weak.lock();
    if (!self) return;
    try {
      self->peer_->writeMessage(self->ctx_, "job.update", "", protocol::JobUpdate{record, recovered == Recovered::kYes});
    } catch (...) {
      // the record stays retained and is replayed on the next binding
    }
  });
  return s;
}

std::optional<Context> Session::register_(const std::string& request_id) {
  std::lock_guard lock(requests_mu_);
  if (requests_.count(request_id)) return std::nullopt;
  Context c = ctx_.child();
  requests_.emplace(request_id, c);
  return c;
}

void Session::unregister(const std::string& request_id) {
  std::lock_guard lock(requests_mu_);
  requests_.erase(request_id);
}

void Session::cancel(const std::string& target_request_id) {
  std::optional<Context> target;
  {
    std::lock_guard lock(requests_mu_);
    auto it = requests_.find(target_request_id);
    if (it == requests_.end()) return;
    target = it->second;
  }
  agent_.logger().info("remote request cancelled", {{"request_id", target_request_id}});
  target->cancel();
}

void Session::sendError(const std::string& request_id, const std::string& message) {
  try {
    peer_->writeMessage(ctx_, "error", request_id, protocol::Error{message});
  } catch (...) {
  }
}

void Session::reply(const std::string& type, const std::string& request_id, const Json& payload) {
  try {
    peer_->writeMessage(ctx_, type, request_id, payload);
  } catch (...) {
    // the peer is gone; the state change stands
  }
}

void Session::go(std::function<void(const Context&)> fn) { group_->go(std::move(fn)); }

void Session::close() {
  if (unsubscribe_jobs_) {
    unsubscribe_jobs_();
    unsubscribe_jobs_ = nullptr;
  }
  ctx_.cancel();
  {
    std::lock_guard lock(requests_mu_);
    for (auto& [id, c] : requests_) c.cancel();
  }
  forwards_.closeAll();
  int stopped = control_.stopAll("agent disconnected");
  if (stopped > 0) {
    agent_.logger().info("desktop control sessions stopped", {{"count", stopped}, {"reason", "agent disconnected"}});
  }
  group_->wait();
  files_.cleanupPushDirectories();
}

protocol::CleanupResult Session::cleanup(const std::string& reason) {
  protocol::CleanupResult result;
  result.reason = reason;
  {
    std::lock_guard lock(requests_mu_);
    result.cancelled_requests = static_cast<std::int64_t>(requests_.size());
  }
  result.closed_forwards = static_cast<std::int64_t>(forwards_.count());
  result.closed_control_sessions = control_.activeCount(Time::now());
  close();
  evidence_.report(result);
  return result;
}

bool Session::commandCleanupReconciled() { return evidence_.reconciled(agent_.jobs()); }

}  // namespace zorv::agent
