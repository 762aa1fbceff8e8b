// Start at login: what the desktop runs when the user logs in again, the
// tunnel supervisor with --resume. On macOS a launchd user agent; on Linux
// an XDG autostart entry, the same mechanism the menu-bar application uses
// for its own start (a systemd user unit would need `systemctl --user
// enable` run now, and starts without the desktop session). Written only;
// nothing here starts it now.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::tunnel {

inline constexpr std::string_view kLoginAgentLabel = "com.vantrel.zorv.tunnels";
inline constexpr std::string_view kLoginAgentFileName = "com.vantrel.zorv.tunnels.plist";
inline constexpr std::string_view kLoginEntryFileName = "com.vantrel.zorv.tunnels.desktop";
inline constexpr std::string_view kLoginEntryName = "ZORV public tunnels";

// Variables and their values, in the order they are set.
using LoginEnvironment = std::vector<std::pair<std::string, std::string>>;

// The configuration variables of this process that tell where its tunnels
// are defined, for a start at login, which would otherwise look in the
// default places: ZORV_CONFIG_DIR (made absolute) and
// ZORV_CREDENTIAL_BACKEND, each when set. Never a secret.
LoginEnvironment loginEnvironment();

// The launchd agent's exact content for the program at exe, with env as
// its EnvironmentVariables when not empty.
std::string loginAgentPlist(std::string_view exe, const LoginEnvironment& env = {});

// Where this platform's login start is written: on macOS
// ~/Library/LaunchAgents/com.vantrel.zorv.tunnels.plist, on Linux
// com.vantrel.zorv.tunnels.desktop in the XDG autostart folder. Throws the
// home or configuration folder's failure.
std::string loginStartupPath();

// The command the login start runs for the program at exe: with env, set
// through `env` first.
std::vector<std::string> loginStartupCommand(const std::string& exe, const LoginEnvironment& env = {});

// Writes the login start for program, with this process's
// loginEnvironment() (its folder is made with mode 0700; a launchd agent
// gets mode 0600, an autostart entry 0644). Only enabled=true is used;
// false leaves the file alone. Throws the home folder's, the configuration
// folder's or the file system's failure.
void setLoginStartup(bool enabled, const std::string& program);

}  // namespace zorv::tunnel
