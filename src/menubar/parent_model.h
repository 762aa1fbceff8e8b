// The menu-bar application's model: it starts the parent daemon, polls its
// state by running `zorv` as short commands, and carries out the actions of
// the menu. It lives on one thread (the application's main thread, reached
// through Executor); every result of work done elsewhere is applied there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "menubar/services.h"
#include "menubar/update_presentation.h"

namespace zorv::menubar {

inline constexpr std::chrono::milliseconds kPollInterval = std::chrono::seconds(10);
inline constexpr std::chrono::seconds kUpdateCheckInterval{3600};
inline constexpr std::chrono::seconds kUpdateRetryInterval{30};
inline constexpr std::string_view kLogSubsystem = "com.vantrel.zorv.parent";
inline constexpr std::string_view kLogCategory = "lifecycle";
inline constexpr std::string_view kLogFileName = "parent.log";
// Used when the application carries no short version of its own.
inline constexpr std::string_view kUnknownShortVersion = "0.0.0";

// The folder of the daemon's log file on a Linux desktop: $XDG_STATE_HOME
// (when absolute) or $HOME/.local/state, plus "ZORV". Throws Error when
// neither is set.
std::string defaultLogDir();

struct ModelSettings {
  // The `zorv` program run for every command.
  std::string binary;
  // The folder of the daemon's log file; created at construction.
  std::string log_dir;
  // The application's "MAJOR.MINOR.PATCH"; absent when it has none.
  std::optional<std::string> short_version;
};

struct ModelServices {
  std::shared_ptr<CommandRunner> runner;
  std::shared_ptr<ProcessLauncher> launcher;
  std::shared_ptr<Executor> executor;
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<LoginItem> login_item;
  std::shared_ptr<FileViewer> file_viewer;
  // Receives the application's events, one message each.
  Logger logger = Logger::discard();
};

class ParentModel : public std::enable_shared_from_this<ParentModel> {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Creates the log folder and reads the login item; starts nothing.
  // Throws Error when a service is missing or settings.binary is empty.
  static std::shared_ptr<ParentModel> create(ModelSettings settings, ModelServices services);

  ParentModel(const ParentModel&) = delete;
  ParentModel& operator=(const ParentModel&) = delete;

  // Called on the model's thread after every write of a published field
  // (connected, enrolled, paused, startsAtLogin, summary, tunnelSummary,
  // updates).
  void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

  bool connected() const { return connected_; }
  bool enrolled() const { return enrolled_; }
  bool paused() const { return paused_; }
  bool startsAtLogin() const { return starts_at_login_; }
  const std::string& summary() const { return summary_; }
  const std::string& tunnelSummary() const { return tunnel_summary_; }
  const UpdatePresentation& updates() const { return updates_; }
  TimePoint nextUpdateCheck() const { return next_update_check_; }
  // The daemon while it runs; null before it starts, after it exited and
  // after it was stopped.
  const std::shared_ptr<LaunchedProcess>& daemon() const { return daemon_; }
  // Set from start until stopDaemon.
  bool polling() const { return timer_ != nullptr; }
  const std::string& binary() const { return binary_; }
  const std::string& logPath() const { return log_path_; }

  // --- lifecycle --------------------------------------------------------------
  // Starts the daemon, polls once, checks for updates and polls every
  // kPollInterval from then on. Runs once; later calls do nothing.
  void start();
  // Starts `zorv parent run` with its output appended to the log file,
  // unless a daemon runs.
  void startDaemon();
  // Stops background tunnels (keeping their restart at login), the polling
  // and the daemon; does not wait for the daemon to end.
  void stopDaemon();

  // --- polling and plain actions -----------------------------------------------
  void refresh();
  void refreshTunnels();
  // Starts `parent enroll` and returns; its end triggers a poll and the
  // daemon.
  void enroll();
  void togglePause();
  void setStartAtLogin(bool enabled);
  void installSkill();
  void stopTunnels(bool preserve_login);
  void openDiagnostics();

  // --- updates --------------------------------------------------------------
  // Starts one `update --check` off the model's thread unless an update
  // command runs.
  void checkUpdates();
  // The update button: checks, requests or cancels.
  void updateAction();

 private:
  ParentModel(ModelSettings settings, ModelServices services);

  CommandOutput run(const std::vector<std::string>& args) { return runner_->execute(binary_, args); }
  void changed() {
    if (observer_) observer_();
  }
  template <typename T, typename V>
  void publish(T& field, V&& value) {
    field = std::forward<V>(value);
    changed();
  }
  // Formats and writes one event when its level is enabled.
  void event(LogLevel level, const std::function<std::string()>& text) const;
  void daemonExited(const std::shared_ptr<LaunchedProcess>& process, int status);
  // Runs args off the model's thread and applies the result with finish on it.
  void runDetached(std::vector<std::string> args, void (ParentModel::*finish)(const CommandOutput&));
  void finishCheck(const CommandOutput& result);
  void finishAction(const CommandOutput& result);

  std::shared_ptr<CommandRunner> runner_;
  std::shared_ptr<ProcessLauncher> launcher_;
  std::shared_ptr<Executor> executor_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<LoginItem> login_item_;
  std::shared_ptr<FileViewer> file_viewer_;
  std::function<void()> observer_;

  Logger logger_;
  bool connected_ = false;
  bool enrolled_ = false;
  bool paused_ = false;
  bool starts_at_login_ = false;
  std::string summary_ = "Checking enrollment…";
  std::string tunnel_summary_ = "No background public tunnels";
  UpdatePresentation updates_;
  // The distant past, so the first poll checks for updates.
  TimePoint next_update_check_ = TimePoint::min();
  std::shared_ptr<LaunchedProcess> daemon_;
  std::unique_ptr<RepeatingTimer> timer_;
  std::string binary_;
  std::string log_path_;
};

}  // namespace zorv::menubar
