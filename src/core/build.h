// The operating-system and architecture words of the running build, as
// profiles, hellos and enrollment report them.
#pragma once

#include <string_view>

namespace zorv {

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
