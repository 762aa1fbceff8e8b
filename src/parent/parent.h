// The parent daemon: the parts below wired together and run until it is
// asked to stop.
//   RelayLink           the one relay connection (relay_link.h)
//   PendingTable        relay replies routed to waiting requests (pending.h)
//   ClientDirectory     the fleet's clients by identifier or name (clients.h)
//   Syncer              repository syncs (sync.h)
//   Forwarder           port forwards (forward.h)
//   DashboardOperations what the relay's dashboard asks (dashboard.h)
//   ControlApi          the loopback control API (control_api.h)
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "fleetapi/client.h"
#include "fleetstate/profile.h"
#include "parent/clients.h"
#include "parent/control_api.h"
#include "parent/dashboard.h"
#include "parent/forward.h"
#include "parent/options.h"
#include "parent/pending.h"
#include "parent/relay_link.h"
#include "parent/sync.h"
#include "protocol/envelope.h"

namespace zorv::parent {

// How long a starting daemon waits for the health reply of the daemon that
// the runtime file names.
inline constexpr std::chrono::nanoseconds kRunningDaemonProbeTimeout = 3s;

// Throws the address splitter's error or "parent control listener must use a
// loopback address". "localhost" in any letter case is accepted; other names
// are never resolved.
void requireLoopback(const std::string& address);

class Parent {
 public:
  // Loads the parent enrollment, checks the control address, builds the
  // relay client, proves the repository registry readable and makes the
  // control token. Throws the failure of any of these unchanged, or Error
  // when the runtime file names a daemon that answers its health route.
  static std::unique_ptr<Parent> New(Options options);
  ~Parent();
  Parent(const Parent&) = delete;
  Parent& operator=(const Parent&) = delete;

  // Runs until ctx ends or a local shutdown request arrives (both return
  // normally), or throws "listen on parent control address %s: <cause>", the
  // runtime writer's failure, or the HTTP server's failure.
  void run(const Context& ctx);

  const std::string& controlToken() const { return control_.token(); }
  const fleetstate::MachineProfile& profile() const { return basics_.profile; }
  SyncBaseStore& syncBases() { return syncer_.syncBases(); }

  // Routes one envelope from the relay: a dashboard operation starts, a
  // client's hello ends what waits on that client, a reply goes to its
  // waiter.
  void dispatch(protocol::Envelope e);

 private:
  Parent(Options options, fleetstate::LoadedProfile loaded);

  // Ends run: a local shutdown request.
  void requestStop();
  // Ends what waits on the client whose hello says it connected again.
  void clientReconnected(const protocol::Envelope& hello);

  Options options_;
  const DaemonBasics basics_;
  const fleetapi::Client api_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;

  // In the order they need each other; each goes before what it uses.
  PendingTable pending_;
  RelayLink link_;
  ClientDirectory clients_;
  Syncer syncer_;
  Forwarder forwarder_;
  DashboardOperations dashboard_;
  ControlApi control_;
};

}  // namespace zorv::parent
