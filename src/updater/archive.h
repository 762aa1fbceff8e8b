// The check of a macOS release package before it is unpacked: a ZIP archive
// that holds the application bundle and nothing else, within a size bound,
// whose links all stay inside the bundle.
#pragma once

#include <cstdint>
#include <string>

namespace zorv::updater {

inline constexpr const char* kBundleName = "ZORV Parent.app";
inline constexpr std::uint64_t kMaxArchiveExpandedBytes = 536870912;  // 512 MiB
inline constexpr std::size_t kMaxLinkTargetBytes = 4096;

// Returns when the archive passes. Throws "update archive contains an
// unsafe path", "update archive expands beyond 512 MiB", "update archive
// symlink leaves the app", or the reader's own error for a file that is not
// a readable ZIP archive. Extracts nothing.
void validateAppArchive(const std::string& path);

}  // namespace zorv::updater
