// The per-user supervisor directory and what lives in it: the lock that
// makes one supervisor per user, the log, the runtime file that tells
// commands where the supervisor listens, and the stored definitions.
#pragma once

#include <string>
#include <string_view>

#include "tunnel/records.h"

namespace zorv::tunnel {

inline constexpr std::string_view kDirName = "public-tunnels-v12";
inline constexpr std::string_view kLockFileName = "supervisor.lock";
inline constexpr std::string_view kLogFileName = "supervisor.log";
inline constexpr std::string_view kRuntimeFileName = "runtime.json";
inline constexpr std::string_view kDefinitionsFileName = "definitions.json";
inline constexpr std::string_view kTokensDirName = "tokens";
// A connector token file in the tokens directory starts with this; its
// connector's configuration beside it does not.
inline constexpr std::string_view kConnectorTokenPrefix = "connector-";

// The configuration directory joined with "public-tunnels-v12"; creates
// nothing. Throws the configuration directory's failure unchanged.
std::string supervisorDir();

// Creates path and its missing parents with mode 0700, then sets the mode to
// 0700 so an existing directory is tightened. Throws PathError.
void privateDir(const std::string& path);

// The supervisor's runtime.json. Throws the read failure as it comes (a
// missing file is a PathError that is_not_exist finds), the decoder's
// failure, or "invalid tunnel supervisor runtime" unless the URL is exactly
// "http://127.0.0.1:<port>" and the token is not empty: a token is never
// sent anywhere else.
Runtime loadRuntime();

// Whether url is "http://127.0.0.1:" with a decimal port 1-65535 and nothing
// more (no user information, path, query or fragment).
bool isSupervisorURL(std::string_view url);

}  // namespace zorv::tunnel
