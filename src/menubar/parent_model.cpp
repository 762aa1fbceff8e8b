#include "menubar/parent_model.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/error.h"

namespace zorv::menubar {

namespace {

const std::vector<std::string> kDaemonArgs = {"--log-format", "json", "parent", "run"};
const std::vector<std::string> kTunnelsArgs = {"--json", "tunnels", "--local"};
const std::vector<std::string> kStatusArgs = {"--json", "parent", "status"};
const std::vector<std::string> kSessionsArgs = {"--json", "sessions"};
const std::vector<std::string> kEnrollArgs = {"parent", "enroll"};
const std::vector<std::string> kSkillArgs = {"skill", "install", "--target", "codex", "--force"};
const std::vector<std::string> kCheckArgs = {"--json", "update", "--check"};
const std::vector<std::string> kRequestArgs = {"--json", "update"};
const std::vector<std::string> kCancelArgs = {"--json", "update", "--cancel"};

// A command's output as a JSON object or array; a bare value or anything
// that does not parse gives nothing.
std::optional<Json> parseDocument(const std::string& text) {
  try {
    Json doc = parseJson(text);
    if (doc.is_object() || doc.is_array()) return doc;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool isArrayOfObjects(const std::optional<Json>& doc) {
  if (!doc || !doc->is_array()) return false;
  for (const auto& element : *doc) {
    if (!element.is_object()) return false;
  }
  return true;
}

// The member when it exists and is a Boolean.
std::optional<bool> boolMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// "1 active client claim", "2 active client claims".
std::string counted(std::size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string defaultLogDir() {
  std::filesystem::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    state = std::filesystem::path(home) / ".local/state";
  } else {
    throw Error("find log folder: neither XDG_STATE_HOME nor HOME is set");
  }
  return (state / "ZORV").string();
}

std::shared_ptr<ParentModel> ParentModel::create(ModelSettings settings, ModelServices services) {
  if (settings.binary.empty()) throw Error("menu-bar model needs the zorv program to run");
  if (!services.runner || !services.launcher || !services.executor || !services.clock || !services.login_item ||
      !services.file_viewer) {
    throw Error("menu-bar model is missing a service");
  }
  return std::shared_ptr<ParentModel>(new ParentModel(std::move(settings), std::move(services)));
}

ParentModel::ParentModel(ModelSettings settings, ModelServices services)
    : runner_(std::move(services.runner)),
      launcher_(std::move(services.launcher)),
      executor_(std::move(services.executor)),
      clock_(std::move(services.clock)),
      login_item_(std::move(services.login_item)),
      file_viewer_(std::move(services.file_viewer)),
      logger_(services.logger.with({{"subsystem", kLogSubsystem}, {"category", kLogCategory}})),
      updates_("v" + settings.short_version.value_or(std::string(kUnknownShortVersion))),
      binary_(std::move(settings.binary)) {
  // A folder that cannot be created leaves the daemon's output unredirected.
  std::error_code ec;
  std::filesystem::create_directories(settings.log_dir, ec);
  log_path_ = (std::filesystem::path(settings.log_dir) / kLogFileName).string();
  starts_at_login_ = login_item_->enabled();
}

void ParentModel::event(LogLevel level, const std::function<std::string()>& text) const {
  if (logger_.enabled(level)) logger_.log(level, text());
}

// --- lifecycle ----------------------------------------------------------------

void ParentModel::start() {
  if (timer_) return;
  event(LogLevel::kInfo, [] { return "parent_application_started"; });
  startDaemon();
  refresh();
  checkUpdates();
  std::weak_ptr<ParentModel> weak = weak_from_this();
  auto executor = executor_;
  timer_ = executor_->repeat(kPollInterval, [weak, executor] {
    executor->post([weak] {
      if (auto model = weak.lock()) model->refresh();
    });
  });
}

void ParentModel::startDaemon() {
  if (daemon_) return;
  // The handler runs when the process is already stored (both on this thread).
  auto launched = std::make_shared<std::shared_ptr<LaunchedProcess>>();
  std::weak_ptr<ParentModel> weak = weak_from_this();
  auto executor = executor_;
  auto on_exit = [weak, executor, launched](int status) {
    executor->post([weak, launched, status] {
      if (auto model = weak.lock()) model->daemonExited(*launched, status);
    });
  };
  try {
    *launched = launcher_->launch(LaunchRequest{binary_, kDaemonArgs, log_path_}, on_exit);
  } catch (const std::exception& e) {
    std::string description = e.what();
    event(LogLevel::kError, [&] { return "parent_daemon_start_failed: " + description; });
    publish(summary_, "Could not start bundled daemon: " + description);
    return;
  }
  daemon_ = *launched;
  event(LogLevel::kInfo, [&] { return "parent_daemon_started pid=" + std::to_string(daemon_->pid()); });
}

void ParentModel::daemonExited(const std::shared_ptr<LaunchedProcess>& process, int status) {
  event(LogLevel::kInfo, [&] { return "parent_daemon_exited status=" + std::to_string(status); });
  // A daemon started after this one was stopped keeps its place and its state.
  if (daemon_ && daemon_ != process) return;
  daemon_.reset();
  publish(connected_, false);
  publish(summary_, enrolled_ ? "Parent daemon stopped" : "Enrollment required");
}

void ParentModel::stopDaemon() {
  event(LogLevel::kInfo, [] { return "parent_application_stopping"; });
  stopTunnels(true);
  timer_.reset();
  if (daemon_) {
    daemon_->terminate();
    daemon_.reset();
  }
}

// --- polling and plain actions -----------------------------------------------

void ParentModel::refresh() {
  refreshTunnels();

  auto status = run(kStatusArgs);
  auto doc = status.status == 0 ? parseDocument(status.output) : std::nullopt;
  if (!doc || !doc->is_object()) {
    publish(enrolled_, false);
    publish(connected_, false);
    publish(summary_, "Enrollment required");
    return;
  }
  const Json& object = *doc;
  publish(enrolled_, true);
  publish(connected_, boolMember(object, "connected").value_or(false));
  publish(paused_, boolMember(object, "paused").value_or(false));

  std::string previous_state = updates_.state();
  auto update = object.find("update");
  updates_.receiveRecord(update != object.end() && update->is_object() ? &*update : nullptr);
  changed();
  if (updates_.state() != previous_state) {
    event(LogLevel::kInfo, [&] { return "parent_update_state_changed state=" + updates_.state(); });
  }

  if (clock_->now() >= next_update_check_) checkUpdates();

  auto sessions = run(kSessionsArgs);
  auto claims = sessions.status == 0 ? parseDocument(sessions.output) : std::nullopt;
  if (isArrayOfObjects(claims)) {
    publish(summary_, claims->empty() ? std::string("No active client claims") : counted(claims->size(), "active client claim"));
  } else {
    publish(summary_, connected_ ? "Connected; fleet inventory unavailable" : "Reconnecting to relay");
  }
}

void ParentModel::refreshTunnels() {
  auto result = run(kTunnelsArgs);
  auto doc = result.status == 0 ? parseDocument(result.output) : std::nullopt;
  if (!isArrayOfObjects(doc)) {
    publish(tunnel_summary_, "Public tunnel status unavailable");
    return;
  }
  std::size_t count = 0;
  for (const auto& record : *doc) {
    auto state = record.find("state");
    bool stopped = state != record.end() && state->is_string() && state->get<std::string>() == "stopped";
    if (boolMember(record, "background").value_or(false) && !stopped) ++count;
  }
  publish(tunnel_summary_, count == 0 ? std::string("No background public tunnels") : counted(count, "background public tunnel"));
}

void ParentModel::enroll() {
  std::weak_ptr<ParentModel> weak = weak_from_this();
  auto executor = executor_;
  auto on_exit = [weak, executor](int) {
    executor->post([weak] {
      if (auto model = weak.lock()) model->refresh();
      if (auto model = weak.lock()) model->startDaemon();
    });
  };
  try {
    launcher_->launch(LaunchRequest{binary_, kEnrollArgs, ""}, on_exit);
  } catch (const std::exception&) {
    // Nothing to show: the user sees that no approval page opened.
  }
}

void ParentModel::togglePause() {
  bool was_paused = paused_;
  auto result = run({"parent", was_paused ? "resume" : "pause"});
  if (result.status != 0) {
    publish(summary_, result.output);
    return;
  }
  publish(paused_, !was_paused);
  publish(summary_, was_paused ? "Ready for client claims" : "New operations are paused");
}

void ParentModel::setStartAtLogin(bool enabled) {
  try {
    if (enabled) {
      login_item_->enable();
    } else {
      login_item_->disable();
    }
  } catch (const std::exception& e) {
    publish(summary_, std::string("Login setting failed: ") + e.what());
    return;
  }
  publish(starts_at_login_, enabled);
}

void ParentModel::installSkill() {
  auto result = run(kSkillArgs);
  publish(summary_, result.status == 0 ? std::string("Codex skill installed") : result.output);
}

void ParentModel::stopTunnels(bool preserve_login) {
  std::vector<std::string> args = {"tunnel", "stop-background"};
  if (!preserve_login) args.push_back("--disable-autostart");
  auto result = run(args);
  event(LogLevel::kInfo, [&] {
    return std::string("public_tunnels_stop_requested preserve_login=") + boolText(preserve_login) +
           " status=" + std::to_string(result.status);
  });
  publish(tunnel_summary_, result.status == 0 ? "Public tunnels stopping; cloud cleanup continues"
                                              : "Could not stop public tunnels; open diagnostics");
}

void ParentModel::openDiagnostics() { file_viewer_->reveal(log_path_); }

// --- updates ------------------------------------------------------------------

void ParentModel::checkUpdates() {
  if (updates_.busy()) return;
  updates_.setBusyLabel(std::string(kBusyChecking));
  const auto& state = updates_.state();
  if (!updates_.pending() && state != kStateFailed && state != kStateRolledBack) {
    updates_.setMessage("Checking for a newer release…");
  }
  changed();
  event(LogLevel::kInfo, [&] { return "parent_update_check_started installed=" + updates_.installedVersion(); });
  runDetached(kCheckArgs, &ParentModel::finishCheck);
}

void ParentModel::runDetached(std::vector<std::string> args, void (ParentModel::*finish)(const CommandOutput&)) {
  // Holds the model until the result is applied.
  auto self = shared_from_this();
  executor_->detach([self, binary = binary_, args = std::move(args), finish] {
    auto result = self->runner_->execute(binary, args);
    self->executor_->post([self, result, finish] { ((*self).*finish)(result); });
  });
}

void ParentModel::finishCheck(const CommandOutput& result) {
  updates_.setBusyLabel("");
  auto doc = result.status == 0 ? parseDocument(result.output) : std::nullopt;
  if (doc && doc->is_object()) {
    updates_.receiveCheck(*doc);
    next_update_check_ = clock_->now() + kUpdateCheckInterval;
    changed();
    event(LogLevel::kInfo, [&] {
      return "parent_update_check_completed installed=" + updates_.installedVersion() +
             " latest=" + updates_.latestVersion() + " available=" + boolText(updates_.available());
    });
    return;
  }
  if (!updates_.pending()) updates_.setMessage("Could not check updates. Try again.");
  next_update_check_ = clock_->now() + kUpdateRetryInterval;
  changed();
  event(LogLevel::kError, [&] { return "parent_update_check_failed status=" + std::to_string(result.status); });
}

void ParentModel::updateAction() {
  if (updates_.busy()) return;
  if (!updates_.available() && updates_.state() != kStateQueued) {
    checkUpdates();
    return;
  }
  bool cancel = updates_.state() == kStateQueued;
  updates_.setBusyLabel(std::string(cancel ? kBusyCancelling : kBusyRequesting));
  updates_.setMessage(cancel ? "Cancelling the queued update…" : "Requesting the latest verified release…");
  changed();
  event(LogLevel::kInfo, [&] { return std::string("parent_update_action_started cancel=") + boolText(cancel); });
  runDetached(cancel ? kCancelArgs : kRequestArgs, &ParentModel::finishAction);
}

void ParentModel::finishAction(const CommandOutput& result) {
  updates_.setBusyLabel("");
  auto doc = result.status == 0 ? parseDocument(result.output) : std::nullopt;
  if (doc && doc->is_object()) {
    bool recognized = updates_.receiveAction(*doc);
    changed();
    event(LogLevel::kInfo, [&] {
      return "parent_update_action_completed state=" + updates_.state() + " recognized=" + boolText(recognized);
    });
    if (updates_.state() == kStateQueued) startDaemon();
    if (!recognized) checkUpdates();
    return;
  }
  updates_.setMessage("Update request failed: " + result.output);
  changed();
  event(LogLevel::kError, [&] { return "parent_update_action_failed status=" + std::to_string(result.status); });
}

}  // namespace zorv::menubar
