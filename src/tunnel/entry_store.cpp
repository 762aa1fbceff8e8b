#include "tunnel/entry_store.h"

#include "core/fs.h"
#include "core/path.h"
#include "core/scope.h"
#include "state/state.h"
#include "tunnel/files.h"

namespace zorv::tunnel {

void markSupervisorStop(Entry& e, std::string_view reason) {
  e.def.stop_pending = true;
  // A tunnel ended with its supervisor comes back with the next one's resume.
  e.def.preserve_autostart = e.def.request.autostart;
  setStopCause(e.def.record, kSourceSupervisor, reason);
}

EntryStore::EntryStore(std::string dir, Logger logger, std::function<std::string()> cancel_cause)
    : dir_(std::move(dir)), logger_(std::move(logger)), cancel_cause_(std::move(cancel_cause)) {}

void EntryStore::load() {
  std::string path = joinPath(dir_, kDefinitionsFileName);
  std::string text;
  try {
    text = readFile(path);
  } catch (...) {
    if (isNotExist(std::current_exception())) return;
    throw;
  }
  if (text.empty()) return;
  std::vector<Definition> defs;
  try {
    defs = decodeJson<std::vector<Definition>>(text, "definitions");
  } catch (...) {
    throw wrap("read tunnel definitions", std::current_exception());
  }
  std::lock_guard lock(mu_);
  for (auto& def : defs) {
    // No connector survives its supervisor.
    def.record.pid = 0;
    def.record.connector_ready = false;
    if (auto old = findLocked(def.request.request_id)) {
      old->def = std::move(def);
    } else {
      auto e = std::make_shared<Entry>();
      e->def = std::move(def);
      table_.entries.push_back(std::move(e));
    }
  }
}

std::vector<RestoredWork> EntryStore::restore(bool resume) {
  std::vector<RestoredWork> work;
  std::lock_guard lock(mu_);
  for (auto& e : table_.entries) {
    Definition& d = e->def;
    if (resume && d.request.autostart && !d.stop_pending) {
      d.request.resume_activation_id = d.record.activation_id;
      if (d.record.state == kStateStopped) {
        d.request.hostname = d.record.hostname;
        d.request.request_id = randomID();
        Record fresh;
        fresh.state = kStateProvisioning;
        fresh.background = true;
        fresh.autostart = true;
        fresh.hostname = d.request.hostname;
        fresh.request_id = d.request.request_id;
        fresh.port = d.request.port;
        d.record = std::move(fresh);
        d.allocation_attempted = false;
      }
      work.push_back({e, true});
    } else if (d.record.state == kStateStopped && !d.stop_pending) {
      continue;
    } else {
      d.stop_pending = true;
      d.preserve_autostart = d.request.autostart;
      setStopCause(d.record, kSourceSupervisor, kReasonRecoveryReconcile);
      work.push_back({e, false});
    }
  }
  try {
    saveLocked();
  } catch (...) {
    logger_.error("tunnel_restore_save_failed");
  }
  return work;
}

Record EntryStore::snapshot(const EntryPtr& e) const {
  std::lock_guard lock(mu_);
  return e->def.record;
}

StartRequest EntryStore::request(const EntryPtr& e) const {
  std::lock_guard lock(mu_);
  return e->def.request;
}

Definition EntryStore::definition(const EntryPtr& e) const {
  std::lock_guard lock(mu_);
  return e->def;
}

std::vector<EntryPtr> EntryStore::entries() const {
  std::lock_guard lock(mu_);
  return table_.entries;
}

EntryPtr EntryStore::find(std::string_view request_id) const {
  std::lock_guard lock(mu_);
  return findLocked(request_id);
}

EntryPtr EntryStore::findLocked(std::string_view request_id) const {
  for (const auto& e : table_.entries) {
    if (e->def.request.request_id == request_id) return e;
  }
  return nullptr;
}

EntryPtr EntryStore::add(Definition def) {
  std::lock_guard lock(mu_);
  EntryPtr e = findLocked(def.request.request_id);
  if (e) {
    e->def = std::move(def);
  } else {
    e = std::make_shared<Entry>();
    e->def = std::move(def);
    table_.entries.push_back(e);
  }
  try {
    saveLocked();
  } catch (...) {
    logger_.error("tunnel_state_save_failed");
  }
  return e;
}

std::exception_ptr EntryStore::update(const EntryPtr& e, const std::function<void(Entry&)>& change) {
  std::lock_guard lock(mu_);
  ScopeExit notify([this] { changed_.notify_all(); });
  Record before = e->def.record;
  change(*e);
  if (!before.stop_source.empty()) {
    // The first stop cause stands, also against a relay reply that has another.
    e->def.record.stop_source = before.stop_source;
    e->def.record.stop_reason = before.stop_reason;
    e->def.record.stop_requested_at = before.stop_requested_at;
  }
  try {
    saveLocked();
  } catch (...) {
    logger_.error("tunnel_state_save_failed");
    return std::current_exception();
  }
  return nullptr;
}

void EntryStore::saveLocked() {
  if (closed_) return;
  std::vector<Definition> defs;
  defs.reserve(table_.entries.size());
  for (const auto& e : table_.entries) defs.push_back(e->def);
  state::savePrivateJson(joinPath(dir_, kDefinitionsFileName), defs);
}

bool EntryStore::waitUntil(std::chrono::nanoseconds d, const std::function<bool(const EntryTable&)>& ready) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, d, [&] { return ready(table_); });
}

std::string EntryStore::stopReason() const {
  {
    std::lock_guard lock(reason_mu_);
    if (fixed_stop_reason_) return *fixed_stop_reason_;
  }
  return supervisorStopReason(cancel_cause_ ? cancel_cause_() : std::string());
}

void EntryStore::fixStopReason() {
  std::string reason = stopReason();
  std::lock_guard lock(reason_mu_);
  fixed_stop_reason_ = std::move(reason);
}

void EntryStore::log(std::string_view event, const EntryPtr& e) const {
  Definition d = definition(e);
  const Record& rec = d.record;
  logger_.info(event, {{"request_id", d.request.request_id},
                       {"tunnel_id", rec.id},
                       {"activation_id", rec.activation_id},
                       {"hostname", rec.hostname},
                       {"machine_id", d.machine_id},
                       {"state", rec.state},
                       {"cleanup_status", rec.cleanup_status},
                       {"management_stale", rec.management_stale},
                       {"stop_source", rec.stop_source},
                       {"stop_reason", rec.stop_reason},
                       {"stop_requested_at", rec.stop_requested_at}});
}

}  // namespace zorv::tunnel
