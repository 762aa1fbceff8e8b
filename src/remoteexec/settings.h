// Process-wide settings of the runner: the external programs it uses and the
// stop timings. Tests shorten the timings and put fake programs in place.
#pragma once

#include <chrono>
#include <string>

namespace zorv::remoteexec {

// After SIGINT to the group, how long the process gets to end by itself.
inline constexpr std::chrono::milliseconds kInterruptGrace{3000};
// After SIGKILL, how long before the process is given up as not exiting.
inline constexpr std::chrono::milliseconds kKillGrace{5000};
// Pause before the second check of a tree that was not yet gone.
inline constexpr std::chrono::milliseconds kRecheckDelay{50};
// A process listing that takes longer is given up (the tree is the root alone).
inline constexpr std::chrono::milliseconds kPsTimeout{10000};

struct Settings {
  // The process lister, `ps` where the platform has no /proc; empty reads
  // /proc. A bare name is searched on the PATH.
#ifdef __linux__
  std::string ps_program;
#else
  std::string ps_program = "ps";
#endif
  std::chrono::milliseconds interrupt_grace = kInterruptGrace;
  std::chrono::milliseconds kill_grace = kKillGrace;
  std::chrono::milliseconds recheck_delay = kRecheckDelay;
  std::chrono::milliseconds ps_timeout = kPsTimeout;
};

Settings currentSettings();
void setSettings(const Settings& s);

}  // namespace zorv::remoteexec
