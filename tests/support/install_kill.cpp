// What test binaries do at an install transaction's kill points: end the
// process with SIGKILL where ZORV_TEST_INSTALL_KILL says, or wait where
// ZORV_TEST_INSTALL_PAUSE says, so that a test can cut or hold a real
// agent's sync where it chooses.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "snapshot/install.h"
#include "support/install_hooks.h"

namespace zorv::snapshot {

namespace {

std::string fromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool isPoint(const std::string& at, std::string_view phase, size_t moves) {
  return at == phase || at == std::string(phase) + ":" + std::to_string(moves);
}

}  // namespace

void installKillPoint(std::string_view phase, size_t moves) {
  static const std::string kill_at = fromEnv(kTestInstallKillEnv);
  static const std::pair<std::string, std::string> pause = [] {
    std::string v = fromEnv(testing::kTestInstallPauseEnv);
    auto space = v.find(' ');
    if (space == std::string::npos) return std::pair<std::string, std::string>();
    return std::pair(v.substr(0, space), v.substr(space + 1));
  }();
  if (!kill_at.empty() && isPoint(kill_at, phase, moves)) ::kill(::getpid(), SIGKILL);
  if (!pause.first.empty() && isPoint(pause.first, phase, moves)) {
    std::ofstream(pause.second + ".reached") << "reached\n";
    // The test removes the file to let the install go on.
    while (std::filesystem::exists(pause.second)) ::usleep(10000);
  }
}

}  // namespace zorv::snapshot
