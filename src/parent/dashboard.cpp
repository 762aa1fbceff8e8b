#include "parent/dashboard.h"

#include <algorithm>
#include <mutex>

#include "protocol/types.h"

namespace zorv::parent {

namespace {

// The lines of one dashboard sync, held until it ends. Past the bound the
// sync is stopped and the overflow "error" is its last line.
class SyncLines {
 public:
  SyncLines(Context stop, std::string request_id, std::size_t max_bytes)
      : stop_(std::move(stop)), request_id_(std::move(request_id)), max_bytes_(max_bytes) {}

  void add(const protocol::Envelope& e) {
    std::string line = protocol::encodeEnvelope(e);
    std::lock_guard lock(mu_);
    if (overflowed_) return;
    if (bytes_ + line.size() > max_bytes_) {
      overflowed_ = true;
      lines_.push_back(
          protocol::encodeEnvelope(protocolErrorEnvelope(request_id_, std::string(kQueueOverflowMessage))));
      stop_.cancel();
      return;
    }
    bytes_ += line.size();
    lines_.push_back(std::move(line));
  }

  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::move(lines_);
  }

 private:
  Context stop_;
  std::string request_id_;
  std::size_t max_bytes_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0;
  bool overflowed_ = false;
};

}  // namespace

DashboardOperations::DashboardOperations(const DaemonBasics& basics, const fleetapi::Client& api, RelayLink& link,
                                         PendingTable& pending, ClientDirectory& clients, Syncer& syncer,
                                         std::size_t sync_bytes)
    : basics_(basics),
      api_(api),
      link_(link),
      pending_(pending),
      clients_(clients),
      syncer_(syncer),
      sync_bytes_(sync_bytes) {}

void DashboardOperations::start(protocol::Envelope e) {
  // A task of its own keeps a long operation from holding up the read loop.
  tasks_.go([this, e = std::move(e)](const Context&) { handleOperation(e); });
}

void DashboardOperations::handleOperation(const protocol::Envelope& e) {
  auto fail = [&](const std::exception_ptr& err) { sendEvent(e, protocolErrorEnvelope(e.request_id, messageOf(err))); };
  try {
    protocol::DashboardOperation op;
    try {
      op = protocol::decodePayload<protocol::DashboardOperation>(e);
    } catch (...) {
      fail(std::current_exception());
      return;
    }
    if (op.client_id.empty()) op.client_id = e.client_id;
    // Not under the daemon's context: neither a lost relay connection nor a
    // stopping daemon ends it, only its own limit or the daemon's end.
    Context limit = tasks_.context().withTimeout(basics_.timing.dashboard_operation_timeout);

    if (op.type == protocol::kDashboardSync) {
      handleSync(limit, e, op);
      return;
    }
    if (op.type.empty() || op.terminal_types.empty()) {
      fail(std::make_exception_ptr(Error(std::string(kDashboardRequiredMessage))));
      return;
    }
    PendingRequest waiter;
    try {
      waiter = pending_.add(e.request_id, op.terminal_types, op.client_id);
    } catch (...) {
      fail(std::current_exception());
      return;
    }
    ReleaseOnExit release{waiter};
    // The identifier is freed before the caller hears of the end: a caller
    // that sends it again at once must not be refused.
    try {
      link_.send(limit, op.client_id, e.session_id, op.type, e.request_id, op.payload.value_or(Json::object()));
    } catch (...) {
      waiter.release();
      fail(std::current_exception());
      return;
    }
    basics_.logger.info("dashboard fleet operation requested", {{"fleet_id", basics_.profile.fleet_id},
                                                                {"parent_id", basics_.profile.device_id},
                                                                {"client_id", op.client_id},
                                                                {"session_id", e.session_id},
                                                                {"request_id", e.request_id},
                                                                {"operation", op.type}});
    for (;;) {
      protocol::Envelope reply;
      switch (waiter.events->pop(limit, reply)) {
        case EventQueue::Next::kCanceled:
          // Nothing goes to the client: its later replies are unsolicited.
          waiter.release();
          fail(limit.err());
          return;
        case EventQueue::Next::kClosed:
          return;
        case EventQueue::Next::kEvent:
          break;
      }
      sendEvent(e, reply);
      const auto& terminal = op.terminal_types;
      if (reply.type == "error" || std::find(terminal.begin(), terminal.end(), reply.type) != terminal.end()) return;
    }
  } catch (...) {
    fail(std::current_exception());
  }
}

void DashboardOperations::handleSync(const Context& limit, const protocol::Envelope& e,
                                     const protocol::DashboardOperation& op) {
  auto fail = [&](const std::exception_ptr& err) { sendEvent(e, protocolErrorEnvelope(e.request_id, messageOf(err))); };
  protocol::Machine client;
  try {
    client = clients_.resolve(limit, op.client_id);
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  fleetstate::Repo repo;
  try {
    repo = activeRepo(op.repo_id);
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  fleetapi::ClaimResult claim;
  try {
    claim = api_.claim(limit, client.id, std::chrono::milliseconds(0));
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  // A queued claim would make the sync wait behind another parent.
  if (claim.status != "claimed") {
    fail(std::make_exception_ptr(Error(queuedClaimMessage(client.name.empty() ? client.id : client.name, claim))));
    return;
  }

  Context attempt = limit.child();
  SyncLines lines(attempt, e.request_id, sync_bytes_);
  syncer_.runSync(
      attempt, [&lines](const protocol::Envelope& line) { lines.add(line); }, client, claim.session, repo, op.full,
      op.tracked_only);
  for (const auto& line : lines.take()) {
    protocol::Envelope event;
    try {
      event = protocol::decodeEnvelope(line);
    } catch (...) {
      break;
    }
    sendEvent(e, event);
  }
}

void DashboardOperations::sendEvent(const protocol::Envelope& e, const protocol::Envelope& event) {
  try {
    // Fresh: an event is written even while the daemon stops.
    link_.send(Context().withTimeout(kDashboardEventTimeout), e.client_id, e.session_id,
               std::string(protocol::kTypeDashboardEvent), e.request_id, toJsonValue(event));
  } catch (...) {
    basics_.logger.warn("dashboard fleet event delivery failed", {{"parent_id", basics_.profile.device_id},
                                                                  {"client_id", e.client_id},
                                                                  {"request_id", e.request_id},
                                                                  {"event_type", event.type},
                                                                  {"error", std::current_exception()}});
  }
}

}  // namespace zorv::parent
