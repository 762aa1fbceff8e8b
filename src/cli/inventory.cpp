#include "cli/inventory.h"

#include "cli/commands.h"
#include "cli/daemon_client.h"
#include "cli/output.h"
#include "core/unicode.h"

namespace zorv::cli {

namespace {

std::string machineState(const protocol::Machine& m) {
  if (m.quarantined) return "quarantined";
  if (m.paused) return "paused";
  return m.online ? "ready" : "offline";
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ",") + w;
  return out;
}

}  // namespace

ClientMatches matchClients(const std::optional<std::vector<protocol::Machine>>& clients, const std::string& ref) {
  ClientMatches out;
  if (!clients) return out;
  for (const auto& m : *clients) {
    if (m.id == ref && !out.by_id) {
      out.by_id = m;
    } else if (equalFold(m.name, ref)) {
      out.by_name.push_back(m);
    }
  }
  return out;
}

void printMachines(std::ostream& out, const std::vector<protocol::Machine>& machines, const std::string& caller_id) {
  TableWriter table(out);
  table.write("NAME\tCOMPUTER\tROLE\tOS/ARCH\tSTATE\tCLAIM\tCAPABILITIES\tID\n");
  for (const auto& m : machines) {
    std::string claim = m.claiming_parent_id.empty()       ? "free"
                        : m.claiming_parent_id == caller_id ? "yours"
                                                            : m.claiming_parent_id;
    table.row({m.name, m.computer_name.empty() ? "-" : m.computer_name, m.role, m.os + "/" + m.arch, machineState(m),
               claim, joined(m.capabilities), m.id});
  }
  table.flush();
}

void printSessions(std::ostream& out, const std::vector<protocol::Claim>& sessions) {
  TableWriter table(out);
  table.write("SESSION\tPARENT\tCLIENT\tSTATE\tIDLE DEADLINE\tCLEANUP\n");
  for (const auto& s : sessions) {
    // Whole seconds in UTC.
    std::string deadline = Time::fromUnix(s.idle_deadline.unixSeconds()).rfc3339();
    table.row({s.id, s.parent_id, s.client_id, s.state, deadline, s.cleanup_status});
  }
  table.flush();
}

std::unique_ptr<Command> newV12InventoryCommand(const std::string& name) {
  auto cmd = std::make_unique<Command>(name, "Inspect the enrolled ZORV fleet " + name);
  cmd->setArgs(noArgs());
  cmd->setRun([name](CommandContext& c) {
    fleetapi::MachineAccess api = v12ParentAPI();
    protocol::FleetSnapshot snap = api.client.discover(c.ctx);
    if (name == "discover") {
      writeJSONValue(c.out, snap);
      return;
    }
    // A list the relay left out or gave as null stays null; [] stays [].
    if (c.global.json) {
      if (name == "parents") writeJSONValue(c.out, toJsonValue(snap.parents));
      if (name == "clients") writeJSONValue(c.out, toJsonValue(snap.clients));
      if (name == "sessions") writeJSONValue(c.out, toJsonValue(snap.sessions));
      return;
    }
    if (name == "sessions") {
      printSessions(c.out, snap.sessions.value_or(std::vector<protocol::Claim>{}));
      return;
    }
    const auto& list = name == "parents" ? snap.parents : snap.clients;
    printMachines(c.out, list.value_or(std::vector<protocol::Machine>{}), api.profile.device_id);
  });
  return cmd;
}

std::unique_ptr<Command> newV12ParentsCommand() { return newV12InventoryCommand("parents"); }
std::unique_ptr<Command> newV12ClientsCommand() { return newV12InventoryCommand("clients"); }
std::unique_ptr<Command> newV12SessionsCommand() { return newV12InventoryCommand("sessions"); }
std::unique_ptr<Command> newV12DiscoverCommand() { return newV12InventoryCommand("discover"); }

}  // namespace zorv::cli
