// Starting a program at login on Linux desktops: an XDG autostart entry, a
// .desktop file in $XDG_CONFIG_HOME/autostart that the session starts at
// the next login. Writing it runs nothing now, as a launchd agent does not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::platform {

// $XDG_CONFIG_HOME (when absolute) or $HOME/.config, plus "autostart/" and
// file_name. Throws Error when neither is set.
std::string autostartEntryPath(std::string_view file_name);

// The entry's text: an application called name that runs argv. Throws
// Error for an argument with a line break, which an entry cannot carry.
std::string autostartEntryText(std::string_view name, const std::vector<std::string>& argv);

// Writes the entry atomically, creating the autostart folder (mode 0700);
// the file gets mode 0644. Throws as autostartEntryPath and
// autostartEntryText, or the file system's failure.
void writeAutostartEntry(std::string_view file_name, std::string_view name, const std::vector<std::string>& argv);

// The entry exists and is not marked Hidden=true; false when it cannot be
// read.
bool autostartEntryEnabled(std::string_view file_name);

// Removes the entry; no entry is no failure. Throws the removal's failure.
void removeAutostartEntry(std::string_view file_name);

}  // namespace zorv::platform
