// Which relative paths may travel between fleet machines and be written
// there: general rules for every path, plus Windows rules when the target is
// "windows".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/manifest.h"

namespace zorv::snapshot {

// Exactly this target name (byte for byte) selects the Windows rules.
inline constexpr std::string_view kWindowsTarget = "windows";

// Checks one "/"-separated relative path. Throws Error naming the first rule
// it breaks; returns normally when the path is valid.
void validatePath(std::string_view path, std::string_view target_os);

// Checks a tree: every path valid, type "file" or "symlink", no duplicates, no
// entry beneath or above another, and under the Windows rules no two paths
// that differ only in letter case. Throws Error for the first violation in
// list order.
void validateEntries(const std::vector<Entry>& entries, std::string_view target_os);
// The same for a tree held elsewhere, without copying it: entry i is at(i).
void validateEntries(size_t count, const std::function<const Entry&(size_t)>& at, std::string_view target_os);

// One segment under the Windows rules (trailing dot or space, forbidden
// characters, reserved device names). Throws Error.
void validateWindowsSegment(std::string_view segment);

}  // namespace zorv::snapshot
