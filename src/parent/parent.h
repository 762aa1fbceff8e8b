// The parent daemon: its one relay connection, the loopback control API that
// commands reach it through, the routing of relay replies to waiting
// requests, and the relay pass-through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/time.h"
#include "core/version.h"
#include "fleetapi/client.h"
#include "fleetstate/profile.h"
#include "fleetstate/repos.h"
#include "net/httpserver.h"
#include "net/tcp.h"
#include "net/json_api.h"
#include "parent/framing.h"
#include "parent/pending.h"
#include "net/router.h"
#include "parent/syncbase.h"
#include "protocol/inventory.h"
#include "protocol/peer.h"
#include "protocol/sync.h"
#include "snapshot/manifest.h"

namespace zorv::parent {

using namespace std::chrono_literals;

inline constexpr std::string_view kDefaultControlListen = "127.0.0.1:8788";
inline constexpr std::string_view kVersion = kProgramVersion;
// Graceful HTTP shutdown when the daemon stops.
inline constexpr std::chrono::nanoseconds kShutdownGrace = 10s;
// How long a snapshot may take to build before its progress is reported.
inline constexpr std::chrono::nanoseconds kPreparingProgressInterval = 1s;
// Bytes of a refused handshake's body that make its error text.
inline constexpr std::size_t kHandshakeBodyLimit = 4096;
// How long the inventory fetched to resolve an operation's client is reused:
// a burst of commands pays for one inventory call, not one each.
inline constexpr std::chrono::nanoseconds kClientCacheTTL = 5s;
// Time allowed for the "cancel" of an operation whose caller went away.
inline constexpr std::chrono::nanoseconds kCancelSendTimeout = 3s;
// While operations wait on clients, the relay's inventory is read this
// often; an operation of a client that went offline or is no longer claimed
// by this parent is ended, so that its caller does not wait forever.
inline constexpr std::chrono::nanoseconds kFleetWatchPeriod = 3s;
inline constexpr std::chrono::nanoseconds kFleetWatchRequestTimeout = 10s;
// Dashboard operations: the limit of a whole operation, and the time allowed
// for writing one "dashboard.event".
inline constexpr std::chrono::nanoseconds kDashboardOperationTimeout = 2h;
inline constexpr std::chrono::nanoseconds kDashboardEventTimeout = 10s;
// A dashboard sync holds its lines until it ends. A sync that ends within
// the operation's limit writes a few MB at most (a preparing report a second,
// a transfer report per chunk and retry); the bound stops only a client that
// floods progress, and ends that sync like the control API's queue overflow.
inline constexpr std::size_t kMaxDashboardSyncBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kDashboardRequiredMessage = "dashboard operation type and terminal types are required";
// Time allowed for the closing handshake at shutdown.
inline constexpr std::chrono::nanoseconds kCloseHandshakeTimeout = 5s;
// How long a starting daemon waits for the health reply of the daemon that
// the runtime file names.
inline constexpr std::chrono::nanoseconds kRunningDaemonProbeTimeout = 3s;

// Port forwards: connections bridged at once per forward request, the most
// read from a local connection at a time, and the time allowed for the
// "forward.close" of an ending connection.
inline constexpr std::size_t kMaxBridgedConnections = 16;
inline constexpr std::size_t kForwardReadBytes = 32768;
inline constexpr std::chrono::nanoseconds kForwardCloseTimeout = 2s;
// A parent-side program that stops reading while the client keeps sending
// ends its connection after this, rather than holding the bridge forever.
inline constexpr std::chrono::nanoseconds kForwardLocalWriteTimeout = 10s;
// A bridge whose program reads the client's replies slower than they come
// reads nothing more from that program while this many replies wait, so
// what it sent cannot come back faster than the program takes it. The rest
// of the waiter's queue holds what is already on its way.
inline constexpr std::size_t kForwardReplyBacklog = 32;
// The backlog sees only what has come back, while megabytes can be on
// their way in the sockets between here and the client's service, all of
// which would land in the waiter's queue at once. So a bridge also reads
// nothing more while more than kForwardReplyLagBytes of what it sent have
// not come back to the program, unless the program clearly gets back far
// less than it sends (more than kForwardReplyFreeBytes beyond twice what
// came back). A wait ends when no reply has come for kForwardReplyStall,
// and waits again only once replies come again: a service that waits for
// more input is never kept waiting.
inline constexpr std::int64_t kForwardReplyLagBytes = 2 << 20;
inline constexpr std::int64_t kForwardReplyFreeBytes = 8 << 20;
inline constexpr std::chrono::milliseconds kForwardReplyStall{100};

// Only words whose operations this daemon carries.
inline constexpr std::string_view kCapabilities[] = {"claim", "sync", "exec", "jobs", "files", "forward", "desktop"};

// Waits and clocks of the daemon, replaceable by tests.
struct Timing {
  // Sleeps d unless ctx ends first; returns whether the whole time passed.
  std::function<bool(const Context&, std::chrono::nanoseconds)> sleep;
  std::function<Context::Clock::time_point()> now;
  std::chrono::nanoseconds keep_alive_interval = protocol::kKeepAliveInterval;
  std::chrono::nanoseconds shutdown_grace = kShutdownGrace;
  // How often the relay's inventory is read while operations wait.
  std::chrono::nanoseconds fleet_watch_period = kFleetWatchPeriod;
  // Snapshot preparation is reported no sooner than this after it began, and
  // at most this often.
  std::chrono::nanoseconds preparing_progress_interval = kPreparingProgressInterval;
  // The limit of one dashboard operation.
  std::chrono::nanoseconds dashboard_operation_timeout = kDashboardOperationTimeout;
};

struct Options {
  // host:port of the control API; empty means 127.0.0.1:8788.
  std::string control_listen;
  // Where the daemon logs; none means a text logger on standard error.
  std::optional<zorv::Logger> logger;
  Timing timing;
  // The most a dashboard sync may hold of its lines; tests make it small.
  std::size_t dashboard_sync_bytes = kMaxDashboardSyncBytes;
  // Called once the control listener is bound and the runtime file written,
  // with the address the listener reports (the chosen port for port 0).
  std::function<void(const std::string& control_address)> on_started;
};

// The body of POST /v12/control/operation.
struct OperationRequest {
  std::string client;
  std::string type;
  std::optional<Json> payload;  // absent: {} is sent
  std::vector<std::string> terminal_types;
};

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

// Throws the address splitter's error or "parent control listener must use a
// loopback address". "localhost" in any letter case is accepted; other names
// are never resolved.
void requireLoopback(const std::string& address);

// One ended relay connection: how long its read loop lasted and why it ended.
struct Attempt {
  std::chrono::nanoseconds duration{0};
  std::exception_ptr error;
};

// Throws "endpoint <quoted name> is invalid: <cause>", "endpoint port must be nonzero" or
// "endpoint must use a loopback host".
void validateLoopbackEndpoint(const std::string& endpoint);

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

  const std::string& controlToken() const { return control_token_; }
  const fleetstate::MachineProfile& profile() const { return profile_; }

  // --- reply routing --------------------------------------------------------
  PendingRequest addPending(const std::string& request_id, const std::vector<std::string>& terminal_types,
                            const std::string& client_id = "") {
    return pending_.add(request_id, terminal_types, client_id);
  }
  void dispatch(protocol::Envelope e);
  void failPending(const std::string& message) { pending_.failAll(message); }
  // Writes one routed envelope with this parent's fleet and parent
  // identifiers. Throws "parent is not connected to the ZORV relay" or the
  // peer's failure.
  void send(const Context& ctx, const std::string& client_id, const std::string& session_id, const std::string& type,
            const std::string& request_id, const Json& payload);

  // --- relay connection -------------------------------------------------------
  void connectLoop(const Context& ctx);
  Attempt connectOnce(const Context& ctx);
  // Throws "refresh repository registry: <cause>" or the write's failure.
  void sendHello(const Context& ctx, protocol::Peer& peer);
  void closePeer();
  // Throws the registry's failure, "repository <quoted name> was not found" or
  // "repository <quoted name> is removed".
  fleetstate::Repo activeRepo(const std::string& ref);

  // The client a reference names: its identifier, else its only name match
  // without regard to letter case. Throws the relay's failure, "client <quoted name> was
  // not found" or "more than one client is named <quoted name>; use the client ID".
  protocol::Machine resolveClient(const Context& ctx, const std::string& ref);
  // resolveClient through an inventory fetched within kClientCacheTTL; a
  // reference that does not name exactly one client there is looked up
  // afresh. Throws as resolveClient.
  protocol::Machine resolveOperationClient(const Context& ctx, const std::string& ref);
  // A route's client: resolveClient (resolveOperationClient when
  // from_cache), or nothing once a failure has been answered with 404 and why.
  std::optional<protocol::Machine> routeClient(const Context& ctx, const std::string& ref, net::ResponseWriter& res,
                                               bool from_cache = false);
  // Keeps an inventory's clients for resolveOperationClient.
  void rememberClients(const std::vector<protocol::Machine>& clients);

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
                          const std::shared_ptr<void>& turn = nullptr);

  // The client's one sync at a time: a sync takes the client's turn first,
  // waiting, after one "waiting" progress line to emit, while an earlier
  // sync (or the client's work on one whose caller went away) holds it.
  // The turn is given back when the last holder lets it go. Throws ctx's
  // error when ctx ends first.
  std::shared_ptr<void> takeSyncTurn(const Context& ctx, const std::string& client_id,
                                     const std::function<void()>& on_wait);

  // A sync within claim: one try, and one full try more when the client
  // refuses a delta; a clean result stores the applied manifest as the new
  // base. A failed try is written to emit as one "error" line, never thrown.
  void runSync(const Context& ctx, const LineSink& emit, const protocol::Machine& client, const protocol::Claim& claim,
               const fleetstate::Repo& repo, bool full_first, bool tracked_only);

  SyncBaseStore& syncBases() { return *sync_bases_; }

  // --- dashboard operations ---------------------------------------------------
  // Carries out one "dashboard.operation" until its last event; every
  // failure is sent as an error event, never thrown.
  void handleDashboardOperation(const protocol::Envelope& e);
  // The "sync" branch, under the operation's limit.
  void handleDashboardSync(const Context& limit, const protocol::Envelope& e, const protocol::DashboardOperation& op);
  // Writes one "dashboard.event"; a failure is logged and the event dropped.
  void sendDashboardEvent(const protocol::Envelope& e, const protocol::Envelope& event);

  // Why a bridged connection failed, for the caller of the forward:
  // (connection identifier, reason).
  using ForwardFailure = std::function<void(const std::string&, const std::string&)>;
  // Bridges one accepted local connection to remote on the client until
  // either side ends it; always closes local, with a reset when bytes were
  // lost on the way. A connection the client refuses or fails is reported
  // through failed.
  void bridgeForward(const Context& ctx, const std::string& client_id, const std::string& remote,
                     const std::shared_ptr<net::TcpConnection>& local, const ForwardFailure& failed = {});

  // The control API handler: bearer check around the route table.
  net::Handler controlHandler();

 private:
  explicit Parent(Options options);

  void handleHealth(net::ServerRequest& req, net::ResponseWriter& res);
  void handleFleet(net::ServerRequest& req, net::ResponseWriter& res);
  void handleClaim(net::ServerRequest& req, net::ResponseWriter& res);
  void handleRelease(net::ServerRequest& req, net::ResponseWriter& res);
  void handleOperation(net::ServerRequest& req, net::ResponseWriter& res);
  void handleSync(net::ServerRequest& req, net::ResponseWriter& res);
  void handleForward(net::ServerRequest& req, net::ResponseWriter& res);
  void handleShutdown(net::ServerRequest& req, net::ResponseWriter& res);
  void handleRelay(net::ServerRequest& req, net::ResponseWriter& res);
  void refreshHello(const Context& ctx, const std::shared_ptr<protocol::Peer>& peer);
  // Until ctx ends: ends the waiters of clients that were lost.
  void watchFleet(const Context& ctx);

  std::chrono::nanoseconds sinceStart(Context::Clock::time_point start) const;

  Options options_;
  zorv::Logger logger_;
  fleetstate::MachineProfile profile_;
  std::string credential_;
  fleetapi::Client api_;
  std::string control_token_;
  std::unique_ptr<SyncBaseStore> sync_bases_;

  // The last inventory's clients, for resolveOperationClient; one fetch at a time.
  std::mutex clients_mu_;
  std::condition_variable clients_cv_;
  std::optional<std::vector<protocol::Machine>> clients_;
  Context::Clock::time_point clients_at_;
  bool clients_fetching_ = false;

  std::shared_mutex peer_mu_;
  std::shared_ptr<protocol::Peer> peer_;
  Time connected_at_;

  PendingTable pending_;
  net::Router router_;
  std::unique_ptr<net::HttpServer> server_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;

  // Clients with a sync under way (takeSyncTurn).
  std::mutex sync_turns_mu_;
  std::condition_variable sync_turns_cv_;
  std::set<std::string> syncing_;
  // Results of syncs whose caller went away; only the daemon's end cancels them.
  TaskGroup abandoned_syncs_{Context()};

  // Dashboard operations outlive the relay connection and a stopping daemon;
  // only the daemon's end cancels them. Last, so it goes first.
  TaskGroup dashboard_tasks_{Context()};
};

}  // namespace zorv::parent
