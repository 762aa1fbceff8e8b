#include "parent/clients.h"

#include "core/scope.h"
#include "core/text.h"
#include "core/unicode.h"
#include "net/json_api.h"

namespace zorv::parent {

namespace {

// The client ref names among clients: by identifier, else by its only name
// match without regard to letter case.
protocol::Machine matchClient(const std::vector<protocol::Machine>& clients, const std::string& ref) {
  for (const auto& c : clients) {
    if (c.id == ref) return c;
  }
  std::vector<const protocol::Machine*> named;
  for (const auto& c : clients) {
    if (equalFold(c.name, ref)) named.push_back(&c);
  }
  if (named.size() == 1) return *named.front();
  if (named.size() > 1) throw zorv::Error("more than one client is named " + quote(ref) + "; use the client ID");
  throw zorv::Error("client " + quote(ref) + " was not found");
}

}  // namespace

ClientDirectory::ClientDirectory(const DaemonBasics& basics, const fleetapi::Client& api)
    : basics_(basics), api_(api) {}

protocol::Machine ClientDirectory::resolve(const Context& ctx, const std::string& ref) {
  auto fleet = api_.discover(ctx);
  std::vector<protocol::Machine> clients = fleet.clients.value_or(std::vector<protocol::Machine>{});
  remember(clients);
  return matchClient(clients, ref);
}

std::optional<protocol::Machine> ClientDirectory::route(const Context& ctx, const std::string& ref,
                                                        net::ResponseWriter& res, Lookup lookup) {
  try {
    return lookup == Lookup::kCached ? resolveCached(ctx, ref) : resolve(ctx, ref);
  } catch (...) {
    net::writeError(res, 404, messageOf(std::current_exception()));
    return std::nullopt;
  }
}

void ClientDirectory::remember(const std::vector<protocol::Machine>& clients) {
  std::lock_guard lock(mu_);
  clients_ = clients;
  clients_at_ = basics_.timing.now();
}

protocol::Machine ClientDirectory::resolveCached(const Context& ctx, const std::string& ref) {
  constexpr auto kFetchCheck = std::chrono::milliseconds(50);
  std::optional<std::vector<protocol::Machine>> cached;
  {
    std::unique_lock lock(mu_);
    while (fetching_) {
      ctx.throwIfDone();
      cv_.wait_for(lock, kFetchCheck);
    }
    if (clients_ && basics_.timing.now() - clients_at_ < kClientCacheTTL) {
      cached = clients_;
    } else {
      fetching_ = true;
    }
  }
  if (cached) {
    try {
      return matchClient(*cached, ref);
    } catch (...) {
      // Perhaps enrolled or renamed since: the relay has the last word.
      return resolve(ctx, ref);
    }
  }
  ScopeExit fetched([this] {
    {
      std::lock_guard lock(mu_);
      fetching_ = false;
    }
    cv_.notify_all();
  });
  return resolve(ctx, ref);
}

void ClientDirectory::watchLost(const Context& ctx, PendingTable& pending) {
  const std::string& parent_id = basics_.profile.device_id;
  while (sleepFor(ctx, basics_.timing.fleet_watch_period)) {
    auto waiting = pending.clients();
    if (waiting.empty()) continue;
    std::vector<protocol::Machine> clients;
    try {
      Context ask = ctx.withTimeout(kFleetWatchRequestTimeout);
      clients = api_.discover(ask).clients.value_or(std::vector<protocol::Machine>{});
      remember(clients);
    } catch (...) {
      // Without a view of the fleet nothing is known to be lost.
      if (!ctx.done()) basics_.logger.debug("fleet watch failed", {{"error", std::current_exception()}});
      continue;
    }
    for (const auto& c : clients) {
      if (!waiting.count(c.id) || (c.online && c.claiming_parent_id == parent_id)) continue;
      basics_.logger.warn("fleet client lost while operations wait", {{"parent_id", parent_id},
                                                                      {"client_id", c.id},
                                                                      {"online", c.online},
                                                                      {"claiming_parent_id", c.claiming_parent_id}});
      pending.failClient(c.id, [&](const std::string& request_id) {
        return "client " + quote(c.name.empty() ? c.id : c.name) +
               " was lost (offline or no longer claimed by this parent) before request " + request_id + " ended";
      });
    }
  }
}

}  // namespace zorv::parent
