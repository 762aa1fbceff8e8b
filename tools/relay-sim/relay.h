// The stand-in relay's state and routing: machines known by their bearer
// credential, their inventory records from hellos, claims with queueing,
// cleanup, quarantine and cleanup retries, and the routing of envelopes between a parent and
// the client it has claimed (the first hello of either on a new connection
// included). REST endpoints and test hooks are routes on the Router
// (routes.cpp); later endpoints add routes and state beside these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "protocol/envelope.h"
#include "protocol/inventory.h"
#include "protocol/peer.h"
#include "protocol/sync.h"
#include "tools/relay-sim/caller.h"
#include "tools/relay-sim/operations.h"
#include "tools/relay-sim/routed_text.h"
#include "tools/relay-sim/router.h"

namespace zorv::relaysim {

using namespace std::chrono_literals;

// A queued parent keeps its place this long after its last claim request.
inline constexpr auto kQueueHold = 30s;
// Longest wait_ms a claim request is allowed to block.
inline constexpr auto kMaxClaimWait = 5min;
// Shown as a claim's idle deadline.
inline constexpr auto kClaimIdle = 15min;
// Messages kept per machine and direction for the test hooks.
inline constexpr size_t kMaxLoggedMessages = 10000;
// Bytes that may wait for a daemon before the sender's socket is read again.
inline constexpr size_t kMaxLinkBacklog = 8u << 20;
// Messages up to this size are logged as their text and put into their
// logged form only when the log is read.
inline constexpr size_t kMaxLoggedTextBytes = 4096;
// A cleanup that was not verified is sent again after this, doubling with
// each unverified attempt of the claim up to kCleanupRetryCapFactor times it.
inline constexpr std::chrono::milliseconds kCleanupRetryBase = 30s;
inline constexpr int kCleanupRetryCapFactor = 10;

struct MachineEntry {
  std::string id;
  std::string role;  // "parent" or "client"
  std::string fleet_id;
  std::string name;
  std::string credential_sha256;  // the credential itself is never kept
  bool paused = false;            // set by POST /v12/machines/pause
  protocol::Machine record;       // inventory from the latest hello
  bool new_link = false;          // connected, and no hello on that connection yet
};

struct ClaimEntry {
  protocol::Claim claim;
  std::string fleet_id;
  std::optional<protocol::CleanupResult> cleanup;  // the latest result
  int unverified_attempts = 0;  // cleanups that ended without a verified result
};

// What a scripted handshake answers instead of the upgrade.
struct HandshakeScript {
  int status = 0;
  std::string body;
  std::string role;  // "" = either role
  int remaining = 1;  // 0 = until cleared
};

class Link;

// One entry of a message log: an envelope's logged form (forwarded bytes
// only by their count), or the text it went in, put into that form only
// when the log is read. Copies share what they hold.
class LoggedMessage {
 public:
  static LoggedMessage ofForm(Json form);
  // text: an envelope's JSON.
  static LoggedMessage ofText(std::string_view text);
  Json form() const;

 private:
  std::shared_ptr<const Json> form_;
  std::shared_ptr<const std::string> text_;
};

class Relay {
 public:
  struct Options {
    std::string fleet_id = "fleet_sim";
    std::string state_dir;  // "" = memory only
  };
  Relay(Options options, Logger logger);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  struct NewMachine {
    std::string role;
    std::string id;
    std::string name;
    std::string fleet_id;
    std::string credential;
  };
  // Adds a machine; empty fields get defaults (a fresh id and credential).
  // Throws HttpError 400/409 on a bad role or a taken id or credential.
  NewMachine addMachine(NewMachine m);

  // The machine id of a credential, or nullopt.
  std::optional<std::string> authenticate(const std::string& credential) const;
  std::string roleOf(const std::string& machine_id) const;

  // The next scripted answer for an upgrade on role's path, if any.
  std::optional<HandshakeScript> takeHandshakeScript(const std::string& role);

  // Serves one accepted WebSocket of a machine until it ends; replaces the
  // machine's previous socket. Never blocks.
  void attach(const std::string& machine_id, std::shared_ptr<protocol::Connection> conn);

  // Adds the relay's REST endpoints and the /admin test hooks.
  void registerRoutes(Router& router);
  // GET /v12/machines/self, POST /v12/machines/pause and POST
  // /v12/machines/forget (machines.cpp).
  void registerMachineRoutes(Router& router);
  // The update endpoints under /v12/machines/update and POST /admin/updates
  // (updates.cpp).
  void registerUpdateRoutes(Router& router);

  // Role and fleet of a machine whose credential is still valid, or nullopt.
  std::optional<Caller> lookup(const std::string& machine_id) const;
  // A machine's display name, or "" when it is unknown.
  std::string nameOf(const std::string& machine_id) const;

  // Closes every socket and waits for their tasks.
  void stop();

 private:
  friend class Link;
  // Link callbacks.
  // text: the envelope as the daemon sent it.
  void onEnvelope(const std::shared_ptr<Link>& link, RoutedText& in, std::string_view text);
  void onClosed(const std::shared_ptr<Link>& link, const std::exception_ptr& why);

  // logged: the entry the envelope has in the sender's log.
  void onParentEnvelope(const std::string& parent_id, const protocol::Envelope& e, std::string_view text,
                        const LoggedMessage& logged);
  void onClientEnvelope(const std::string& client_id, const protocol::Envelope& e, std::string_view text,
                        const LoggedMessage& logged);
  void applyHello(MachineEntry& m, const protocol::Envelope& e);

  // Locked helpers (mu_ held).
  // Queues e for the machine. Without wake_writer the caller delivers the
  // queue itself (Link::deliver).
  bool sendLocked(const std::string& machine_id, const protocol::Envelope& e, bool wake_writer = true);
  // Queues an envelope's text as it came from its sender (no encoding per
  // routed message); logged is its log entry.
  bool sendTextLocked(const std::string& machine_id, std::string_view text, const LoggedMessage& logged,
                      bool wake_writer);
  // Routes e with the identifiers of out's head (which has no payload):
  // the sender's text when they are those it already carries. e may lack
  // the payload that text has. The caller delivers it (onEnvelope).
  bool routeLocked(const std::string& machine_id, const protocol::Envelope& e, std::string_view text,
                   const LoggedMessage& logged, protocol::Envelope out);
  void logSentLocked(const std::string& machine_id, LoggedMessage m);
  void routeErrorLocked(const std::string& parent_id, const protocol::Envelope& failed, const std::string& message);
  ClaimEntry* holdingClaimLocked(const std::string& client_id);
  // Passes the first hello of a machine's new connection to the other side
  // of each of its active claims, stamped with the claim: what that side
  // still holds for the earlier connection has nothing at this end any more.
  void passHelloLocked(const MachineEntry& from, const std::string& from_id, const protocol::Envelope& hello);
  // Sends the client the claim's cleanup; a client that cannot be reached
  // leaves the claim quarantined until it returns.
  void sendCleanupLocked(ClaimEntry& c, const std::string& reason);
  // Quarantines the claim after a cleanup that was not verified and sets
  // when the next one is due.
  void cleanupUnverifiedLocked(ClaimEntry& c, const std::string& cleanup_status);
  // The claim's client has gone: a cleanup it was running cannot be
  // verified until it returns.
  void cleanupClientGoneLocked(ClaimEntry& c);
  // Connected and past its first hello on that connection.
  bool clientReadyLocked(const std::string& client_id) const;
  // Task: sends each quarantined claim's cleanup again when it is due.
  void retryCleanups(const Context& ctx);
  protocol::Machine machineViewLocked(const MachineEntry& m) const;
  MachineEntry* findClientLocked(const std::string& fleet_id, const std::string& id_or_name);
  std::string uniqueIdLocked(const std::string& prefix) const;
  void persistLocked();

  // REST handlers.
  Response fleet(Request& req);
  Response claim(Request& req);
  Response release(Request& req);
  Response releaseStatus(Request& req);
  Response adminMachines(Request& req);
  Response adminState(Request& req);
  Response adminMessages(Request& req);
  Response adminInject(Request& req);
  Response adminHandshake(Request& req);
  Response adminDrop(Request& req);
  Response adminStall(Request& req);
  Response adminCleanup(Request& req);
  Response adminSettings(Request& req);
  Response adminDashboard(Request& req);
  Response adminDashboardEvents(Request& req);
  Response ownMachine(Request& req);
  Response pauseMachine(Request& req);
  Response forgetMachine(Request& req);
  Response requestUpdate(Request& req);
  Response updateReady(Request& req);
  Response updateReport(Request& req);
  Response adminUpdates(Request& req);

  void load();

  Options options_;
  Logger logger_;
  TaskGroup tasks_;
  OperationStore operations_;  // own lock, taken inside mu_ only

  mutable std::mutex mu_;
  std::condition_variable cv_;  // claims and cleanups changed
  std::map<std::string, MachineEntry> machines_;
  std::map<std::string, std::string> by_credential_;  // sha256 -> id
  std::map<std::string, ClaimEntry> claims_;          // by claim id
  std::map<std::string, std::vector<std::pair<std::string, Context::Clock::time_point>>> queues_;  // client -> parents
  std::vector<Json> job_updates_;
  std::deque<Json> dashboard_events_;  // the latest kMaxLoggedMessages
  std::map<std::string, std::shared_ptr<Link>> links_;  // machine id -> current socket
  std::map<std::string, std::deque<LoggedMessage>> sent_to_;  // what each daemon was sent
  std::map<std::string, std::deque<LoggedMessage>> received_from_;
  std::vector<HandshakeScript> scripts_;
  bool unclaimed_error_ = true;
  bool ack_receipts_ = true;  // off: receipts are stored but never acknowledged
  std::chrono::milliseconds cleanup_retry_base_ = kCleanupRetryBase;
  std::uint64_t seq_ = 0;
  bool stopped_ = false;
  int update_ready_polls_ = 0;  // ready requests still answered false
};

}  // namespace zorv::relaysim
