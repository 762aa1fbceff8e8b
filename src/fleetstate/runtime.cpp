#include "fleetstate/runtime.h"

#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "fleetstate/state.h"
#include "net/loopback.h"
#include "state/state.h"

namespace zorv::fleetstate {

namespace {

std::string jobRoutePath(std::string_view job_id) {
  return joinPath(joinPath(machineDir(kRoleParent), kJobRoutesDirName), key(job_id) + ".json");
}

}  // namespace

void to_json(Json& j, const Runtime& v) {
  j = Json::object();
  put(j, "version", v.version);
  put(j, "control_url", v.control_url);
  put(j, "control_token", v.control_token);
  put(j, "parent_id", v.parent_id);
  put(j, "parent_name", v.parent_name);
  put(j, "fleet_id", v.fleet_id);
  put(j, "relay_url", v.relay_url);
  put(j, "pid", v.pid);
  put(j, "started_at", v.started_at);
}

void from_json(const Json& j, Runtime& v) {
  JsonReader(j, "Runtime")
      .get("version", v.version)
      .get("control_url", v.control_url)
      .get("control_token", v.control_token)
      .get("parent_id", v.parent_id)
      .get("parent_name", v.parent_name)
      .get("fleet_id", v.fleet_id)
      .get("relay_url", v.relay_url)
      .get("pid", v.pid)
      .get("started_at", v.started_at);
}

void to_json(Json& j, const JobRoute& v) {
  j = Json::object();
  put(j, "job_id", v.job_id);
  put(j, "client_id", v.client_id);
  put(j, "saved_at", v.saved_at);
}

void from_json(const Json& j, JobRoute& v) {
  JsonReader(j, "JobRoute").get("job_id", v.job_id).get("client_id", v.client_id).get("saved_at", v.saved_at);
}

std::string runtimePath() { return joinPath(root(), kRuntimeFileName); }

void saveRuntime(Runtime runtime) {
  runtime.version = kRuntimeVersion;
  state::savePrivateJson(runtimePath(), runtime);
}

Runtime loadRuntime() {
  std::string path = runtimePath();
  std::string text;
  try {
    text = readFile(path);
  } catch (...) {
    if (isNotExist(std::current_exception()) && legacyV11Exists({std::string(kLegacyRuntimeFileName)})) {
      throw Error(
          "an ZORV v11 parent runtime was detected and left untouched; stop or upgrade it, then enroll and run the v12 "
          "parent");
    }
    throw wrap("read parent runtime-v12 (is `zorv parent run` running?)", std::current_exception());
  }
  Runtime runtime = decodeJson<Runtime>(text, "Runtime");
  if (runtime.version != kRuntimeVersion || runtime.control_url.empty() || runtime.control_token.empty()) {
    throw Error("parent runtime-v12 is invalid");
  }
  return runtime;
}

void removeRuntime(std::string_view control_token) {
  std::string path = runtimePath();
  Runtime runtime;
  try {
    runtime = loadRuntime();
  } catch (const std::exception&) {
    return;  // missing, unreadable or invalid: not ours to remove
  }
  if (runtime.control_token != control_token) return;  // another daemon's file
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw errnoError("remove", path);
}

std::string syncBaseDir() { return joinPath(machineDir(kRoleParent), kSyncBasesDirName); }

std::string scanCacheDir() { return joinPath(machineDir(kRoleParent), kScanCachesDirName); }

void saveJobRoute(JobRoute route) {
  if (route.job_id.empty() || route.client_id.empty()) throw Error("job route is incomplete");
  if (route.saved_at.isZero()) route.saved_at = Time::now();
  state::savePrivateJson(jobRoutePath(route.job_id), route);
}

JobRoute loadJobRoute(std::string_view job_id) {
  std::string path = jobRoutePath(job_id);
  std::string text;
  try {
    text = readFile(path);
  } catch (const std::exception&) {
    throw Error("job " + quote(job_id) + " is not known to this parent; start it here or pass a client");
  }
  JobRoute route = decodeJson<JobRoute>(text, "JobRoute");
  if (route.job_id != job_id || route.client_id.empty()) throw Error("saved job route is invalid");
  return route;
}

void requireLoopbackControlUrl(const std::string& url) {
  if (net::isLoopbackHttpUrl(url)) return;
  throw Error("refusing to send the parent control token to " + quote(url) +
              ": the runtime file must name http on a loopback address; remove " + runtimePath() +
              " and start `zorv parent run` again");
}

}  // namespace zorv::fleetstate
