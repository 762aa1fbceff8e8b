#include "tunnel/cleanup.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace zorv::tunnel {

RelayCleanup::RelayCleanup(EntryStore& store, const EntryRelay& relay, const EntryTimings& timings, Context supervisor,
                           Context tries)
    : store_(store), relay_(relay), timings_(timings), supervisor_(std::move(supervisor)), tries_(std::move(tries)) {}

void RelayCleanup::run(const EntryPtr& e) {
  store_.log("tunnel_cleanup_started", e);
  if (!store_.definition(e).allocation_attempted) {
    store_.update(e, [](Entry& entry) {
      entry.def.record.state = kStateStopped;
      entry.def.record.cleanup_status = kCleanupNotNeeded;
      entry.def.stop_pending = false;
    });
    store_.log("tunnel_cleanup_not_needed", e);
    return;
  }
  for (;;) {
    if (attempt(e)) {
      store_.log("tunnel_cleanup_verified", e);
      return;
    }
    store_.update(e, [](Entry& entry) {
      entry.def.record.state = kStateCleanupFailed;
      entry.def.record.cleanup_status = kCleanupUnverified;
      entry.def.record.management_stale = true;
    });
    store_.log("tunnel_cleanup_retry_pending", e);
    // Only the supervisor's own end stops the retries; the entry's stop does not.
    if (!sleepFor(supervisor_, timings_.cleanup_retry_wait)) return;
  }
}

bool RelayCleanup::attempt(const EntryPtr& e) {
  // Not derived from any run: a stop or a shutdown does not cut a try short;
  // only the end of a supervisor that gave up waiting for its workers does.
  Context limit = tries_.withTimeout(timings_.cleanup_try_timeout);
  std::optional<fleetapi::Client> relay;
  try {
    relay = relay_.forEntry(e);
  } catch (const std::exception&) {
    return false;
  }
  Record copy = store_.snapshot(e);
  // Keeps the entry's own error against a reply that has none (or any, for the cancel).
  auto take = [&](const Record& reply, bool keep_error_always, bool clear_autostart) {
    store_.update(e, [&](Entry& entry) {
      std::string error = entry.def.record.error;
      entry.def.record = reply;
      if (keep_error_always || reply.error.empty()) entry.def.record.error = error;
      if (reply.state == kStateStopped) {
        entry.def.stop_pending = false;
        if (clear_autostart) entry.def.request.autostart = false;
      }
    });
  };

  if (copy.id.empty()) {
    // The allocation reply never arrived: the relay finds it by request.
    try {
      Json body{{"request_id", store_.request(e).request_id}, {"stop_reason", copy.stop_reason}};
      Record reply;
      relay->json(limit, "POST", "/v12/tunnels/cancel-request", &body, fleetapi::into(reply));
      copy = reply;
      take(reply, true, true);
    } catch (const std::exception&) {
      return false;
    }
  }
  if (!copy.id.empty()) {
    std::optional<std::vector<Record>> listed;
    try {
      std::vector<Record> list;
      relay->json(limit, "GET", "/v12/tunnels", nullptr, fleetapi::into(list));
      listed = std::move(list);
    } catch (const std::exception&) {
      listed.reset();  // the stop is sent anyway
    }
    if (listed) {
      auto found = std::find_if(listed->begin(), listed->end(), [&](const Record& r) { return r.id == copy.id; });
      if (found == listed->end() || found->activation_id != copy.activation_id) {
        store_.update(e, [](Entry& entry) {
          entry.def.record.state = kStateStopped;
          entry.def.record.cleanup_status = kCleanupVerified;
          entry.def.request.autostart = false;
          entry.def.stop_pending = false;
        });
        return true;
      }
    }
    bool preserve = store_.definition(e).preserve_autostart;
    try {
      Json body{{"preserve_autostart", preserve},
                {"activation_id", copy.activation_id},
                {"stop_reason", store_.snapshot(e).stop_reason}};
      Record reply;
      relay->json(limit, "POST", remotePath(copy.id) + "/stop", &body, fleetapi::into(reply));
      take(reply, false, !preserve);
    } catch (const std::exception&) {
      return false;
    }
  }
  return store_.snapshot(e).state == kStateStopped;
}

}  // namespace zorv::tunnel
