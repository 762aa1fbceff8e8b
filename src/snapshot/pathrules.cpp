#include "snapshot/pathrules.h"

#include <array>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"
#include "core/text.h"
#include "core/unicode.h"

namespace zorv::snapshot {

namespace {

constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool isForbiddenWindowsChar(unsigned char c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return c < 0x20;
  }
}

}  // namespace

void validateWindowsSegment(std::string_view segment) {
  if (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) {
    throw Error("segment " + quote(segment) + " ends with a dot or space");
  }
  // Every byte below 0x80 is a whole character in valid UTF-8, and all the
  // forbidden characters are ASCII.
  for (unsigned char c : segment) {
    if (isForbiddenWindowsChar(c)) throw Error("segment " + quote(segment) + " contains a forbidden character");
  }
  auto dot = segment.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : segment.substr(dot);
  std::string upper = upperSimple(segment);
  std::string upper_ext = upperSimple(ext);
  std::string_view rest = upper;
  if (rest.ends_with(upper_ext)) rest.remove_suffix(upper_ext.size());
  for (auto name : kReservedDeviceNames) {
    if (rest == name) throw Error("segment " + quote(segment) + " is a reserved device name");
  }
}

void validatePath(std::string_view path, std::string_view target_os) {
  if (path.empty() || !isValidUtf8(path)) throw Error("path " + quote(path) + " is empty or not valid UTF-8");
  if (path.find('\0') != std::string_view::npos || path.front() == '/') {
    throw Error("path " + quote(path) + " is absolute or contains NUL");
  }
  // A relative path is in lexical normal form, and free of "..", exactly when
  // no segment is empty, "." or "..".
  for (size_t start = 0;;) {
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") {
      throw Error("path " + quote(path) + " is not normalized and relative");
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (target_os != kWindowsTarget) return;
  for (size_t start = 0;;) {
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    try {
      validateWindowsSegment(seg);
    } catch (const std::exception&) {
      throw wrap("path " + quote(path) + " is not valid on Windows", std::current_exception());
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void validateEntries(const std::vector<Entry>& entries, std::string_view target_os) {
  validateEntries(entries.size(), [&](size_t i) -> const Entry& { return entries[i]; }, target_os);
}

void validateEntries(size_t count, const std::function<const Entry&(size_t)>& at, std::string_view target_os) {
  const bool windows = target_os == kWindowsTarget;
  std::unordered_set<std::string_view> seen;
  // Every proper ancestor directory of a seen path, with one path beneath it,
  // so that "an entry above an earlier entry" is a lookup, not a scan.
  std::unordered_map<std::string_view, std::string_view> dirs;
  std::unordered_map<std::string, std::string_view> lower;
  seen.reserve(count);
  dirs.reserve(count);
  if (windows) lower.reserve(count);

  for (size_t i = 0; i < count; ++i) {
    const Entry& e = at(i);
    std::string_view path = e.path;
    validatePath(path, target_os);
    if (e.type != kTypeFile && e.type != kTypeSymlink) {
      throw Error("path " + quote(path) + " has unsupported type " + quote(e.type));
    }
    if (seen.contains(path)) throw Error("duplicate path " + quote(path));
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/', slash - 1)) {
      std::string_view ancestor = path.substr(0, slash);
      if (seen.contains(ancestor)) {
        throw Error("path " + quote(path) + " is nested beneath file " + quote(ancestor));
      }
      if (slash == 0) break;
    }
    if (auto it = dirs.find(path); it != dirs.end()) {
      throw Error("path " + quote(path) + " conflicts with nested path " + quote(it->second));
    }
    seen.insert(path);
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/', slash - 1)) {
      dirs.emplace(path.substr(0, slash), path);
      if (slash == 0) break;
    }
    if (windows) {
      auto [it, added] = lower.emplace(lowerSimple(path), path);
      if (!added) throw Error("paths " + quote(it->second) + " and " + quote(path) + " collide on Windows");
    }
  }
}

}  // namespace zorv::snapshot
