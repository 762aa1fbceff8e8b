#include "feedback/held.h"

#include <filesystem>

#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "fleetstate/profile.h"
#include "fleetstate/runtime.h"
#include "state/state.h"
#include "tunnel/files.h"

namespace zorv::feedback {

namespace {

template <typename F>
void addIfReadable(HeldSecrets& out, F read) {
  try {
    std::string value = read();
    if (!value.empty()) out.push_back(std::move(value));
  } catch (const std::exception&) {
    // Nothing held there.
  }
}

}  // namespace

HeldSecrets heldSecrets() {
  HeldSecrets out;
  for (const char* role : {"parent", "client"}) {
    addIfReadable(out, [role] { return fleetstate::loadProfile(role).credential; });
  }
  addIfReadable(out, [] { return fleetstate::loadRuntime().control_token; });
  addIfReadable(out, [] { return tunnel::loadRuntime().token; });
  try {
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(joinPath(tunnel::supervisorDir(), tunnel::kTokensDirName), ec)) {
      // The connectors' configuration files beside the tokens hold no secret.
      if (!startsWith(entry.path().filename().string(), tunnel::kConnectorTokenPrefix)) continue;
      addIfReadable(out, [&] { return readFile(entry.path().string()); });
    }
  } catch (const std::exception&) {
    // No tokens directory, or it changed while it was listed.
  }
  return out;
}

}  // namespace zorv::feedback
