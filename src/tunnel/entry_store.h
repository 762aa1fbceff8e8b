// The supervisor's table of tunnel entries under its one lock, and its
// definitions.json: load, restore at start-up, copies, changes and saves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/scope.h"
#include "tunnel/records.h"

namespace zorv::tunnel {

// One tunnel entry: what is stored for it and what only lives while the
// supervisor runs. Every field is guarded by the store's lock.
struct Entry {
  Definition def;
  // The context of the running worker; set exactly while one runs.
  std::optional<Context> worker;
  std::string attachment;
  // The program that asked for the start: where a connector starts from
  // when this supervisor's own file has gone. Empty for restored entries.
  std::string requester;
  bool attached = false;
  int metrics_port = 0;
  // A stop came when the running worker had already cleaned up: the cleanup
  // it owes runs in a new worker once this one has ended.
  bool cleanup_after_worker = false;
};
using EntryPtr = std::shared_ptr<Entry>;

// An entry found at start-up and what to do with it: run it (start) or only
// stop it and clean up at the relay.
struct RestoredWork {
  EntryPtr entry;
  bool start = false;
};

// What the lock guards besides each entry's fields.
struct EntryTable {
  std::vector<EntryPtr> entries;
  // An installer is stopping the supervisor: no new entry is taken.
  bool installing = false;
};

// Marks the entry stopped by the supervisor's end with reason: stop-pending,
// its autostart kept for the next supervisor's resume.
void markSupervisorStop(Entry& e, std::string_view reason);

class EntryStore {
 public:
  // dir must exist; definitions.json lives there. cancel_cause gives the
  // word the supervisor's context was cancelled with, if any.
  EntryStore(std::string dir, Logger logger, std::function<std::string()> cancel_cause);

  const std::string& dir() const { return dir_; }
  const Logger& logger() const { return logger_; }

  // Fills the table from definitions.json: a missing or empty file is no
  // entry; connector fields are reset. Throws the read failure or "read
  // tunnel definitions: <cause>".
  void load();

  // Decides for every stored entry whether it runs again, is only cleaned
  // up, or stays as it is; saves and returns the work.
  std::vector<RestoredWork> restore(bool resume);

  // Copies taken under the lock.
  Record snapshot(const EntryPtr& e) const;
  StartRequest request(const EntryPtr& e) const;
  Definition definition(const EntryPtr& e) const;
  std::vector<EntryPtr> entries() const;
  // Null when no entry has that request identifier.
  EntryPtr find(std::string_view request_id) const;
  // Adds an entry (or replaces the one with its request identifier) and saves.
  EntryPtr add(Definition def);

  // Applies change under the lock, keeps a stop cause recorded before, and
  // saves. Returns the save failure (logged), null on success; the change
  // stands either way.
  std::exception_ptr update(const EntryPtr& e, const std::function<void(Entry&)>& change);

  // Runs fn with the table under the lock and returns what it returns;
  // fn may change the table and its entries, and may call saveLocked.
  // Whoever waits in waitUntil looks again afterwards.
  template <typename F>
  decltype(auto) locked(F&& fn) {
    std::lock_guard lock(mu_);
    ScopeExit notify([this] { changed_.notify_all(); });
    return fn(table_);
  }
  // Inside locked() only: writes the whole table to definitions.json, unless
  // the store is closed. Throws the write failure.
  void saveLocked();

  // Waits until ready(table) holds, looking again after every change, or d
  // passed; returns whether it holds.
  bool waitUntil(std::chrono::nanoseconds d, const std::function<bool(const EntryTable&)>& ready);

  // One entry log line with the entry's identifying attributes.
  void log(std::string_view event, const EntryPtr& e) const;

  // The reason recorded on entries stopped because the supervisor ends.
  std::string stopReason() const;
  // Fixes stopReason() from now on: what cancel_cause reads may go with
  // runSupervisor's caller while an abandoned worker still asks.
  void fixStopReason();

  // From now on nothing is written to definitions.json: a worker abandoned
  // by the shutdown must not overwrite what a later supervisor keeps.
  void close() { closed_ = true; }

 private:
  EntryPtr findLocked(std::string_view request_id) const;

  const std::string dir_;
  const Logger logger_;
  const std::function<std::string()> cancel_cause_;
  mutable std::mutex mu_;
  EntryTable table_;
  std::condition_variable changed_;
  std::atomic<bool> closed_ = false;

  // Its own lock: asked for under mu_.
  mutable std::mutex reason_mu_;
  std::optional<std::string> fixed_stop_reason_;
};

}  // namespace zorv::tunnel
