#include "snapshot/build.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/text.h"
#include "snapshot/build_internal.h"
#include "snapshot/gzip.h"
#include "snapshot/pathrules.h"

namespace zorv::snapshot {

namespace {

constexpr size_t kSnapshotIDBytes = 18;
// The tar stream is handed to the compressor in blocks of this size; the last one is not padded.
constexpr int kArchiveBlockSize = 256 * 1024;
constexpr mode_t kSnapshotDirMode = 0700;
constexpr std::string_view kArchiveNamePrefix = "zorv-snapshot-";
constexpr std::string_view kArchiveNameSuffix = ".tar.gz";
constexpr std::string_view kBlocksNameSuffix = ".blocks";
// Bytes copied at a time from the blocks' file into the archive.
constexpr size_t kCopyBlock = 1024 * 1024;
// Threads reading files ahead of the archive's writer, at most; the deflate
// workers take the rest of the cores.
constexpr unsigned kReadAheadThreads = 4;

Error writerError(struct archive* a) {
  const char* msg = archive_error_string(a);
  return Error(msg ? msg : "unknown archive error");
}

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

// mtime 0, owner 0 with no names, and nothing else of the source's metadata.
EntryPtr newHeader(std::string_view name, mode_t type, mode_t perm, std::int64_t size) {
  EntryPtr e(archive_entry_new());
  if (!e) throw Error("out of memory");
  // The UTF-8 setter keeps the pax writer from adding a charset record.
  archive_entry_set_pathname_utf8(e.get(), std::string(name).c_str());
  archive_entry_set_filetype(e.get(), type);
  archive_entry_set_perm(e.get(), perm);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), 0, 0);
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  return e;
}

void writeHeader(struct archive* tar, archive_entry* e) {
  if (archive_write_header(tar, e) != ARCHIVE_OK) throw writerError(tar);
}

// mkdir -p: missing directories get mode; existing ones are left as they are.
void makeDirs(const std::filesystem::path& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw PathError("mkdir", dir.string(), std::make_error_code(std::errc::not_a_directory));
  }
  if (dir.has_relative_path() && dir.has_parent_path()) makeDirs(dir.parent_path(), mode);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) throw errnoError("mkdir", dir.string());
}

std::string memberName(const std::string& path) { return std::string(kFilesMemberPrefix) + path; }

// "<fmt> <source> for <path>" message heads.
std::string about(std::string_view what, const SourceEntry& s, const Entry& e) {
  return fmt::format("{} {} for {}", what, quote(s.source), quote(e.path));
}

// libarchive converts names through the thread's locale; under a non-UTF-8
// locale it cannot convert non-ASCII names (this version then crashes), so the
// archive is written under C.UTF-8 on this thread only.
class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale() : loc_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (!loc_) throw errnoError("newlocale", "C.UTF-8");
    old_ = ::uselocale(loc_);
  }
  ~ScopedUtf8Locale() {
    ::uselocale(old_);
    ::freelocale(loc_);
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  locale_t loc_;
  locale_t old_ = static_cast<locale_t>(0);
};

// The archive file while it is being written: removed again unless kept.
// The gzip header lists the compressed blocks, so it is known only at the
// end: the blocks go to a file of their own first, and the archive is the
// header followed by a copy of them, hashed on the way.
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::string& dir) try
      : blocks_(dir, std::string(kArchiveNamePrefix), std::string(kBlocksNameSuffix)),
        file_(dir, std::string(kArchiveNamePrefix), std::string(kArchiveNameSuffix)) {
  } catch (const std::exception&) {
    throw wrap("create snapshot archive", std::current_exception());
  }
  ~ArchiveFile() {
    // Freeing also closes, which may write more to a file that is removed
    // anyway; archive_write_fail() first would leak the gzip filter.
    if (tar_) archive_write_free(tar_);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  const std::string& path() const { return file_.path(); }

  // Stacks tar into our gzip writer into the blocks' file.
  void open(unsigned workers, size_t block_size) {
    gzip_ = std::make_unique<ParallelGzipWriter>([this](const char* p, size_t n) { blocks_.write({p, n}); },
                                                 kSnapshotDeflate, workers, block_size);
    tar_ = archive_write_new();
    if (!tar_) throw Error("out of memory");
    if (archive_write_set_format_pax_restricted(tar_) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(tar_, kArchiveBlockSize) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(tar_, 1) != ARCHIVE_OK) {
      throw writerError(tar_);
    }
    if (archive_write_open2(tar_, this, nullptr, &ArchiveFile::writeCb, nullptr, nullptr) != ARCHIVE_OK) {
      throw writerError(tar_);
    }
  }

  struct archive* tar() const { return tar_; }
  unsigned workers() const { return gzip_->workers(); }

  // Ends the tar and gzip streams, writes the archive and keeps it;
  // returns the digest of its bytes and its size.
  std::pair<std::string, std::int64_t> finish() {
    if (archive_write_close(tar_) != ARCHIVE_OK) {
      throw wrap("close tar archive", std::make_exception_ptr(writerError(tar_)));
    }
    archive_write_free(tar_);
    tar_ = nullptr;
    std::string header;
    try {
      header = gzip_->finish();
    } catch (const std::exception&) {
      throw wrap("close gzip archive", std::current_exception());
    }
    Sha256 digest;
    std::int64_t size = 0;
    try {
      digest.update(header);
      file_.write(header);
      size += static_cast<std::int64_t>(header.size());
      std::unique_ptr<char[]> buf(new char[kCopyBlock]);
      for (off_t at = 0;;) {
        ssize_t n = ::pread(blocks_.fd(), buf.get(), kCopyBlock, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw errnoError("read", blocks_.path());
        if (n == 0) break;
        digest.update(buf.get(), static_cast<size_t>(n));
        file_.write({buf.get(), static_cast<size_t>(n)});
        at += n;
        size += n;
      }
    } catch (const std::exception&) {
      throw wrap("write snapshot archive", std::current_exception());
    }
    // Uploaded straight from the page cache and removed after: flushing it
    // to the disk first would only hold the upload back.
    try {
      file_.keepUnsynced();
    } catch (const std::exception&) {
      throw wrap("close snapshot archive", std::current_exception());
    }
    return {digest.finishHex(), size};
  }

 private:
  static la_ssize_t writeCb(struct archive* a, void* self_ptr, const void* buf, size_t len) {
    auto* self = static_cast<ArchiveFile*>(self_ptr);
    try {
      self->gzip_->write(buf, len);
    } catch (const std::exception& e) {
      archive_set_error(a, EIO, "%s", e.what());
      return -1;
    }
    return static_cast<la_ssize_t>(len);
  }

  TempFile blocks_;
  TempFile file_;
  std::unique_ptr<ParallelGzipWriter> gzip_;
  struct archive* tar_ = nullptr;
};

// Reads the file of s, checking on the way that it is still what the scan
// measured, and hands its content to `take` piece by piece; `opened` runs once
// the file is open and checked, before any content. Throws Error.
void readCheckedFile(const SourceEntry& s, const Entry& e, const std::function<void()>& opened,
                     const std::function<void(const char*, size_t)>& take) {
  struct stat st;
  if (s.is_explicit) {
    if (::lstat(s.source.c_str(), &st) != 0) {
      throw wrap(about("inspect snapshot source", s, e), std::make_exception_ptr(errnoError("lstat", s.source)));
    }
    if (!S_ISREG(st.st_mode)) throw Error(about("snapshot source", s, e) + " changed from a regular file");
  }
  int fd = openSourceFile(s.source);
  if (fd < 0) {
    // A link put in the file's place is a change of type, not an open failure.
    if (errno == ELOOP) {
      throw Error(about("snapshot source", s, e) + " changed type or executable mode while snapshotting");
    }
    throw wrap(about("open snapshot source", s, e), std::make_exception_ptr(errnoError("open", s.source)));
  }
  UniqueFd owned(fd);
  if (::fstat(fd, &st) != 0) {
    auto err = errnoError("fstat", s.source);
    throw wrap(about("inspect snapshot source", s, e), std::make_exception_ptr(err));
  }
  if (!S_ISREG(st.st_mode) || (s.executable_from_source && ((st.st_mode & 0111) != 0) != e.executable)) {
    throw Error(about("snapshot source", s, e) + " changed type or executable mode while snapshotting");
  }
  opened();

  Sha256 digest;
  std::exception_ptr copy_err;
  char* buf = sourceBuffer();
  for (std::int64_t left = e.size; left > 0 && !copy_err;) {
    size_t want = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(kSourceBufferSize)));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      copy_err = std::make_exception_ptr(errnoError("read", s.source));
    } else if (n == 0) {
      copy_err = std::make_exception_ptr(Error("EOF"));
    } else {
      digest.update(buf, static_cast<size_t>(n));
      try {
        take(buf, static_cast<size_t>(n));
      } catch (...) {
        copy_err = std::current_exception();
      }
      left -= n;
    }
  }
  // One byte more tells whether the file has grown since the scan.
  bool grew = false;
  std::exception_ptr extra_err;
  if (!copy_err) {
    char c;
    ssize_t n;
    do {
      n = ::read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) extra_err = std::make_exception_ptr(errnoError("read", s.source));
    grew = n > 0;
  }
  std::exception_ptr close_err;
  try {
    owned.close(s.source);
  } catch (const std::exception&) {
    close_err = std::current_exception();
  }
  if (copy_err) throw wrap(about("read snapshot source", s, e), copy_err);
  if (extra_err) throw wrap(about("check snapshot source", s, e) + " after reading", extra_err);
  if (close_err) throw wrap(about("close snapshot source", s, e), close_err);
  if (grew || digest.finishHex() != e.sha256) {
    throw Error(about("snapshot source", s, e) + " changed while snapshotting");
  }
}

void writeFileHeader(struct archive* tar, const Entry& e) {
  try {
    auto header = newHeader(memberName(e.path), AE_IFREG, e.executable ? 0755 : 0644, e.size);
    writeHeader(tar, header.get());
  } catch (const std::exception&) {
    throw wrap("archive file " + quote(e.path), std::current_exception());
  }
}

// Streams the file into the archive as it reads it.
void writeFileMember(struct archive* tar, const SourceEntry& s, const Entry& e) {
  readCheckedFile(s, e, [&] { writeFileHeader(tar, e); }, [&](const char* p, size_t n) {
    if (archive_write_data(tar, p, n) != static_cast<la_ssize_t>(n)) throw writerError(tar);
  });
}

// The archive's block size, from what it is to hold: one of fewer than
// eight full blocks (a delta, a small tree) is cut finer, so that its blocks
// still go to every worker; its ratio hardly matters at that size. Decided
// from the manifest alone, the bytes stay those of any build of the same
// tree, on any number of workers.
size_t archiveBlockSize(const Manifest& m) {
  // About what each entry takes in the manifest member, and a member's header.
  constexpr std::int64_t kManifestBytesPerEntry = 200, kMemberHeaderBytes = 512;
  std::int64_t expected = static_cast<std::int64_t>(m.entries.size()) * kManifestBytesPerEntry;
  for (const auto& c : m.changes) expected += kMemberHeaderBytes + std::max<std::int64_t>(c.size, 0);
  return expected < static_cast<std::int64_t>(8 * kGzipBlockSize) ? kGzipSmallBlockSize : kGzipBlockSize;
}

// Reads the changed files that fit in memory on several threads ahead of the
// one writing the archive, which takes them in the archive's order: the
// archive's bytes and the first failure named stay those of a build on one
// thread. Larger files are left to the writer, which streams them.
class FileReadAhead {
 public:
  // Content of one file read ahead, or why it could not be.
  struct Read {
    std::string content;
    std::exception_ptr error;
  };

  FileReadAhead(const std::vector<SourceEntry>& sources, const std::vector<Entry>& entries,
                const std::vector<bool>& changed, unsigned threads)
      : sources_(sources), entries_(entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (changed[i] && entries[i].type == kTypeFile && entries[i].size <= kReadAheadMaxFile) {
        wanted_.push_back(i);
      }
    }
    reads_.resize(wanted_.size());
    done_.assign(wanted_.size(), false);
    threads = std::min<size_t>(threads, wanted_.size());
    threads_.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
  }
  ~FileReadAhead() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    room_.notify_all();
  }
  FileReadAhead(const FileReadAhead&) = delete;
  FileReadAhead& operator=(const FileReadAhead&) = delete;

  // Whether entry i is read ahead: the writer asks for each changed entry in
  // order and takes each one covered before asking further.
  bool covers(size_t i) const { return taken_ < wanted_.size() && wanted_[taken_] == i; }
  // Waits for entry i (covered) and hands it over; the memory it held is
  // free for further reading.
  Read take() {
    std::unique_lock lock(mu_);
    if (!done_[taken_]) {
      writer_waiting_ = true;
      ready_.wait(lock, [&] { return done_[taken_]; });
      writer_waiting_ = false;
    }
    Read r = std::move(reads_[taken_]);
    reads_[taken_] = {};
    in_flight_ -= entries_[wanted_[taken_]].size;
    ++taken_;
    // Waiting readers are woken once there is room for several files, not
    // for each one taken: a wake-up costs more than reading a small file.
    const bool wake = readers_waiting_ > 0 && (in_flight_ <= kReadAheadRefillBytes || next_ == taken_);
    lock.unlock();
    if (wake) room_.notify_all();
    return r;
  }

 private:
  // Files of at most this size are read ahead whole; with the bytes held at
  // once, this bounds the memory the build takes beyond a streaming one.
  static constexpr std::int64_t kReadAheadMaxFile = 1 << 20;
  static constexpr std::int64_t kReadAheadBytes = 8 << 20;
  // Held bytes below which waiting readers go on.
  static constexpr std::int64_t kReadAheadRefillBytes = 6 << 20;

  void work() {
    for (;;) {
      size_t k;
      {
        std::unique_lock lock(mu_);
        // The oldest file not handed over is always admitted, so the
        // writer never waits on a file no one may read.
        auto admitted = [&](std::int64_t limit) {
          return stopping_ || next_ == wanted_.size() || next_ == taken_ || in_flight_ < limit;
        };
        if (!admitted(kReadAheadBytes)) {
          ++readers_waiting_;
          room_.wait(lock, [&] { return admitted(kReadAheadRefillBytes + 1); });
          --readers_waiting_;
        }
        if (stopping_ || next_ == wanted_.size()) return;
        k = next_++;
        in_flight_ += entries_[wanted_[k]].size;
      }
      Read r;
      bool wake = false;
      const Entry& e = entries_[wanted_[k]];
      try {
        r.content.reserve(static_cast<size_t>(e.size));
        readCheckedFile(sources_[wanted_[k]], e, [] {}, [&](const char* p, size_t n) { r.content.append(p, n); });
      } catch (...) {
        r.content.clear();
        r.error = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        reads_[k] = std::move(r);
        done_[k] = true;
        wake = writer_waiting_ && k == taken_;
      }
      if (wake) ready_.notify_one();
    }
  }

  const std::vector<SourceEntry>& sources_;
  const std::vector<Entry>& entries_;
  std::vector<size_t> wanted_;  // indexes of the entries read ahead, in order
  std::mutex mu_;
  std::condition_variable room_;   // a reader may take the next file
  std::condition_variable ready_;  // a file is read
  std::vector<Read> reads_;        // by position in wanted_
  std::vector<bool> done_;
  size_t next_ = 0;   // position of the next file to read
  size_t taken_ = 0;  // position of the next file to hand over (the writer's)
  std::int64_t in_flight_ = 0;  // bytes claimed by readers and not handed over
  int readers_waiting_ = 0;     // readers waiting for room
  bool writer_waiting_ = false;  // the writer waits for the file at taken_
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last, so they end before what they use
};

void writeSymlinkMember(struct archive* tar, const SourceEntry& s, const Entry& e) {
  struct stat st;
  if (::lstat(s.source.c_str(), &st) != 0) {
    throw wrap(about("inspect snapshot source", s, e), std::make_exception_ptr(errnoError("lstat", s.source)));
  }
  if (s.is_explicit && !S_ISLNK(st.st_mode)) throw Error(about("snapshot source", s, e) + " changed from a symlink");
  std::string target;
  try {
    target = readLinkTarget(s.source, st);
  } catch (const std::exception&) {
    throw wrap(about("read snapshot symlink source", s, e), std::current_exception());
  }
  Entry now{e.path, std::string(kTypeSymlink), static_cast<std::int64_t>(target.size()), sha256Hex(target), false,
            target};
  if (now != e) throw Error(about("snapshot symlink source", s, e) + " changed while snapshotting");
  try {
    auto header = newHeader(memberName(e.path), AE_IFLNK, 0777, 0);
    archive_entry_set_symlink_utf8(header.get(), target.c_str());
    writeHeader(tar, header.get());
  } catch (const std::exception&) {
    throw wrap("archive symlink " + quote(e.path), std::current_exception());
  }
}

// writeSource for a source whose manifest entry is held apart from it.
void writeMember(struct archive* tar, const SourceEntry& s, const Entry& e) {
  if (e.type == kTypeFile) {
    writeFileMember(tar, s, e);
  } else if (e.type == kTypeSymlink) {
    writeSymlinkMember(tar, s, e);
  } else {
    throw Error("path " + quote(e.path) + " has unsupported snapshot type " + quote(e.type));
  }
}

// Fills m's removals and changes against the base's entries, and marks in
// `changed` which of m's entries travel with their content. m's entries are
// sorted by path and unique.
void diffAgainst(const std::vector<Entry>& base, Manifest& m, std::vector<bool>& changed) {
  const auto& target = m.entries;
  // A base written by a build is sorted; then one walk through both lists
  // does what would otherwise take two hash tables of the whole tree.
  bool base_sorted = std::adjacent_find(base.begin(), base.end(), [](const Entry& a, const Entry& b) {
                       return !(a.path < b.path);
                     }) == base.end();
  if (base_sorted) {
    size_t j = 0;
    for (size_t i = 0; i < target.size(); ++i) {
      while (j < base.size() && base[j].path < target[i].path) m.removals.push_back(base[j++].path);
      bool known = j < base.size() && base[j].path == target[i].path;
      changed[i] = !known || base[j] != target[i];
      if (known) ++j;
      if (changed[i]) m.changes.push_back(target[i]);
    }
    while (j < base.size()) m.removals.push_back(base[j++].path);
    return;
  }
  std::unordered_map<std::string_view, const Entry*> base_by_path;
  base_by_path.reserve(base.size());
  for (const auto& e : base) base_by_path.emplace(e.path, &e);
  std::unordered_set<std::string_view> target_paths;
  target_paths.reserve(target.size());
  for (const auto& e : target) target_paths.insert(e.path);
  for (const auto& e : base) {
    if (!target_paths.contains(e.path)) m.removals.push_back(e.path);
  }
  std::sort(m.removals.begin(), m.removals.end());
  for (size_t i = 0; i < target.size(); ++i) {
    auto it = base_by_path.find(target[i].path);
    changed[i] = it == base_by_path.end() || *it->second != target[i];
    if (changed[i]) m.changes.push_back(target[i]);
  }
}

}  // namespace

void writeSource(struct archive* tar, const SourceEntry& source) { writeMember(tar, source, source.entry); }

std::string randomID() {
  try {
    return base64urlEncode(randomBytes(kSnapshotIDBytes));
  } catch (const std::exception&) {
    throw wrap("generate snapshot id", std::current_exception());
  }
}

BuildResult build(const std::string& root, const std::string& out_dir, const Manifest* base,
                  const BuildOptions& options, const AfterScanHook& after_scan,
                  const BeforeManifestHook& before_manifest) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto listed = started;
  try {
    auto dir = std::filesystem::path(out_dir).lexically_normal();
    if (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();  // "a/b/" names "a/b"
    makeDirs(dir, kSnapshotDirMode);
  } catch (const std::exception&) {
    throw wrap("create snapshot directory", std::current_exception());
  }
  // While Git lists the tree, the cache is read (a damaged or unreadable one
  // only costs hashing) and the memory for a tree the size of the base is
  // made ready, each on a thread of its own.
  std::optional<ScanCache> cache;
  ScanAid aid;
  std::vector<Entry> entry_storage;
  std::jthread cache_loader, storage_maker, entry_storage_maker;
  if (!options.scan_cache.empty()) {
    cache_loader = std::jthread([&cache, &options] {
      try {
        cache = ScanCache::load(options.scan_cache);
      } catch (const std::exception&) {
        cache.reset();
      }
    });
  }
  if (base) {
    // Only a head start: what fails here is left to the scan and the manifest.
    storage_maker = std::jthread([&aid, n = base->entries.size()] {
      try {
        aid.storage.resize(n);
      } catch (const std::exception&) {
        aid.storage.clear();
      }
    });
    entry_storage_maker = std::jthread([&entry_storage, n = base->entries.size()] {
      try {
        entry_storage.resize(n);
      } catch (const std::exception&) {
        entry_storage.clear();
      }
    });
  }
  auto join = [](std::jthread& t) {
    if (t.joinable()) t.join();
  };
  // A full build reads every file regardless, and so refreshes the cache.
  std::vector<SourceEntry> sources = scanWorkspace(root, options, [&] {
    listed = Clock::now();
    join(cache_loader);
    join(storage_maker);
    aid.cache = cache && base ? &*cache : nullptr;
    return std::move(aid);
  });
  join(cache_loader);
  join(storage_maker);
  join(entry_storage_maker);
  const auto scanned = Clock::now();
  if (after_scan) after_scan(sources);

  Manifest m;
  m.version = kManifestVersion;
  m.snapshot_id = randomID();
  m.created_at = Time::now();
  m.base_snapshot_id = base ? base->snapshot_id : "";
  m.full = base == nullptr;
  m.tracked_only = options.tracked_only;
  // The manifest takes the entries over: a copy of a large tree's entries
  // would be as much fresh memory again. From here on sources[i]'s entry is
  // m.entries[i].
  m.entries = std::move(entry_storage);
  m.entries.resize(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto& s = sources[i];
    m.entries[i] = std::move(sources[i].entry);
    if (s.kind == kKindTracked) ++m.tracked_files;
    else if (s.kind == kKindUntracked) ++m.untracked_files;
    else if (s.kind == kKindExplicit) ++m.explicit_files;
  }

  // Refreshed and saved while the archive is written, since only the next
  // build's speed depends on it; joined before the build returns, whatever
  // the way. It only reads what the build reads too.
  std::jthread cache_saver;
  if (cache) {
    cache_saver = std::jthread([&cache, &sources, &entries = std::as_const(m.entries)] {
      try {
        rememberScan(*cache, sources, entries);
        cache->save();
      } catch (const std::exception&) {
      }
    });
  }

  // Which sources travel with their content.
  std::vector<bool> changed(sources.size(), true);
  if (!base) {
    m.changes = m.entries;
  } else {
    diffAgainst(base->entries, m, changed);
  }

  // The manifest is complete before the archive is created, so it is encoded
  // while the archive is opened and its members written; an encoding failure
  // still counts only after theirs.
  if (before_manifest) before_manifest(m);
  std::vector<std::string> json;
  std::exception_ptr encode_err;
  std::jthread encoder([&] {
    try {
      json = encodeManifestParts(m, options.workers);
    } catch (const std::exception&) {
      encode_err = std::current_exception();
    }
  });

  ScopedUtf8Locale utf8;
  ArchiveFile file(out_dir);
  file.open(options.workers, archiveBlockSize(m));

  // One thread deflating leaves the reading to this one too.
  const unsigned deflaters = file.workers();
  std::optional<FileReadAhead> read_ahead;
  if (deflaters > 1) read_ahead.emplace(sources, m.entries, changed, std::min(deflaters, kReadAheadThreads));
  std::int64_t archived = 0, archived_bytes = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!changed[i]) continue;
    if (read_ahead && read_ahead->covers(i)) {
      FileReadAhead::Read r = read_ahead->take();
      if (r.error) std::rethrow_exception(r.error);
      writeFileHeader(file.tar(), m.entries[i]);
      if (archive_write_data(file.tar(), r.content.data(), r.content.size()) !=
          static_cast<la_ssize_t>(r.content.size())) {
        throw wrap(about("read snapshot source", sources[i], m.entries[i]),
                   std::make_exception_ptr(writerError(file.tar())));
      }
    } else {
      writeMember(file.tar(), sources[i], m.entries[i]);
    }
    archived_bytes += m.entries[i].size;
    if (options.progress) options.progress(++archived, archived_bytes);
  }

  encoder.join();
  if (encode_err) throw wrap("encode snapshot manifest", encode_err);
  std::int64_t json_size = 0;
  for (const auto& part : json) json_size += static_cast<std::int64_t>(part.size());
  try {
    auto header = newHeader(kManifestMemberName, AE_IFREG, 0600, json_size);
    writeHeader(file.tar(), header.get());
  } catch (const std::exception&) {
    throw wrap("archive snapshot manifest", std::current_exception());
  }
  for (const auto& part : json) {
    if (archive_write_data(file.tar(), part.data(), part.size()) != static_cast<la_ssize_t>(part.size())) {
      throw wrap("write snapshot manifest", std::make_exception_ptr(writerError(file.tar())));
    }
  }
  auto [digest, size] = file.finish();
  // The saver reads the manifest's entries, which the result takes.
  if (cache_saver.joinable()) cache_saver.join();
  const auto archived_at = Clock::now();
  return BuildResult{m.snapshot_id, file.path(), std::move(digest), size, std::move(m),
                     BuildTimes{listed - started, scanned - listed, archived_at - scanned}};
}

BuildResult buildWithOptions(const std::string& root, const std::string& out_dir, const BuildOptions& options) {
  return build(root, out_dir, nullptr, options);
}

BuildResult buildDeltaWithOptions(const std::string& root, const std::string& out_dir, const Manifest& base,
                                  const BuildOptions& options) {
  if (base.version != kManifestVersion || base.snapshot_id.empty()) throw Error("delta base manifest is invalid");
  try {
    validateEntries(base.entries, "");
  } catch (const std::exception&) {
    throw wrap("validate delta base manifest", std::current_exception());
  }
  return build(root, out_dir, &base, options);
}

}  // namespace zorv::snapshot
