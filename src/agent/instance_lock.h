// One client agent per configuration directory. A second agent would end
// the first one's running jobs as leftovers of a crashed run, clean up the
// staging folders of its syncs and take its relay connection in turns.
#pragma once

#include <string>
#include <string_view>

#include "core/fd.h"

namespace zorv::agent {

// In the client's machine directory, beside its profile.
inline constexpr std::string_view kAgentLockFileName = "agent.lock";

// Takes an exclusive flock on the file at path (created, with its folder,
// when missing) without waiting and notes this process's pid in it where
// the disk lets it (the lock holds either way). The
// lock lasts while the returned descriptor is open; the kernel drops it when
// the process dies, however it dies, and no child inherits it. Throws "a
// client agent is already running for <config_dir> (pid N); stop it first
// (kill N) or use the one that runs" when another process holds it (without
// the pid in the moment before the holder has written it), or PathError.
UniqueFd lockClientAgent(const std::string& path, const std::string& config_dir);

}  // namespace zorv::agent
