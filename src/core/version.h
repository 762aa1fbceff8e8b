// The program's version and the hosts of the outside services it talks to.
// Build settings (project(VERSION), ZORV_SERVICE_HOST, ZORV_RELAY_HOST and
// ZORV_DOWNLOAD_HOST in CMake), defined in one generated file so a change
// recompiles that file alone.
#pragma once

#include <string_view>

namespace zorv {

// The program's version ("v1.2.3"), announced in hellos and printed by --version.
extern const std::string_view kProgramVersion;

// The fleet service a machine enrolls with unless told otherwise, its URL,
// and the relay host its WebSocket connects to in its place.
extern const std::string_view kDefaultServiceHost;
extern const std::string_view kDefaultServiceURL;
extern const std::string_view kDefaultRelayHost;

// The one host that serves release documents and packages.
extern const std::string_view kDownloadHost;

}  // namespace zorv
