#include "agent/session.h"

#include <filesystem>

#include "agent/agent.h"
#include "core/text.h"
#include "protocol/exec.h"
#include "protocol/inventory.h"

namespace zorv::agent {

namespace fs = std::filesystem;

Session::Session(Agent& agent, std::shared_ptr<protocol::MessageWriter> writer, const Context& conn_ctx)
    : agent_(agent), peer_(std::move(writer)), ctx_(conn_ctx.child()), group_(std::make_unique<TaskGroup>(ctx_)) {}

Session::~Session() { close(); }

std::shared_ptr<Session> Session::newSession(Agent& agent, std::shared_ptr<protocol::MessageWriter> writer,
                                             const Context& conn_ctx) {
  std::shared_ptr<Session> s(new Session(agent, std::move(writer), conn_ctx));
  std::weak_ptr<Session> weak = s;
  s->unsubscribeJobs_ = agent.jobs().subscribe([weak](const protocol::JobRecord& record, bool recovered) {
    auto self = weak.lock();
    if (!self) return;
    try {
      self->peer_->writeMessage(self->ctx_, "job.update", "", protocol::JobUpdate{record, recovered});
    } catch (...) {
      // the record stays retained and is replayed on the next binding
    }
  });
  return s;
}

std::optional<Context> Session::register_(const std::string& request_id) {
  std::lock_guard lock(jobsMu_);
  if (jobs_.count(request_id)) return std::nullopt;
  Context c = ctx_.child();
  jobs_.emplace(request_id, c);
  return c;
}

void Session::unregister(const std::string& request_id) {
  std::lock_guard lock(jobsMu_);
  jobs_.erase(request_id);
}

void Session::cancel(const std::string& target_request_id) {
  std::optional<Context> target;
  {
    std::lock_guard lock(jobsMu_);
    auto it = jobs_.find(target_request_id);
    if (it == jobs_.end()) return;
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

void Session::sendError(const std::string& request_id, const std::exception_ptr& err) {
  sendError(request_id, messageOf(err));
}

void Session::reply(const std::string& type, const std::string& request_id, const Json& payload) {
  try {
    peer_->writeMessage(ctx_, type, request_id, payload);
  } catch (...) {
    // the peer is gone; the state change stands
  }
}

void Session::go(std::function<void()> fn) {
  group_->go([fn = std::move(fn)](const Context&) { fn(); });
}

int stopAllControlSessions(std::map<std::string, protocol::ControlSessionRecord>& sessions,
                           const std::string& reason) {
  Time now = Time::now();
  int stopped = 0;
  for (auto& [id, record] : sessions) {
    if (!record.active) continue;
    record.active = false;
    record.stopped_at = now;
    record.stop_reason = reason;
    ++stopped;
  }
  return stopped;
}

void Session::close() {
  if (unsubscribeJobs_) {
    unsubscribeJobs_();
    unsubscribeJobs_ = nullptr;
  }
  ctx_.cancel();
  {
    std::lock_guard lock(jobsMu_);
    for (auto& [id, c] : jobs_) c.cancel();
  }
  {
    std::lock_guard lock(forward_mu);
    for (auto& [id, conn] : forwards) conn->close();
    forwards.clear();
  }
  int stopped;
  {
    std::lock_guard lock(control_mu);
    stopped = stopAllControlSessions(control_sessions, "agent disconnected");
  }
  if (stopped > 0) {
    agent_.logger().info("desktop control sessions stopped", {{"count", stopped}, {"reason", "agent disconnected"}});
  }
  group_->wait();
  cleanupPushDirectories();
}

bool Session::cleanupPushDirectories() {
  std::lock_guard lock(push_mu);
  std::vector<std::string> kept;
  for (const auto& dir : push_dirs) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      agent_.logger().warn("temporary push cleanup failed", {{"error", "remove " + dir + ": " + ec.message()}});
      kept.push_back(dir);
    }
  }
  push_dirs = std::move(kept);
  return push_dirs.empty();
}

protocol::CleanupResult Session::cleanup(const std::string& reason) {
  protocol::CleanupResult result;
  result.reason = reason;
  {
    std::lock_guard lock(jobsMu_);
    result.cancelled_requests = static_cast<std::int64_t>(jobs_.size());
  }
  {
    std::lock_guard lock(forward_mu);
    result.closed_forwards = static_cast<std::int64_t>(forwards.size());
  }
  {
    std::lock_guard lock(control_mu);
    Time now = Time::now();
    for (const auto& [id, record] : control_sessions) {
      if (record.active && (record.expires_at.isZero() || record.expires_at > now)) ++result.closed_control_sessions;
    }
  }
  close();
  std::lock_guard lock(termination_mu);
  result.termination_verified = !termination_failed;
  if (termination_failed) {
    result.error = unverified_pids.empty() ? "command process-tree termination could not be verified"
                                          : "remaining command process IDs: " + formatIntList(unverified_pids);
  }
  return result;
}

bool Session::commandCleanupReconciled() {
  std::lock_guard lock(termination_mu);
  if (!termination_failed) return true;
  if (cleanup_identity_missing || command_cleanup_ids.empty()) return false;
  return agent_.jobs().allVerified(command_cleanup_ids);
}

void Session::recordUnverifiedTermination(const std::vector<int>& remaining) {
  std::lock_guard lock(termination_mu);
  termination_failed = true;
  unverified_pids.insert(unverified_pids.end(), remaining.begin(), remaining.end());
}

}  // namespace zorv::agent
