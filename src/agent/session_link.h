// What a capability handler uses of the session it serves: the request
// registry, the writer to the parent, the task group and the cleanup
// evidence. Handlers hold this and nothing else of the session.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "protocol/peer.h"

namespace zorv::agent {

class Agent;
class TerminationEvidence;

class SessionLink {
 public:
  virtual ~SessionLink() = default;

  virtual Agent& agent() = 0;
  // Ends when the session closes.
  virtual const Context& ctx() const = 0;
  virtual protocol::MessageWriter& peer() = 0;

  // A request context for a long request; nothing when the id is running.
  virtual std::optional<Context> register_(const std::string& request_id) = 0;
  virtual void unregister(const std::string& request_id) = 0;
  // Writes "error" for the request under the session's context; a failed
  // write is ignored.
  virtual void sendError(const std::string& request_id, const std::string& message) = 0;
  void sendError(const std::string& request_id, const std::exception_ptr& err) {
    sendError(request_id, messageOf(err));
  }
  // Writes a reply of the type for the request under the session's context;
  // a failed write is ignored.
  virtual void reply(const std::string& type, const std::string& request_id, const Json& payload) = 0;

  // Runs fn on a task counted in the session's group, with the group's
  // context; the session waits for it before it goes away.
  virtual void go(std::function<void(const Context&)> fn) = 0;
  void go(std::function<void()> fn) {
    go([fn = std::move(fn)](const Context&) { fn(); });
  }

  // Process trees the session could not prove gone, for the claim cleanup.
  virtual TerminationEvidence& evidence() = 0;
  // The bound claim's session identifier, which marks what runs for it.
  virtual const std::string& claimSession() const = 0;
};

}  // namespace zorv::agent
