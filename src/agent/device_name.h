// The device name an enrolling machine gets when none is given: its host
// name, made to pass the device-name rule.
#pragma once

#include <string>
#include <string_view>

namespace zorv::agent {

// Never fails and never returns an empty name.
std::string DefaultDeviceName();

// The same for a given host name ("" stands for a failed host-name query).
std::string DefaultDeviceNameFor(std::string_view host_name);

}  // namespace zorv::agent
