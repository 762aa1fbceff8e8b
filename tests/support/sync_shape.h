// The shape of a sync's event lines, for comparing two syncs whose timing
// differs.
#pragma once

#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/sync.h"

namespace zorv::testing {

// Types of a stream with "sync.progress" phases spelled out and runs of
// transfer progress folded into one. Preparing reports depend on how long a
// build takes on this machine and are left out.
inline std::vector<std::string> syncShape(const std::vector<protocol::Envelope>& lines) {
  std::vector<std::string> out;
  for (const auto& e : lines) {
    std::string t = e.type;
    if (t == "sync.progress") {
      // Appended a piece at a time: GCC 12 at -O3 takes ":" + phase for an
      // overlapping copy (-Werror=restrict).
      t += ':';
      t += protocol::decodePayload<protocol::SyncProgress>(e).phase;
    }
    if (t == "sync.progress:preparing") continue;
    if (!out.empty() && out.back() == t && t == "transfer.progress") continue;
    out.push_back(t);
  }
  return out;
}

}  // namespace zorv::testing
