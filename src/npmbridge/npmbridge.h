// The npm bridge: selects a project's private packages from its lockfile,
// downloads and verifies them on the parent with the parent's own npm, and
// finds which of them a client's npm cache lacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace zorv::npmbridge {

// Only this much of a lockfile is read.
inline constexpr std::size_t kMaxLockfileBytes = 32 * 1024 * 1024;
// Time limits of the npm runs.
inline constexpr std::chrono::seconds kPackTimeout{600};
inline constexpr std::chrono::seconds kCacheConfigTimeout{60};
// Most integrities one cache probe takes.
inline constexpr std::size_t kMaxProbeIntegrities = 1024;
// The probe keeps less than this much of npm's standard output.
inline constexpr std::size_t kMaxProbeOutput = 65536;
// Packages from the public registry are npm's own business.
inline constexpr const char* kPublicRegistryHost = "registry.npmjs.org";

struct Package {
  std::string name;
  std::string version;
  std::string resolved;
  std::string integrity;
  std::vector<std::string> os;
  std::vector<std::string> cpu;
  bool link = false;
  bool operator==(const Package&) const = default;
};
void to_json(Json& j, const Package& p);
void from_json(const Json& j, Package& p);

// The npm processes of a cancelled probe that could not be proven gone.
class CleanupError : public Error {
 public:
  explicit CleanupError(std::vector<int> remaining)
      : Error("npm process-tree cleanup could not be verified"), remaining_pids(std::move(remaining)) {}
  std::vector<int> remaining_pids;
};

// The private packages of a lockfile (v2 or v3) that come from an authorised
// registry host, for the target operating system and processor in npm's
// words, sorted by name and version. Throws the lockfile's open failure or
// the Error of the first offending entry; never returns a partial plan.
std::vector<Package> plan(const std::string& lockfile, const std::string& os, const std::string& cpu,
                          const std::vector<std::string>& registry_hosts);

// Runs `npm pack` for the package into dest (a directory of the caller's
// that holds nothing else) and checks the archive against the integrity.
// Returns the archive's path; throws Error without npm's output in it.
std::string fetch(const Context& ctx, const std::string& workdir, const std::string& dest, const Package& pkg);

// Throws "package does not match lockfile integrity", an integrity parse
// error, or the file's open/read failure.
void verify(const std::string& path, const std::string& integrity);

// The integrities (in the order given, repeats kept) whose content is not
// intact in the npm cache that `npm config get cache` reports. Throws
// CleanupError, or Error for a failed or cancelled probe. npm runs with
// env set over this program's environment.
std::vector<std::string> missingCache(const Context& ctx, const std::string& workdir, const std::string& npm,
                                      const std::vector<std::string>& integrities,
                                      const std::vector<std::string>& env = {});

// The argument vector that runs npm (or the given program; empty means the
// default npm program) with args. Throws "npm not found; install npm or
// specify --remote-npm".
std::vector<std::string> args(const std::string& npm, const std::vector<std::string>& args);

// The npm program used when none is named: "npm" on the PATH unless a test
// puts a fake in its place.
std::string defaultNpmProgram();
void setDefaultNpmProgram(const std::string& program);

}  // namespace zorv::npmbridge
