// `zorv forward`: the parent daemon listens on a loopback port for as long as
// this command's request lasts and bridges each connection to the client.
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/daemon_client.h"
#include "cli/output.h"
#include "core/text.h"
#include "net/tcp.h"
#include "protocol/sync.h"

namespace zorv::cli {

namespace {

// A port number outside 1-65535 would pass the daemon's check and fail only
// at its listen or on every connection, so it is refused before anything
// listens. "0", an empty port, names and endpoints that do not split are the
// daemon's to refuse in its own words.
void requirePortInRange(std::string_view flag, const std::string& endpoint) {
  net::HostPort hp;
  try {
    hp = net::splitHostPort(endpoint);
  } catch (...) {
    return;
  }
  const bool negative = !hp.port.empty() && hp.port[0] == '-';
  std::string_view digits = std::string_view(hp.port).substr(negative ? 1 : 0);
  if (hp.port == "0" || digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
  const std::size_t lead = digits.find_first_not_of('0');
  const bool in_range = !negative && lead != std::string_view::npos && digits.size() - lead <= 5 &&
                        std::stoul(std::string(digits.substr(lead))) <= 65535;
  if (!in_range) throw errorf("--{} port {} is out of range; use a port from 1 to 65535", flag, hp.port);
}

}  // namespace

std::unique_ptr<Command> newForwardCommand() {
  auto cmd = std::make_unique<Command>("forward <client>", "Forward a local loopback port to client loopback");
  cmd->setExample(
      "  # reach box's PostgreSQL at 127.0.0.1:15432 until Ctrl-C\n"
      "  zorv forward box --local 127.0.0.1:15432 --remote localhost:5432\n");
  cmd->setArgs(exactArgs(1));
  cmd->flags().addString("remote", "", "client loopback host:port").required();
  cmd->flags().addString("local", "", "parent loopback host:port").required();
  cmd->setRun([](CommandContext& c) {
    requirePortInRange("local", c.flags.getString("local"));
    requirePortInRange("remote", c.flags.getString("remote"));
    Json body = Json::object();
    body["client"] = c.args[0];
    body["local"] = c.flags.getString("local");
    body["remote"] = c.flags.getString("remote");
    // No time limit and no interrupt handler: the forward ends with this
    // process, which closes the request.
    const Context ctx = Context::background();
    auto stream = v12ControlStream(ctx, "/v12/control/forward", body);
    const bool json = c.global.json;
    std::string remote = c.flags.getString("remote");
    const std::string again = fmt::format("zorv{} forward {} --local {} --remote {}", json ? " --json" : "", c.args[0],
                                          c.flags.getString("local"), c.flags.getString("remote"));
    scanDaemonStream(ctx, *stream, again, [&](const protocol::Envelope& e, const std::string& line) {
      if (json) {
        writeLine(c.out, line);
      } else if (e.type == "forward.listening") {
        auto p = protocol::decodePayload<protocol::ForwardListening>(e);
        remote = p.remote;
        c.out << fmt::format("Forwarding {} to {}. Press Ctrl-C to stop.\n", escapeForTerminal(p.local),
                             escapeForTerminal(p.remote));
        c.out.flush();
      } else if (e.type == "forward.close") {
        // One connection failed; the forward goes on.
        auto p = protocol::decodePayload<protocol::ForwardClose>(e);
        c.err << fmt::format("forwarded connection {} to {} failed: {}\n", escapeForTerminal(p.connection_id),
                             escapeForTerminal(remote), escapeForTerminal(p.error));
        c.err.flush();
      }
      return false;
    });
  });
  return cmd;
}

}  // namespace zorv::cli
