// The machine credential of each role, kept apart from the profile: in the
// platform keychain, or in a user-only file when ZORV_CREDENTIAL_BACKEND is
// exactly "file". Reached through the profile operations.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/keychain.h"

namespace zorv::fleetstate {

inline constexpr const char* kCredentialService = "com.vantrel.zorv.v12";
inline constexpr const char* kCredentialBackendEnv = "ZORV_CREDENTIAL_BACKEND";
inline constexpr std::string_view kCredentialFileName = "credential";
inline constexpr std::string_view kCredentialTempPrefix = ".credential-";

// Replaces the keychain that the credential operations use (the tool path
// is a setting of the keychain); null restores the one of the running build.
void setKeychain(std::shared_ptr<platform::Keychain> keychain);

// Stores or replaces the role's credential. Throws the back end's failure.
void credentialSave(std::string_view role, const std::string& credential);
// The role's credential, surrounding white space trimmed (possibly empty).
// Throws the back end's failure, also for a missing credential.
std::string credentialLoad(std::string_view role);
// Deletes the role's credential; a missing one counts as deleted. Throws the
// back end's failure.
void credentialDelete(std::string_view role);

// File back end. The path throws the machine-directory failure unchanged;
// the others throw file-system failures unchanged, and the load throws
// "credential file <quoted name> must be user-only" when any group or other bit is set.
std::string credentialFilePath(std::string_view role);
void credentialFileSave(std::string_view role, const std::string& credential);
std::string credentialFileLoad(std::string_view role);
void credentialFileDelete(std::string_view role);

}  // namespace zorv::fleetstate
