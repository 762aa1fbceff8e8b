// The hand-off from the update watcher to the update helper: the plan file
// in the staging directory, and the waits and limits both of them keep.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zorv::updater {

using namespace std::chrono_literals;

inline constexpr const char* kPlanFile = "plan.json";
inline constexpr const char* kStagingPrefix = ".zorv-update-";
inline constexpr const char* kCachePrefix = ".zorv-download-cache-";
inline constexpr const char* kHelperProgram = "zorv-update-helper";
inline constexpr const char* kBackupSuffix = ".previous";
inline constexpr const char* kFailedInstallation = "failed-installation";
inline constexpr const char* kUpdateLogDir = "updates";

struct Plan {
  std::string role;
  std::string id;
  std::string machine_id;
  std::string version;
  std::string target;     // the installed bundle
  std::string staged;     // the verified new bundle
  std::string backup;     // target + ".previous"
  pid_t pid = 0;          // the parent daemon that prepared the update
  pid_t app_pid = 0;      // the menu-bar application
  std::string directory;  // the staging directory
};
void to_json(Json& j, const Plan& p);
void from_json(const Json& j, Plan& p);

// Whether an update id may name a file: 1 to 128 letters, digits, "_" or "-".
bool plainUpdateID(std::string_view id);

// The waits and limits of the watcher and the helper. Tests shorten them
// through kTestTimingsEnv; nothing else changes them.
struct Timings {
  std::chrono::nanoseconds check_interval = 5s;      // between own-record checks
  std::chrono::nanoseconds fleet_check_limit = 15s;  // one own-record check
  std::chrono::nanoseconds prepare_limit = 20min;    // a preparation up to the ready answer
  std::chrono::nanoseconds ready_pause = 1s;         // between ready requests
  std::chrono::nanoseconds report_limit = 15s;       // one failure report
  std::chrono::nanoseconds install_limit = 5min;     // the helper's one limit
  std::chrono::nanoseconds reconnect_limit = 90s;    // the wait for the replacement
  std::chrono::nanoseconds reconnect_read = 10s;     // one record read of that wait
  std::chrono::nanoseconds reconnect_pause = 1s;     // between those reads
  std::chrono::nanoseconds stop_replacement_limit = 30s;
  std::chrono::nanoseconds skill_limit = 20s;  // the skill installation after a launch
  int stop_probes = 100;                       // probes for a stopped process
  std::chrono::nanoseconds stop_probe_pause = 100ms;
};
// For tests only: "name=duration" pairs separated by commas (check, fleet,
// prepare, ready, report, install, reconnect, read, pause, replacement,
// skill, probe), for example "check=50ms,reconnect=3s".
inline constexpr const char* kTestTimingsEnv = "ZORV_UPDATE_TEST_TIMINGS";
// The defaults with the test setting applied. Throws "invalid update test
// timings <quoted name>" for a setting it cannot read.
Timings timings();

}  // namespace zorv::updater
