#include "updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/path.h"
#include "core/text.h"

namespace zorv::updater {

namespace {

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// A chain of links longer than this resolves nowhere.
constexpr int kMaxLinkHops = 40;

// The reader's own words.
Error readerError(struct archive* a) {
  const char* msg = archive_error_string(a);
  return Error(msg ? msg : "unreadable zip archive");
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

std::string joinParts(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

bool insideBundle(const std::string& clean) { return startsWith(clean, std::string(kBundleName) + "/"); }

// Where a link target leads from the link's folder once every link met on
// the way is followed; nullopt when it climbs above the archive's root or
// the chain does not end.
std::optional<std::string> resolveThroughLinks(const std::string& from_dir, const std::string& target,
                                               const std::map<std::string, std::string>& links) {
  std::deque<std::string> pending;
  for (auto& p : split(from_dir + "/" + target)) pending.push_back(p);
  std::vector<std::string> cur;
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (cur.empty()) return std::nullopt;
      cur.pop_back();
      continue;
    }
    cur.push_back(part);
    auto link = links.find(joinParts(cur, cur.size()));
    if (link == links.end()) continue;
    if (++hops > kMaxLinkHops) return std::nullopt;
    cur.pop_back();
    auto next = split(link->second);
    pending.insert(pending.begin(), next.begin(), next.end());
  }
  return joinParts(cur, cur.size());
}

}  // namespace

void validateAppArchive(const std::string& path) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) throw Error("read update archive: out of memory");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    throw readerError(a.get());
  }
  const Error unsafe("update archive contains an unsafe path");
  const Error leaves("update archive symlink leaves the app");
  std::uint64_t total = 0;
  // Earlier link entries by cleaned name, with their targets.
  std::map<std::string, std::string> links;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw readerError(a.get());
    const char* raw = archive_entry_pathname(entry);
    std::string stored = raw ? raw : "";
    if (stored.find('\\') != std::string::npos) throw unsafe;
    std::string name = cleanPath(stored);
    if (name != kBundleName && !insideBundle(name)) throw unsafe;
    // Unpacking would write through a link met earlier.
    auto parts = split(name);
    for (std::size_t n = 1; n < parts.size(); ++n) {
      if (links.count(joinParts(parts, n))) throw unsafe;
    }
    la_int64_t size = archive_entry_size(entry);
    if (size > 0) total += static_cast<std::uint64_t>(size);
    if (total > kMaxArchiveExpandedBytes) throw Error("update archive expands beyond 512 MiB");
    if ((archive_entry_mode(entry) & S_IFMT) != S_IFLNK) continue;

    const char* link = archive_entry_symlink(entry);
    std::string target = link ? link : "";
    if (target.size() > kMaxLinkTargetBytes || startsWith(target, "/") || target.find('\\') != std::string::npos) {
      throw leaves;
    }
    std::string dir = name.substr(0, name.rfind('/'));
    if (!insideBundle(cleanPath(dir + "/" + target))) throw leaves;
    auto resolved = resolveThroughLinks(dir, target, links);
    if (!resolved || !insideBundle(*resolved)) throw leaves;
    links[name] = target;
  }
}

}  // namespace zorv::updater
