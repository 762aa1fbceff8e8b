// The protocol-12 state tree under the configuration directory, file-name
// keys of identifiers, and random identifiers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::fleetstate {

inline constexpr std::string_view kStateDirName = "fleet-v12";
inline constexpr std::string_view kLegacyStateDirName = "fleet-v11";
inline constexpr std::string_view kRoleParent = "parent";
inline constexpr std::string_view kRoleClient = "client";
// Bytes of the SHA-256 digest that make a key (32 hexadecimal digits).
inline constexpr size_t kKeyBytes = 16;

// The configuration directory joined with "fleet-v12"; creates nothing.
// Throws the configuration directory's failure unchanged.
std::string root();

// The role's machine directory under the root. Throws "invalid ZORV machine
// role <quoted name>" for a role other than "parent" or "client".
std::string machineDir(std::string_view role);

// The configuration directory joined with "fleet-v11" and the components.
// Throws the configuration directory's failure unchanged.
std::string legacyV11Path(const std::vector<std::string>& components);
// Whether anything exists at that path (false also when the configuration
// directory cannot be found). Never reads or changes it.
bool legacyV11Exists(const std::vector<std::string>& components);

// The first 16 bytes of the SHA-256 of s as 32 lower-case hex digits.
std::string key(std::string_view s);

// n random bytes as unpadded URL-safe base64. Throws the random source's
// failure unchanged.
std::string randomId(size_t n);

}  // namespace zorv::fleetstate
