#include "updater/helper.h"

namespace zorv::updater {

HelperOutcome HandleHelper(const std::vector<std::string>& /*args*/) { return {}; }

}  // namespace zorv::updater
