#include "platform/autostart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/error.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "state/state.h"

namespace zorv::platform {

namespace {

inline constexpr mode_t kAutostartDirMode = 0700;
inline constexpr mode_t kAutostartFileMode = 0644;
inline constexpr std::string_view kTempEntryPrefix = ".zorv-autostart-";

// One argument of an Exec key: quoted, with the characters the quoting
// reserves escaped, then the string-level escape of backslashes and the
// field-code escape of "%".
std::string execArgument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '\n' || c == '\r') throw Error("autostart program path contains a line break");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value;
}

}  // namespace

std::string autostartEntryPath(std::string_view file_name) {
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    config = std::string(home) + "/.config";
  } else {
    throw Error("find autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  }
  return joinPath(joinPath(config, "autostart"), std::string(file_name));
}

std::string autostartEntryText(std::string_view name, const std::vector<std::string>& argv) {
  std::string exec;
  for (const auto& arg : argv) {
    if (!exec.empty()) exec += ' ';
    exec += execArgument(arg);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + std::string(name) + "\n"
         "Exec=" + exec + "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void writeAutostartEntry(std::string_view file_name, std::string_view name, const std::vector<std::string>& argv) {
  std::string path = autostartEntryPath(file_name);
  std::string text = autostartEntryText(name, argv);
  auto& ops = state::currentFileOps();
  ops.mkdirAll(dirName(path), kAutostartDirMode);
  state::replaceFileContent(ops, path, text, kAutostartFileMode, kTempEntryPrefix, false);
}

bool autostartEntryEnabled(std::string_view file_name) {
  try {
    std::ifstream in(autostartEntryPath(file_name));
    if (!in) return false;
    // Hidden=true in the entry's own group means the entry counts as deleted.
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
      auto text = trimSpace(line);
      if (!text.empty() && text.front() == '[') {
        in_entry = text == "[Desktop Entry]";
        continue;
      }
      if (!in_entry) continue;
      auto eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimSpace(text.substr(0, eq)) == "Hidden" && trimSpace(text.substr(eq + 1)) == "true") return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void removeAutostartEntry(std::string_view file_name) {
  std::string path = autostartEntryPath(file_name);
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) throw errnoError("remove", path);
}

}  // namespace zorv::platform
