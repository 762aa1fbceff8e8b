// Reading and checking a control plan, strictly: a plan is a script that
// drives someone's desktop, so a misspelt key must stop it before anything
// is sent rather than be dropped silently.
#include "cli/control_plan.h"

#include <algorithm>

#include "core/io.h"
#include "core/json_strict.h"

namespace zorv::cli {

namespace {

constexpr std::string_view kJSONWhiteSpace = " \t\r\n";

void checkWorkspace(const Json& j) { checkKnownMembers(j, {"id", "name", "slug", "parent_id"}); }

void checkUIRequest(const Json& j) {
  checkKnownMembers(j, {"workspace", "session_id", "operation", "selector", "max", "top_level", "value",
                          "timeout_ms", "executable"});
  if (!j.is_object()) return;
  if (j.contains("workspace")) checkWorkspace(j["workspace"]);
  if (j.contains("selector")) {
    checkKnownMembers(j["selector"],
                        {"name", "automation_id", "control_type", "class_name", "process_id", "contains"});
  }
}

void checkInputPerform(const Json& j) {
  checkKnownMembers(j, {"workspace", "session_id", "kind", "x", "y", "positioned", "button", "count", "delta_x",
                          "delta_y", "text", "keys", "interval_ms"});
  if (j.is_object() && j.contains("workspace")) checkWorkspace(j["workspace"]);
}

// Refuses keys the format does not define, at every level.
void checkPlanMembers(const Json& plan) {
  checkKnownMembers(plan, {"steps"});
  if (!plan.is_object() || !plan.contains("steps") || !plan["steps"].is_array()) return;
  for (const auto& step : plan["steps"]) {
    checkKnownMembers(step, {"ui", "input", "capture", "use_last_process"});
    if (!step.is_object()) continue;
    if (step.contains("ui")) checkUIRequest(step["ui"]);
    if (step.contains("input")) checkInputPerform(step["input"]);
    if (step.contains("capture")) checkKnownMembers(step["capture"], {"display", "output"});
  }
}

void addCapability(std::vector<std::string>& caps, const std::string& word) {
  if (std::find(caps.begin(), caps.end(), word) == caps.end()) caps.push_back(word);
}

}  // namespace

// Found by the JSON helpers through argument-dependent lookup.
void from_json(const Json& j, ControlCapture& v) {
  JsonReader(j, "controlCapture").get("display", v.display).get("output", v.output);
}

void from_json(const Json& j, ControlStep& v) {
  JsonReader(j, "controlStep")
      .get("ui", v.ui)
      .get("input", v.input)
      .get("capture", v.capture)
      .get("use_last_process", v.use_last_process);
}

ControlPlan decodeControlPlan(Reader& in) {
  std::string text = readUpTo(in, kMaxControlPlanBytes);
  std::string rest;
  Json doc = parseLeadingJson(text, rest);
  checkPlanMembers(doc);
  ControlPlan plan;
  {
    JsonReader(doc, "controlPlan").get("steps", plan.steps);
  }
  if (rest.find_first_not_of(kJSONWhiteSpace) != std::string::npos) {
    throw Error("plan must contain exactly one JSON object");
  }
  if (plan.steps.size() < kMinControlPlanSteps || plan.steps.size() > kMaxControlPlanSteps) {
    throw Error("plan must contain between 1 and 100 steps");
  }
  bool launch_seen = false;
  for (const auto& step : plan.steps) {
    int kinds = 0;
    if (step.ui) {
      addCapability(plan.capabilities, "ui");
      if (step.ui->operation == "type") addCapability(plan.capabilities, "input");
      ++kinds;
    }
    if (step.input) {
      addCapability(plan.capabilities, "input");
      ++kinds;
    }
    if (step.capture) {
      addCapability(plan.capabilities, "screen");
      if (step.capture->output.empty()) throw Error("capture output path is required");
      ++kinds;
    }
    if (kinds != 1) throw Error("each step must specify exactly one of ui, input, or capture");
    if (step.use_last_process && (!step.ui || !launch_seen)) {
      throw Error("use_last_process requires a UI step after launch");
    }
    if (step.ui && step.ui->operation == "launch") launch_seen = true;
  }
  return plan;
}

void to_json(Json& j, const ControlStepResult& v) {
  j = Json::object();
  put(j, "index", v.index);
  put(j, "operation", v.operation);
  put(j, "duration_ms", v.duration_ms);
  putOmitempty(j, "result", v.result);
  putOmitempty(j, "error", v.error);
}

void to_json(Json& j, const ControlRunResult& v) {
  j = Json::object();
  put(j, "client_id", v.client_id);
  put(j, "parent_id", v.parent_id);
  put(j, "duration_ms", v.duration_ms);
  put(j, "cleanup_ms", v.cleanup_ms);
  put(j, "released", v.released);
  put(j, "steps", v.steps);
  putOmitempty(j, "error", v.error);
}

}  // namespace zorv::cli
