// `zorv operation status`: reads the receipt a client retains for a command
// request, checks it is consistent and this parent's, and prints it. It never
// runs anything again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/command.h"
#include "core/context.h"
#include "core/json.h"
#include "core/time.h"
#include "fleetapi/client.h"

namespace zorv::cli {

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds kOperationStatusTimeout = 10s;

struct CommandReceiptResult {
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> duration_ms;
  bool cancelled = false;
  bool timed_out = false;
  bool has_error = false;
};

struct CommandReceipt {
  std::string request_id;
  std::string parent_id;
  std::string client_id;
  std::string session_id;
  std::string status;
  Time admitted_at;
  Time expires_at;
  std::optional<Time> acknowledged_at;  // omitted when absent
  std::optional<Time> completed_at;     // omitted when absent
  std::optional<CommandReceiptResult> result;  // omitted when absent
};

struct OperationStatus {
  std::string request_id;
  std::string parent_id;
  std::string status;  // "not_found", "running", "unknown" or "completed"
  std::optional<CommandReceipt> receipt;  // null when absent
  std::string next_action;
};

void to_json(Json& j, const CommandReceiptResult& v);
void from_json(const Json& j, CommandReceiptResult& v);
void to_json(Json& j, const CommandReceipt& v);
void from_json(const Json& j, CommandReceipt& v);
void to_json(Json& j, const OperationStatus& v);
void from_json(const Json& j, OperationStatus& v);

// GET /v12/operations/status for request_id, checked against this parent and
// the local clock, with next_action replaced. Throws "command receipt read
// failed (HTTP %d); ...", "command receipt read failed; ..." or "command
// receipt is inconsistent; outcome remains unknown, never replay
// automatically".
OperationStatus readOperationStatus(const Context& ctx, const fleetapi::Client& api, const std::string& request_id,
                                    const std::string& parent_id);

}  // namespace zorv::cli
