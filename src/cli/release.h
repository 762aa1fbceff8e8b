// Ending a parent's claim on a client only with proof: the release is
// requested and the relay's release status watched until it reports the
// client's cleanup verified, a state that can never become verified, or the
// caller's deadline.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "core/context.h"
#include "fleetapi/client.h"

namespace zorv::cli {

using namespace std::chrono_literals;

// Pause between retries and polls, measured from the end of a request.
inline constexpr std::chrono::nanoseconds kReleaseRetryInterval = 1s;
// Consecutive "unknown" answers that end the watch.
inline constexpr int kReleaseUnknownStrikes = 3;

// Waits one retry interval; throws the context's error when it ends first.
using ReleaseWait = std::function<void(const Context&)>;
void waitReleaseRetry(const Context& ctx);

// HTTP 429 or 5xx from the relay, or a transport failure (the request's own
// cancellation included). Everything else is final.
bool retryableReleaseError(const std::exception_ptr& err);

// The claim result reached and the failure, null exactly when the status is
// "released".
struct ReleaseOutcome {
  fleetapi::ClaimResult result;
  std::exception_ptr error;
};

// Releases the claim that target names (session id, client id, or client
// name in any letter case) and waits for verified cleanup. Never throws; the
// failures and the status they leave are those of the release tables
// ("discover session before release: <cause>", "session belongs to another
// parent", "client cleanup was not verified; client is quarantined; the
// client agent's log names ...", ...).
// An ending without a verdict (a cut wait, a deadline during a request)
// names `zorv session status <session id>` as the next step.
ReleaseOutcome releaseV12Claim(const Context& ctx, const fleetapi::Client& api, const std::string& target,
                               const ReleaseWait& wait = waitReleaseRetry);

}  // namespace zorv::cli
