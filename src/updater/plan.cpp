#include "updater/plan.h"

#include <cstdlib>
#include <map>

#include <re2/re2.h>

#include "core/error.h"
#include "core/text.h"

namespace zorv::updater {

void to_json(Json& j, const Plan& p) {
  j = Json::object();
  put(j, "role", p.role);
  put(j, "id", p.id);
  put(j, "machine_id", p.machine_id);
  put(j, "version", p.version);
  put(j, "target", p.target);
  put(j, "staged", p.staged);
  put(j, "backup", p.backup);
  put(j, "pid", static_cast<std::int64_t>(p.pid));
  put(j, "app_pid", static_cast<std::int64_t>(p.app_pid));
  put(j, "directory", p.directory);
}

void from_json(const Json& j, Plan& p) {
  std::int64_t pid = 0, app_pid = 0;
  JsonReader(j, "plan")
      .get("role", p.role)
      .get("id", p.id)
      .get("machine_id", p.machine_id)
      .get("version", p.version)
      .get("target", p.target)
      .get("staged", p.staged)
      .get("backup", p.backup)
      .get("pid", pid)
      .get("app_pid", app_pid)
      .get("directory", p.directory);
  // Out of range reads as invalid, which validation refuses.
  p.pid = pid > 0 && pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
  p.app_pid = app_pid > 0 && app_pid <= INT32_MAX ? static_cast<pid_t>(app_pid) : 0;
}

bool plainUpdateID(std::string_view id) {
  static const RE2 kPattern("[A-Za-z0-9_-]{1,128}");
  return RE2::FullMatch(id, kPattern);
}

Timings timings() {
  Timings t;
  const char* raw = std::getenv(kTestTimingsEnv);
  if (!raw || !*raw) return t;
  std::map<std::string, std::chrono::nanoseconds*> fields = {
      {"check", &t.check_interval},    {"prepare", &t.prepare_limit},  {"ready", &t.ready_pause},
      {"report", &t.report_limit},     {"install", &t.install_limit},  {"reconnect", &t.reconnect_limit},
      {"read", &t.reconnect_read},     {"pause", &t.reconnect_pause},  {"replacement", &t.stop_replacement_limit},
      {"skill", &t.skill_limit},       {"probe", &t.stop_probe_pause}, {"fleet", &t.fleet_check_limit}};
  try {
    parseDurationSettings(raw, fields);
  } catch (const std::exception&) {
    throw Error("invalid update test timings " + quote(raw));
  }
  return t;
}

}  // namespace zorv::updater
