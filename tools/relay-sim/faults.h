// Per-request fault switches of the stand-in relay's REST side: a chosen
// status, a reply cut one byte short, a delay, or a hold until the test lets
// go, for the next N matching requests.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "tools/relay-sim/router.h"

namespace zorv::relaysim {

struct FaultRule {
  std::string method;          // empty: any
  std::string path_prefix;     // empty: any
  std::string query_contains;  // a "key=value" of the query; empty: any
  int status = 0;              // answer with this status and {"error":"injected fault"}
  bool short_body = false;     // send a downloaded chunk one byte short (chunk replies only)
  std::chrono::milliseconds delay{0};
  bool hold = false;           // wait until the rules are cleared (or the relay stops)
  int count = 1;               // matching requests it applies to; -1: every one
};

// {"method","path_prefix","query_contains","status","short_body","delay_ms","hold","count"}.
// Throws HttpError 400 on a malformed rule.
FaultRule faultFromJson(const Json& j);

class FaultSet {
 public:
  void add(FaultRule rule);
  void clear();
  // The first status or delay rule that matches req, counted as used once.
  std::optional<FaultRule> take(const Request& req);
  // The same among the short-reply rules.
  bool takeShort(const Request& req);

  // A router filter that applies the status, delay and hold rules: it waits
  // out the delay or the hold, then answers the status instead of the handler.
  Router::Filter filter();

  // POST /admin/faults adds a rule (or a list of rules); GET counts those
  // not used up; DELETE clears them and lets held requests go on.
  void registerRoutes(Router& router);

 private:
  std::optional<FaultRule> takeLocked(const Request& req, bool short_rules);

  std::mutex mu_;
  std::vector<FaultRule> rules_;
  // Ends at the next clear, letting the requests held until then go on.
  Context release_;
};

}  // namespace zorv::relaysim
