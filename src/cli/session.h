// `zorv session claim|release|status`: take an exclusive claim on a client,
// give it back with verified cleanup, and read the relay's cleanup status of
// one claim without changing it.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/release.h"
#include "core/context.h"
#include "core/json.h"
#include "core/time.h"
#include "fleetapi/client.h"

namespace zorv::cli {

// RFC 3339 in the local time zone, to the second ("Z" when the zone is UTC).
std::string localRFC3339(const Time& t);

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds kSessionReleaseTimeout = 70s;
inline constexpr std::chrono::nanoseconds kSessionStatusTimeout = 10s;
// Inventory poll while a queued claim waits for its grant.
inline constexpr std::chrono::nanoseconds kClaimPollInterval = 2s;

// The record `session status` prints: the relay's release status with the
// id asked for, what to do next and why the read failed.
struct SessionStatusResult {
  fleetapi::ReleaseStatus release;
  std::string session_id;
  std::string next_action;
  std::string error;  // omitted when empty
};
void to_json(Json& j, const SessionStatusResult& v);

// Asks the relay's release status of one session id.
using ReleaseStatusRequest = std::function<fleetapi::ReleaseStatus(const Context&, const std::string&)>;

// The record every failed read reports: "unknown" with the next action that
// keeps the quarantine.
SessionStatusResult sessionStatusFallback(const std::string& session_id);

// Reads and checks the release status of session_id for this parent,
// retrying HTTP 429/5xx and transport failures after `wait`. Throws the
// context's error, the final request failure, or Error for a reply that
// fails the identity, contradiction or state checks.
SessionStatusResult readSessionStatus(const Context& ctx, const ReleaseStatusRequest& request,
                                      const std::string& session_id, const std::string& parent_id,
                                      const ReleaseWait& wait = waitReleaseRetry);

// The text a failed read shows: cancelled, deadline, HTTP status, or that
// the status could not be verified.
std::string sessionStatusError(const std::exception_ptr& err);

// Requests the claim and, when it is queued and wait is positive, polls the
// inventory every poll_interval until this parent holds a claim on the
// client or wait runs out. Throws the claim's or inventory's failure,
// "timed out waiting for the client claim", or the context's error.
fleetapi::ClaimResult claimWithWait(const Context& ctx, const fleetapi::Client& api, const std::string& client,
                                    std::chrono::nanoseconds wait,
                                    std::chrono::nanoseconds poll_interval = kClaimPollInterval);

}  // namespace zorv::cli
