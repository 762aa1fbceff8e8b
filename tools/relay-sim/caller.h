// Who an authenticated REST caller is, as the endpoint families of the
// stand-in relay need it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zorv::relaysim {

struct Caller {
  std::string id;
  std::string role;  // "parent" or "client"
  std::string fleet_id;
};

// The machine of an id, or nullopt when it is unknown (or was revoked).
using CallerLookup = std::function<std::optional<Caller>(const std::string& machine_id)>;

}  // namespace zorv::relaysim
