// `zorv ui <operation>`: one semantic UI Automation request to a client's
// desktop. Every operation carries every flag; the client decides which
// fields it needs.
#include <ostream>

#include "cli/commands.h"
#include "cli/control.h"
#include "cli/output.h"

namespace zorv::cli {

namespace {

struct UIOperation {
  const char* name;
  const char* alias;  // "" when none
  const char* short_help;
};

// In the order the group lists them.
constexpr UIOperation kUIOperations[] = {
    {"inspect", "", "Describe the elements a selector matches, or the top-level windows"},
    {"find", "", "List the elements that match a selector"},
    {"invoke", "click", "Invoke (click) the one element that matches"},
    {"focus", "", "Give keyboard focus to the one element that matches"},
    {"read", "get", "Read the value or text of the one element that matches"},
    {"set-value", "set", "Set the value of the one element that matches to --value"},
    {"type", "", "Type --value into the one element that matches"},
    {"assert-text", "", "Fail unless the matching element's text is --value"},
    {"wait", "", "Wait until an element matches the selector, up to --timeout"},
    {"launch", "", "Start --exe in the client's interactive desktop session"},
    {"toggle", "", "Toggle the matching check box or switch"},
    {"select", "", "Select the matching list, tab or combo box item"},
    {"expand", "", "Expand the matching tree, menu or combo box item"},
    {"collapse", "", "Collapse the matching tree, menu or combo box item"},
};

}  // namespace

std::vector<std::string> uiCapabilities(const std::string& operation) {
  if (operation == "type") return {"ui", "input"};
  return {"ui"};
}

protocol::UIRequest uiPayload(CommandContext& c, const std::string& operation) {
  std::string value = c.flags.getString("value");
  if (c.flags.getBool("stdin")) {
    if (c.flags.changed("value")) throw Error("--stdin and --value are mutually exclusive");
    value = readControlText(c.in);
  }
  auto timeout = c.flags.getDuration("timeout");
  if (timeout <= std::chrono::nanoseconds::zero() || timeout > kMaxUITimeout) {
    throw Error("UI timeout must be positive and no more than 10 minutes");
  }
  protocol::UIRequest p;
  p.workspace = emptyWorkspace();
  p.operation = operation;
  p.selector.name = c.flags.getString("name");
  p.selector.automation_id = c.flags.getString("automation-id");
  p.selector.control_type = c.flags.getString("control-type");
  p.selector.class_name = c.flags.getString("class");
  p.selector.process_id = c.flags.getInt("pid");
  p.selector.contains = c.flags.getBool("contains");
  p.max = c.flags.getInt("max");
  p.top_level = c.flags.getBool("top-level");
  p.value = value;
  p.timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  p.executable = c.flags.getString("exe");
  return p;
}

namespace {

std::unique_ptr<Command> newUIOperationCommand(const UIOperation& op) {
  auto cmd = std::make_unique<Command>(std::string(op.name) + " <client>", op.short_help);
  if (*op.alias) cmd->setAliases({op.alias});
  cmd->setArgs(exactArgs(1));
  cmd->flags().addString("session", "", "reuse an existing control session");
  cmd->flags().addString("name", "", "accessible name");
  cmd->flags().addString("automation-id", "", "automation ID");
  cmd->flags().addString("control-type", "", "control type");
  cmd->flags().addString("class", "", "window class name");
  cmd->flags().addInt("pid", 0, "restrict search to this process's windows");
  cmd->flags().addBool("contains", false, "use substring name matching");
  cmd->flags().addBool("top-level", false, "search top-level windows only");
  cmd->flags().addInt("max", 20, "maximum returned elements; actions always require a unique match");
  cmd->flags().addString("value", "", "text to set, type, or assert");
  cmd->flags().addBool("stdin", false, "read text from stdin");
  cmd->flags().addString("exe", "", "executable to launch in the interactive session");
  cmd->flags().addDuration("timeout", kDefaultUITimeout, "operation timeout, including helper startup and queueing");
  const std::string name = op.name;
  cmd->setRun([name](CommandContext& c) {
    protocol::UIRequest payload = uiPayload(c, name);
    auto timeout = c.flags.getDuration("timeout");
    ScopedCommandDeadline deadline(c, timeout);
    const std::string client = c.args[0];
    withV12ControlSessionWithin(
        c, client, c.flags.getString("session"), uiCapabilities(name),
        [&](const std::string& session_id) {
          payload.session_id = session_id;
          runV12Single(c, client, "ui.request", toJsonValue(payload), "ui.result");
        },
        timeout);
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newUICommand() {
  auto cmd = std::make_unique<Command>("ui", "Inspect and operate Windows UI Automation elements");
  for (const auto& op : kUIOperations) cmd->add(newUIOperationCommand(op));
  return cmd;
}

}  // namespace zorv::cli
