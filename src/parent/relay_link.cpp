#include "parent/relay_link.h"

#include "core/backoff.h"
#include "core/text.h"
#include "fleetapi/client.h"
#include "fleetstate/repos.h"
#include "fleetstate/state.h"
#include "protocol/types.h"
#include "protocol/websocket.h"
#include "updater/installed.h"

namespace zorv::parent {

RelayLink::RelayLink(const DaemonBasics& basics, std::string credential, PendingTable& pending,
                     std::function<void(protocol::Envelope)> receive)
    : basics_(basics), credential_(std::move(credential)), pending_(pending), receive_(std::move(receive)) {}

void RelayLink::run(const Context& ctx) {
  // Without a random part: the parent is one machine, not a fleet.
  std::exception_ptr error;
  ReconnectHooks hooks;
  hooks.attempt = [this, &error](const Context& c) {
    Attempt a = connectOnce(c);
    error = a.error;
    return a.duration;
  };
  auto closing = [this] {
    std::shared_lock lock(mu_);
    return closing_;
  };
  hooks.lost = [this, &error, closing](std::chrono::nanoseconds connected_for, std::chrono::nanoseconds retry) {
    if (closing()) return;
    basics_.logger.warn("fleet parent relay connection lost", {{"parent_id", basics_.profile.device_id},
                                                               {"error", error},
                                                               {"connected_for", connected_for},
                                                               {"retry_in", retry}});
  };
  // A daemon on its way out must not dial again while its tasks end: the
  // relay would take the new hello for a parent that came back.
  hooks.sleep = [this, closing](const Context& c, std::chrono::nanoseconds d) {
    if (closing()) return false;
    return basics_.timing.sleep(c, d);
  };
  reconnectLoop(ctx, BackoffPolicy{}, hooks);
}

Attempt RelayLink::connectOnce(const Context& ctx) {
  const auto& profile = basics_.profile;
  Attempt a;
  std::shared_ptr<protocol::Connection> conn;
  try {
    std::string url = fleetapi::webSocketUrl(profile.url, fleetstate::kRoleParent);
    protocol::DialOptions opts;
    opts.headers.emplace_back("Authorization", "Bearer " + credential_);
    conn = protocol::dial(ctx, url, opts);
  } catch (...) {
    a.error = std::current_exception();
    if (const auto* hs = as<protocol::HandshakeError>(a.error)) {
      if (hs->status == 401 || hs->status == 403) {
        a.error = std::make_exception_ptr(zorv::Error("parent credential rejected; run `zorv parent enroll`"));
      } else {
        auto body = trimSpace(std::string_view(hs->body).substr(0, kHandshakeBodyLimit));
        if (!body.empty()) {
          a.error = std::make_exception_ptr(
              zorv::errorf("parent WebSocket handshake returned HTTP {}: {}", hs->status, body));
        }
      }
    }
    return a;
  }

  auto peer = std::make_shared<protocol::Peer>(conn, protocol::kWriteTimeout);
  peer->keep_alive_interval = basics_.timing.keep_alive_interval;
  TaskGroup keeper(ctx);
  auto finish = [&] {
    keeper.cancel();
    keeper.wait();
    {
      std::unique_lock lock(mu_);
      if (peer_ == peer) peer_.reset();
    }
    pending_.failAll(std::string(kRelayClosedMessage));
    conn->closeNow();
  };

  // The hello goes first: the relay tells the clients this parent claims
  // that its earlier connection is gone, and they end what they forwarded
  // for it, so nothing sent on this connection may come before it.
  try {
    sendHello(ctx, *peer);
  } catch (...) {
    a.error = std::current_exception();
    finish();
    return a;
  }
  {
    std::unique_lock lock(mu_);
    if (closing_) {
      lock.unlock();
      finish();
      a.error = std::make_exception_ptr(zorv::Error("parent is stopping"));
      return a;
    }
    peer_ = peer;
    connected_at_ = Time::now();
  }
  keeper.go([this, peer](const Context& keep_ctx) { refreshHello(keep_ctx, peer); });
  basics_.logger.info("fleet parent connected", {{"fleet_id", profile.fleet_id},
                                                 {"parent_id", profile.device_id},
                                                 {"relay_url", profile.url},
                                                 {"protocol", static_cast<std::int64_t>(protocol::kVersion)}});
  auto start = basics_.timing.now();
  try {
    for (;;) receive_(peer->read(ctx));
  } catch (...) {
    a.error = std::current_exception();
  }
  a.duration = basics_.sinceStart(start);
  finish();
  return a;
}

void RelayLink::sendHello(const Context& ctx, protocol::Peer& peer) {
  const auto& profile = basics_.profile;
  protocol::Hello h =
      protocol::daemonHello(std::string(fleetstate::kRoleParent), profile.fleet_id, profile.device_id, profile.name);
  for (auto c : kCapabilities) h.capabilities.emplace_back(c);
  try {
    updater::installedTarget(fleetstate::kRoleParent);
    h.capabilities.emplace_back("update");
  } catch (const std::exception&) {
    // Not the installed application: this parent cannot update itself.
  }
  h.tags = profile.tags;
  std::vector<fleetstate::Repo> repos;
  try {
    repos = fleetstate::openRepos()->list(false);
  } catch (...) {
    throw wrap("refresh repository registry", std::current_exception());
  }
  for (const auto& r : repos) h.repos.push_back({r.id, r.name, r.slug});
  peer.writeMessage(ctx, "hello", "", h);
}

void RelayLink::refreshHello(const Context& ctx, const std::shared_ptr<protocol::Peer>& peer) {
  const auto& parent_id = basics_.profile.device_id;
  try {
    peer->keepAlive(ctx, [this, peer, &parent_id](const Context& check) {
      try {
        sendHello(check, *peer);
      } catch (...) {
        auto err = std::current_exception();
        if (!(is<Canceled>(err) && !is<DeadlineExceeded>(err))) {
          basics_.logger.warn("fleet parent inventory refresh failed", {{"parent_id", parent_id}, {"error", err}});
        }
      }
    });
  } catch (...) {
    if (!ctx.done()) {
      basics_.logger.warn("fleet parent connection health check failed",
                          {{"parent_id", parent_id}, {"error", std::current_exception()}});
    }
  }
}

void RelayLink::close() {
  std::shared_ptr<protocol::Peer> p;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    p.swap(peer_);
  }
  if (p) {
    p->conn->close(Context().withTimeout(kCloseHandshakeTimeout),
                   protocol::kCloseGoingAway, "parent stopped");
  }
}

void RelayLink::send(const Context& ctx, const std::string& client_id, const std::string& session_id,
                     const std::string& type, const std::string& request_id, const Json& payload) {
  std::shared_ptr<protocol::Peer> p;
  {
    std::shared_lock lock(mu_);
    p = peer_;
  }
  if (!p) throw zorv::Error("parent is not connected to the ZORV relay");
  p->writeRouted(ctx, type, request_id, basics_.profile.fleet_id, basics_.profile.device_id, client_id, session_id,
                 payload);
}

RelayLink::Status RelayLink::status() const {
  std::shared_lock lock(mu_);
  return {peer_ != nullptr, connected_at_};
}

}  // namespace zorv::parent
