// `zorv tunnel` and `zorv tunnels`: publish a local HTTP port through the
// per-user supervisor and follow it, stop, remove and inspect single tunnels
// at the relay, manage approved domains, list tunnels; and the hidden entry
// points of the supervisor and its connector children.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/signals.h"
#include "core/fs.h"
#include "core/text.h"
#include "tunnel/connector.h"
#include "tunnel/dns.h"
#include "tunnel/files.h"
#include "tunnel/local.h"
#include "fleetapi/machine_access.h"
#include "tunnel/records.h"
#include "tunnel/supervisor.h"

namespace zorv::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kStopCallTimeout = 5s;
constexpr auto kStopBackgroundTimeout = 3s;
constexpr auto kLocalListTimeout = 2s;
constexpr std::string_view kRoleFlag = "role";

// One tunnel record: a JSON line, or a line for people with the record's
// error on standard error. The record's texts come from the supervisor or
// the relay.
void tunnelPrint(CommandContext& c, const tunnel::Record& r) {
  if (c.global.json) {
    writeJSONValue(c.out, r);
    return;
  }
  c.out << fmt::format("{} \u2192 http://127.0.0.1:{}  [{}; connector={}; origin={}]\n", escapeForTerminal(r.url),
                       r.port, escapeForTerminal(r.state), r.connector_ready, r.origin_ready);
  c.out.flush();
  if (!r.error.empty()) c.err << escapeForTerminal(r.error) << "\n";
}

// A decimal integer with an optional sign, nothing else.
std::int64_t parsePort(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits.starts_with('+') || ec != std::errc() || end != digits.data() + digits.size()) {
    throw Error("port must be an integer");
  }
  return value;
}

// While the connector is up but the local server does not answer, a user
// watching "[running; ...; origin=false]" should learn why nothing is served.
void originHint(CommandContext& c, const tunnel::Record& r) {
  if (c.global.json || r.state != tunnel::kStateRunning || !r.connector_ready || r.origin_ready) return;
  c.err << fmt::format(
      "nothing answers on http://127.0.0.1:{} yet; start your local server there and the tunnel serves it as soon "
      "as it answers\n",
      r.port);
  c.err.flush();
}

bool startFailed(const tunnel::Record& r) {
  return r.id.empty() || r.state == tunnel::kStateStopped || r.state == tunnel::kStateStopping ||
         r.state == tunnel::kStateCleanupFailed;
}

// A relay reply passed on as it came: any JSON value, null for none.
Json relayValue(CommandContext& c, std::string_view method, const std::string& path, const Json* body) {
  fleetapi::MachineAccess access =
      fleetapi::machineAccess(c.flags.getString(kRoleFlag), fleetapi::DaemonFirst::kWhenHealthy);
  Json reply = nullptr;
  access.client.json(c.ctx, method, path, body, [&reply](const Json& j) { reply = j; });
  return reply;
}

void runStart(CommandContext& c) {
  tunnel::StartRequest request;
  request.port = parsePort(c.args[0]);
  if (c.args.size() > 1) request.hostname = c.args[1];
  request.domain = c.flags.getString("domain");
  request.host_header = c.flags.getString("host-header");
  request.background = c.flags.getBool("background");
  request.autostart = c.flags.getBool("autostart");
  request.role = c.flags.getString(kRoleFlag);
  request.validate();

  SignalContext signals(c.ctx);
  const Context& ctx = signals.context();
  tunnel::Runtime rt = tunnel::ensureSupervisor(ctx);
  if (!c.global.json) {
    c.err << "This exposes your local server to the public Internet. Application authentication remains your "
             "responsibility.\n";
  }
  Json body = toJsonValue(request);
  Json reply;
  tunnel::localCall(ctx, rt, "/start", &body, &reply);
  tunnel::StartResult result;
  fromJsonValue(reply, result, "start result");
  tunnelPrint(c, result.tunnel);
  if (startFailed(result.tunnel)) throw Error("tunnel did not start: " + result.tunnel.error);
  originHint(c, result.tunnel);
  if (request.background || result.reused) return;

  std::string progress;
  tunnel::attach(ctx, rt, result.attachment, [&](const tunnel::Record& r) {
    std::string key = fmt::format("{}/{}/{}/{}", r.state, r.connector_ready, r.origin_ready, r.management_stale);
    if (key == progress) return;
    try {
      tunnelPrint(c, r);
      originHint(c, r);
    } catch (const std::exception&) {
      // Progress lines are best effort; the tunnel goes on.
    }
    progress = key;
  });
}

// The full hostnames of this machine's tunnels whose first label is name
// (the short name a start was given), sorted; none without a supervisor.
std::vector<std::string> localHostnamesNamed(const Context& ctx, const std::string& name) {
  std::vector<tunnel::Record> list;
  try {
    list = tunnel::localList(ctx.withTimeout(kLocalListTimeout), tunnel::loadRuntime());
  } catch (const std::exception&) {
    return {};
  }
  std::string label = toLowerAscii(trimSpace(name));
  if (label.empty() || !tunnel::validHostnameLabel(label)) return {};
  std::vector<std::string> named;
  for (const auto& r : list) {
    auto dot = r.hostname.find('.');
    // Printed as a command to run: only a well-formed hostname.
    if (dot != std::string::npos && r.hostname.substr(0, dot) == label && tunnel::validHostname(r.hostname)) {
      named.push_back(r.hostname);
    }
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  return named;
}

std::unique_ptr<Command> newTunnelStop() {
  auto cmd = std::make_unique<Command>("stop <HOSTNAME|ID>", "Stop a tunnel and disable automatic restart");
  cmd->setArgs(exactArgs(1));
  cmd->setRun([](CommandContext& c) {
    const std::string& target = c.args[0];
    try {
      tunnel::Runtime rt = tunnel::loadRuntime();
      Json body{{"target", target}};
      tunnel::localCall(c.ctx.withTimeout(kStopCallTimeout), rt, "/stop", &body, nullptr);
    } catch (const std::exception&) {
      // The relay's answer below is what counts.
    }
    fleetapi::MachineAccess access =
        fleetapi::machineAccess(c.flags.getString(kRoleFlag), fleetapi::DaemonFirst::kWhenHealthy);
    Json body = Json::object();
    tunnel::Record record;
    try {
      access.client.json(c.ctx, "POST", "/v12/tunnels/" + tunnel::escapePathSegment(target) + "/stop", &body,
                         fleetapi::into(record));
    } catch (const std::exception& ex) {
      // The relay knows a tunnel by its full hostname, not by the short name it was started with.
      const auto* http = as<fleetapi::HTTPStatusError>(ex);
      if (!http || http->statusCode() != 404) throw;
      std::vector<std::string> named = localHostnamesNamed(c.ctx, target);
      if (named.empty()) throw;
      std::vector<std::string> commands;
      for (const auto& hostname : named) commands.push_back("zorv tunnel stop " + hostname);
      throw Error(fmt::format("{}; use the full hostname: {}", ex.what(), fmt::join(commands, ", or ")));
    }
    try {
      tunnelPrint(c, record);
    } catch (const std::exception&) {
      // The state decides the outcome, printed or not.
    }
    if (record.state != tunnel::kStateStopped) {
      throw Error("cloud cleanup is not yet verified; inspect the tunnel before reusing its hostname");
    }
  });
  return cmd;
}

// Whether this machine's supervisor runs the tunnel named target (by
// identifier or hostname) and was not asked to stop it. No supervisor, or
// one that does not answer, runs nothing.
bool runsHere(const Context& ctx, const std::string& target) {
  std::vector<tunnel::Record> list;
  try {
    list = tunnel::localList(ctx.withTimeout(kLocalListTimeout), tunnel::loadRuntime());
  } catch (const std::exception&) {
    return false;
  }
  return std::any_of(list.begin(), list.end(), [&](const tunnel::Record& r) {
    bool live = r.state == tunnel::kStateProvisioning || r.state == tunnel::kStateRunning;
    return live && r.stop_source.empty() && (r.id == target || r.hostname == target);
  });
}

std::unique_ptr<Command> newTunnelRemove() {
  auto cmd = std::make_unique<Command>("remove <HOSTNAME|ID>", "Delete a stopped hostname reservation");
  cmd->setArgs(exactArgs(1));
  cmd->setRun([](CommandContext& c) {
    const std::string& target = c.args[0];
    if (runsHere(c.ctx, target)) {
      throw Error(fmt::format("tunnel {} runs on this machine; stop it first: zorv tunnel stop {}", target, target));
    }
    writeSortedJSONValue(c.out,
                         relayValue(c, "DELETE", "/v12/tunnels/" + tunnel::escapePathSegment(c.args[0]), nullptr));
  });
  return cmd;
}

std::unique_ptr<Command> newTunnelInspect() {
  auto cmd = std::make_unique<Command>("inspect <HOSTNAME|ID>", "Inspect a public tunnel");
  cmd->setArgs(exactArgs(1));
  cmd->flags().addBool("dns-check", false,
                        "read this machine's system resolver for at most 3s; does not probe HTTPS or change tunnel "
                        "state");
  cmd->setRun([](CommandContext& c) {
    fleetapi::MachineAccess access =
        fleetapi::machineAccess(c.flags.getString(kRoleFlag), fleetapi::DaemonFirst::kWhenHealthy);
    tunnel::Record record;
    access.client.json(c.ctx, "GET", "/v12/tunnels/" + tunnel::escapePathSegment(c.args[0]), nullptr,
                       fleetapi::into(record));
    if (!c.flags.getBool("dns-check")) {
      tunnelPrint(c, record);
      return;
    }
    tunnel::SystemResolver resolver;
    tunnel::DNSObservation dns = tunnel::checkDNS(c.ctx, record.hostname, std::ref(resolver));
    if (c.global.json) {
      Json combined = toJsonValue(record);
      combined["dns_check"] = toJsonValue(dns);
      writeJSONValue(c.out, combined);
      return;
    }
    tunnelPrint(c, record);
    c.out << fmt::format("DNS from this machine: {} (public HTTPS not checked)\n{}\n", dns.status, dns.next_action);
  });
  return cmd;
}

std::unique_ptr<Command> newTunnelDomains() {
  auto group = std::make_unique<Command>("domain", "Manage approved Cloudflare domains");

  auto add = std::make_unique<Command>("add <DOMAIN>", "Approve a Cloudflare domain for this fleet's tunnels");
  add->setArgs(exactArgs(1));
  add->flags().addBool("primary", false, "use this domain by default");
  add->setRun([](CommandContext& c) {
    Json body = Json::object();
    body["name"] = c.args[0];
    body["primary"] = c.flags.getBool("primary");
    writeSortedJSONValue(c.out, relayValue(c, "POST", "/v12/tunnel-domains", &body));
  });
  group->add(std::move(add));

  auto list = std::make_unique<Command>("list [DOMAIN]", "List the approved domains as JSON");
  list->setArgs(noArgs());
  list->setRun([](CommandContext& c) { writeSortedJSONValue(c.out, relayValue(c, "GET", "/v12/tunnel-domains", nullptr)); });
  group->add(std::move(list));

  auto primary = std::make_unique<Command>("primary [DOMAIN]", "Make an approved domain the default for new tunnels");
  primary->setArgs(exactArgs(1));
  primary->setRun([](CommandContext& c) {
    Json body = Json::object();
    writeSortedJSONValue(
        c.out, relayValue(c, "POST", "/v12/tunnel-domains/" + tunnel::escapePathSegment(c.args[0]) + "/primary", &body));
  });
  group->add(std::move(primary));

  auto remove = std::make_unique<Command>("remove [DOMAIN]", "Withdraw a domain's approval");
  remove->setArgs(exactArgs(1));
  remove->setRun([](CommandContext& c) {
    writeSortedJSONValue(c.out,
                         relayValue(c, "DELETE", "/v12/tunnel-domains/" + tunnel::escapePathSegment(c.args[0]), nullptr));
  });
  group->add(std::move(remove));
  return group;
}

// The bulk stop the menu-bar application runs.
std::unique_ptr<Command> newTunnelStopBackground() {
  auto cmd = std::make_unique<Command>("stop-background", "");
  cmd->setHidden();
  cmd->setArgs(arbitraryArgs());
  cmd->flags().addBool("disable-autostart", false, "disable login restart for stopped tunnels");
  cmd->setRun([](CommandContext& c) {
    tunnel::stopBackground(c.ctx.withTimeout(kStopBackgroundTimeout), !c.flags.getBool("disable-autostart"));
  });
  return cmd;
}

// The per-user tunnel supervisor, started by the tunnel commands and at login.
std::unique_ptr<Command> newTunnelSupervise() {
  auto cmd = std::make_unique<Command>("supervise", "");
  cmd->setHidden();
  cmd->setDaemon();
  cmd->setArgs(noArgs());
  cmd->flags().addBool("resume", false, "resume login-enabled tunnel definitions");
  cmd->setRun([](CommandContext& c) {
    Logger logger = newLogger(c.err, c.global);
    SignalContext signals(Context::background());
    tunnel::SupervisorOptions options;
    options.resume = c.flags.getBool("resume");
    options.logger = logger;
    tunnel::applyTestTimings(options);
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
  cmd->setHidden();
  cmd->setArgs(noArgs());
  cmd->flags().addString("helper", "", "verified helper path");
  cmd->flags().addString("token-file", "", "private token file");
  cmd->flags().addString("metrics", "", "loopback readiness endpoint");
  cmd->setRun([](CommandContext& c) {
    SignalContext signals(c.ctx);
    tunnel::runConnector(signals.context(), c.flags.getString("helper"), c.flags.getString("token-file"),
                         c.flags.getString("metrics"), STDIN_FILENO);
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newTunnelCommand() {
  auto cmd = std::make_unique<Command>("tunnel <PORT> [SUBDOMAIN|HOSTNAME]",
                                       "Expose this machine's local HTTP server publicly through Cloudflare");
  cmd->setExample(
      "  zorv tunnel 3000 myapp                 # https://myapp.<primary domain>, until Ctrl-C\n"
      "  zorv tunnel 8080 api.example.com --background\n"
      "  zorv tunnel stop api.example.com\n");
  cmd->setArgs(rangeArgs(1, 2));
  cmd->flags().addString("domain", "", "registered domain for a short or generated hostname");
  cmd->flags().addString("host-header", "", "explicit origin Host header override (default preserves public hostname)");
  cmd->flags().addBool("background", false, "keep running after this terminal closes");
  cmd->flags().addBool("autostart", false, "resume this background tunnel at user login");
  cmd->persistentFlags().addString(std::string(kRoleFlag), "",
                                     "local enrollment to use: parent or client (default prefers parent)");
  cmd->setRun(runStart);
  cmd->add(newTunnelStop());
  cmd->add(newTunnelRemove());
  cmd->add(newTunnelInspect());
  cmd->add(newTunnelDomains());
  cmd->add(newTunnelSupervise());
  cmd->add(newTunnelConnector());
  cmd->add(newTunnelStopBackground());
  return cmd;
}

std::unique_ptr<Command> newTunnelsCommand() {
  auto cmd = std::make_unique<Command>("tunnels", "List persistent public tunnel reservations");
  cmd->setArgs(noArgs());
  cmd->flags().addString(std::string(kRoleFlag), "", "parent or client enrollment");
  cmd->flags().addBool("local", false, "inspect this machine's supervisor without the relay");
  cmd->setRun([](CommandContext& c) {
    // Null only when the reply itself is the JSON literal null.
    std::optional<std::vector<tunnel::Record>> list = std::vector<tunnel::Record>{};
    auto into = [&list](const Json& j) {
      if (j.is_null()) {
        list.reset();
      } else {
        list.emplace();
        fromJsonValue(j, *list, "tunnel list");
      }
    };
    if (c.flags.getBool("local")) {
      Context ctx = c.ctx.withTimeout(kLocalListTimeout);
      tunnel::Runtime rt;
      try {
        rt = tunnel::loadRuntime();
      } catch (...) {
        if (!isNotExist(std::current_exception())) throw;
        writeJSONValue(c.out, Json::array());
        return;
      }
      Json reply;
      tunnel::localCall(ctx, rt, "/list", nullptr, &reply);
      into(reply);
    } else {
      fleetapi::MachineAccess access =
          fleetapi::machineAccess(c.flags.getString(kRoleFlag), fleetapi::DaemonFirst::kWhenHealthy);
      access.client.json(c.ctx, "GET", "/v12/tunnels", nullptr, into);
    }
    if (c.global.json) {
      writeJSONValue(c.out, list ? toJsonValue(*list) : Json(nullptr));
      return;
    }
    if (!list || list->empty()) {
      c.out << "No public tunnels. Run zorv tunnel <PORT>.\n";
      return;
    }
    for (const auto& r : *list) tunnelPrint(c, r);
  });
  return cmd;
}

}  // namespace zorv::cli
