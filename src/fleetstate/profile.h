// Machine profiles (one per role) with their credentials, the client's data
// paths, where a client checks out a parent's repository, and repository
// slugs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace zorv::fleetstate {

inline constexpr int kProfileVersion = 12;
inline constexpr std::string_view kProfileFileName = "profile.json";
inline constexpr size_t kSlugMaxLength = 64;
inline constexpr size_t kParentPartLimit = 20;
inline constexpr size_t kRepoPartSourceBytes = 10;
inline constexpr size_t kRepoPartLimit = 12;

struct MachineProfile {
  int64_t version = 0;
  std::string fleet_id;
  std::string device_id;
  std::string role;
  std::string name;
  std::string url;
  Time created_at;
  std::vector<std::string> tags;
  bool operator==(const MachineProfile&) const = default;
};

void to_json(Json& j, const MachineProfile& p);
void from_json(const Json& j, MachineProfile& p);

struct LoadedProfile {
  MachineProfile profile;
  std::string credential;
};

// The role's machine directory joined with "profile.json". Throws "invalid
// ZORV machine role <quoted name>".
std::string profilePath(std::string_view role);

// The normalised profile (version 12, trimmed role, name and URL, trailing
// "/" removed from the URL, creation time set when zero). Throws "v12 machine
// profile is incomplete".
MachineProfile prepareProfile(MachineProfile p);

// Saves the profile, then the credential. Throws "v12 machine profile is
// incomplete", "v12 machine credential is incomplete", the writer's failure,
// or "save %s credential: <cause>" after putting back the earlier profile and
// credential (or removing the new profile when there was none).
void saveProfile(const MachineProfile& p, const std::string& credential);

// Saves the profile only, leaving the stored credential alone. Throws as
// SaveProfile does before the credential step.
void saveProfileMetadata(const MachineProfile& p);

// The role's profile and credential. Throws "invalid ZORV machine role <quoted name>",
// the enrollment-missing messages (protocol-11 aware), "decode v12 %s
// profile: <cause>", "unsupported ZORV %s profile version %d; v12 requires fresh
// enrollment", "ZORV %s profile has role <quoted name>; v12 requires fresh enrollment",
// "load %s credential: <cause>", "the saved ZORV %s credential is missing; enroll
// again", or a read failure unchanged (a file that is not a regular file is
// refused without blocking).
LoadedProfile loadProfile(std::string_view role);

// Deletes the credential, then the profile (a missing one counts as
// removed). Throws "invalid ZORV machine role <quoted name>", "delete %s credential: <cause>"
// (profile kept), or the removal failure.
void forgetProfile(std::string_view role);

// fleet-v12/client/devices/<key(device_id)>; creates nothing.
std::string clientDataDir(std::string_view device_id);
// The managed workspace state file of one parent's repository on a client.
std::string managedStatePath(std::string_view device_id, std::string_view parent_id, std::string_view repo_id);

// HOME/.zorv: the folder that holds one folder of workspaces per parent.
std::string clientCheckoutBase(const std::string& home);

// HOME/.zorv/PARENT/SLUG--REPO. Throws "repository destination identity is
// incomplete", the slug error, "parent ID does not contain a portable
// identifier" or "calculated repository destination escapes the ZORV root".
std::string clientRepoDestination(const std::string& home, std::string_view parent_id, std::string_view slug,
                                  std::string_view repo_id);

// Lower case, only a-z 0-9 "-" "_", at most limit characters, "-" and "_"
// trimmed from both ends. Never fails.
std::string safeID(std::string_view value, size_t limit);

// Throws the slug pattern error or "repository slug <quoted name> is reserved on
// Windows".
void validateSlug(std::string_view slug);

// The slug derived from a display name; "repo" when nothing valid remains.
std::string slug(std::string_view name);

}  // namespace zorv::fleetstate
