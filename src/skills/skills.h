// The agent skill bundle compiled into the program: a small tree of Markdown
// and YAML that teaches a coding agent to drive the fleet with this command
// line. Being part of the binary, it always matches this build and works
// offline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::skills {

inline constexpr std::string_view kBundleName = "zorv-remote-development";
inline constexpr std::string_view kGuidePath = "SKILL.md";
inline constexpr std::string_view kWindowsReferencePath = "references/windows-control.md";
// Between the guide and the Windows reference in the standalone guide.
inline constexpr std::string_view kStandaloneSeparator = "\n---\n\n# Bundled reference: Windows control\n\n";

struct BundleFile {
  std::string path;  // relative to the bundle directory, "/"-separated
  std::string_view content;
};

// The embedded tree rooted at the bundle directory, files sorted by path.
// A build without the bundle directory is broken: throws std::logic_error
// "open embedded ZORV skill: ...".
const std::vector<BundleFile>& bundle();

// The bundle's file paths, sorted (directories left out).
std::vector<std::string> files();

// The bytes of one bundle file. Throws PathError (not found) for any path
// that is not one of files().
std::string readFile(std::string_view path);

// What `zorv skill show` prints: SKILL.md, the separator, then the Windows
// reference, each ended by a line feed. Throws the failure of either read.
std::string standalone();

}  // namespace zorv::skills
