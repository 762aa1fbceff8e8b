#include "tunnel/monitor.h"

#include "net/http_client.h"
#include "net/tcp.h"

namespace zorv::tunnel {

namespace {

// GET /ready on the connector's metrics address answered 200.
bool connectorReady(const Context& ctx, const std::string& metrics, std::chrono::nanoseconds limit) {
  try {
    Context probe = ctx.withTimeout(limit);
    net::HttpRequest req;
    req.method = "GET";
    req.url = "http://" + metrics + "/ready";
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    static const net::HttpClient kClient;
    return kClient.open(probe, req)->status() == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// The local origin accepts a connection; nothing is sent.
bool originReady(const Context& ctx, std::int64_t port, std::chrono::nanoseconds limit) {
  try {
    net::TcpConnection::connect(ctx, "127.0.0.1:" + std::to_string(port), limit)->close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ConnectorMonitor::ConnectorMonitor(EntryStore& store, const EntryRelay& relay, const EntryTimings& timings)
    : store_(store), relay_(relay), timings_(timings) {}

void ConnectorMonitor::watch(const Context& ctx, const EntryPtr& e, const std::string& metrics, const Context& exited) {
  const EntryTimings& t = timings_;
  using Clock = Context::Clock;
  std::optional<Clock::time_point> last_beat;
  auto next_tick = Clock::now();
  for (;;) {
    Record copy = store_.snapshot(e);
    bool connector_ready = connectorReady(ctx, metrics, t.probe_timeout);
    bool origin_ready = originReady(ctx, copy.port, t.probe_timeout);
    store_.update(e, [&](Entry& entry) {
      entry.def.record.connector_ready = connector_ready;
      entry.def.record.origin_ready = origin_ready;
    });
    if (connector_ready != copy.connector_ready || origin_ready != copy.origin_ready) {
      store_.logger().info("tunnel_health_changed", {{"tunnel_id", copy.id},
                                                     {"activation_id", copy.activation_id},
                                                     {"connector_ready", connector_ready},
                                                     {"origin_ready", origin_ready}});
    }

    if (!last_beat || Clock::now() - *last_beat > t.heartbeat_interval) {
      std::optional<Record> reply;
      try {
        fleetapi::Client relay = relay_.forEntry(e);
        Context limit = ctx.withTimeout(t.heartbeat_timeout);
        Json body{{"activation_id", copy.activation_id},
                  {"connector_ready", connector_ready},
                  {"origin_ready", origin_ready}};
        Record got;
        relay.json(limit, "POST", remotePath(copy.id) + "/heartbeat", &body, fleetapi::into(got));
        reply = std::move(got);
      } catch (const std::exception&) {
        reply.reset();
      }
      if (!reply) {
        if (!copy.management_stale) store_.log("tunnel_management_unreachable", e);
        store_.update(e, [](Entry& entry) { entry.def.record.management_stale = true; });
      } else {
        if (copy.management_stale) store_.log("tunnel_management_reconnected", e);
        store_.update(e, [&](Entry& entry) {
          entry.def.record.management_stale = false;
          entry.def.record.last_contact = reply->last_contact;
        });
        if (reply->state != kStateRunning || reply->activation_id != copy.activation_id) {
          store_.update(e, [&](Entry& entry) {
            setStopCause(entry.def.record, kSourceRelay, kReasonRemoteStateChanged);
            entry.def.request.autostart = reply->autostart;
            entry.def.preserve_autostart = reply->autostart;
            entry.def.record.autostart = reply->autostart;
          });
          return;
        }
      }
      last_beat = Clock::now();
    }

    // Missed ticks are not made up: a long cycle is followed by one at once.
    next_tick += t.monitor_interval;
    if (next_tick < Clock::now()) next_tick = Clock::now();
    Context wake = ctx.child();
    auto on_exit = exited.onCancel([wake] { wake.cancel(); });
    wake.waitFor(next_tick - Clock::now());
    if (exited.done()) {
      store_.update(e, [](Entry& entry) {
        setStopCause(entry.def.record, kSourceConnector, kReasonConnectorExited);
        entry.def.record.error = "Cloudflare connector exited; public tunnel cleanup is pending.";
      });
      return;
    }
    if (ctx.done()) return;
  }
}

}  // namespace zorv::tunnel
