// The parent daemon's runtime file (where its control API listens and the
// token it requires), job routes (which client runs a job started here) and
// the sync-base directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/time.h"

namespace zorv::fleetstate {

inline constexpr int kRuntimeVersion = 12;
inline constexpr std::string_view kRuntimeFileName = "runtime-v12.json";
inline constexpr std::string_view kLegacyRuntimeFileName = "runtime-v11.json";
inline constexpr std::string_view kJobRoutesDirName = "job-routes";
inline constexpr std::string_view kSyncBasesDirName = "sync-bases";
inline constexpr std::string_view kScanCachesDirName = "scan-caches";
inline constexpr size_t kControlTokenBytes = 32;

struct Runtime {
  int64_t version = 0;
  std::string control_url;
  std::string control_token;
  std::string parent_id;
  std::string parent_name;
  std::string fleet_id;
  std::string relay_url;
  int64_t pid = 0;
  Time started_at;
  bool operator==(const Runtime&) const = default;
};

struct JobRoute {
  std::string job_id;
  std::string client_id;
  Time saved_at;
  bool operator==(const JobRoute&) const = default;
};

void to_json(Json& j, const Runtime& v);
void from_json(const Json& j, Runtime& v);
void to_json(Json& j, const JobRoute& v);
void from_json(const Json& j, JobRoute& v);

// fleet-v12/runtime-v12.json. Throws the root's failure unchanged.
std::string runtimePath();
// Writes the record with version 12. Throws the writer's failure.
void saveRuntime(Runtime runtime);
// Throws the protocol-11 message, "read parent runtime-v12 (is `zorv parent
// run` running?): <cause>", the decoder's failure, or "parent runtime-v12 is
// invalid".
Runtime loadRuntime();
// Removes the runtime file only when it loads and holds `control_token`.
// Throws the root's or the removal's failure.
void removeRuntime(std::string_view control_token);
// The control token goes only to the daemon on this machine: throws Error
// unless url is http on a loopback address.
void requireLoopbackControlUrl(const std::string& url);
// fleet-v12/parent/sync-bases; neither created nor read.
std::string syncBaseDir();
// fleet-v12/parent/scan-caches, the digests kept between scans of each
// repository; neither created nor read.
std::string scanCacheDir();

// Throws "job route is incomplete", the machine-directory or the writer's
// failure. A zero saved_at becomes now.
void saveJobRoute(JobRoute route);
// Throws "job <quoted name> is not known to this parent; start it here or pass a
// client", the decoder's failure, or "saved job route is invalid".
JobRoute loadJobRoute(std::string_view job_id);

}  // namespace zorv::fleetstate
