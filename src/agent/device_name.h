// The device name an enrolling machine gets when none is given: its host
// name, made to pass the device-name rule.
#pragma once

#include <string>
#include <string_view>

namespace zorv::agent {

// Never fails and never returns an empty name.
std::string defaultDeviceName();

// The same for a given host name ("" stands for a failed host-name query).
std::string defaultDeviceNameFor(std::string_view host_name);

}  // namespace zorv::agent
