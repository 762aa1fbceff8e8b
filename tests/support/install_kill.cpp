// What test binaries do at an install transaction's kill points: end the
// process with SIGKILL where ZORV_TEST_INSTALL_KILL says, so that a test can
// cut a real agent's sync where it chooses.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "snapshot/install.h"

namespace zorv::snapshot {

void installKillPoint(std::string_view phase, size_t moves) {
  static const std::string at = [] {
    const char* v = std::getenv(kTestInstallKillEnv);
    return std::string(v ? v : "");
  }();
  if (at.empty()) return;
  if (at == phase || at == std::string(phase) + ":" + std::to_string(moves)) ::kill(::getpid(), SIGKILL);
}

}  // namespace zorv::snapshot
