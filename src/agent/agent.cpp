#include "agent/agent.h"

#include <signal.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <limits>
#include <random>

#include "agent/connection.h"
#include "agent/instance_lock.h"
#include "agent/workspace.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/scope.h"
#include "core/text.h"
#include "core/unicode.h"
#include "net/http_client.h"
#include "fleetstate/state.h"
#include "remoteexec/command.h"
#include "remoteexec/tree.h"
#include "screencap/screencap.h"
#include "state/state.h"

namespace zorv::agent {

namespace {

std::function<double()> defaultJitter() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [gen, mu] {
    std::lock_guard lock(*mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*gen);
  };
}

}  // namespace

std::vector<std::string> stateNormalizeTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    std::string trimmed = trimUnicodeSpace(tag);
    if (trimmed.empty() || trimmed.size() > kMaxTagBytes || trimmed.find_first_of(" \t\r\n") != std::string::npos) {
      throw errorf("invalid feature tag {}", quote(tag));
    }
    std::string lower = lowerFull(trimmed);
    if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(std::move(lower));
  }
  if (out.size() > kMaxTags) throw Error("a client can advertise at most 32 feature tags");
  return out;
}

std::vector<std::string> enabledDesktopCapabilities(const Options& options) {
  std::vector<std::string> out;
  // Only screen capture is offered on this platform, and only where there
  // is a display and a capture program.
  if (options.allow_screen && screencap::captureAvailable()) {
    out.push_back("screen");
  }
  return out;
}

std::shared_ptr<Agent> Agent::newFleet(FleetOptions options) {
  auto loaded = fleetstate::loadProfile("client");
  // Before job records, staging folders or the relay are touched.
  UniqueFd lock = lockClientAgent(joinPath(fleetstate::machineDir(fleetstate::kRoleClient), kAgentLockFileName),
                                  state::configDir());
  std::string home;
  try {
    home = homeDirectory();
  } catch (...) {
    throw wrap("find client home directory", std::current_exception());
  }
  home = absPath(home);
  std::string data_dir = fleetstate::clientDataDir(loaded.profile.device_id);
  auto a = build(loaded.profile, loaded.credential, home, data_dir, std::move(options));
  a->lock_ = std::move(lock);
  return a;
}

std::shared_ptr<Agent> Agent::newForTest(const fleetstate::MachineProfile& profile, const std::string& secret,
                                         const std::string& home, const std::string& data_dir,
                                         FleetOptions options) {
  return build(profile, secret, home, data_dir, std::move(options));
}

std::shared_ptr<Agent> Agent::build(fleetstate::MachineProfile profile, std::string secret, std::string home,
                                    const std::string& data_dir, FleetOptions options) {
  std::shared_ptr<Agent> a(new Agent());
  a->logger_ = options.logger ? *options.logger : Logger::discard();
  if (options.max_jobs <= 0) options.max_jobs = kDefaultMaxJobs;
  std::string name = trimUnicodeSpace(options.name);
  if (name.empty()) name = profile.name;
  std::vector<std::string> tags = options.tags.empty() ? profile.tags : options.tags;
  tags = stateNormalizeTags(tags);
  if (name != profile.name || tags != profile.tags) {
    fleetstate::MachineProfile updated = profile;
    updated.name = name;
    updated.tags = tags;
    try {
      fleetstate::saveProfileMetadata(updated);
      profile = updated;
    } catch (...) {
      a->logger_.warn("client profile metadata save failed",
                      {{"client_id", profile.device_id}, {"error", std::current_exception()}});
    }
  }
  a->options_.server_url = profile.url;
  a->options_.name = name;
  a->options_.max_jobs = options.max_jobs;
  if (options.max_snapshot_bytes > 0) a->options_.max_snapshot_bytes = options.max_snapshot_bytes;
  a->options_.tags = tags;
  a->options_.forward_queue_bytes = options.forward_queue_bytes;
  if (options.forward_write_timeout > std::chrono::nanoseconds::zero()) {
    a->options_.forward_write_timeout = options.forward_write_timeout;
  }
  a->options_.sync_apply_hold = options.sync_apply_hold;
  Options desktop;
  desktop.allow_screen = !options.disable_screen;
  desktop.allow_input = !options.disable_input;
  desktop.allow_clipboard = !options.disable_clipboard;
  desktop.allow_ui = !options.disable_ui;
  // Only words whose operations this agent answers.
  a->capabilities_ = {"shell", "sync", "exec", "jobs", "files", "forward", "push", "chunked-transfer", "npm-cache",
                      "command-outcomes"};
  for (auto& word : enabledDesktopCapabilities(desktop)) a->capabilities_.push_back(word);
  a->commandSlots_ = std::make_shared<CommandSlots>(options.max_jobs);
  a->profile_.version = 12;
  a->profile_.server_url = profile.url;
  a->profile_.server_id = profile.fleet_id;
  a->profile_.device_id = profile.device_id;
  a->profile_.secret = secret;
  a->profile_.name = profile.name;
  a->profile_.tags = profile.tags;
  a->profile_.workspace_id = "fleet";
  a->profile_.workspace_name = "fleet";
  a->profile_.directory = home;
  a->fleetProfile_ = profile;
  a->fleetSecret_ = secret;
  a->fleetHome_ = home;
  try {
    a->jobs_ = JobManager::newJobManagerAt(joinPath(data_dir, "jobs"), a->commandSlots_, a->logger_);
    if (options.job_log_limit > 0) a->jobs_->setLogLimit(options.job_log_limit);
  } catch (...) {
    throw wrap("open v12 retained jobs", std::current_exception());
  }
  try {
    a->artifacts_ = ArtifactStore::newArtifactStoreAt(joinPath(data_dir, "artifacts"), a->logger_);
  } catch (...) {
    a->jobs_->close();
    throw wrap("open v12 artifact store", std::current_exception());
  }
  try {
    a->outcomes_ = newCommandOutcomeStore(joinPath(data_dir, "command-outcomes"));
  } catch (...) {
    a->jobs_->close();
    throw wrap("open v12 command outcomes", std::current_exception());
  }
  // A killed run's syncs: those that died inside their install are rolled
  // back, and what they staged goes, as the artifact store drops its
  // partial downloads.
  recoverLeftoverSyncs(home, profile.device_id, a->logger_);
  a->finishAbandonedCommands();
  a->timing.jitter = defaultJitter();
  a->timing.sleep = [](const Context& ctx, std::chrono::nanoseconds d) { return sleepFor(ctx, d); };
  return a;
}

namespace {

// Kills the recorded process group when its leader is still the process
// that was recorded (same pid, same start in the same boot, still leading
// its group);
// returns whether it did. A pid that was reused is left alone, and so is
// this agent when it was started from that command.
bool stopAbandonedGroup(const CommandOutcome& record) {
  if (record.process_group <= 1 || record.process_group > std::numeric_limits<int>::max() ||
      record.process_start_ticks == 0 || record.process_boot_id.empty() ||
      record.process_boot_id != remoteexec::bootId()) {
    return false;
  }
  int group = static_cast<int>(record.process_group);
  auto st = remoteexec::readProcStat(group);
  if (!st || st->state == 'Z' || st->state == 'X' || st->start_ticks != record.process_start_ticks ||
      st->pgrp != group) {
    return false;
  }
  return remoteexec::signalGroup(group, SIGKILL);
}

}  // namespace

void Agent::finishAbandonedCommands() {
  for (const auto& record : outcomes_->unfinished()) {
    bool stopped = stopAbandonedGroup(record);
    // It may have run, and for no longer than since it was admitted: never
    // a refusal's result.
    const std::chrono::nanoseconds since_admitted =
        std::max(Time::now() - (record.expires_at - kCommandOutcomeLifetime), std::chrono::nanoseconds::zero());
    const protocol::ExecResult result = protocol::ranResult(-1, since_admitted, stopped, false, kAgentRestartedMessage);
    try {
      outcomes_->finishAbandoned(record, result);
    } catch (...) {
      logger_.error("command outcome could not be retained",
                    {{"request_id", record.request_id}, {"error", std::current_exception()}});
      continue;
    }
    logger_.warn("command outcome finished as lost: the agent restarted before it ended",
                 {{"request_id", record.request_id},
                  {"parent_id", record.parent_id},
                  {"session_id", record.session_id},
                  {"process_group", record.process_group},
                  {"process_group_stopped", stopped}});
  }
}

void Agent::run(const Context& ctx) {
  TaskGroup watch(ctx);
  watch.go([this](const Context& watch_ctx) { jobs_->watchAdopted(watch_ctx); });
  ScopeExit stop_watch([&] {
    watch.cancel();
    watch.wait();
  });
  try {
    FleetLink(*this).run(ctx);
  } catch (...) {
    if (ctx.done()) return;
    throw;
  }
}

Agent::~Agent() {
  // What they do is not cut short: they only end once done.
  own_tasks_->wait();
  if (jobs_) jobs_->close();
}

void Agent::runOwnTask(std::function<void()> fn) {
  own_tasks_->go([fn = std::move(fn)](const Context&) { fn(); });
}

state::AgentProfile Agent::profileSnapshot() const {
  std::shared_lock lock(profileMu_);
  return profile_;
}

std::vector<protocol::Display> Agent::displayInventory() const {
  if (std::find(capabilities_.begin(), capabilities_.end(), "screen") == capabilities_.end()) return {};
  return screencap::displays();
}

Error responseError(const std::string& action, int, const std::string& status_line, std::string_view body) {
  if (body.size() > kResponseErrorBodyLimit) body = body.substr(0, kResponseErrorBodyLimit);
  try {
    Json j = parseJson(body);
    if (j.is_object()) {
      bool all_strings = true;
      for (auto it = j.begin(); it != j.end(); ++it) all_strings = all_strings && it->is_string();
      if (all_strings && j.contains("error") && !j["error"].get_ref<const std::string&>().empty()) {
        return Error(action + ": " + j["error"].get<std::string>());
      }
    }
  } catch (const Error&) {
  }
  return Error(action + ": server returned " + status_line);
}

namespace {
// scheme "://" host [":" port], the port only when written.
std::string originOf(const boost::urls::url_view& u) {
  std::string port = u.has_port() ? ":" + std::string(u.port()) : "";
  return toLowerAscii(u.scheme()) + "://" + toLowerAscii(u.encoded_host()) + port;
}
}  // namespace

std::string resolveSnapshotURL(const std::string& base, const std::string& ref) {
  auto b = boost::urls::parse_uri(base);
  if (!b) throw Error("parse " + quote(base) + ": invalid URL");
  auto r = boost::urls::parse_uri_reference(ref);
  boost::urls::url resolved;
  if (!r || boost::urls::resolve(*b, *r, resolved).has_error()) throw Error("parse " + quote(ref) + ": invalid URL");
  if (originOf(*b) != originOf(resolved)) throw Error("snapshot URL points to a different origin");
  return std::string(resolved.buffer());
}

void Agent::ackFleetArtifact(const Context& ctx, const std::string& path) const {
  if (!startsWith(path, "/v12/artifacts/")) throw Error("fleet snapshot path is not a session-bound v12 artifact");
  static const net::HttpClient kHttp;
  net::HttpRequest req;
  req.method = "POST";
  req.url = fleetProfile_.url + path + "?ack=1";
  req.headers = {{"Authorization", "Bearer " + fleetSecret_}};
  net::HttpReply resp;
  try {
    resp = kHttp.fetch(ctx, req, 0, kResponseErrorBodyLimit);
  } catch (...) {
    throw wrap("acknowledge snapshot artifact", std::current_exception());
  }
  if (resp.status < 200 || resp.status > 299) {
    throw responseError("acknowledge snapshot artifact", resp.status, resp.status_text, resp.body);
  }
}

}  // namespace zorv::agent
