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
  // Whatever the kind: the client, not the command line, judges the action.
  if (c.flags.getBool("stdin")) {
    if (c.flags.changed("text")) throw Error("--stdin and --text are mutually exclusive");
    text = readControlText(c.in);
  }
  // Every field travels for every kind, defaults included.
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

struct InputKind {
  const char* name;
  const char* short_help;
  // The flags this kind acts on, for its help.
  const char* uses;
  const char* example;
};

// In the order the group adds them.
constexpr InputKind kInputKinds[] = {
    {"move", "Move the pointer to --x, --y on the client's desktop", "--x and --y",
     "  zorv input move box --x 640 --y 400\n"},
    {"click", "Click a mouse button, at --x, --y when given",
     "--button (left, right, middle, x1 or x2), --count, and --x and --y when given",
     "  zorv input click box --x 640 --y 400\n  zorv input click box --button right --count 2\n"},
    {"scroll", "Scroll by --delta-x and --delta-y, at --x, --y when given",
     "--delta-x and --delta-y, and --x and --y when given", "  zorv input scroll box --delta-y -3\n"},
    {"type", "Type text from --text or standard input", "--text or --stdin, and --interval",
     "  zorv input type box --text 'hello'\n  cat notes.txt | zorv input type box --stdin\n"},
    {"key", "Press keys or chords in order", "the keys after the client or --key, and --interval",
     "  zorv input key box ctrl+s\n  zorv input key box --key tab,tab,enter\n"},
};

std::unique_ptr<Command> newInputActionCommand(const InputKind& k) {
  const std::string kind = k.name;
  auto cmd = std::make_unique<Command>(kind + " <client>", k.short_help);
  // Every input command takes every flag and sends it; the client judges
  // what a kind accepts.
  cmd->setLong(std::string(k.short_help) + ".\n\nAll input commands take the same flags and send them all; " + kind +
               " acts on " + k.uses + ".");
  cmd->setExample(k.example);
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
  for (const auto& kind : kInputKinds) cmd->add(newInputActionCommand(kind));
  return cmd;
}

protocol::ClipboardRequest clipboardPayload(CommandContext& c, const std::string& operation) {
  protocol::ClipboardRequest p;
  p.workspace = emptyWorkspace();
  p.operation = operation;
  p.text = c.flags.getString("text");
  // Only a write reads standard input; read and clear ignore --stdin.
  if (operation != "write") return p;
  const bool from_stdin = c.flags.getBool("stdin");
  if (from_stdin || !c.flags.changed("text")) {
    if (from_stdin && c.flags.changed("text")) throw Error("--stdin and --text are mutually exclusive");
    p.text = readControlText(c.in);
  }
  return p;
}

namespace {

struct ClipboardOperation {
  const char* name;
  const char* short_help;
};

constexpr ClipboardOperation kClipboardOperations[] = {
    {"read", "Print the client's clipboard text"},
    {"write", "Replace the client's clipboard text with --text or standard input"},
    {"clear", "Empty the client's clipboard"},
};

std::unique_ptr<Command> newClipboardActionCommand(const ClipboardOperation& op) {
  const std::string operation = op.name;
  auto cmd = std::make_unique<Command>(operation + " <client>", op.short_help);
  cmd->setArgs(exactArgs(1));
  if (operation != "write") {
    cmd->setLong(std::string(op.short_help) + ".\n\nAll clipboard commands take the same flags; " + operation +
                 " sends --text as given and reads no standard input.");
  }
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
  for (const auto& op : kClipboardOperations) cmd->add(newClipboardActionCommand(op));
  return cmd;
}

}  // namespace zorv::cli
