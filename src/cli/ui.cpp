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
};

// In the order the group lists them.
constexpr UIOperation kUIOperations[] = {
    {"inspect", ""}, {"find", ""},   {"invoke", "click"}, {"focus", ""},  {"read", "get"},
    {"set-value", "set"}, {"type", ""}, {"assert-text", ""}, {"wait", ""}, {"launch", ""},
    {"toggle", ""},  {"select", ""}, {"expand", ""},      {"collapse", ""},
};

}  // namespace

std::vector<std::string> uiCapabilities(const std::string& operation) {
  if (operation == "type") return {"ui", "input"};
  return {"ui"};
}

protocol::UIRequest uiPayload(CommandContext& c, const std::string& operation) {
  std::string value = c.flags.get_string("value");
  if (c.flags.get_bool("stdin")) {
    if (c.flags.changed("value")) throw Error("--stdin and --value are mutually exclusive");
    value = readControlText(c.in);
  }
  auto timeout = c.flags.get_duration("timeout");
  if (timeout <= std::chrono::nanoseconds::zero() || timeout > kMaxUITimeout) {
    throw Error("UI timeout must be positive and no more than 10 minutes");
  }
  protocol::UIRequest p;
  p.workspace = emptyWorkspace();
  p.operation = operation;
  p.selector.name = c.flags.get_string("name");
  p.selector.automation_id = c.flags.get_string("automation-id");
  p.selector.control_type = c.flags.get_string("control-type");
  p.selector.class_name = c.flags.get_string("class");
  p.selector.process_id = c.flags.get_int("pid");
  p.selector.contains = c.flags.get_bool("contains");
  p.max = c.flags.get_int("max");
  p.top_level = c.flags.get_bool("top-level");
  p.value = value;
  p.timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  p.executable = c.flags.get_string("exe");
  return p;
}

namespace {

std::unique_ptr<Command> newUIOperationCommand(const UIOperation& op) {
  auto cmd = std::make_unique<Command>(std::string(op.name) + " <client>", "");
  if (*op.alias) cmd->set_aliases({op.alias});
  cmd->set_args(ExactArgs(1));
  cmd->flags().add_string("session", "", "reuse an existing control session");
  cmd->flags().add_string("name", "", "accessible name");
  cmd->flags().add_string("automation-id", "", "automation ID");
  cmd->flags().add_string("control-type", "", "control type");
  cmd->flags().add_string("class", "", "window class name");
  cmd->flags().add_int("pid", 0, "restrict search to this process's windows");
  cmd->flags().add_bool("contains", false, "use substring name matching");
  cmd->flags().add_bool("top-level", false, "search top-level windows only");
  cmd->flags().add_int("max", 20, "maximum returned elements; actions always require a unique match");
  cmd->flags().add_string("value", "", "text to set, type, or assert");
  cmd->flags().add_bool("stdin", false, "read text from stdin");
  cmd->flags().add_string("exe", "", "executable to launch in the interactive session");
  cmd->flags().add_duration("timeout", kDefaultUITimeout, "operation timeout, including helper startup and queueing");
  const std::string name = op.name;
  cmd->set_run([name](CommandContext& c) {
    protocol::UIRequest payload = uiPayload(c, name);
    auto timeout = c.flags.get_duration("timeout");
    ScopedCommandDeadline deadline(c, timeout);
    const std::string client = c.args[0];
    withV12ControlSessionWithin(
        c, client, c.flags.get_string("session"), uiCapabilities(name),
        [&](const std::string& session_id) {
          payload.session_id = session_id;
          runV12Single(c, client, "ui.request", to_json_value(payload), "ui.result");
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
