// Retained command outcomes of the stand-in relay: what it saw of each
// "exec.start" it delivered (admission, the client's "exec.ready", the
// client's "exec.receipt"), served to the owning parent as an operation
// status record.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "tools/relay-sim/caller.h"
#include "core/json.h"
#include "core/time.h"
#include "protocol/exec.h"
#include "tools/relay-sim/router.h"

namespace zorv::relaysim {

// How long a command's record is kept after its admission.
inline constexpr auto kOperationRetention = std::chrono::hours(24);

class OperationStore {
 public:
  using Clock = std::function<Time()>;
  explicit OperationStore(CallerLookup who, Clock now = &Time::now) : who_(std::move(who)), now_(std::move(now)) {}

  // GET /v12/operations/status?request_id=ID, for parents: their own records only.
  void registerRoutes(Router& router);

  struct Route {
    std::string fleet_id;
    std::string parent_id;
    std::string client_id;
    std::string session_id;
    std::string request_id;
  };
  // An "exec.start" was delivered to the client; a repeat keeps the first.
  void admitted(const Route& r);
  // The client answered "exec.ready": the command runs.
  void ready(const Route& r);
  // A retained outcome arrived; the first one is kept. A receipt without a
  // recorded admission (a relay restarted without state) starts the record.
  void completed(const Route& r, const protocol::ExecResult& result);

  // The status record of a parent's request, as the endpoint answers it.
  Json status(const std::string& fleet_id, const std::string& parent_id, const std::string& request_id);

  // Every record (state files and the test hooks), and loading them back.
  Json toJson();
  void load(const Json& records);

 private:
  struct Record {
    Route route;
    Time admitted_at;
    Time expires_at;
    std::optional<Time> acknowledged_at;
    std::optional<Time> completed_at;
    std::optional<protocol::ExecResult> result;
  };
  using Key = std::tuple<std::string, std::string, std::string>;  // fleet, parent, request

  Response status(Request& req);
  // The live record of a route, started when absent; mu_ held.
  Record& recordLocked(const Route& r, Time now);
  void pruneLocked(Time now);
  static Json recordJson(const Record& r);
  static std::string statusOf(const Record& r);

  CallerLookup who_;
  Clock now_;
  std::mutex mu_;
  std::map<Key, Record> records_;
};

}  // namespace zorv::relaysim
