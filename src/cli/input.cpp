// `zorv input move|click|scroll|type|key` and `zorv clipboard
// read|write|clear`: one action on a client's desktop inside a control
// session. The client judges the action; the command line only checks how
// its values were given.
#include <ostream>

#include "cli/commands.h"
#include "cli/control.h"
#include "cli/output.h"

namespace zorv::cli {

namespace {

constexpr const char* kSessionUsage = "existing control session; omitted creates a temporary session";

}  // namespace

protocol::InputPerform inputPayload(CommandContext& c, const std::string& kind) {
  // Steps that can fail come before anything is sent.
  std::vector<std::string> keys(c.args.begin() + 1, c.args.end());
  const auto& flag_keys = c.flags.getStrings("key");
  if (!keys.empty() && !flag_keys.empty()) throw Error("use positional keys or --key, not both");
  if (keys.empty()) keys = flag_keys;
  std::string text = c.flags.getString("text");
  if (c.flags.getBool("stdin")) {
    if (c.flags.changed("text")) throw Error("--stdin and --text are mutually exclusive");
    text = readControlText(c.in);
  }
  protocol::InputPerform p;
  p.workspace = emptyWorkspace();
  p.kind = kind;
  p.x = c.flags.getInt("x");
  p.y = c.flags.getInt("y");
  p.positioned = c.flags.changed("x") || c.flags.changed("y");
  p.button = c.flags.getString("button");
  p.count = c.flags.getInt("count");
  p.delta_x = c.flags.getInt("delta-x");
  p.delta_y = c.flags.getInt("delta-y");
  p.text = text;
  p.keys = keys;
  p.interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.flags.getDuration("interval")).count();
  return p;
}

namespace {

std::unique_ptr<Command> newInputActionCommand(const std::string& kind) {
  auto cmd = std::make_unique<Command>(kind + " <client>", "");
  cmd->setArgs(kind == "key" ? minimumNArgs(1) : exactArgs(1));
  cmd->flags().addString("session", "", kSessionUsage);
  cmd->flags().addInt("x", 0, "absolute desktop x coordinate");
  cmd->flags().addInt("y", 0, "absolute desktop y coordinate");
  cmd->flags().addString("button", "left", "mouse button");
  cmd->flags().addInt("count", 1, "click count");
  cmd->flags().addInt("delta-x", 0, "horizontal scroll delta");
  cmd->flags().addInt("delta-y", 0, "vertical scroll delta");
  cmd->flags().addString("text", "", "text to type");
  cmd->flags().addBool("stdin", false, "read text from stdin");
  cmd->flags().addStringSlice("key", {}, "key chord or sequence item");
  cmd->flags().addDuration("interval", std::chrono::nanoseconds::zero(), "delay between typed characters or keys");
  cmd->setRun([kind](CommandContext& c) {
    protocol::InputPerform payload = inputPayload(c, kind);
    const std::string client = c.args[0];
    withV12ControlSessionWithin(
        c, client, c.flags.getString("session"), {"input"},
        [&](const std::string& session_id) {
          payload.session_id = session_id;
          runV12Single(c, client, "input.perform", toJsonValue(payload), "input.result");
        },
        kDesktopOperationBound);
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newInputCommand() {
  auto cmd = std::make_unique<Command>("input", "Control the Windows mouse and keyboard");
  for (const char* kind : {"move", "click", "scroll", "type", "key"}) cmd->add(newInputActionCommand(kind));
  return cmd;
}

protocol::ClipboardRequest clipboardPayload(CommandContext& c, const std::string& operation) {
  protocol::ClipboardRequest p;
  p.workspace = emptyWorkspace();
  p.operation = operation;
  p.text = c.flags.getString("text");
  const bool from_stdin = c.flags.getBool("stdin");
  if (operation == "write" && (from_stdin || !c.flags.changed("text"))) {
    if (from_stdin && c.flags.changed("text")) throw Error("--stdin and --text are mutually exclusive");
    p.text = readControlText(c.in);
  }
  return p;
}

namespace {

std::unique_ptr<Command> newClipboardActionCommand(const std::string& operation) {
  auto cmd = std::make_unique<Command>(operation + " <client>", "");
  cmd->setArgs(exactArgs(1));
  cmd->flags().addString("session", "", kSessionUsage);
  cmd->flags().addString("text", "", "clipboard text; write reads stdin when omitted");
  cmd->flags().addBool("stdin", false, "read clipboard text from stdin");
  cmd->setRun([operation](CommandContext& c) {
    protocol::ClipboardRequest payload = clipboardPayload(c, operation);
    const std::string client = c.args[0];
    withV12ControlSessionWithin(
        c, client, c.flags.getString("session"), {"clipboard"},
        [&](const std::string& session_id) {
          payload.session_id = session_id;
          if (operation != "read" || c.global.json) {
            runV12Single(c, client, "clipboard", toJsonValue(payload), "clipboard.result");
            return;
          }
          // The text itself, so that it can be piped on.
          auto stream = v12Operation(c.ctx, client, "clipboard", toJsonValue(payload), {"clipboard.result"});
          scanProtocolStream(*stream, [&](const protocol::Envelope& e, const std::string&) {
            if (e.type == "error") throw Error(protocol::errorMessageOf(e));
            if (e.type != "clipboard.result") return false;
            auto result = protocol::decodePayload<protocol::ClipboardResult>(e);
            c.out << result.text;
            flushOutput(c.out);
            return true;
          });
        },
        kDesktopOperationBound);
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newClipboardCommand() {
  auto cmd = std::make_unique<Command>("clipboard", "Read, write, or clear Windows clipboard text");
  for (const char* op : {"read", "write", "clear"}) cmd->add(newClipboardActionCommand(op));
  return cmd;
}

}  // namespace zorv::cli
