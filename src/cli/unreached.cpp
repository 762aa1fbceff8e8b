#include "cli/unreached.h"

#include "cli/daemon_client.h"
#include "cli/inventory.h"
#include "cli/operation.h"
#include "core/text.h"

namespace zorv::cli {

namespace {

// Whether the daemon says it has no relay connection now; false when it
// cannot be asked.
bool parentCutOff() {
  try {
    Json health;
    v12ControlJSON(Context(), "GET", fleetapi::kDaemonHealthPath, nullptr, &health);
    return health.is_object() && health.contains("connected") && health["connected"] == false;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string nextStepFor(const std::string& client, ClaimStep claim) {
  // Nothing reaches any client then, whatever the inventory says of this one.
  if (parentCutOff()) {
    return "the parent daemon's relay connection is down and it reconnects by itself; once `zorv parent status` "
           "shows \"Relay connected: true\", run the command again";
  }
  try {
    fleetapi::MachineAccess api = v12ParentAPI();
    Context ctx = Context().withTimeout(kOperationStatusTimeout);
    auto fleet = api.client.discover(ctx);
    if (!fleet.clients) return "";
    auto matches = matchClients(fleet.clients, client);
    const protocol::Machine* found = matches.first();
    if (!found) return "see the enrolled clients with `zorv clients`";
    if (claim == ClaimStep::kNamed && found->claiming_parent_id != api.profile.device_id) {
      return "claim it with `zorv session claim " + client + "`, then run the command again";
    }
    if (!found->online) return "start `zorv client run` on it, then run the command again";
  } catch (...) {
  }
  return "";
}

void explainUnreached(const Context& ctx, std::string_view what, const std::string& client, ClaimStep claim,
                      const std::function<void()>& send, const std::function<bool()>& may_have_reached) {
  try {
    send();
  } catch (...) {
    auto err = std::current_exception();
    // Only an answer can say the request did not get through; a failure of
    // this side, or after the client answered, is no such answer.
    if (ctx.done() || !is<ReplyError>(err) || is<DaemonStreamEnded>(err)) throw;
    std::string step = nextStepFor(client, claim);
    if (step.empty()) throw;
    if (may_have_reached && may_have_reached()) {
      throw Error(std::string(what) + " outcome unknown: client " + quote(client) + " was lost while the " +
                      std::string(what) + " ran; run `zorv " + std::string(what) + "` again",
                  err);
    }
    throw Error(std::string(what) + " did not reach client " + quote(client) + ": " + messageOf(err) + "; " + step,
                err);
  }
}

}  // namespace zorv::cli
