// The agent's dispatch table: one row per operation a parent may send, each
// handing the decoded payload to the session's handler of that capability.
#pragma once

#include "protocol/envelope.h"

namespace zorv::agent {

class Session;

// Dispatches a routed envelope that passed the route check to its handler;
// a payload that does not decode, or an unknown type, answers "error".
void handleFleetEnvelope(Session& s, const protocol::Envelope& env);

}  // namespace zorv::agent
