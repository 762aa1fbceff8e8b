#include "snapshot/scancache.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "core/fs.h"
#include "core/path.h"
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

// The digits of a number in decimal.
template <typename T>
size_t decimalSize(T value) {
  char buf[24];
  return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf);
}

// Appends a decimal number and a space, as readNumber takes it.
template <typename T>
void appendNumber(std::string& out, T value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
  out += ' ';
}

}  // namespace

ScanCache ScanCache::load(const std::string& path) {
  auto settled = std::chrono::duration_cast<std::chrono::nanoseconds>(
      (Time::now() - kScanCacheSettle).toSys().time_since_epoch());
  ScanCache cache(path, settled.count());
  if (path.empty()) return cache;
  // The cache only saves work: whatever is wrong with it costs a full hash.
  try {
    cache.text_ = readFile(path);
  } catch (const std::exception&) {
    return cache;
  }
  const std::string_view text = cache.text_;
  // One record per NUL: sized once rather than regrown.
  cache.records_.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\0')));
  std::string_view in = text;
  bool whole = in.starts_with(kHeader);
  if (whole) in.remove_prefix(kHeader.size());
  while (whole && !in.empty()) {
    Record r;
    if (in.size() < kShaHexSize + 1 || in[kShaHexSize] != ' ' ||
        in.substr(0, kShaHexSize).find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      whole = false;
      break;
    }
    r.sha256_pos = static_cast<size_t>(in.data() - text.data());
    in.remove_prefix(kShaHexSize + 1);
    if (!readNumber(in, r.facts.size) || !readNumber(in, r.facts.mtime_ns) || !readNumber(in, r.facts.ctime_ns) ||
        !readNumber(in, r.facts.inode)) {
      whole = false;
      break;
    }
    size_t nul = in.find('\0');
    if (nul == std::string_view::npos) {
      whole = false;
      break;
    }
    r.source_pos = static_cast<size_t>(in.data() - text.data());
    r.source_size = nul;
    cache.records_.push_back(r);
    in.remove_prefix(nul + 1);
  }
  if (!whole) {
    cache.records_.clear();
    cache.text_.clear();
    return cache;
  }
  cache.index();
  return cache;
}

void ScanCache::index() {
  auto less = [this](const Record& a, const Record& b) { return sourceOf(a) < sourceOf(b); };
  // Saved caches are already in order.
  if (!std::is_sorted(records_.begin(), records_.end(), less)) {
    std::stable_sort(records_.begin(), records_.end(), less);
  }
  size_t kept = 0;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (i + 1 < records_.size() && sourceOf(records_[i + 1]) == sourceOf(records_[i])) continue;
    records_[kept++] = records_[i];
  }
  records_.resize(kept);
}

std::string_view ScanCache::findSha256(std::string_view source, const StatFacts& facts) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), source,
                             [this](const Record& r, std::string_view s) { return sourceOf(r) < s; });
  if (it == records_.end() || sourceOf(*it) != source || it->facts != facts) return {};
  return std::string_view(text_).substr(it->sha256_pos, kShaHexSize);
}

void ScanCache::replace(std::vector<Measured> measured) {
  // A digest of other bytes than the facts' size was read while the file changed.
  std::erase_if(measured, [this](const Measured& m) {
    return m.facts.ctime_ns >= settled_before_ns_ || m.digest.size != m.facts.size ||
           m.digest.sha256.size() != kShaHexSize;
  });
  // Written in the order of sources, so that a load does not sort.
  auto less = [](const Measured& a, const Measured& b) { return a.source < b.source; };
  if (!std::is_sorted(measured.begin(), measured.end(), less)) std::stable_sort(measured.begin(), measured.end(), less);
  // Sized exactly, so that a tree that changed little is written over the
  // memory of the cache as it was loaded, which is already faulted in.
  size_t bytes = kHeader.size();
  for (const auto& m : measured) {
    bytes += kShaHexSize + 1 + decimalSize(m.facts.size) + decimalSize(m.facts.mtime_ns) +
             decimalSize(m.facts.ctime_ns) + decimalSize(m.facts.inode) + 4 + m.source.size() + 1;
  }
  text_.clear();
  text_.reserve(bytes);
  text_ += kHeader;
  records_.clear();
  records_.reserve(measured.size());
  for (size_t i = 0; i < measured.size(); ++i) {
    const auto& m = measured[i];
    // Of one source measured twice, the last measurement counts.
    if (i + 1 < measured.size() && measured[i + 1].source == m.source) continue;
    Record r;
    r.facts = m.facts;
    r.sha256_pos = text_.size();
    text_ += m.digest.sha256;
    text_ += ' ';
    appendNumber(text_, m.facts.size);
    appendNumber(text_, m.facts.mtime_ns);
    appendNumber(text_, m.facts.ctime_ns);
    appendNumber(text_, m.facts.inode);
    r.source_pos = text_.size();
    r.source_size = m.source.size();
    text_ += m.source;
    text_.push_back('\0');
    records_.push_back(r);
  }
}

void ScanCache::save() const {
  if (path_.empty()) return;
  const std::string_view out = text_.empty() ? kHeader : std::string_view(text_);
  auto& ops = state::currentFileOps();
  ops.mkdirAll(dirName(path_), state::kPrivateDirMode);
  // Not synced: a cache lost or left older by a crash only costs hashing,
  // since a digest is used only under the very facts it was taken with.
  state::replaceFileContent(ops, path_, out, state::kPrivateFileMode, state::kTempStatePrefix, true,
                            state::Durability::kUntilReboot);
}

}  // namespace zorv::snapshot
