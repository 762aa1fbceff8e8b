// The secrets this machine holds, so that a feedback report can be kept
// from carrying any of them whatever form they appear in.
#pragma once

#include "feedback/feedback.h"

namespace zorv::feedback {

// The saved relay credentials of both roles, the parent daemon's control
// token, the tunnel supervisor's token and the connector token files (not
// the connectors' configuration files beside them).
// What is missing or cannot be read is left out; never throws for that.
HeldSecrets heldSecrets();

}  // namespace zorv::feedback
