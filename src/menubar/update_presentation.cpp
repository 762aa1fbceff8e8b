#include "menubar/update_presentation.h"

#include <limits>

namespace zorv::menubar {

namespace {

// The member's string value, or empty when it is missing or not a string.
std::string stringMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// An optional sign, then one or more decimal digits, within 0..4294967295.
std::optional<std::uint32_t> parseUnsigned32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<VersionParts> UpdatePresentation::components(std::string_view version) {
  if (version.empty() || version.front() != 'v') return std::nullopt;
  version.remove_prefix(1);
  VersionParts parts{};
  std::size_t count = 0;
  while (true) {
    auto dot = version.find('.');
    auto piece = version.substr(0, dot);
    if (count == parts.size()) return std::nullopt;
    auto value = parseUnsigned32(piece);
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  if (count != parts.size()) return std::nullopt;
  return parts;
}

bool UpdatePresentation::available() const {
  auto latest = components(latest_version_);
  auto installed = components(installed_version_);
  return latest && installed && *installed < *latest;
}

std::string UpdatePresentation::buttonTitle() const {
  if (busy()) return busy_label_;
  if (state_ == kStateQueued) return "Cancel queued update";
  if (state_ == kStateInstalling) return "Installing update…";
  if (available()) return "Update available — install " + latest_version_;
  return "Check for updates";
}

void UpdatePresentation::receiveCheck(const Json& answer) {
  latest_version_ = stringMember(answer, "latest_version");
  // The message of a pending or failed update stays.
  if (pending() || state_ == kStateFailed || state_ == kStateRolledBack) return;
  if (available()) {
    message_ = "Version " + latest_version_ + " is ready to install";
  } else {
    message_ = "Up to date — " + installed_version_;
  }
}

void UpdatePresentation::receiveRecord(const Json* record) {
  if (!record) {
    if (pending()) {
      state_.clear();
      message_.clear();
    }
    record_key_.clear();
    return;
  }
  std::string key = stringMember(*record, "id") + "|" + stringMember(*record, "updated_at") + "|" +
                    stringMember(*record, "state") + "|" + stringMember(*record, "message");
  if (key == record_key_) return;
  record_key_ = std::move(key);
  receiveAction(*record);
}

bool UpdatePresentation::receiveAction(const Json& answer) {
  if (stringMember(answer, "status") == "up_to_date") {
    state_.clear();
    auto version = answer.find("version");
    latest_version_ = version != answer.end() && version->is_string() ? version->get<std::string>() : installed_version_;
    message_ = "Up to date — " + installed_version_;
    return true;
  }
  std::string s = stringMember(answer, "state");
  std::string m = stringMember(answer, "message");
  if (s == kStateQueued) {
    message_ = m.empty() ? "Update queued; preparing the download" : m;
  } else if (s == kStateInstalling) {
    message_ = "Installing verified update; ZORV will restart";
  } else if (s == kStateSucceeded) {
    message_ = "Updated and reconnected — " + installed_version_;
  } else if (s == kStateCancelled) {
    message_ = "Update cancelled";
  } else if (s == kStateFailed) {
    message_ = m.empty() ? "Update failed. Check diagnostics." : "Update failed: " + m;
  } else if (s == kStateRolledBack) {
    message_ = m.empty() ? "Update failed; previous version restored" : "Previous version restored: " + m;
  } else {
    message_ = "Update response was not recognized. Checking status…";
    return false;
  }
  state_ = std::move(s);
  return true;
}

}  // namespace zorv::menubar
