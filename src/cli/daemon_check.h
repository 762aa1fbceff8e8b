// Whether a parent daemon runs on this machine, judged from its runtime file
// and process id without talking to it: commands use it to tell a user who
// never started the daemon (or whose daemon died) what to do, instead of
// reporting a failed connection.
#pragma once

#include <string_view>

namespace zorv::cli {

inline constexpr std::string_view kParentDaemonNotRunning =
    "the parent daemon is not running; start it with `zorv parent run`";

// False when there is no runtime file or the process it names is gone.
bool parentDaemonRunning();

// Returns when a daemon runs. Throws the enrollment loader's failure when
// this machine has no parent enrollment ("... run `zorv parent enroll`"),
// kParentDaemonNotRunning when none runs, or the runtime file's failure when
// it cannot be read for another reason.
void requireParentDaemon();

}  // namespace zorv::cli
