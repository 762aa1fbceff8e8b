#include "updater/watcher.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "core/fd.h"
#include "core/fs.h"
#include "core/io.h"
#include "core/path.h"
#include "core/reaper.h"
#include "core/version.h"
#include "fleetstate/profile.h"
#include "platform/application.h"
#include "state/state.h"
#include "updater/download.h"
#include "updater/helper.h"
#include "updater/signature.h"

namespace zorv::updater {

namespace {

// The macOS application archive is the one package of a parent.
constexpr const char* kPackageOS = "darwin";
constexpr const char* kPackageArch = "amd64";

struct ReadyReply {
  bool ready = false;
};
void from_json(const Json& j, ReadyReply& r) { JsonReader(j, "ready reply").get("ready", r.ready); }

// An exclusive copy of the running program, runnable by its owner alone.
void copyProgram(const std::string& from, const std::string& to) {
  FileReader in(from);
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (!out) throw errnoError("create", to);
  std::vector<std::exception_ptr> errors;
  try {
    if (::fchmod(out.get(), 0700) != 0) throw errnoError("chmod", to);
    std::string buf(1 << 20, '\0');
    for (std::size_t n; (n = in.read(buf.data(), buf.size())) > 0;) writeAll(out.get(), {buf.data(), n}, to);
  } catch (...) {
    errors.push_back(std::current_exception());
  }
  try {
    out.close(to);
  } catch (...) {
    errors.push_back(std::current_exception());
  }
  if (auto err = joinErrors(std::move(errors))) std::rethrow_exception(err);
}

}  // namespace

void reportFailure(const fleetapi::Client& client, const std::string& id, const std::string& state,
                   const std::string& message, const std::string& expected_state, std::chrono::nanoseconds limit) {
  Json body = Json::object();
  body["id"] = id;
  body["state"] = state;
  body["message"] = message;
  body["expected_state"] = expected_state;
  Context ctx = Context().withTimeout(limit);
  client.json(ctx, "POST", "/v12/machines/update/report", &body);
}

PrepareSteps installedSteps(std::string_view role) {
  return {.locate = [r = std::string(role)] { return installedTarget(r); },
          .hand_off = startHelper,
          .http = std::make_shared<const ReleaseHTTP>(releaseSource()),
          .timings = timings()};
}

void prepare(const Context& ctx, std::string_view role, const fleetapi::Client& client, const Logger& logger,
             const fleetstate::MachineProfile& profile, const protocol::UpdateStatus& update,
             const PrepareSteps& steps) {
  std::string state = "queued";
  // Removed on failure; on success the helper owns it.
  std::optional<TempDirectory> staging_dir;
  try {
    if (update.version.empty()) throw Error("update record has no version");
    // The id names the update's log file.
    if (!plainUpdateID(update.id)) throw Error("update id is not a plain file name");
    Context limit = ctx.withTimeout(steps.timings.prepare_limit);
    Release release = published(limit, update.version, *steps.http);
    if (compare(release.tag_name, kProgramVersion) < 0) throw Error("automatic downgrade refused");
    InstalledApp app = steps.locate();
    const std::string beside = dirName(app.bundle);
    staging_dir.emplace(beside, std::string(kStagingPrefix));
    const std::string& staging = staging_dir->path();
    logger.info("update download started", {{"update_id", update.id}, {"version", update.version}});
    std::string name = assetName(release.tag_name, kPackageOS, kPackageArch);
    std::string archive = downloadNamedCached(limit, staging, name, joinPath(beside, kCachePrefix + std::string(role)),
                                              release, *steps.http);
    downloadNamedCached(limit, staging, signaturePath(name), "", release, *steps.http);
    std::string bundle = stagePackage(limit, archive, staging);
    verifyPackage(limit, bundle);
    logger.info("update publisher and digest verified; waiting for idle claims",
                {{"update_id", update.id}, {"version", update.version}});
    Json ready_request = Json::object();
    ready_request["id"] = update.id;
    for (;;) {
      ReadyReply reply;
      client.json(limit, "POST", "/v12/machines/update/ready", &ready_request, fleetapi::into(reply));
      if (reply.ready) break;
      if (!sleepFor(limit, steps.timings.ready_pause)) {
        limit.throwIfDone();
      }
    }
    state = "installing";
    Plan plan{.role = std::string(role),
              .id = update.id,
              .machine_id = profile.device_id,
              .version = update.version,
              .target = app.bundle,
              .staged = bundle,
              .backup = app.bundle + kBackupSuffix,
              .pid = ::getpid(),
              .app_pid = app.app_pid,
              .directory = staging};
    steps.hand_off(plan);
    staging_dir->keep();
  } catch (...) {
    throw PreparationError(state, std::current_exception());
  }
  logger.info("update installer handed off", {{"update_id", update.id}, {"version", update.version}});
}

void startHelper(const Plan& plan) {
  std::string exe = platform::runningExecutable();
  std::string copy = joinPath(plan.directory, kHelperProgram);
  copyProgram(exe, copy);
  std::string plan_path = joinPath(plan.directory, kPlanFile);
  state::savePrivateJson(plan_path, plan);
  std::string logs = joinPath(state::configDir(), kUpdateLogDir);
  state::currentFileOps().mkdirAll(logs, state::kPrivateDirMode);
  std::string log_path = joinPath(logs, plan.id + ".log");
  UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log) throw errnoError("open", log_path);
  SpawnOptions opts;
  opts.argv = {copy, kHelperMarker, plan_path};
  opts.dir = plan.directory;
  opts.stdout_fd = log.get();
  opts.stderr_fd = log.get();
  opts.new_session = true;
  // The helper stops this daemon; until then the reaper collects it.
  spawnDetached(opts);
}

void watchWith(const Context& ctx, std::string_view role, const Logger& logger, const fleetapi::MachineAccess& access,
               const PrepareSteps& steps) {
  while (sleepFor(ctx, steps.timings.check_interval)) {
    protocol::Machine self;
    try {
      Context check = ctx.withTimeout(steps.timings.fleet_check_limit);
      self = access.client.ownMachine(check, access.profile.device_id);
    } catch (...) {
      logger.debug("updater fleet check failed", {{"error", std::current_exception()}});
      continue;
    }
    if (!self.update || self.update->state != "queued") continue;
    const protocol::UpdateStatus& update = *self.update;
    try {
      prepare(ctx, role, access.client, logger, access.profile, update, steps);
    } catch (...) {
      auto err = std::current_exception();
      logger.error("update preparation failed",
                   {{"update_id", update.id}, {"version", update.version}, {"error", err}});
      const auto* prep = as<PreparationError>(err);
      std::string expected = prep ? prep->state() : "queued";
      try {
        reportFailure(access.client, update.id, "failed", messageOf(err), expected, steps.timings.report_limit);
      } catch (...) {
        logger.warn("update preparation report rejected",
                    {{"update_id", update.id}, {"expected_state", expected}, {"error", std::current_exception()}});
      }
    }
  }
}

void watch(const Context& ctx, std::string_view role, const Logger& logger) {
  try {
    installedTarget(role);
  } catch (const std::exception&) {
    return;
  }
  fleetapi::MachineAccess access;
  try {
    // The daemon's own watcher: never through itself.
    access = fleetapi::machineAccess(role, fleetapi::DaemonFirst::kNo);
  } catch (...) {
    logger.error("updater enrollment unavailable", {{"error", std::current_exception()}});
    return;
  }
  PrepareSteps steps;
  try {
    steps = installedSteps(role);
  } catch (...) {
    logger.error("updater settings unavailable", {{"error", std::current_exception()}});
    return;
  }
  watchWith(ctx, role, logger, access, steps);
}

}  // namespace zorv::updater
