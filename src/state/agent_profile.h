// The identity snapshot the client agent's handlers read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::state {

struct AgentProfile {
  std::int64_t version = 0;
  std::string server_url;
  std::string server_id;
  std::string device_id;
  std::string secret;
  std::string name;
  std::string workspace_id;
  std::string workspace_name;
  std::string directory;
  bool adopt_existing = false;
  bool stale = false;
  std::vector<std::string> tags;
};

}  // namespace zorv::state
