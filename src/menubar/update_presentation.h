// What the menu shows of the application's own self-update: the installed
// and latest versions, the state of a pending update, one message line and
// the title of the single update button.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zorv::menubar {

inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateInstalling = "installing";
inline constexpr std::string_view kStateSucceeded = "succeeded";
inline constexpr std::string_view kStateCancelled = "cancelled";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateRolledBack = "rolled_back";

inline constexpr std::string_view kBusyChecking = "Checking updates…";
inline constexpr std::string_view kBusyRequesting = "Requesting update…";
inline constexpr std::string_view kBusyCancelling = "Cancelling update…";

using VersionParts = std::array<std::uint32_t, 3>;

// A plain value: copies share nothing.
class UpdatePresentation {
 public:
  explicit UpdatePresentation(std::string installed_version) : installed_version_(std::move(installed_version)) {}

  const std::string& installedVersion() const { return installed_version_; }
  const std::string& latestVersion() const { return latest_version_; }
  const std::string& state() const { return state_; }
  const std::string& message() const { return message_; }
  const std::string& busyLabel() const { return busy_label_; }
  const std::string& recordKey() const { return record_key_; }

  void setMessage(std::string message) { message_ = std::move(message); }
  void setBusyLabel(std::string label) { busy_label_ = std::move(label); }

  bool busy() const { return !busy_label_.empty(); }
  // An update is queued or being installed.
  bool pending() const { return state_ == kStateQueued || state_ == kStateInstalling; }
  // Both versions parse and the installed one orders before the latest.
  bool available() const;
  std::string buttonTitle() const;

  // Takes the answer of `update --check`: its "latest_version".
  void receiveCheck(const Json& answer);
  // Takes the update record that `parent status` reports (nullptr when it
  // reports none); the same record is applied only once.
  void receiveRecord(const Json* record);
  // Takes an update record or an action answer; returns false when its
  // state is not one this presentation knows (state then unchanged).
  bool receiveAction(const Json& answer);

  // "vMAJOR.MINOR.PATCH" with unsigned 32-bit parts; nothing for any other
  // text.
  static std::optional<VersionParts> components(std::string_view version);

  bool operator==(const UpdatePresentation&) const = default;

 private:
  std::string installed_version_;
  std::string latest_version_;
  std::string state_;
  std::string message_;
  std::string busy_label_;
  std::string record_key_;
};

}  // namespace zorv::menubar
