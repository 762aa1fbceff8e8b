#include "snapshot/scancache.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <string_view>

#include "core/fs.h"
#include "core/time.h"
#include "state/state.h"

namespace zorv::snapshot {

ScanCache::ScanCache(std::string path, std::int64_t settled_before_ns)
    : path_(std::move(path)), settled_before_ns_(settled_before_ns) {}

namespace {

// The file is read and written on every sync of a tree of perhaps a hundred
// thousand files, so it is plain text rather than JSON: a header line, then
// per file "<sha256> <size> <mtime_ns> <ctime_ns> <inode> <source>" ended by
// a NUL, since a source may contain any other byte.
constexpr std::string_view kHeader = "zorv scan cache 1\n";
constexpr size_t kShaHexSize = 64;

// Reads one unsigned decimal field ended by a space; false when malformed.
template <typename T>
bool readNumber(std::string_view& in, T& out) {
  auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), out);
  if (ec != std::errc() || end == in.data() + in.size() || *end != ' ') return false;
  in.remove_prefix(static_cast<size_t>(end - in.data()) + 1);
  return true;
}

}  // namespace

ScanCache ScanCache::load(const std::string& path) {
  auto settled = std::chrono::duration_cast<std::chrono::nanoseconds>(
      (Time::now() - kScanCacheSettle).toSys().time_since_epoch());
  ScanCache cache(path, settled.count());
  if (path.empty()) return cache;
  // The cache only saves work: whatever is wrong with it costs a full hash.
  std::string text;
  try {
    text = readFile(path);
  } catch (const std::exception&) {
    return cache;
  }
  std::string_view in = text;
  if (!in.starts_with(kHeader)) return cache;
  in.remove_prefix(kHeader.size());
  while (!in.empty()) {
    Item item;
    if (in.size() < kShaHexSize + 1 || in[kShaHexSize] != ' ' ||
        in.substr(0, kShaHexSize).find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      break;
    }
    item.digest.sha256.assign(in.substr(0, kShaHexSize));
    in.remove_prefix(kShaHexSize + 1);
    if (!readNumber(in, item.facts.size) || !readNumber(in, item.facts.mtime_ns) ||
        !readNumber(in, item.facts.ctime_ns) || !readNumber(in, item.facts.inode)) {
      break;
    }
    size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    item.digest.size = item.facts.size;
    cache.entries_.insert_or_assign(std::string(in.substr(0, nul)), std::move(item));
    in.remove_prefix(nul + 1);
  }
  if (!in.empty()) cache.entries_.clear();
  return cache;
}

std::optional<CachedDigest> ScanCache::find(const std::string& source, const StatFacts& facts) const {
  auto it = entries_.find(source);
  if (it == entries_.end() || it->second.facts != facts) return std::nullopt;
  return it->second.digest;
}

void ScanCache::replace(std::vector<Measured> measured) {
  entries_.clear();
  entries_.reserve(measured.size());
  for (auto& m : measured) {
    // A digest of other bytes than the facts' size was read while the file changed.
    if (m.facts.ctime_ns >= settled_before_ns_ || m.digest.size != m.facts.size) continue;
    entries_.insert_or_assign(std::move(m.source), Item{m.facts, std::move(m.digest)});
  }
}

void ScanCache::save() const {
  if (path_.empty()) return;
  std::string out(kHeader);
  out.reserve(kHeader.size() + entries_.size() * 160);
  for (const auto& [source, item] : entries_) {
    fmt::format_to(std::back_inserter(out), "{} {} {} {} {} {}", item.digest.sha256, item.facts.size,
                   item.facts.mtime_ns, item.facts.ctime_ns, item.facts.inode, source);
    out.push_back('\0');
  }
  auto& ops = state::currentFileOps();
  ops.mkdirAll(state::dirName(path_), state::kPrivateDirMode);
  // Not synced: a cache lost or left older by a crash only costs hashing,
  // since a digest is used only under the very facts it was taken with.
  state::replaceFileContent(ops, path_, out, state::kPrivateFileMode, state::kTempStatePrefix, true,
                            state::Durability::kUntilReboot);
}

}  // namespace zorv::snapshot
