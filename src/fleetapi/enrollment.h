// Device-code enrollment: ask the relay for a code, show it, poll until a
// trusted parent approves it, then save the identity and acknowledge it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/time.h"
#include "fleetstate/profile.h"

namespace zorv::fleetapi {

inline constexpr auto kDefaultPollInterval = std::chrono::seconds(2);  // relay gave none
inline constexpr auto kMaxPollInterval = std::chrono::seconds(30);
inline constexpr auto kMaxPollBackoff = std::chrono::seconds(10);  // from the fourth failure in a row
inline constexpr auto kEnrollmentAckTimeout = std::chrono::seconds(3);

// Reply of POST /v12/enrollment/start.
struct EnrollmentStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  Time expires_at;
  std::int64_t interval_seconds = 0;
};
void to_json(Json& j, const EnrollmentStart& s);
void from_json(const Json& j, EnrollmentStart& s);

// Reply of a poll.
struct EnrollmentResult {
  std::string status;      // "pending" or "approved"
  std::string fleet_id;    // omitted when empty
  std::string device_id;   // omitted when empty
  std::string credential;  // omitted when empty
  std::string name;        // omitted when empty
  std::string role;        // omitted when empty; not used
};
void to_json(Json& j, const EnrollmentResult& r);
void from_json(const Json& j, EnrollmentResult& r);

// Reply of an approval, passed on unchanged.
struct EnrollmentApproval {
  std::string status;
  std::string role;
  std::string name;
};
void to_json(Json& j, const EnrollmentApproval& a);
void from_json(const Json& j, EnrollmentApproval& a);

// One poll request; throws the request's failure.
using EnrollmentPollFunc = std::function<EnrollmentResult(const Context&)>;
// Waits d under ctx; throws when ctx ends first.
using EnrollmentWaitFunc = std::function<void(const Context&, std::chrono::nanoseconds)>;
using NowFunc = std::function<Time()>;

// What Enroll may have replaced in tests: the clock, the poll wait, and the
// save of profile and credential. Empty members mean the real ones.
struct EnrollHooks {
  NowFunc now;
  EnrollmentWaitFunc wait;
  std::function<void(const fleetstate::MachineProfile&, const std::string&)> save;
};

// POST /v12/enrollment/start without credential. tags empty are sent as
// null. Throws the errors of New and JSON, or "relay returned an incomplete
// enrollment challenge".
EnrollmentStart startEnrollment(const Context& ctx, std::string_view base_url, const std::string& role,
                                const std::string& name, const std::vector<std::string>& tags);

// Polls /v12/enrollment/poll until approval. Throws as pollEnrollment.
EnrollmentResult pollEnrollment(const Context& ctx, std::string_view base_url, const EnrollmentStart& start,
                                const EnrollHooks& hooks = {});

// The poll loop. Throws "device enrollment code expired", the caller's
// cancellation, "approved enrollment response is incomplete; start
// enrollment again", "relay returned an unexpected enrollment status", the
// 410 message, "enrollment polling failed (HTTP %d)", "enrollment polling
// failed; check the connection and enrollment before requesting a new code"
// or "enrollment polling wait failed".
EnrollmentResult pollEnrollment(const Context& ctx, const EnrollmentPollFunc& poll, const EnrollmentWaitFunc& wait,
                                const EnrollmentStart& start, const NowFunc& now = {});

// "device enrollment code expired" once now is not before expires_at, else
// the context's error; null while the context lives.
std::exception_ptr enrollmentContextError(const Context& ctx, const Time& expires_at, const NowFunc& now = {});

// Whether a poll may be repeated after err.
bool retryableEnrollmentPoll(const std::exception_ptr& err);

// Waits d; throws the context's error when it ends first.
void waitEnrollmentPoll(const Context& ctx, std::chrono::nanoseconds d);

// Shows the challenge; its failure abandons the enrollment before polling.
using ShowChallengeFunc = std::function<void(const EnrollmentStart&)>;

// The whole flow: start, show (may be empty), poll, save the profile and
// credential, then acknowledge with the new credential on a context of its
// own (3 s; its failure is ignored). Throws the step's error; a failed save
// sends no acknowledgement.
fleetstate::MachineProfile enroll(const Context& ctx, const std::string& role, const std::string& name,
                                  const std::string& base_url, const std::vector<std::string>& tags,
                                  const ShowChallengeFunc& show, const EnrollHooks& hooks = {});

// Opens url in the browser unless it could let the relay pick what runs
// here: only https URLs, or http on a loopback host, are handed to the
// opener. Throws "refusing to open <quoted name>: only https or loopback http
// addresses are opened" or the opener's failure to start. tool_path empty:
// the system's opener.
void openBrowser(const std::string& url, const std::string& tool_path = "");

}  // namespace zorv::fleetapi
