#include <unistd.h>

#include <csignal>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/signals.h"
#include "tunnel/connector.h"
#include "tunnel/records.h"
#include "tunnel/supervisor.h"

namespace zorv::cli {

namespace {

// The per-user tunnel supervisor, started by the tunnel commands and at login.
std::unique_ptr<Command> newTunnelSupervise() {
  auto cmd = std::make_unique<Command>("supervise", "");
  cmd->set_hidden();
  cmd->set_args(NoArgs());
  cmd->flags().add_bool("resume", false, "resume login-enabled tunnel definitions");
  cmd->set_run([](CommandContext& c) {
    Logger logger = newLogger(c.err, c.global);
    SignalContext signals(Context::background());
    tunnel::SupervisorOptions options;
    options.resume = c.flags.get_bool("resume");
    options.logger = logger;
    options.cancel_cause = [&signals]() -> std::string {
      switch (signals.signal()) {
        case 0:
          return "";
        case SIGTERM:
          return std::string(tunnel::kReasonSignalTerm);
        default:
          return std::string(tunnel::kReasonSignalInterrupt);
      }
    };
    tunnel::runSupervisor(signals.context(), std::move(options));
  });
  return cmd;
}

// One tunnel's guardian of cloudflared, started by the supervisor with a
// pipe on its standard input.
std::unique_ptr<Command> newTunnelConnector() {
  auto cmd = std::make_unique<Command>("connector", "");
  cmd->set_hidden();
  cmd->set_args(NoArgs());
  cmd->flags().add_string("helper", "", "verified helper path");
  cmd->flags().add_string("token-file", "", "private token file");
  cmd->flags().add_string("metrics", "", "loopback readiness endpoint");
  cmd->set_run([](CommandContext& c) {
    SignalContext signals(c.ctx);
    tunnel::runConnector(signals.context(), c.flags.get_string("helper"), c.flags.get_string("token-file"),
                         c.flags.get_string("metrics"), STDIN_FILENO);
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newTunnelCommand() {
  auto cmd = std::make_unique<Command>("tunnel <PORT> [SUBDOMAIN|HOSTNAME]",
                                       "Expose this machine's local HTTP server publicly through Cloudflare");
  cmd->add(newTunnelSupervise());
  cmd->add(newTunnelConnector());
  return cmd;
}

}  // namespace zorv::cli
