// The reaping of orphans adopted as a child subreaper.
#pragma once

namespace zorv::remoteexec::detail {

// One pass of the orphan reaper: reaps zombie children that nobody tracks and
// that were already zombies on the previous pass. Returns how many it reaped.
int reapOrphansOnce();

}  // namespace zorv::remoteexec::detail
