#include "fleetstate/profile.h"

#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <optional>

#include "core/error.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "core/unicode.h"
#include "fleetstate/credential.h"
#include "fleetstate/state.h"
#include "state/state.h"

namespace zorv::fleetstate {

namespace {

const RE2& slugPattern() {
  static const RE2 kPattern("^[a-z0-9][a-z0-9._-]{0,63}$");
  return kPattern;
}

bool isRole(std::string_view role) { return role == kRoleParent || role == kRoleClient; }

std::string trimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

bool isSlugChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

void to_json(Json& j, const MachineProfile& p) {
  j = Json::object();
  put(j, "version", p.version);
  put(j, "fleet_id", p.fleet_id);
  put(j, "device_id", p.device_id);
  put(j, "role", p.role);
  put(j, "name", p.name);
  put(j, "url", p.url);
  put(j, "created_at", p.created_at);
  putOmitempty(j, "tags", p.tags);
}

void from_json(const Json& j, MachineProfile& p) {
  JsonReader(j, "MachineProfile")
      .get("version", p.version)
      .get("fleet_id", p.fleet_id)
      .get("device_id", p.device_id)
      .get("role", p.role)
      .get("name", p.name)
      .get("url", p.url)
      .get("created_at", p.created_at)
      .get("tags", p.tags);
}

std::string profilePath(std::string_view role) { return joinPath(machineDir(role), kProfileFileName); }

MachineProfile prepareProfile(MachineProfile p) {
  p.version = kProfileVersion;
  p.role = std::string(trimSpace(p.role));
  p.name = std::string(trimSpace(p.name));
  std::string_view url = trimSpace(p.url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  p.url = std::string(url);
  if (p.fleet_id.empty() || p.device_id.empty() || p.name.empty() || p.url.empty() || !isRole(p.role)) {
    throw Error("v12 machine profile is incomplete");
  }
  if (p.created_at.isZero()) p.created_at = Time::now();
  return p;
}

void saveProfileMetadata(const MachineProfile& profile) {
  MachineProfile p = prepareProfile(profile);
  state::savePrivateJson(profilePath(p.role), p);
}

void saveProfile(const MachineProfile& profile, const std::string& credential) {
  MachineProfile p = prepareProfile(profile);
  if (credential.empty()) throw Error("v12 machine credential is incomplete");
  std::string path = profilePath(p.role);
  // A re-enrolment must not unenrol a working machine: the earlier pair is
  // put back when the new credential cannot be stored.
  std::optional<std::string> old_profile, old_credential;
  try {
    old_profile = readFile(path);
    old_credential = credentialLoad(p.role);
  } catch (...) {
  }
  state::savePrivateJson(path, p);
  try {
    credentialSave(p.role, credential);
  } catch (...) {
    auto failure = std::current_exception();
    try {
      if (old_profile) {
        state::replaceFileContent(state::currentFileOps(), path, *old_profile, state::kPrivateFileMode,
                                  state::kTempStatePrefix, false);
      } else {
        ::unlink(path.c_str());
      }
      if (old_credential && !old_credential->empty()) credentialSave(p.role, *old_credential);
    } catch (...) {
    }
    throw wrap("save " + p.role + " credential", failure);
  }
}

LoadedProfile loadProfile(std::string_view role_view) {
  std::string role(role_view);
  std::string path = profilePath(role);
  std::string text;
  try {
    text = readFile(path);
  } catch (...) {
    if (!isNotExist(std::current_exception())) throw;
    if (legacyV11Exists({role, std::string(kProfileFileName)})) {
      throw Error("ZORV v11 " + role + " enrollment was detected and left untouched; v12 is a hard cutover, so run `zorv " +
                  role + " enroll`");
    }
    throw Error("no ZORV v12 " + role + " enrollment was found; run `zorv " + role + " enroll`");
  }
  LoadedProfile out;
  try {
    out.profile = decodeJson<MachineProfile>(text, "MachineProfile");
  } catch (...) {
    throw wrap("decode v12 " + role + " profile", std::current_exception());
  }
  const MachineProfile& p = out.profile;
  if (p.version == kProfileVersion && p.role != role) {
    throw Error(fmt::format("ZORV {} profile has role {}; v12 requires fresh enrollment", role, quote(p.role)));
  }
  if (p.version != kProfileVersion || p.device_id.empty() || p.fleet_id.empty() || p.url.empty()) {
    throw Error(fmt::format("unsupported ZORV {} profile version {}; v12 requires fresh enrollment", role, p.version));
  }
  try {
    out.credential = credentialLoad(role);
  } catch (...) {
    throw wrap("load " + role + " credential", std::current_exception());
  }
  if (out.credential.empty()) throw Error("the saved ZORV " + role + " credential is missing; enroll again");
  return out;
}

void forgetProfile(std::string_view role) {
  std::string path = profilePath(role);
  try {
    credentialDelete(role);
  } catch (...) {
    throw wrap("delete " + std::string(role) + " credential", std::current_exception());
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw errnoError("remove", path);
}

std::string clientDataDir(std::string_view device_id) {
  return joinPath(joinPath(machineDir(kRoleClient), "devices"), key(device_id));
}

std::string managedStatePath(std::string_view device_id, std::string_view parent_id, std::string_view repo_id) {
  std::string repo_key = key(std::string(parent_id) + '\0' + std::string(repo_id));
  return joinPath(joinPath(joinPath(clientDataDir(device_id), "repos"), repo_key),
                         "managed.json");
}

std::string clientCheckoutBase(const std::string& home) { return joinPath(home, ".zorv"); }

std::string clientRepoDestination(const std::string& home, std::string_view parent_id, std::string_view slug,
                                  std::string_view repo_id) {
  if (trimSpace(home).empty() || parent_id.empty() || repo_id.empty()) {
    throw Error("repository destination identity is incomplete");
  }
  validateSlug(slug);
  std::string parent_part = safeID(parent_id, kParentPartLimit);
  if (parent_part.empty()) throw Error("parent ID does not contain a portable identifier");
  std::string checkout_root = joinPath(clientCheckoutBase(home), parent_part);
  std::string repo_part = safeID(repo_id.substr(0, kRepoPartSourceBytes), kRepoPartLimit);
  std::string dest = joinPath(checkout_root, std::string(slug) + "--" + repo_part);
  // The destination must be a strict descendant of the checkout root.
  std::string prefix = checkout_root == "/" ? "/" : checkout_root + "/";
  if (dest.size() <= prefix.size() || dest.compare(0, prefix.size(), prefix) != 0) {
    throw Error("calculated repository destination escapes the ZORV root");
  }
  std::string rel = dest.substr(prefix.size());
  if (rel == ".." || startsWith(rel, "../") || startsWith(rel, "/")) {
    throw Error("calculated repository destination escapes the ZORV root");
  }
  return cleanPath(dest);
}

std::string safeID(std::string_view value, size_t limit) {
  std::string lowered = lowerFull(value);
  std::string out;
  // Non-ASCII bytes are never kept, so walking bytes drops whole characters
  // and invalid bytes alike.
  for (char c : lowered) {
    if (out.size() >= limit) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
  }
  return trimChars(out, "-_");
}

void validateSlug(std::string_view slug) {
  if (!RE2::FullMatch(re2::StringPiece(slug.data(), slug.size()), slugPattern()) || slug.back() == '.') {
    throw Error("repository slug must be 1-64 lowercase portable letters, numbers, dots, underscores, or hyphens");
  }
  std::string base(slug.substr(0, slug.find('.')));
  for (char& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  bool reserved = base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" ||
                  (base.size() == 4 && (startsWith(base, "COM") || startsWith(base, "LPT")) && base[3] >= '1' &&
                   base[3] <= '9');
  if (reserved) throw Error("repository slug " + quote(slug) + " is reserved on Windows");
}

std::string slug(std::string_view name) {
  std::string lowered = lowerSimple(trimSpace(name));
  std::string out;
  bool replaced = false;
  // A multi-byte character is a run of non-slug bytes, which collapses into
  // the one "-" that the character stands for.
  for (char c : lowered) {
    if (out.size() >= kSlugMaxLength) break;
    if (isSlugChar(c)) {
      out += c;
      replaced = false;
    } else if (!replaced) {
      out += '-';
      replaced = true;
    }
  }
  out = trimChars(out, ".-_");
  try {
    validateSlug(out);
  } catch (const Error&) {
    return "repo";
  }
  return out;
}

}  // namespace zorv::fleetstate
