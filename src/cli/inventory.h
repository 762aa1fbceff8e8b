// The fleet inventory listings: `parents`, `clients`, `sessions` and
// `discover`, and the two tables they print.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "protocol/inventory.h"

namespace zorv::cli {

// One inventory command; its name ("parents", "clients", "sessions" or
// "discover") chooses what it prints.
std::unique_ptr<Command> newV12InventoryCommand(const std::string& name);

// The machine table; a claim by caller_id shows as "yours". Throws the
// table's write failure.
void printMachines(std::ostream& out, const std::vector<protocol::Machine>& machines, const std::string& caller_id);

// The session table. Throws the table's write failure.
void printSessions(std::ostream& out, const std::vector<protocol::Claim>& sessions);

}  // namespace zorv::cli
