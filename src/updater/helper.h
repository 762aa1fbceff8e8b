// The update-helper test the program entry makes before anything else.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace zorv::updater {

// The private first argument that marks the process as the update helper.
inline constexpr const char* kHelperMarker = "__zorv_update_helper";

struct HelperOutcome {
  bool handled = false;      // the process was the update helper
  std::exception_ptr error;  // its failure, when handled
};

// Takes the whole process argument list (program path first). Not handled
// unless args[1] is the helper marker. The helper itself is not built yet, so
// every call answers "not the helper".
HelperOutcome HandleHelper(const std::vector<std::string>& args);

}  // namespace zorv::updater
