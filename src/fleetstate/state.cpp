#include "fleetstate/state.h"

#include <sys/stat.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/path.h"
#include "core/text.h"
#include "state/state.h"

namespace zorv::fleetstate {

std::string root() { return joinPath(state::configDir(), kStateDirName); }

std::string machineDir(std::string_view role) {
  if (role != kRoleParent && role != kRoleClient) throw Error("invalid ZORV machine role " + quote(role));
  return joinPath(root(), role);
}

std::string legacyV11Path(const std::vector<std::string>& components) {
  std::string path = joinPath(state::configDir(), kLegacyStateDirName);
  for (const auto& c : components) path = joinPath(path, c);
  return path;
}

bool legacyV11Exists(const std::vector<std::string>& components) {
  std::string path;
  try {
    path = legacyV11Path(components);
  } catch (const std::exception&) {
    return false;
  }
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string key(std::string_view s) { return hexEncode(sha256(s).substr(0, kKeyBytes)); }

std::string randomId(size_t n) {
  if (n == 0) return "";
  return base64urlEncode(randomBytes(n));
}

}  // namespace zorv::fleetstate
