// `zorv screen info|capture`: a client's displays, and a screenshot kept on
// the client as a temporary artifact, pulled at once with --output.
#include <ostream>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/control.h"
#include "cli/files.h"
#include "cli/output.h"
#include "core/text.h"

namespace zorv::cli {

namespace {

constexpr const char* kSessionUsage = "existing control session; omitted creates a temporary session";
constexpr const char* kTimeoutUsage =
    "whole screen operation deadline (maximum 1m), excluding temporary-session cleanup";

std::unique_ptr<Command> newScreenInfoCommand() {
  auto cmd = std::make_unique<Command>("info <client>", "List a client's displays and their sizes");
  cmd->setArgs(exactArgs(1));
  cmd->flags().addString("session", "", kSessionUsage);
  cmd->flags().addDuration("timeout", kDefaultScreenTimeout, kTimeoutUsage);
  cmd->setRun([](CommandContext& c) {
    auto timeout = c.flags.getDuration("timeout");
    checkScreenTimeout(timeout);
    ScopedCommandDeadline deadline(c, timeout);
    const std::string client = c.args[0];
    withV12ControlSessionWithin(
        c, client, c.flags.getString("session"), {"screen"},
        [&](const std::string& session_id) {
          protocol::ScreenInfo req{emptyWorkspace(), session_id};
          runV12Single(c, client, "screen.info", toJsonValue(req), "screen.info.result");
        },
        kDesktopOperationBound);
  });
  return cmd;
}

std::unique_ptr<Command> newScreenCaptureCommand() {
  auto cmd = std::make_unique<Command>("capture <client>", "Take a PNG screenshot of a client's display");
  cmd->setExample(
      "  zorv screen capture box --output shot.png\n"
      "  zorv screen capture box --session ctrl_0123 --display 0 --timeout 30s\n");
  cmd->setArgs(exactArgs(1));
  cmd->flags().addString("session", "", kSessionUsage);
  cmd->flags().addInt("display", 0, "display index");
  cmd->flags().addDuration("timeout", kDefaultScreenTimeout, kTimeoutUsage);
  cmd->flags().addString("output", "", "optional local screenshot destination");
  cmd->setCatchesSignals();
  cmd->setRun([](CommandContext& c) {
    auto timeout = c.flags.getDuration("timeout");
    checkScreenTimeout(timeout);
    ScopedCommandDeadline deadline(c, timeout);
    const std::string output = c.flags.getString("output");
    if (!output.empty()) validateCaptureDestination(output);
    const std::string client = c.args[0];
    const std::int64_t display = c.flags.getInt("display");
    withV12ControlSessionWithin(
        c, client, c.flags.getString("session"), {"screen"},
        [&](const std::string& session_id) {
          protocol::ScreenCapture req{emptyWorkspace(), session_id, display};
          auto stream = v12Operation(c.ctx, client, "screen.capture", toJsonValue(req), {"screen.result"});
          protocol::ScreenCaptureResult result;
          scanProtocolStream(*stream, [&](const protocol::Envelope& e, const std::string& line) {
            if (e.type == "error") throw Error(protocol::errorMessageOf(e));
            if (e.type != "screen.result") return false;
            if (c.global.json && output.empty()) {
              try {
                result = protocol::decodePayload<protocol::ScreenCaptureResult>(e);
              } catch (...) {
                // only the line is printed in this mode
              }
              writeLine(c.out, line);
              return true;
            }
            result = protocol::decodePayload<protocol::ScreenCaptureResult>(e);
            return true;
          });
          if (output.empty()) {
            if (!c.global.json) {
              const std::string id = escapeForTerminal(result.artifact.id);
              c.out << fmt::format("Screenshot artifact {} ({}x{}). Use `zorv pull {} --temporary {} <destination>`.\n",
                                   id, result.display.bounds.width, result.display.bounds.height, client, id);
              c.out.flush();
            }
            return;
          }
          PulledFile pulled =
              v12PullFile(c.ctx, client, result.artifact.id, output, RemoteFile::kTemporaryArtifact, kMaxScreenshotBytes, ProgressFunc{});
          if (c.global.json) {
            Json out = Json::object();
            out["capture"] = toJsonValue(result);
            out["file"] = toJsonValue(pulled.meta);
            out["local_path"] = pulled.local_path;
            writeJSONValue(c.out, out);
            return;
          }
          c.out << fmt::format("Captured display {} to {}.\n", display, pulled.local_path);
          c.out.flush();
        },
        kDesktopOperationBound);
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newScreenCommand() {
  auto cmd = std::make_unique<Command>("screen", "Inspect displays and capture screenshots");
  cmd->add(newScreenInfoCommand());
  cmd->add(newScreenCaptureCommand());
  return cmd;
}

}  // namespace zorv::cli
