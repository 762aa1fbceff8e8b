// The files compiled into the program by embed.cmake (the generated source
// defines embeddedFiles). Only skills.cpp reads them.
#pragma once

#include <string_view>
#include <vector>

namespace zorv::skills::detail {

struct EmbeddedFile {
  std::string_view path;  // relative to src/skills, "/"-separated
  std::string_view content;
};

// Every embedded file, sorted by path.
const std::vector<EmbeddedFile>& embeddedFiles();

}  // namespace zorv::skills::detail
