#include "skills/skills.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/fs.h"
#include "skills/embedded.h"

namespace zorv::skills {

namespace {

std::vector<BundleFile> openBundle() {
  const std::string prefix = std::string(kBundleName) + "/";
  std::vector<BundleFile> out;
  for (const auto& f : detail::embeddedFiles()) {
    if (f.path.substr(0, prefix.size()) == prefix) out.push_back({std::string(f.path.substr(prefix.size())), f.content});
  }
  if (out.empty()) {
    throw std::logic_error("open embedded ZORV skill: open " + std::string(kBundleName) + ": file does not exist");
  }
  std::sort(out.begin(), out.end(), [](const BundleFile& a, const BundleFile& b) { return a.path < b.path; });
  return out;
}

void endWithNewline(std::string& s) {
  if (s.empty() || s.back() != '\n') s += '\n';
}

}  // namespace

const std::vector<BundleFile>& bundle() {
  static const std::vector<BundleFile> kTree = openBundle();
  return kTree;
}

std::vector<std::string> files() {
  std::vector<std::string> out;
  for (const auto& f : bundle()) out.push_back(f.path);
  return out;
}

std::string readFile(std::string_view path) {
  for (const auto& f : bundle()) {
    if (f.path == path) return std::string(f.content);
  }
  throw PathError("open", std::string(path), std::make_error_code(std::errc::no_such_file_or_directory));
}

std::string standalone() {
  std::string guide = readFile(kGuidePath);
  endWithNewline(guide);
  guide += kStandaloneSeparator;
  guide += readFile(kWindowsReferencePath);
  endWithNewline(guide);
  return guide;
}

}  // namespace zorv::skills
