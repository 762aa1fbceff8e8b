// The fleet inventory listings: `parents`, `clients`, `sessions` and
// `discover`, and the two tables they print.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "protocol/inventory.h"

namespace zorv::cli {

// The clients an argument names: the one whose identifier it is, and apart
// from that one, in inventory order, those whose name it is without regard
// to letter case. Each command decides what several matches mean.
struct ClientMatches {
  std::optional<protocol::Machine> by_id;
  std::vector<protocol::Machine> by_name;
  std::size_t count() const { return (by_id ? 1 : 0) + by_name.size(); }
  // The match by identifier, else the first by name; null when none.
  const protocol::Machine* first() const { return by_id ? &*by_id : by_name.empty() ? nullptr : &by_name.front(); }
};
ClientMatches matchClients(const std::optional<std::vector<protocol::Machine>>& clients, const std::string& ref);

// One inventory command; its name ("parents", "clients", "sessions" or
// "discover") chooses what it prints.
std::unique_ptr<Command> newV12InventoryCommand(const std::string& name);

// The machine table; a claim by caller_id shows as "yours". Throws the
// table's write failure.
void printMachines(std::ostream& out, const std::vector<protocol::Machine>& machines, const std::string& caller_id);

// The session table. Throws the table's write failure.
void printSessions(std::ostream& out, const std::vector<protocol::Claim>& sessions);

}  // namespace zorv::cli
