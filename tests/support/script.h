// Writing small programs for tests that put fakes in place of external tools.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zorv::testing {

// Writes content to path (creating its directory) with the given mode.
inline std::string writeFile(const std::string& path, const std::string& content, int mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

// An executable /bin/sh script with the given body.
inline std::string writeScript(const std::string& path, const std::string& body) {
  return writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
}

}  // namespace zorv::testing
