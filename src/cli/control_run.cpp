// `zorv control run`: a control plan carried out on one client inside one
// temporary control session, stopping at the first failing step, then the
// claim the run took released with verified cleanup. Once the client is
// resolved, exactly one result record is printed, whatever failed.
#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "cli/control.h"
#include "cli/control_plan.h"
#include "cli/daemon_client.h"
#include "cli/errors.h"
#include "cli/inventory.h"
#include "cli/files.h"
#include "cli/output.h"
#include "cli/release.h"
#include "core/fs.h"

namespace zorv::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// By exact id or by name in any letter case; a second match of either kind
// makes the argument ambiguous.
// Any second match is ambiguous, by identifier or by name alike.
protocol::Machine resolvePlanClient(const protocol::FleetSnapshot& fleet, const std::string& arg) {
  auto found = matchClients(fleet.clients, arg);
  if (found.count() > 1) throw Error("ambiguous client name; use its ID");
  if (found.count() == 0) throw Error("client was not found");
  return *found.first();
}

void addError(std::exception_ptr& run_err, std::exception_ptr added) {
  run_err = run_err ? joinErrors({run_err, std::move(added)}) : std::move(added);
}

// Runs the steps in order and records each one that was sent; the first
// failure ends the run.
class StepRunner {
 public:
  StepRunner(CommandContext& c, const Context& plan_ctx, const std::string& client_id, const ControlPlan& plan,
             ControlRunResult& result)
      : c_(c), plan_ctx_(plan_ctx), client_id_(client_id), plan_(plan), result_(result) {}

  void run(const std::string& session_id) {
    for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
      const ControlStep& step = plan_.steps[i];
      auto started = Clock::now();
      ControlStepResult r;
      r.index = static_cast<std::int64_t>(i);
      std::exception_ptr err;
      if (step.ui) {
        r.operation = "ui." + step.ui->operation;
        protocol::UIRequest req = *step.ui;
        req.session_id = session_id;
        if (step.use_last_process) {
          // Refused before sending: the step gets no result.
          if (last_process_id_ == 0) throw Error("use_last_process requires a preceding launch");
          req.selector.process_id = last_process_id_;
        }
        protocol::UIResult answer;
        err = attempt(
            [&] { v12OperationResult(plan_ctx_, client_id_, "ui.request", toJsonValue(req), "ui.result", answer); });
        r.result = toJsonValue(answer);
        if (answer.process_id > 0) last_process_id_ = answer.process_id;
      } else if (step.input) {
        r.operation = "input." + step.input->kind;
        protocol::InputPerform req = *step.input;
        req.session_id = session_id;
        protocol::InputResult answer;
        err = attempt([&] {
          v12OperationResult(plan_ctx_, client_id_, "input.perform", toJsonValue(req), "input.result", answer);
        });
        r.result = toJsonValue(answer);
      } else {
        r.operation = "screen.capture";
        err = attempt([&] { r.result = capture(*step.capture, session_id); });
      }
      r.duration_ms = millisSince(started);
      if (err) r.error = messageOf(err);
      if (!result_.steps) result_.steps.emplace();
      result_.steps->push_back(std::move(r));
      if (err) throw wrap(fmt::format("step {} ({})", i, result_.steps->back().operation), err);
    }
  }

 private:
  template <typename F>
  static std::exception_ptr attempt(F&& f) {
    try {
      f();
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  }

  Json capture(const ControlCapture& capture, const std::string& session_id) {
    protocol::ScreenCapture req{emptyWorkspace(), session_id, capture.display};
    protocol::ScreenCaptureResult answer;
    v12OperationResult(plan_ctx_, client_id_, "screen.capture", toJsonValue(req), "screen.result", answer);
    // The download is bounded by the session phase, not only the plan.
    PulledFile pulled = v12PullFile(c_.ctx, client_id_, answer.artifact.id, capture.output, RemoteFile::kTemporaryArtifact,
                                    kMaxScreenshotBytes);
    Json out = Json::object();
    out["display"] = toJsonValue(answer.display);
    out["local_path"] = pulled.local_path;
    return out;
  }

  CommandContext& c_;
  const Context plan_ctx_;
  const std::string client_id_;
  const ControlPlan& plan_;
  ControlRunResult& result_;
  std::int64_t last_process_id_ = 0;
};

ControlPlan readPlan(CommandContext& c) {
  const std::string& file = c.flags.getString("file");
  if (file.empty()) {
    IstreamReader in(c.in);
    return decodeControlPlan(in);
  }
  // A FIFO or device would block the read, or never end it.
  FileReader in(UniqueFd(openRegular(file)), file);
  return decodeControlPlan(in);
}

void runPlan(CommandContext& c) {
  ControlPlan plan = readPlan(c);
  const auto timeout = c.flags.getDuration("timeout");
  if (timeout <= std::chrono::nanoseconds::zero()) throw Error("plan timeout must be positive");
  for (const auto& step : plan.steps) {
    if (step.capture) validateCaptureDestination(step.capture->output);
  }

  ScopedCommandDeadline plan_deadline(c, timeout);
  const Context plan_ctx = c.ctx;
  const auto started = Clock::now();
  fleetapi::MachineAccess api = v12ParentAPI();
  const protocol::FleetSnapshot fleet = api.client.discover(plan_ctx);
  const protocol::Machine client = resolvePlanClient(fleet, c.args[0]);
  if (!client.claiming_parent_id.empty() && client.claiming_parent_id != fleet.caller_id) {
    throw Error("client is claimed by another parent");
  }
  const bool claimed_before = client.claiming_parent_id == fleet.caller_id;

  ControlRunResult result;
  result.client_id = client.id;
  result.parent_id = fleet.caller_id;
  std::exception_ptr run_err;
  try {
    if (!claimed_before) {
      // Operations reach a client only within a claim: the run takes its
      // own, which the cleanup below gives back.
      fleetapi::ClaimResult claim = api.client.claim(plan_ctx, client.id, std::chrono::nanoseconds::zero());
      if (claim.status != "claimed") throw Error("client is not available for a claim");
    }
    StepRunner steps(c, plan_ctx, client.id, plan, result);
    withV12ControlSessionWithin(
        c, client.id, "", plan.capabilities, [&](const std::string& session_id) { steps.run(session_id); },
        kControlPlanSessionBound);
  } catch (...) {
    run_err = std::current_exception();
  }

  const auto cleanup_started = Clock::now();
  if (!claimed_before) {
    // A budget of its own: an expired plan must still give the claim back.
    Context cleanup = Context().withTimeout(kControlPlanCleanupTimeout);
    try {
      protocol::FleetSnapshot after = api.client.discover(cleanup);
      std::string own;
      for (const auto& claim : after.sessions.value_or(std::vector<protocol::Claim>{})) {
        if (claim.client_id == client.id && claim.parent_id == fleet.caller_id) {
          own = claim.id;
          break;
        }
      }
      if (!own.empty()) {
        ReleaseOutcome released = releaseV12Claim(cleanup, api.client, own);
        result.released = !released.error;
        if (released.error) addError(run_err, released.error);
      }
    } catch (...) {
      addError(run_err, std::make_exception_ptr(wrap("discover claim for cleanup", std::current_exception())));
    }
    cleanup.cancel();
  }
  result.cleanup_ms = millisSince(cleanup_started);
  result.duration_ms = millisSince(started);
  if (run_err) result.error = messageOf(run_err);

  try {
    writeJSONValue(c.out, result);
  } catch (...) {
    std::rethrow_exception(joinErrors({run_err, std::current_exception()}));
  }
  if (run_err) throw ReportedError(run_err);
}

}  // namespace

void v12OperationResult(const Context& ctx, const std::string& client, const std::string& type, const Json& payload,
                        const std::string& terminal_type,
                        const std::function<void(const protocol::Envelope&)>& decode) {
  auto stream = v12Operation(ctx, client, type, payload, {terminal_type});
  scanProtocolStream(*stream, [&](const protocol::Envelope& e, const std::string&) {
    if (e.type == "error") throw Error(protocol::decodePayload<protocol::Error>(e).message);
    if (e.type != terminal_type) return false;
    decode(e);
    return true;
  });
}

std::unique_ptr<Command> newControlRunCommand() {
  auto cmd = std::make_unique<Command>("run <client>",
                                       "Run a JSON desktop plan with one session, assertions, timings, and cleanup");
  cmd->setLong(
      "Run a JSON desktop plan with one session, assertions, timings, and cleanup.\n\n"
      "A plan is one JSON object {\"steps\": [...]} of 1 to 100 steps, each with exactly one of:\n"
      "  \"ui\":      a UI Automation request: operation (the `zorv ui` subcommand names), selector\n"
      "             {name, automation_id, control_type, class_name, process_id, contains}, value,\n"
      "             max, top_level, timeout_ms, executable\n"
      "  \"input\":   an input action: kind (move, click, scroll, type, key), x, y, positioned, button,\n"
      "             count, delta_x, delta_y, text, keys, interval_ms\n"
      "  \"capture\": a screenshot: output (a new local file, or a folder), display\n"
      "A ui step may add \"use_last_process\": true to search the process an earlier launch started.\n"
      "The session asks for exactly the capabilities the steps need and is released at the end;\n"
      "the result is one JSON object with each step's outcome and timing.");
  cmd->setExample(
      "  zorv control run box --file plan.json\n"
      "  echo '{\"steps\":[{\"capture\":{\"output\":\"shot.png\"}}]}' | zorv control run box\n"
      "  # plan.json:\n"
      "  # {\"steps\": [\n"
      "  #   {\"ui\": {\"operation\": \"launch\", \"executable\": \"notepad.exe\"}},\n"
      "  #   {\"ui\": {\"operation\": \"type\", \"selector\": {\"control_type\": \"Document\"}, \"value\": \"hi\"},\n"
      "  #    \"use_last_process\": true},\n"
      "  #   {\"capture\": {\"output\": \"after.png\"}}]}\n");
  cmd->setArgs(exactArgs(1));
  cmd->flags().addString("file", "", "JSON plan file; omitted reads stdin");
  cmd->flags().addDuration("timeout", kDefaultControlPlanTimeout,
                            "deadline for the complete plan; cleanup has a separate deadline");
  cmd->setRun(runPlan);
  return cmd;
}

}  // namespace zorv::cli
