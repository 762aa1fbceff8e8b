// Control plans: a JSON list of desktop steps (UI requests, input actions,
// screenshot captures) that `zorv control run` carries out on one client in
// one temporary control session, and the one result record it prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/context.h"
#include "core/io.h"
#include "core/json.h"
#include "protocol/desktop.h"
#include "protocol/envelope.h"

namespace zorv::cli {

using namespace std::chrono_literals;

// Plan text read: one byte past 4 MiB, so a plan that goes on is cut and
// fails as truncated JSON.
inline constexpr std::size_t kMaxControlPlanBytes = 4 * 1024 * 1024 + 1;
inline constexpr std::size_t kMinControlPlanSteps = 1;
inline constexpr std::size_t kMaxControlPlanSteps = 100;
inline constexpr std::chrono::nanoseconds kDefaultControlPlanTimeout = 60s;
// The whole session phase, whatever --timeout says.
inline constexpr std::chrono::nanoseconds kControlPlanSessionBound = 60s;
// Fleet read and release after the run, on a budget of their own.
inline constexpr std::chrono::nanoseconds kControlPlanCleanupTimeout = 70s;

struct ControlCapture {
  std::int64_t display = 0;
  std::string output;
};

// One step: exactly one of ui, input and capture.
struct ControlStep {
  std::optional<protocol::UIRequest> ui;
  std::optional<protocol::InputPerform> input;
  std::optional<ControlCapture> capture;
  bool use_last_process = false;
};

struct ControlPlan {
  std::vector<ControlStep> steps;
  // What the run's temporary session must grant, each word once, in the
  // order the steps first need it.
  std::vector<std::string> capabilities;
};

// Reads one plan of at most kMaxControlPlanBytes and checks it before
// anything is sent. Throws the JSON decoder's error (syntax, types, "unknown
// field %q" at any depth, truncation), "plan must contain exactly one JSON
// object", "plan must contain between 1 and 100 steps", "capture output path
// is required", "each step must specify exactly one of ui, input, or
// capture", "use_last_process requires a UI step after launch", or the
// reader's failure.
ControlPlan decodeControlPlan(Reader& in);

struct ControlStepResult {
  std::int64_t index = 0;
  std::string operation;
  std::int64_t duration_ms = 0;
  std::optional<Json> result;  // omitted when absent
  std::string error;           // omitted when empty
};
void to_json(Json& j, const ControlStepResult& v);

struct ControlRunResult {
  std::string client_id;
  std::string parent_id;
  std::int64_t duration_ms = 0;
  std::int64_t cleanup_ms = 0;
  bool released = false;
  std::optional<std::vector<ControlStepResult>> steps;  // null when no step was sent
  std::string error;                                    // omitted when empty
};
void to_json(Json& j, const ControlRunResult& v);

// Sends one operation through the daemon and hands its terminal envelope to
// decode; nothing is printed. Throws the send's failure, the message of an
// "error" envelope, decode's failure, or the stream's.
void v12OperationResult(const Context& ctx, const std::string& client, const std::string& type, const Json& payload,
                        const std::string& terminal_type,
                        const std::function<void(const protocol::Envelope&)>& decode);

template <typename T>
void v12OperationResult(const Context& ctx, const std::string& client, const std::string& type, const Json& payload,
                        const std::string& terminal_type, T& out) {
  v12OperationResult(ctx, client, type, payload, terminal_type,
                     [&out](const protocol::Envelope& e) { out = protocol::decodePayload<T>(e); });
}

// `control run <client>`.
std::unique_ptr<Command> newControlRunCommand();

}  // namespace zorv::cli
