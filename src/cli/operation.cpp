#include "cli/operation.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <ostream>

#include "cli/commands.h"
#include "cli/daemon_check.h"
#include "cli/daemon_client.h"
#include "cli/output.h"
#include "cli/patterns.h"
#include "core/text.h"
#include "protocol/exec.h"

namespace zorv::cli {

namespace {

constexpr const char* kCompletedNextAction =
    "Client-reported result retained. Verify application state when needed; this is not cleanup proof.";
constexpr const char* kUnconfirmedNextAction =
    "Execution outcome is unconfirmed. Never replay automatically; reconcile application state through separately "
    "authorized work.";
constexpr const char* kInconsistent =
    "command receipt is inconsistent; outcome remains unknown, never replay automatically";

bool consistent(const OperationStatus& s, const std::string& request_id, const std::string& parent_id, Time now) {
  if (s.request_id != request_id || s.parent_id != parent_id) return false;
  if (s.status == "not_found") return !s.receipt;
  if (!s.receipt) return false;
  const CommandReceipt& r = *s.receipt;
  if (r.request_id != request_id || r.parent_id != parent_id || r.client_id.empty() || r.session_id.empty() ||
      r.status != s.status || r.admitted_at.isZero() || !(r.expires_at > r.admitted_at) || !(r.expires_at > now)) {
    return false;
  }
  if (s.status == "running") {
    return !r.result && !r.completed_at && r.acknowledged_at && *r.acknowledged_at >= r.admitted_at;
  }
  if (s.status == "unknown") return !r.result && !r.completed_at && !r.acknowledged_at;
  if (s.status == "completed") {
    return r.result && r.result->exit_code && r.result->duration_ms && *r.result->duration_ms >= 0 &&
           r.completed_at && *r.completed_at >= r.admitted_at;
  }
  return false;
}

}  // namespace

void to_json(Json& j, const CommandReceiptResult& v) {
  j = Json::object();
  put(j, "exit_code", v.exit_code);
  put(j, "duration_ms", v.duration_ms);
  put(j, "cancelled", v.cancelled);
  put(j, "timed_out", v.timed_out);
  put(j, "has_error", v.has_error);
}

void from_json(const Json& j, CommandReceiptResult& v) {
  JsonReader(j, "command receipt result")
      .get("exit_code", v.exit_code)
      .get("duration_ms", v.duration_ms)
      .get("cancelled", v.cancelled)
      .get("timed_out", v.timed_out)
      .get("has_error", v.has_error);
}

void to_json(Json& j, const CommandReceipt& v) {
  j = Json::object();
  put(j, "request_id", v.request_id);
  put(j, "parent_id", v.parent_id);
  put(j, "client_id", v.client_id);
  put(j, "session_id", v.session_id);
  put(j, "status", v.status);
  put(j, "admitted_at", v.admitted_at);
  put(j, "expires_at", v.expires_at);
  if (v.acknowledged_at) put(j, "acknowledged_at", *v.acknowledged_at);
  if (v.completed_at) put(j, "completed_at", *v.completed_at);
  if (v.result) put(j, "result", *v.result);
}

void from_json(const Json& j, CommandReceipt& v) {
  JsonReader(j, "command receipt")
      .get("request_id", v.request_id)
      .get("parent_id", v.parent_id)
      .get("client_id", v.client_id)
      .get("session_id", v.session_id)
      .get("status", v.status)
      .get("admitted_at", v.admitted_at)
      .get("expires_at", v.expires_at)
      .get("acknowledged_at", v.acknowledged_at)
      .get("completed_at", v.completed_at)
      .get("result", v.result);
}

void to_json(Json& j, const OperationStatus& v) {
  j = Json::object();
  put(j, "request_id", v.request_id);
  put(j, "parent_id", v.parent_id);
  put(j, "status", v.status);
  put(j, "receipt", v.receipt);
  put(j, "next_action", v.next_action);
}

void from_json(const Json& j, OperationStatus& v) {
  JsonReader(j, "operation status")
      .get("request_id", v.request_id)
      .get("parent_id", v.parent_id)
      .get("status", v.status)
      .get("receipt", v.receipt)
      .get("next_action", v.next_action);
}

OperationStatus readOperationStatus(const Context& ctx, const fleetapi::Client& api, const std::string& request_id,
                                    const std::string& parent_id) {
  OperationStatus s;
  try {
    api.json(ctx, "GET", "/v12/operations/status?request_id=" + boost::urls::encode(request_id, boost::urls::unreserved_chars), nullptr, fleetapi::into(s));
  } catch (const std::exception& e) {
    // The relay's own wording stays out: it proves nothing about the outcome.
    if (const auto* http = as<fleetapi::HTTPStatusError>(e)) {
      throw Error("command receipt read failed (HTTP " + std::to_string(http->statusCode()) +
                  "); outcome remains unknown, never replay automatically");
    }
    throw Error("command receipt read failed; outcome remains unknown, never replay automatically");
  }
  if (!consistent(s, request_id, parent_id, Time::now())) throw Error(kInconsistent);
  s.next_action = s.status == "completed" ? kCompletedNextAction : kUnconfirmedNextAction;
  return s;
}

namespace {

// Whether a receipt's result is that of a command the client refused before
// any process of it existed.
bool refusedBeforeStart(const CommandReceiptResult& r) {
  return r.exit_code && r.duration_ms &&
         protocol::isRefusal(*r.exit_code, *r.duration_ms, r.cancelled, r.timed_out, r.has_error);
}

}  // namespace

std::unique_ptr<Command> newOperationCommand() {
  auto group = std::make_unique<Command>("operation", "Read retained command outcomes without replaying work");
  auto status =
      std::make_unique<Command>("status <request-id>", "Read this parent's retained command receipt (24-hour retention)");
  status->setArgs(exactArgs(1));
  status->setRun([](CommandContext& c) {
    const std::string& id = c.args[0];
    if (!re2::RE2::FullMatch(id, requestIDPattern())) throw Error("use the exact command request ID");
    fleetapi::MachineAccess api = v12ParentAPI();
    Context ctx = c.ctx.withTimeout(kOperationStatusTimeout);
    OperationStatus s;
    try {
      s = readOperationStatus(ctx, api.client, id, api.profile.device_id);
    } catch (const std::exception& e) {
      // Without its daemon this parent may not reach the relay at all.
      if (parentDaemonRunning()) throw;
      throw Error(std::string(e.what()) + "; " + std::string(kParentDaemonNotRunning) + " and ask again");
    }
    if (c.global.json) {
      writeJSONValue(c.out, s);
    } else {
      c.out << "Command " << escapeForTerminal(s.request_id) << ": " << escapeForTerminal(s.status) << "\n"
            << escapeForTerminal(s.next_action) << "\n";
      if (s.receipt && s.receipt->result) {
        const auto& r = *s.receipt->result;
        auto tf = [](bool b) { return b ? "true" : "false"; };
        c.out << "Client reported exit=" << r.exit_code.value_or(0) << "; timed_out=" << tf(r.timed_out)
              << "; cancelled=" << tf(r.cancelled) << "; has_error=" << tf(r.has_error) << "\n";
      }
    }
    c.out.flush();
    c.out.clear();
    // Not found is an answer like the others; in text mode a note says what
    // it may mean, so a mistyped ID does not pass for a looked-up outcome.
    if (s.status == "not_found" && !c.global.json) {
      c.err << "No retained receipt for command " << escapeForTerminal(s.request_id)
            << ": the ID is mistyped, was never admitted, or its 24-hour retention ended\n";
      c.err.flush();
      c.err.clear();
    }
    // The receipt keeps no error text; its shape tells a refusal, after
    // which nothing is left to reconcile.
    if (s.receipt && s.receipt->result && refusedBeforeStart(*s.receipt->result) && !c.global.json) {
      c.err << "Nothing ran: the client refused command " << escapeForTerminal(s.request_id)
            << " before starting it (no free command slot, a workspace not synced there or being changed by a "
               "sync or its rollback, or a program that could not be started; `zorv exec` printed which); it is "
               "safe to run it again\n";
      c.err.flush();
      c.err.clear();
    }
  });
  group->add(std::move(status));
  return group;
}

}  // namespace zorv::cli
