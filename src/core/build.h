// The operating-system and architecture words of the running build, as
// profiles, hellos and enrollment report them.
#pragma once

#include <string_view>

#include "core/version.h"

namespace zorv {

// The fleet service a machine enrolls with unless told otherwise, and the
// relay host its WebSocket connects to in its place. Build settings
// (ZORV_SERVICE_HOST, ZORV_RELAY_HOST in CMake) so a deployment can point
// the defaults elsewhere.
#ifndef ZORV_SERVICE_HOST
#define ZORV_SERVICE_HOST "fleet.zorv.dev"
#endif
#ifndef ZORV_RELAY_HOST
#define ZORV_RELAY_HOST "relay.zorv.dev"
#endif
inline constexpr std::string_view kDefaultServiceHost = ZORV_SERVICE_HOST;
inline constexpr std::string_view kDefaultServiceURL = "https://" ZORV_SERVICE_HOST;
inline constexpr std::string_view kDefaultRelayHost = ZORV_RELAY_HOST;

#if defined(__APPLE__)
inline constexpr std::string_view kBuildOS = "darwin";
#elif defined(__linux__)
inline constexpr std::string_view kBuildOS = "linux";
#else
#error "unsupported operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArch = "arm64";
#else
#error "unsupported architecture"
#endif

}  // namespace zorv
