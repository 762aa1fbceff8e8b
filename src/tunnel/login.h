// Start at login: a launchd user agent that runs the tunnel supervisor with
// --resume when the user logs in again. Written only; nothing here loads it
// (launchd reads it at the next login, and on Linux nothing ever does).
#pragma once

#include <string>
#include <string_view>

namespace zorv::tunnel {

inline constexpr std::string_view kLoginAgentLabel = "com.vantrel.zorv.tunnels";
inline constexpr std::string_view kLoginAgentFileName = "com.vantrel.zorv.tunnels.plist";

// ~/Library/LaunchAgents/com.vantrel.zorv.tunnels.plist. Throws the home
// directory's failure.
std::string loginAgentPath();

// The agent's exact content for the program at exe.
std::string loginAgentPlist(std::string_view exe);

// Writes the agent for the running program (the LaunchAgents directory is
// made with mode 0700, a new file with mode 0600; an existing one keeps its
// mode). Only enabled=true is used; false leaves the file alone. Throws the
// home directory's, the executable's or the file system's failure.
void setLoginStartup(bool enabled);

}  // namespace zorv::tunnel
