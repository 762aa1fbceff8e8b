#include "snapshot/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/parallel.h"
#include "core/process.h"
#include "core/text.h"
#include "core/unicode.h"
#include "snapshot/pathrules.h"

namespace zorv::snapshot {

namespace {

// The root cleaned once, so that joining it with a clean relative path needs
// no further cleaning.
std::string cleanRoot(const std::string& root) {
  std::string r = std::filesystem::path(root).lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

// Sets out to the root joined with a relative path, in out's own memory.
void joinHostInto(std::string& out, const std::string& clean_root, std::string_view rel) {
  out.assign(clean_root);
  if (out != "/") out += '/';
  out += rel;
}

std::string joinHost(const std::string& clean_root, std::string_view rel) {
  std::string out;
  out.reserve(clean_root.size() + 1 + rel.size());
  joinHostInto(out, clean_root, rel);
  return out;
}

struct Digest {
  std::int64_t size = 0;
  std::string sha256;
};

// Streams an open file through SHA-256. Throws PathError on a read failure.
Digest hashFd(int fd, const std::string& path) {
  Sha256 h;
  Digest d;
  char* buf = sourceBuffer();
  for (;;) {
    ssize_t n = ::read(fd, buf, kSourceBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errnoError("read", path);
    }
    if (n == 0) break;
    h.update(buf, static_cast<size_t>(n));
    d.size += n;
  }
  d.sha256 = h.finishHex();
  return d;
}

// Opens, hashes and closes one file; the messages name the operation.
Digest hashFile(const std::string& path, const std::string& shown, const char* open_msg, const char* hash_msg,
                 const char* close_msg) {
  UniqueFd fd(openSourceFile(path));
  if (!fd) throw wrap(fmt::format("{} {}", open_msg, quote(shown)), std::make_exception_ptr(errnoError("open", path)));
  Digest d;
  try {
    d = hashFd(fd.get(), path);
  } catch (const std::exception&) {
    throw wrap(fmt::format("{} {}", hash_msg, quote(shown)), std::current_exception());
  }
  try {
    fd.close(path);
  } catch (const std::exception&) {
    throw wrap(fmt::format("{} {}", close_msg, quote(shown)), std::current_exception());
  }
  return d;
}

// Measures a regular file into se: its facts, size and whether it was read.
// Returns the digest the cache holds for these facts, as a view of the
// cache, without copying it into se; else reads the file through hashFile
// into se.entry.sha256 and returns an empty view.
std::string_view measureFile(const std::string& path, const std::string& shown, const struct stat& st,
                             const ScanCache* cache, SourceEntry& se, const char* open_msg, const char* hash_msg,
                             const char* close_msg) {
  se.facts = statFacts(st);
  if (cache) {
    if (std::string_view cached = cache->findSha256(path, se.facts); !cached.empty()) {
      se.entry.size = se.facts.size;
      return cached;
    }
  }
  se.hashed = true;
  Digest d = hashFile(path, shown, open_msg, hash_msg, close_msg);
  se.entry.size = d.size;
  se.entry.sha256 = std::move(d.sha256);
  return {};
}

// lstat; returns false when nothing exists at path, throws PathError otherwise.
bool lstatExisting(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw errnoError("lstat", path);
}

std::vector<std::string_view> splitNul(std::string_view out) {
  std::vector<std::string_view> records;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    if (end > start) records.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return records;
}

// Turns a listing failure into "<what>: <Git's stderr>" or "<what>: <cause>".
[[noreturn]] void throwListingError(const char* what) {
  try {
    throw;
  } catch (const GitExitError& e) {
    throw Error(std::string(what) + ": " + std::string(trimSpace(e.stderr_text)));
  } catch (const std::exception&) {
    throw wrap(what, std::current_exception());
  }
}

}  // namespace

char* sourceBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kSourceBufferSize]);
  return buf.get();
}

int openSourceFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string gitScanOutput(const Context& parent, const std::string& dir, const std::vector<std::string>& args) {
  Context ctx = parent.withTimeout(kGitScanTimeout);
  RunOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = dir;
  // Pipes held open by something Git started do not keep the scan waiting.
  opts.pipe_grace = kGitPipeGrace;
  RunResult r = runProcess(ctx, opts);
  if (ctx.done()) throw wrap("Git file scan interrupted; check parent access to the repository", ctx.err());
  if (r.succeeded()) return std::move(r.out);
  throw GitExitError(describeExit(r.status), r.err);
}

std::vector<GitEntry> trackedEntries(const Context& ctx, const std::string& root) {
  std::string out;
  try {
    out = gitScanOutput(ctx, root, {"ls-files", "--cached", "--stage", "-z"});
  } catch (const std::exception&) {
    throwListingError("list Git tracked files");
  }
  auto records = splitNul(out);
  std::vector<GitEntry> entries;
  entries.reserve(records.size());
  std::unordered_map<std::string_view, bool> seen;
  seen.reserve(records.size());
  for (auto rec : records) {
    size_t tab = rec.find('\t');
    if (tab == std::string_view::npos) throw Error("unexpected git ls-files record " + quote(rec));
    std::string_view meta = rec.substr(0, tab);
    std::string_view path = rec.substr(tab + 1);
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < meta.size();) {
      while (i < meta.size() && (meta[i] == ' ' || meta[i] == '\t' || meta[i] == '\n' || meta[i] == '\r' ||
                                 meta[i] == '\v' || meta[i] == '\f'))
        ++i;
      size_t j = i;
      while (j < meta.size() && !(meta[j] == ' ' || meta[j] == '\t' || meta[j] == '\n' || meta[j] == '\r' ||
                                  meta[j] == '\v' || meta[j] == '\f'))
        ++j;
      if (j > i) fields.push_back(meta.substr(i, j - i));
      i = j;
    }
    if (fields.size() != 3) throw Error("unexpected git ls-files metadata " + quote(meta));
    // Only the integer 0 is a resolved stage ("00", "+0" and "-0" read as 0 too).
    std::string_view stage = fields[2];
    if (!stage.empty() && (stage[0] == '+' || stage[0] == '-')) stage.remove_prefix(1);
    if (stage.empty() || stage.find_first_not_of('0') != std::string_view::npos) {
      throw Error("tracked path " + quote(path) + " has unresolved merge stage " + quote(fields[2]));
    }
    try {
      validatePath(path, "");
    } catch (const std::exception&) {
      throw wrap("invalid tracked path", std::current_exception());
    }
    if (!seen.emplace(path, true).second) throw Error("duplicate tracked path " + quote(path));
    entries.push_back(GitEntry{std::string(path), std::string(fields[0])});
  }
  // Git lists its index in this order already.
  auto by_path = [](const GitEntry& a, const GitEntry& b) { return a.path < b.path; };
  if (!std::is_sorted(entries.begin(), entries.end(), by_path)) std::sort(entries.begin(), entries.end(), by_path);
  return entries;
}

namespace {

// Keeps the measured entries, in order, where `present` says a path still
// existed; moved within the one vector rather than into a second one, since
// fresh memory is slow to fault in.
std::vector<SourceEntry> keepPresent(std::vector<SourceEntry> measured, const std::vector<char>& present) {
  size_t kept = 0;
  for (size_t i = 0; i < measured.size(); ++i) {
    if (!present[i]) continue;
    if (kept != i) measured[kept] = std::move(measured[i]);
    ++kept;
  }
  measured.resize(kept);
  return measured;
}

// The tracked paths measured on the workers; a path gone since the listing
// is left out. For a file whose digest the cache holds the workers allocate
// nothing, since they would queue for the allocator's lock at every file:
// its paths and digest are copied in afterwards, on this thread.
std::vector<SourceEntry> measureTracked(const std::string& root, const std::vector<GitEntry>& listed,
                                        unsigned workers, const ScanCache* cache,
                                        std::vector<SourceEntry> measured = {}) {
  const std::string base = cleanRoot(root);
  measured.resize(listed.size());
  std::vector<char> present(listed.size(), 0);
  std::vector<std::string_view> cached(listed.size());
  parallelFor(listed.size(), workers, [&](size_t i) {
    const auto& g = listed[i];
    thread_local std::string source;
    joinHostInto(source, base, g.path);
    struct stat st;
    try {
      if (!lstatExisting(source, st)) return;
    } catch (const std::exception&) {
      throw wrap("inspect tracked path " + quote(g.path), std::current_exception());
    }
    SourceEntry& se = measured[i];
    se.kind = kKindTracked;
    if (g.mode == "100644" || g.mode == "100755") {
      if (!S_ISREG(st.st_mode)) throw Error("tracked path " + quote(g.path) + " is not a regular file");
      cached[i] = measureFile(source, g.path, st, cache, se, "open tracked file", "hash tracked file",
                              "close tracked file");
      se.entry.type = kTypeFile;
      se.entry.executable = g.mode == "100755";
    } else if (g.mode == "120000") {
      std::string target;
      try {
        target = readLinkTarget(source, st);
      } catch (const std::exception&) {
        throw wrap("read symlink " + quote(g.path), std::current_exception());
      }
      se.entry.type = kTypeSymlink;
      se.entry.size = static_cast<std::int64_t>(target.size());
      se.entry.sha256 = sha256Hex(target);
      se.entry.link_target = std::move(target);
    } else if (g.mode == "160000") {
      throw Error("tracked submodule " + quote(g.path) + " is unsupported; sync its contents separately");
    } else {
      throw Error("tracked path " + quote(g.path) + " has unsupported Git mode " + g.mode);
    }
    present[i] = 1;
  });
  for (size_t i = 0; i < listed.size(); ++i) {
    if (!present[i]) continue;
    SourceEntry& se = measured[i];
    se.entry.path = listed[i].path;
    se.source = joinHost(base, listed[i].path);
    if (!cached[i].empty()) se.entry.sha256 = cached[i];
  }
  return keepPresent(std::move(measured), present);
}

}  // namespace

std::vector<SourceEntry> scanTrackedWorkspace(const Context& ctx, const std::string& root, unsigned workers,
                                              const ScanCache* cache) {
  return measureTracked(root, trackedEntries(ctx, root), workers, cache);
}

std::vector<std::string> untrackedPaths(const Context& ctx, const std::string& root) {
  std::string out;
  try {
    out = gitScanOutput(ctx, root, {"ls-files", "--others", "--exclude-standard", "-z"});
  } catch (const std::exception&) {
    throwListingError("list Git untracked files");
  }
  auto records = splitNul(out);
  std::vector<std::string> paths;
  paths.reserve(records.size());
  for (auto rec : records) {
    try {
      validatePath(rec, "");
    } catch (const std::exception&) {
      throw wrap("invalid untracked path", std::current_exception());
    }
    paths.emplace_back(rec);
  }
  std::sort(paths.begin(), paths.end());
  if (auto dup = std::adjacent_find(paths.begin(), paths.end()); dup != paths.end()) {
    throw Error("duplicate untracked path " + quote(*dup));
  }
  return paths;
}

namespace {

// The untracked paths measured on the workers; a path gone since the listing
// is left out.
std::vector<SourceEntry> measureUntracked(const std::string& root, const std::vector<std::string>& paths,
                                          unsigned workers, const ScanCache* cache) {
  const std::string base = cleanRoot(root);
  std::vector<SourceEntry> measured(paths.size());
  std::vector<char> present(paths.size(), 0);
  parallelFor(paths.size(), workers, [&](size_t i) {
    const auto& p = paths[i];
    std::string source = joinHost(base, p);
    struct stat st;
    try {
      if (!lstatExisting(source, st)) return;
    } catch (const std::exception&) {
      throw wrap("inspect untracked path " + quote(p), std::current_exception());
    }
    try {
      measured[i] = filesystemSource(source, p, st, kKindUntracked, false, cache);
    } catch (const std::exception&) {
      throw wrap("prepare untracked path " + quote(p), std::current_exception());
    }
    present[i] = 1;
  });
  return keepPresent(std::move(measured), present);
}

}  // namespace

std::vector<SourceEntry> scanUntrackedWorkspace(const Context& ctx, const std::string& root, unsigned workers,
                                                const ScanCache* cache) {
  return measureUntracked(root, untrackedPaths(ctx, root), workers, cache);
}

std::string readLinkTarget(const std::string& path, const struct stat& st) {
  if (!S_ISLNK(st.st_mode)) return readFile(path);
  std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) throw errnoError("readlink", path);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

SourceEntry filesystemSource(const std::string& source, const std::string& destination, const struct stat& st,
                             std::string_view kind, bool is_explicit, const ScanCache* cache) {
  SourceEntry se;
  se.entry.path = destination;
  se.source = source;
  se.kind = kind;
  se.is_explicit = is_explicit;
  if (S_ISLNK(st.st_mode)) {
    std::string target;
    try {
      target = readLinkTarget(source, st);
    } catch (const std::exception&) {
      throw wrap("read included symlink " + quote(source), std::current_exception());
    }
    se.entry.type = kTypeSymlink;
    se.entry.size = static_cast<std::int64_t>(target.size());
    se.entry.sha256 = sha256Hex(target);
    se.entry.link_target = std::move(target);
    return se;
  }
  if (!S_ISREG(st.st_mode)) throw Error("snapshot source " + quote(source) + " is not a regular file or symlink");
  std::string_view cached =
      measureFile(source, source, st, cache, se, "open included file", "hash included file", "close included file");
  if (!cached.empty()) se.entry.sha256 = cached;
  se.entry.type = kTypeFile;
  se.entry.executable = (st.st_mode & 0111) != 0;
  se.executable_from_source = true;
  return se;
}

void validateIncludedDestination(std::string_view destination) {
  try {
    validatePath(destination, kWindowsTarget);
  } catch (const std::exception&) {
    throw wrap("invalid included destination", std::current_exception());
  }
  for (size_t start = 0;;) {
    size_t end = destination.find('/', start);
    auto seg = destination.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (foldSimple(seg) == ".git") {
      throw Error("included destination " + quote(destination) + " contains forbidden .git metadata");
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

bool isExcluded(std::string_view path, const std::vector<std::string>& excludes) {
  std::string lower = lowerSimple(path);
  for (const auto& ex : excludes) {
    std::string l = lowerSimple(ex);
    if (lower == l || (lower.size() > l.size() && lower.starts_with(l) && lower[l.size()] == '/')) return true;
  }
  return false;
}

namespace {

// Depth first, names in byte order within each directory, links not followed.
void walkInclude(const std::string& dir, const std::string& dest_dir, const std::vector<std::string>& excludes,
                 const ScanCache* cache, std::vector<SourceEntry>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) throw errnoError("open", dir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d.get())) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) throw errnoError("readdirent", dir);
  d.reset();
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (foldSimple(name) == ".git") continue;
    std::string node = dir + "/" + name;
    std::string dest = dest_dir + "/" + name;
    if (isExcluded(dest, excludes)) continue;
    validateIncludedDestination(dest);
    struct stat st;
    if (::lstat(node.c_str(), &st) != 0) {
      throw wrap("inspect included source " + quote(node), std::make_exception_ptr(errnoError("lstat", node)));
    }
    if (S_ISDIR(st.st_mode)) {
      walkInclude(node, dest, excludes, cache, out);
      continue;
    }
    out.push_back(filesystemSource(node, dest, st, kKindExplicit, true, cache));
  }
}

}  // namespace

std::vector<SourceEntry> scanInclude(const std::string& source, const std::string& destination,
                                     const std::vector<std::string>& excludes, const ScanCache* cache) {
  if (source.empty() || source[0] != '/') throw Error("included source " + quote(source) + " is not absolute");
  validateIncludedDestination(destination);
  if (isExcluded(destination, excludes)) return {};
  struct stat st;
  try {
    if (!lstatExisting(source, st)) return {};
  } catch (const std::exception&) {
    throw wrap("inspect included source " + quote(source), std::current_exception());
  }
  if (S_ISDIR(st.st_mode)) {
    std::vector<SourceEntry> out;
    try {
      walkInclude(source, destination, excludes, cache, out);
    } catch (const std::exception&) {
      throw wrap("scan included directory " + quote(source), std::current_exception());
    }
    return out;
  }
  return {filesystemSource(source, destination, st, kKindExplicit, true, cache)};
}

std::vector<SourceEntry> scanWorkspace(const std::string& root, const BuildOptions& options,
                                       const ScanCache* lookup) {
  return scanWorkspace(root, options, [lookup] { return ScanAid{lookup, {}}; });
}

namespace {

bool byPath(const SourceEntry& a, const SourceEntry& b) { return a.entry.path < b.entry.path; }

// Sorts by path, moving each entry at most once more than in place: entries
// are large, and a second vector of them is fresh memory to fault in.
void sortByPath(std::vector<SourceEntry>& all) {
  if (std::is_sorted(all.begin(), all.end(), byPath)) return;
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return byPath(all[a], all[b]); });
  // order[i] names the entry that belongs at i; follow each cycle once.
  for (size_t i = 0; i < all.size(); ++i) {
    if (order[i] == i) continue;
    SourceEntry held = std::move(all[i]);
    size_t j = i;
    while (order[j] != i) {
      all[j] = std::move(all[order[j]]);
      size_t next = order[j];
      order[j] = j;
      j = next;
    }
    all[j] = std::move(held);
    order[j] = j;
  }
}

// Two destinations that differ only in letter case are refused when an
// include made one of them; Git's own paths are left to the client's rules.
void checkCaseCollisions(const std::vector<SourceEntry>& sorted) {
  std::unordered_map<std::string, size_t> explicit_lower;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (!sorted[i].is_explicit) continue;
    auto [it, added] = explicit_lower.emplace(lowerSimple(sorted[i].entry.path), i);
    if (!added) {
      throw Error("snapshot destinations " + quote(sorted[it->second].entry.path) + " and " +
                  quote(sorted[i].entry.path) + " collide case-insensitively");
    }
  }
  if (explicit_lower.empty()) return;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i].is_explicit) continue;
    auto it = explicit_lower.find(lowerSimple(sorted[i].entry.path));
    if (it == explicit_lower.end()) continue;
    size_t first = std::min(i, it->second), second = std::max(i, it->second);
    throw Error("snapshot destinations " + quote(sorted[first].entry.path) + " and " +
                quote(sorted[second].entry.path) + " collide case-insensitively");
  }
}

}  // namespace

std::vector<SourceEntry> scanWorkspace(const std::string& root, const BuildOptions& options,
                                       const std::function<ScanAid()>& prepare) {
  const Context ctx = options.context.value_or(Context::background());
  // Git lists the untracked files while the tracked ones are measured; the
  // tracked scan's failure still comes first.
  std::optional<std::vector<std::string>> untracked;
  std::exception_ptr untracked_err;
  std::jthread untracked_listing;
  if (!options.tracked_only) {
    untracked_listing = std::jthread([&] {
      try {
        untracked = untrackedPaths(ctx, root);
      } catch (...) {
        untracked_err = std::current_exception();
      }
    });
  }
  std::vector<SourceEntry> all;
  const ScanCache* lookup = nullptr;
  {
    auto listed = trackedEntries(ctx, root);
    ScanAid aid;
    if (prepare) aid = prepare();
    lookup = aid.cache;
    all = measureTracked(root, listed, options.workers, lookup, std::move(aid.storage));
    if (!options.tracked_only) {
      untracked_listing.join();
      if (untracked_err) std::rethrow_exception(untracked_err);
      auto found = measureUntracked(root, *untracked, options.workers, lookup);
      // Both lists are sorted, so a conflict is found by bisection and the
      // two are merged rather than sorted again.
      const size_t tracked_count = all.size();
      all.reserve(tracked_count + found.size());
      for (auto& se : found) {
        auto it = std::lower_bound(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(tracked_count), se, byPath);
        if (it != all.begin() + static_cast<std::ptrdiff_t>(tracked_count) && it->entry.path == se.entry.path) {
          throw Error("untracked path " + quote(se.entry.path) + " conflicts with a tracked path");
        }
        all.push_back(std::move(se));
      }
      std::inplace_merge(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(tracked_count), all.end(), byPath);
    }
  }

  if (!options.includes.empty()) {
    // Entries stay where they are first put; the index finds them by path.
    std::unordered_map<std::string, size_t> index;
    index.reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i) index.emplace(all[i].entry.path, i);
    for (const auto& inc : options.includes) {
      for (auto& se : scanInclude(inc.source_path, inc.destination, options.excludes, lookup)) {
        auto it = index.find(se.entry.path);
        if (it == index.end()) {
          index.emplace(se.entry.path, all.size());
          all.push_back(std::move(se));
          continue;
        }
        const auto& existing = all[it->second];
        auto clean = [](const std::string& p) { return std::filesystem::path(p).lexically_normal().string(); };
        if (clean(existing.source) != clean(se.source)) {
          throw Error("included source " + quote(se.source) + " maps to tracked or included destination " +
                      quote(se.entry.path) + " already supplied by " + quote(existing.source));
        }
      }
    }
    sortByPath(all);
  }

  checkCaseCollisions(all);
  try {
    validateEntries(all.size(), [&](size_t i) -> const Entry& { return all[i].entry; }, "");
  } catch (const std::exception&) {
    throw wrap("validate combined snapshot paths", std::current_exception());
  }
  return all;
}

namespace {

template <typename EntryAt>
void remember(ScanCache& cache, const std::vector<SourceEntry>& scanned, EntryAt entry_at) {
  std::vector<ScanCache::Measured> measured;
  measured.reserve(scanned.size());
  for (size_t i = 0; i < scanned.size(); ++i) {
    const Entry& e = entry_at(i);
    if (e.type == kTypeFile) measured.push_back({scanned[i].source, scanned[i].facts, {e.size, e.sha256}});
  }
  cache.replace(std::move(measured));
}

}  // namespace

void rememberScan(ScanCache& cache, const std::vector<SourceEntry>& scanned) {
  remember(cache, scanned, [&](size_t i) -> const Entry& { return scanned[i].entry; });
}

void rememberScan(ScanCache& cache, const std::vector<SourceEntry>& scanned, const std::vector<Entry>& entries) {
  remember(cache, scanned, [&](size_t i) -> const Entry& { return entries[i]; });
}

}  // namespace zorv::snapshot
