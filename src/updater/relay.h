// The updater's exchanges with the relay.
#pragma once

#include <string>

#include "core/context.h"
#include "fleetapi/client.h"
#include "protocol/inventory.h"

namespace zorv::updater {

// Asks the relay to update machine_id to version (reinstall: even when it
// runs that version). Returns the queued record; throws the request's
// failure unchanged.
protocol::UpdateStatus request(const Context& ctx, const fleetapi::Client& client, const std::string& machine_id,
                               const std::string& version, bool reinstall);

}  // namespace zorv::updater
