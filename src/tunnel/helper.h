// The cloudflared program a connector runs: a copy shipped beside this
// program and checked against its ".sha256" file, or the pinned release
// downloaded, verified and installed once per version and platform in the
// supervisor directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"
#include "net/http_client.h"

namespace zorv::tunnel {

using namespace std::chrono_literals;

inline constexpr std::string_view kHelperVersion = "2026.8.3";
inline constexpr std::string_view kHelperName = "cloudflared";
inline constexpr std::string_view kHelperLicenseName = "CLOUDFLARED-LICENSE.txt";
inline constexpr std::string_view kHelperLockName = "install.lock";
// The publisher's release download base; the version and the asset name follow.
inline constexpr std::string_view kHelperDownloadBase = "https://github.com/cloudflare/cloudflared/releases/download/";
// One download, body included.
inline constexpr std::chrono::milliseconds kHelperDownloadTimeout = 180s;
// A download (or the program in an archive) of this size or more is refused.
inline constexpr std::uint64_t kHelperMaxBytes = 157286400;
// How often a caller tries again for the install lock another one holds.
inline constexpr std::chrono::milliseconds kHelperLockRetry = 100ms;

// One release asset: its file name at the download base and the pinned
// SHA-256 of that file (64 lower-case hex digits).
struct HelperAsset {
  std::string name;
  std::string sha256;
};
// By platform key ("darwin/amd64", ...).
using HelperAssets = std::map<std::string, HelperAsset, std::less<>>;

// The pinned assets of the release.
const HelperAssets& helperAssets();

// The platform key of this build ("linux/amd64", ...).
std::string helperPlatform();

// The path of a verified cloudflared. Throws "bundled cloudflared checksum
// failed; reinstall ZORV" when the copy beside this program does not match
// its ".sha256" file, else what installHelper throws.
std::string ensureHelper(const Context& ctx, const std::string& dir);

// Installs the asset of platform from base + version + "/" + name into
// dir/helpers/<version>/<platform with "-">, one installation at a time
// under the install lock, unless a verified one is there. Returns the
// installed program's path. Throws "cloudflared is unsupported on %s",
// "cloudflared download failed; check network access to GitHub",
// "cloudflared download returned HTTP %d", "cloudflared download failed
// SHA-256 verification", "cloudflared archive has no executable", ctx's
// error while waiting for the lock, or a file-system or archive failure.
std::string installHelper(const Context& ctx, const std::string& dir, std::string_view platform,
                          const net::HttpClient& client, std::string_view base,
                          const HelperAssets& assets = helperAssets());

// The lower-case hex SHA-256 of a file. Throws PathError.
std::string fileHash(const std::string& path);

}  // namespace zorv::tunnel
