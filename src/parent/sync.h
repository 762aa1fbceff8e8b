// Repository sync from the parent: POST /v12/control/sync, and the sync a
// dashboard asks for, each one try or two when the client refuses a delta.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/context.h"
#include "fleetapi/client.h"
#include "fleetstate/repos.h"
#include "net/httpserver.h"
#include "parent/clients.h"
#include "parent/options.h"
#include "parent/pending.h"
#include "parent/relay_link.h"
#include "parent/syncbase.h"
#include "protocol/sync.h"
#include "snapshot/manifest.h"

namespace zorv::parent {

// The body of POST /v12/control/sync.
struct SyncRequest {
  std::string client;
  std::string repo_id;
  bool full = false;
  bool tracked_only = false;
};

// Where a sync try writes its lines: one envelope a line, flushed at once.
// Failures to write are the sink's to ignore.
using LineSink = std::function<void(const protocol::Envelope&)>;

// What one sync try ends with when the client answered.
struct SyncOutcome {
  // The client's result; "destination" is the daemon's own.
  protocol::SyncResult result;
  // The manifest of the snapshot this try built.
  snapshot::Manifest manifest;
  bool needs_full = false;
};

// Throws the registry's failure, "repository <quoted name> was not found" or
// "repository <quoted name> is removed".
fleetstate::Repo activeRepo(const std::string& ref);

// Why a sync does not start on a claim the relay queued, and what to do:
// the relay's own text for it (when it gave one), that the claim waits at
// the relay, and the commands that show and end what holds the client, as
// typed with ref.
std::string queuedClaimMessage(const std::string& ref, const fleetapi::ClaimResult& claim);

class Syncer {
 public:
  Syncer(const DaemonBasics& basics, const fleetapi::Client& api, RelayLink& link, PendingTable& pending,
         ClientDirectory& clients);

  // POST /v12/control/sync.
  void handleSync(net::ServerRequest& req, net::ResponseWriter& res);

  // A sync within claim: one try, and one full try more when the client
  // refuses a delta; a clean result stores the applied manifest as the new
  // base. A failed try is written to emit as one "error" line, never thrown.
  void runSync(const Context& ctx, const LineSink& emit, const protocol::Machine& client, const protocol::Claim& claim,
               const fleetstate::Repo& repo, bool full_first, bool tracked_only);

  SyncBaseStore& syncBases() { return sync_bases_; }

 private:
  // The client's one sync at a time: a sync takes the client's turn first,
  // waiting, after one "waiting" progress line to emit, while an earlier
  // sync (or the client's work on one whose caller went away) holds it.
  // The turn is given back when the last holder lets it go. Throws ctx's
  // error when ctx ends first.
  std::shared_ptr<void> takeSyncTurn(const Context& ctx, const std::string& client_id,
                                     const std::function<void()>& on_wait);

  // One sync try: build a snapshot (a delta against the stored base unless
  // full or none is stored), upload it, send "sync.start" within the claim
  // and stream every line to emit until the client's "sync.result". A delta
  // refused with needs_full returns without writing the result. Throws what
  // ended the try before a result: the temporary directory, the base, the
  // build, the archive, the upload, "request ID is already pending", "parent
  // is not connected to the ZORV relay", the context's error, "relay
  // disconnected", an undecodable result, or the client's "error" message.
  //
  // A caller that goes away once "sync.start" is sent leaves the client
  // applying: the result is then awaited in the background, still holding
  // turn, and a clean one stores its manifest as the base.
  SyncOutcome syncAttempt(const Context& ctx, const LineSink& emit, const protocol::Machine& client,
                          const protocol::Claim& claim, const fleetstate::Repo& repo, bool full, bool tracked_only,
                          const std::shared_ptr<void>& turn);

  const DaemonBasics& basics_;
  const fleetapi::Client& api_;
  RelayLink& link_;
  PendingTable& pending_;
  ClientDirectory& clients_;
  SyncBaseStore sync_bases_;

  // Clients with a sync under way (takeSyncTurn).
  std::mutex turns_mu_;
  std::condition_variable turns_cv_;
  std::set<std::string> syncing_;
  // Results of syncs whose caller went away; only the daemon's end cancels
  // them. Last, so it goes first.
  TaskGroup abandoned_syncs_{Context()};
};

}  // namespace zorv::parent
