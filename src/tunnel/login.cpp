#include "tunnel/login.h"

#include <unicode/utf8.h>

#include <cstdlib>

#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "fleetstate/credential.h"
#include "platform/autostart.h"
#include "state/state.h"
#include "tunnel/files.h"

namespace zorv::tunnel {

namespace {

// XML character data: markup characters and line breaks as references,
// anything XML cannot carry (and broken UTF-8) as U+FFFD.
std::string escapeXML(std::string_view in) {
  std::string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
  const auto length = static_cast<std::int32_t>(in.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    bool allowed = (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (allowed) {
      out.append(in.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace

LoginEnvironment loginEnvironment() {
  LoginEnvironment env;
  const char* config = std::getenv("ZORV_CONFIG_DIR");
  if (config && !trimSpace(config).empty()) env.emplace_back("ZORV_CONFIG_DIR", state::configDir());
  if (const char* backend = std::getenv(fleetstate::kCredentialBackendEnv); backend && *backend) {
    env.emplace_back(fleetstate::kCredentialBackendEnv, backend);
  }
  return env;
}

std::string loginAgentPlist(std::string_view exe, const LoginEnvironment& env) {
  std::string variables;
  if (!env.empty()) {
    variables = "<key>EnvironmentVariables</key><dict>";
    for (const auto& [name, value] : env) {
      variables += "<key>" + escapeXML(name) + "</key><string>" + escapeXML(value) + "</string>";
    }
    variables += "</dict>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict><key>Label</key><string>" +
         std::string(kLoginAgentLabel) + "</string><key>ProgramArguments</key><array><string>" + escapeXML(exe) +
         "</string><string>tunnel</string><string>supervise</string><string>--resume</string></array>" + variables +
         "<key>RunAtLoad</key><true/></dict></plist>\n";
}

std::vector<std::string> loginStartupCommand(const std::string& exe, const LoginEnvironment& env) {
  std::vector<std::string> command;
  if (!env.empty()) {
    command.emplace_back("env");
    for (const auto& [name, value] : env) command.push_back(name + "=" + value);
  }
  for (std::string arg : {exe, std::string("tunnel"), std::string("supervise"), std::string("--resume")}) {
    command.push_back(std::move(arg));
  }
  return command;
}

#if defined(__APPLE__)

std::string loginStartupPath() {
  return joinPath(joinPath(joinPath(homeDirectory(), "Library"), "LaunchAgents"),
                         kLoginAgentFileName);
}

void setLoginStartup(bool enabled, const std::string& program) {
  if (!enabled) return;
  std::string path = loginStartupPath();
  std::string content = loginAgentPlist(program, loginEnvironment());
  state::FileOps& ops = state::currentFileOps();
  ops.mkdirAll(dirName(path), state::kPrivateDirMode);
  state::replaceFileContent(ops, path, content, state::kPrivateFileMode, state::kTempStatePrefix, false);
}

#else

std::string loginStartupPath() { return platform::autostartEntryPath(kLoginEntryFileName); }

void setLoginStartup(bool enabled, const std::string& program) {
  if (!enabled) return;
  platform::writeAutostartEntry(kLoginEntryFileName, kLoginEntryName, loginStartupCommand(program, loginEnvironment()));
}

#endif

}  // namespace zorv::tunnel
