// The state of the one parent claim a client connection is bound to: its
// requests, its writer to the parent, its tasks, and one handler for each
// capability.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/control.h"
#include "agent/evidence.h"
#include "agent/exec.h"
#include "agent/files.h"
#include "agent/forward.h"
#include "agent/session_link.h"
#include "agent/sync.h"
#include "core/context.h"
#include "protocol/peer.h"
#include "protocol/sync.h"

namespace zorv::agent {

class Agent;

class Session : public SessionLink {
 public:
  // Builds the session under a child of conn_ctx and subscribes it to the
  // job manager, which replays every finished job as "job.update".
  static std::shared_ptr<Session> newSession(Agent& agent, std::shared_ptr<protocol::MessageWriter> writer,
                                             const Context& conn_ctx);
  ~Session() override;

  Agent& agent() override { return agent_; }
  const Context& ctx() const override { return ctx_; }
  protocol::MessageWriter& peer() override { return *peer_; }
  std::optional<Context> register_(const std::string& request_id) override;
  void unregister(const std::string& request_id) override;
  using SessionLink::sendError;
  void sendError(const std::string& request_id, const std::string& message) override;
  void reply(const std::string& type, const std::string& request_id, const Json& payload) override;
  using SessionLink::go;
  void go(std::function<void(const Context&)> fn) override;
  TerminationEvidence& evidence() override { return evidence_; }
  const std::string& claimSession() const override { return exec_.outcome_route.session_id; }

  // Cancels a registered request; silent when there is none.
  void cancel(const std::string& target_request_id);

  // Ends the session: subscription, contexts, requests, forwards, control
  // sessions, then waits for its tasks and removes push directories.
  void close();
  // The session stage of a claim cleanup: counts, close, command verdict.
  protocol::CleanupResult cleanup(const std::string& reason);
  // Whether every process tree the session could not prove gone was since
  // verified gone.
  bool commandCleanupReconciled();

  ExecHandler& exec() { return exec_; }
  ForwardHandler& forwards() { return forwards_; }
  ControlHandler& control() { return control_; }
  FileHandler& files() { return files_; }
  SyncHandler& sync() { return sync_; }

 private:
  Session(Agent& agent, std::shared_ptr<protocol::MessageWriter> writer, const Context& conn_ctx);

  Agent& agent_;
  std::shared_ptr<protocol::MessageWriter> peer_;
  Context ctx_;
  std::mutex requests_mu_;
  std::map<std::string, Context> requests_;
  std::unique_ptr<TaskGroup> group_;
  std::function<void()> unsubscribe_jobs_;
  TerminationEvidence evidence_;
  ExecHandler exec_{*this};
  ForwardHandler forwards_{*this};
  ControlHandler control_{*this};
  FileHandler files_{*this};
  SyncHandler sync_{*this};
};

}  // namespace zorv::agent
