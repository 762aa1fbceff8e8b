#include "agent/session.h"

#include <filesystem>

#include "agent/agent.h"
#include "core/text.h"
#include "protocol/exec.h"
#include "protocol/inventory.h"

namespace zorv::agent {

namespace fs = std::filesystem;

session::session(Agent& agent, std::shared_ptr<protocol::MessageWriter> writer, const Context& conn_ctx)
    : agent_(agent), peer_(std::move(writer)), ctx_(conn_ctx.child()), group_(std::make_unique<TaskGroup>(ctx_)) {}

session::~session() { close(); }

std::shared_ptr<session> session::newSession(Agent& agent, std::shared_ptr<protocol::MessageWriter> writer,
                                             const Context& conn_ctx) {
  std::shared_ptr<session> s(new session(agent, std::move(writer), conn_ctx));
  std::weak_ptr<session> weak = s;
  s->unsubscribeJobs_ = agent.jobs().subscribe([weak](const protocol::JobRecord& record, bool recovered) {
    auto self = weak.lock();
    if (!self) return;
    try {
      self->peer_->WriteMessage(self->ctx_, "job.update", "", protocol::JobUpdate{record, recovered});
    } catch (...) {
      // the record stays retained and is replayed on the next binding
    }
  });
  return s;
}

std::optional<Context> session::register_(const std::string& request_id) {
  std::lock_guard lock(jobsMu_);
  if (jobs_.count(request_id)) return std::nullopt;
  Context c = ctx_.child();
  jobs_.emplace(request_id, c);
  return c;
}

void session::unregister(const std::string& request_id) {
  std::lock_guard lock(jobsMu_);
  jobs_.erase(request_id);
}

void session::cancel(const std::string& target_request_id) {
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

void session::sendError(const std::string& request_id, const std::string& message) {
  try {
    peer_->WriteMessage(ctx_, "error", request_id, protocol::Error{message});
  } catch (...) {
  }
}

void session::sendError(const std::string& request_id, const std::exception_ptr& err) {
  sendError(request_id, message_of(err));
}

void session::reply(const std::string& type, const std::string& request_id, const Json& payload) {
  try {
    peer_->WriteMessage(ctx_, type, request_id, payload);
  } catch (...) {
    // the peer is gone; the state change stands
  }
}

void session::go(std::function<void()> fn) {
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

void session::close() {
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
    std::lock_guard lock(forwardMu);
    for (auto& [id, conn] : forwards) conn->Close();
    forwards.clear();
  }
  int stopped;
  {
    std::lock_guard lock(controlMu);
    stopped = stopAllControlSessions(controlSessions, "agent disconnected");
  }
  if (stopped > 0) {
    agent_.logger().info("desktop control sessions stopped", {{"count", stopped}, {"reason", "agent disconnected"}});
  }
  group_->wait();
  cleanupPushDirectories();
}

bool session::cleanupPushDirectories() {
  std::lock_guard lock(pushMu);
  std::vector<std::string> kept;
  for (const auto& dir : pushDirs) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      agent_.logger().warn("temporary push cleanup failed", {{"error", "remove " + dir + ": " + ec.message()}});
      kept.push_back(dir);
    }
  }
  pushDirs = std::move(kept);
  return pushDirs.empty();
}

protocol::CleanupResult session::cleanup(const std::string& reason) {
  protocol::CleanupResult result;
  result.reason = reason;
  {
    std::lock_guard lock(jobsMu_);
    result.cancelled_requests = static_cast<std::int64_t>(jobs_.size());
  }
  {
    std::lock_guard lock(forwardMu);
    result.closed_forwards = static_cast<std::int64_t>(forwards.size());
  }
  {
    std::lock_guard lock(controlMu);
    Time now = Time::now();
    for (const auto& [id, record] : controlSessions) {
      if (record.active && (record.expires_at.is_zero() || record.expires_at > now)) ++result.closed_control_sessions;
    }
  }
  close();
  std::lock_guard lock(terminationMu);
  result.termination_verified = !terminationFailed;
  if (terminationFailed) {
    result.error = unverifiedPIDs.empty() ? "command process-tree termination could not be verified"
                                          : "remaining command process IDs: " + format_int_list(unverifiedPIDs);
  }
  return result;
}

bool session::commandCleanupReconciled() {
  std::lock_guard lock(terminationMu);
  if (!terminationFailed) return true;
  if (cleanupIdentityMissing || commandCleanupIDs.empty()) return false;
  return agent_.jobs().allVerified(commandCleanupIDs);
}

void session::recordUnverifiedTermination(const std::vector<int>& remaining) {
  std::lock_guard lock(terminationMu);
  terminationFailed = true;
  unverifiedPIDs.insert(unverifiedPIDs.end(), remaining.begin(), remaining.end());
}

}  // namespace zorv::agent
