// What to do about a client that a request did not reach, as the fleet
// inventory tells it: the next step that `exec`, `job start`, `pull` and
// `sync` name after their cause.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"

namespace zorv::cli {

// Whether the command claims the client itself (`sync` does), so that no
// claim is to be made first.
enum class ClaimStep { kNamed, kLeftOut };

// The next step for a client that a request did not reach: while the
// daemon says it has no relay connection, "the parent daemon's relay
// connection is down and it reconnects by itself; once `zorv parent status`
// shows "Relay connected: true", run the command again"; else read from the
// fleet inventory: "see the enrolled clients with `zorv clients`", "claim it
// with `zorv session claim <client>`, then run the command again" (unless
// left out) or "start `zorv client run` on it, then run the command again";
// "" when the inventory explains nothing or cannot be read.
std::string nextStepFor(const std::string& client, ClaimStep claim = ClaimStep::kNamed);

// Runs send: one request to client and the reading of its reply. An answer
// that refused it (a ReplyError, before ctx ended) for which nextStepFor
// names a step is thrown as "<what> did not reach client <quoted client>:
// <cause>; <step>", unless may_have_reached (when given) says that the
// request may have got to the client by then: the client was lost while it
// ran, "<what> outcome unknown: client <quoted client> was lost while the
// <what> ran; run `zorv <what>` again". Every other failure as it came.
void explainUnreached(const Context& ctx, std::string_view what, const std::string& client, ClaimStep claim,
                      const std::function<void()>& send, const std::function<bool()>& may_have_reached = {});

}  // namespace zorv::cli
