#include "snapshot/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/unicode.h"
#include "snapshot/gzip.h"
#include "snapshot/pathrules.h"

namespace zorv::snapshot {

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// Threads writing staged files, and the largest file handed to them whole;
// a larger one is written as it is read.
constexpr unsigned kStagingWriters = 4;
constexpr int64_t kHandedOverFile = 4 << 20;
// Content the gzip member may still hold after the tar stream's end (its
// padding), read only to reach the trailer.
constexpr size_t kMaxTrailingContent = 1024 * 1024;

// Feeds libarchive the gzip member's content without copying it.
// libarchive cannot carry an exception, so the reader's failure is kept for
// extract to throw.
struct GzipSource {
  ParallelGzipReader* gz = nullptr;
  std::exception_ptr error;
};

la_ssize_t readGzip(struct archive* a, void* data, const void** out) {
  auto* src = static_cast<GzipSource*>(data);
  try {
    std::string_view piece = src->gz->next();
    *out = piece.data();
    return static_cast<la_ssize_t>(piece.size());
  } catch (...) {
    src->error = std::current_exception();
    archive_set_error(a, EIO, "%s", messageOf(src->error).c_str());
    return -1;
  }
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

Error readerError(struct archive* a) {
  const char* msg = archive_error_string(a);
  return Error(msg && *msg ? msg : "unknown archive error");
}

// The tar type byte of what libarchive made of a member's header ('0' for a
// regular file), for the messages that name refused types.
int tarType(struct archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return 0;
  }
}

std::string entryName(struct archive_entry* e) {
  const char* name = archive_entry_pathname_utf8(e);
  if (!name) name = archive_entry_pathname(e);
  return name ? name : "";
}

std::string linkName(struct archive_entry* e) {
  const char* name = archive_entry_symlink_utf8(e);
  if (!name) name = archive_entry_symlink(e);
  return name ? name : "";
}

// Error for a failed write; the staged file's name is in the wrapping message.
Error writeError(int code) {
  std::string m = std::error_code(code, std::generic_category()).message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return Error("write: " + m);
}

void writeFd(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw writeError(errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Copies the member's data into fd and a digest; returns the number of
// bytes. Throws Error for a read or write failure, or before writing past
// the declared size.
int64_t copyMember(struct archive* a, int fd, Sha256& digest, char* buffer, int64_t declared) {
  int64_t total = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, kReadChunk);
    if (n < 0) throw readerError(a);
    if (n == 0) return total;
    if (n > declared - total) throw errorf("member holds more than its declared {} bytes", declared);
    digest.update(buffer, static_cast<size_t>(n));
    writeFd(fd, buffer, static_cast<size_t>(n));
    total += n;
  }
}

Error overLimit(int64_t max_bytes) {
  return errorf("snapshot expands to more than the client's limit of {} bytes; raise it with `zorv client run "
                "--max-snapshot-bytes` or sync less",
                max_bytes);
}

// The facts of a staged file just written, for the install's journal; left
// as they are (none) when they cannot be had.
void keepFacts(int fd, StatFacts* facts) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) *facts = statFacts(st);
}

// Creates, writes, hashes and closes staged files on a few threads, each with
// file operations of its own, while the archive is read on the calling one.
// Files are handed over only after every check of their path; a failure of
// one stops the rest, and the first in the archive's order is the one thrown.
class StagedFileWriter {
 public:
  StagedFileWriter(FileOps& ops, const std::string& staging, unsigned threads) : staging_(staging) {
    threads_.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
      threads_.emplace_back([this, own = std::shared_ptr<FileOps>(ops.forThread())] { work(*own); });
    }
  }
  // Stops the threads once the file each one writes is done; what was not
  // written stays unwritten.
  ~StagedFileWriter() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    room_.notify_all();
  }
  StagedFileWriter(const StagedFileWriter&) = delete;
  StagedFileWriter& operator=(const StagedFileWriter&) = delete;

  // Queues the staged file p with its content; its digest goes to *sha256
  // and its facts to *facts once written. Waits while the queue holds too
  // much. Throws the first failure of a file handed over before.
  void write(const std::string& p, uint32_t mode, std::string content, std::string* sha256, StatFacts* facts) {
    std::unique_lock lock(mu_);
    if (!failed_ && queued_bytes_ >= kQueuedBytes) {
      writer_waiting_ = true;
      room_.wait(lock, [&] { return failed_ || queued_bytes_ <= kRefillBytes; });
      writer_waiting_ = false;
    }
    if (failed_) {
      lock.unlock();
      finish();
    }
    queued_bytes_ += static_cast<int64_t>(content.size());
    queue_.push_back(Job{next_seq_++, p, mode, std::move(content), sha256, facts});
    ++pending_;
    // Most files are small: an idle thread is woken for a batch of them
    // rather than for each, as a wake-up costs more than writing one. The
    // rest wait for the next file, for finish() or for a busy thread.
    const bool wake = idle_ > 0 && (queue_.size() >= kFilesPerWake || queued_bytes_ >= kBytesPerWake);
    lock.unlock();
    if (wake) work_ready_.notify_one();
  }

  // Waits for every file handed over. Throws the first failure in order.
  void finish() {
    std::unique_lock lock(mu_);
    if (pending_ > 0) {
      finishing_ = true;
      lock.unlock();
      work_ready_.notify_all();
      lock.lock();
      all_done_.wait(lock, [&] { return pending_ == 0; });
      finishing_ = false;
    }
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Content queued at once, bounding the memory staging takes, and what it
  // must fall to before a waiting reader goes on.
  static constexpr int64_t kQueuedBytes = 32 << 20;
  static constexpr int64_t kRefillBytes = 24 << 20;
  // Queued files, or bytes, worth waking an idle thread for.
  static constexpr size_t kFilesPerWake = 16;
  static constexpr int64_t kBytesPerWake = 1 << 20;

  struct Job {
    uint64_t seq;
    std::string path;
    uint32_t mode;
    std::string content;
    std::string* sha256;
    StatFacts* facts;
  };

  void work(FileOps& ops) {
    for (;;) {
      Job job;
      bool skip = false;
      bool more = false;
      {
        std::unique_lock lock(mu_);
        if (!stopping_ && queue_.empty()) {
          ++idle_;
          work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
          --idle_;
        }
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        // A file before the failed one is still written: its own failure,
        // if any, is the one to report.
        skip = failed_ && job.seq > failure_seq_;
        // A batch woke one thread; it wakes the next while files are left.
        more = idle_ > 0 && !queue_.empty() &&
               (finishing_ || queue_.size() >= kFilesPerWake || queued_bytes_ >= kBytesPerWake);
      }
      if (more) work_ready_.notify_one();
      std::exception_ptr failure;
      if (!skip) {
        try {
          writeOne(ops, job);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      bool room = false, done = false;
      {
        std::lock_guard lock(mu_);
        queued_bytes_ -= static_cast<int64_t>(job.content.size());
        if (failure && (!failure_ || job.seq < failure_seq_)) {
          failure_ = failure;
          failure_seq_ = job.seq;
          failed_ = true;
        }
        --pending_;
        room = writer_waiting_ && (failed_ || queued_bytes_ <= kRefillBytes);
        done = finishing_ && pending_ == 0;
      }
      if (room) room_.notify_one();
      if (done) all_done_.notify_all();
    }
  }

  void writeOne(FileOps& ops, const Job& job) {
    int fd = -1;
    try {
      fd = ops.create(staging_, job.path, job.mode);
    } catch (...) {
      throw wrap("create staged file " + quote(job.path), std::current_exception());
    }
    Sha256 digest;
    digest.update(job.content);
    std::exception_ptr write_failure;
    try {
      writeFd(fd, job.content.data(), job.content.size());
    } catch (...) {
      write_failure = std::current_exception();
    }
    if (!write_failure) keepFacts(fd, job.facts);
    int closed = ::close(fd);
    if (write_failure) throw wrap("extract file " + quote(job.path), write_failure);
    if (closed != 0) throw wrap("close staged file " + quote(job.path), std::make_exception_ptr(writeError(errno)));
    *job.sha256 = digest.finishHex();
  }

  const std::string& staging_;
  std::mutex mu_;
  std::condition_variable work_ready_;  // a job is queued, or the writer stops
  std::condition_variable room_;        // the queue took less, or a file failed
  std::condition_variable all_done_;    // a job was done
  std::deque<Job> queue_;
  uint64_t next_seq_ = 0;
  int64_t queued_bytes_ = 0;  // content of the jobs not yet done
  size_t pending_ = 0;        // jobs handed over and not yet done
  unsigned idle_ = 0;         // threads waiting for a job
  bool writer_waiting_ = false;  // write() waits for room
  bool finishing_ = false;       // finish() waits for every job
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
  uint64_t failure_seq_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last, so they end before what they use
};

class Extractor {
 public:
  Extractor(struct archive* a, const std::string& staging, std::string_view target_os, FileOps& ops,
            int64_t max_bytes, const ExtractProgress& progress)
      : a_(a),
        staging_(staging),
        target_os_(target_os),
        windows_(target_os == kWindowsTarget),
        ops_(ops),
        max_bytes_(max_bytes),
        progress_(progress),
        writer_(ops, staging, std::min(kStagingWriters, std::max(1u, std::thread::hardware_concurrency()))) {}

  Extracted run() {
    for (;;) {
      struct archive_entry* e = nullptr;
      int r = archive_read_next_header(a_, &e);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) throw wrap("read snapshot archive", std::make_exception_ptr(readerError(a_)));
      std::string name = entryName(e);
      if (name == kManifestMemberName) {
        readManifest(e);
      } else if (startsWith(name, kFilesMemberPrefix)) {
        readFileMember(e, name.substr(kFilesMemberPrefix.size()));
        if (progress_) progress_(static_cast<int>(out_.archived.size()));
      } else {
        throw Error("snapshot contains unexpected entry " + quote(name));
      }
    }
    if (!have_manifest_) throw Error("snapshot manifest is missing");
    writer_.finish();
    return std::move(out_);
  }

 private:
  void readManifest(struct archive_entry* e) {
    if (have_manifest_ || tarType(e) != '0' || archive_entry_size(e) > kMaxManifestSize) {
      throw Error("snapshot contains an invalid manifest entry");
    }
    have_manifest_ = true;
    std::string text;
    text.reserve(static_cast<size_t>(archive_entry_size(e)));
    try {
      for (;;) {
        la_ssize_t n = archive_read_data(a_, buffer_.get(), kReadChunk);
        if (n < 0) throw readerError(a_);
        if (n == 0) break;
        text.append(buffer_.get(), static_cast<size_t>(n));
      }
      out_.manifest = decodeManifest(text);
    } catch (...) {
      throw wrap("decode snapshot manifest", std::current_exception());
    }
    if (changedBytes(out_.manifest) > max_bytes_) throw overLimit(max_bytes_);
  }

  // The whole data of the current member, which declares size bytes.
  // Throws Error for a read failure or a member of another size.
  std::string readMember(int64_t size) {
    std::string content(static_cast<size_t>(size), '\0');
    size_t got = 0;
    for (;;) {
      size_t want = got < content.size() ? content.size() - got : kReadChunk;
      char* into = got < content.size() ? content.data() + got : buffer_.get();
      la_ssize_t n = archive_read_data(a_, into, want);
      if (n < 0) throw readerError(a_);
      if (n == 0) break;
      if (got + static_cast<size_t>(n) > content.size()) {
        throw errorf("member holds more than its declared {} bytes", size);
      }
      got += static_cast<size_t>(n);
    }
    if (got != content.size()) throw Error("unexpected EOF");
    return content;
  }

  // Accounts for n more bytes of content before they are written: within
  // the limit, and within the free space of the staging file system, which
  // is asked again only when what it last reported runs out.
  void reserve(const std::string& p, int64_t n) {
    if (n <= 0) return;
    if (n > max_bytes_ - written_) throw overLimit(max_bytes_);
    written_ += n;
    if (static_cast<uint64_t>(n) > free_) {
      // The files handed over count only once they are on the disk.
      writer_.finish();
      free_ = ops_.freeBytes(staging_);
      if (static_cast<uint64_t>(n) > free_) {
        throw errorf("snapshot path {} needs {} bytes but the workspace file system has {} free; free some space "
                     "and sync again",
                     quote(p), n, free_);
      }
    }
    free_ -= static_cast<uint64_t>(n);
  }

  void readFileMember(struct archive_entry* e, const std::string& p) {
    validatePath(p, target_os_);
    if (out_.archived.contains(p)) throw Error("snapshot contains duplicate path " + quote(p));
    if (auto it = beneath_.find(p); it != beneath_.end()) {
      throw Error("snapshot path " + quote(p) + " conflicts with nested path " + quote(it->second));
    }
    for (auto slash = p.rfind('/'); slash != std::string::npos && slash > 0; slash = p.rfind('/', slash - 1)) {
      std::string ancestor = p.substr(0, slash);
      if (out_.archived.contains(ancestor)) {
        throw Error("snapshot path " + quote(p) + " is nested beneath file " + quote(ancestor));
      }
      beneath_[ancestor] = p;
    }
    if (windows_) {
      auto [it, fresh] = lowered_.emplace(lowerSimple(p), p);
      if (!fresh) throw Error("snapshot paths " + quote(it->second) + " and " + quote(p) + " collide on Windows");
    }
    auto [parent, leaf] = splitParent(p);
    try {
      ops_.mkdirAll(staging_, parent, 0755);
    } catch (...) {
      throw wrap("create staging directory for " + quote(p), std::current_exception());
    }

    Entry entry;
    entry.path = p;
    switch (tarType(e)) {
      case '0': {
        entry.type = kTypeFile;
        entry.executable = (archive_entry_perm(e) & 0111) != 0;
        uint32_t mode = entry.executable && !windows_ ? 0755 : 0644;
        int64_t declared = archive_entry_size(e);
        reserve(p, declared);
        if (declared <= kHandedOverFile) {
          std::string content;
          try {
            content = readMember(declared);
          } catch (...) {
            throw wrap("extract file " + quote(p), std::current_exception());
          }
          entry.size = declared;
          auto [at, fresh] = out_.archived.emplace(p, std::move(entry));
          writer_.write(p, mode, std::move(content), &at->second.sha256, &out_.staged[p]);
          return;
        }
        int fd = -1;
        try {
          fd = ops_.create(staging_, p, mode);
        } catch (...) {
          throw wrap("create staged file " + quote(p), std::current_exception());
        }
        Sha256 digest;
        std::exception_ptr copy_failure;
        try {
          entry.size = copyMember(a_, fd, digest, buffer_.get(), declared);
          if (entry.size != declared) throw Error("unexpected EOF");
        } catch (...) {
          copy_failure = std::current_exception();
        }
        if (!copy_failure) keepFacts(fd, &out_.staged[p]);
        int closed = ::close(fd);
        if (copy_failure) throw wrap("extract file " + quote(p), copy_failure);
        if (closed != 0) throw wrap("close staged file " + quote(p), std::make_exception_ptr(writeError(errno)));
        entry.sha256 = digest.finishHex();
        break;
      }
      case '2': {
        entry.type = kTypeSymlink;
        entry.link_target = linkName(e);
        entry.size = static_cast<int64_t>(entry.link_target.size());
        entry.sha256 = sha256Hex(entry.link_target);
        if (windows_) {
          reserve(p, entry.size);
          try {
            int fd = ops_.create(staging_, p, 0644);
            try {
              writeFd(fd, entry.link_target.data(), entry.link_target.size());
            } catch (...) {
              ::close(fd);
              throw;
            }
            keepFacts(fd, &out_.staged[p]);
            if (::close(fd) != 0) throw writeError(errno);
          } catch (...) {
            throw wrap("materialize Windows symlink " + quote(p), std::current_exception());
          }
        } else {
          try {
            ops_.symlink(entry.link_target, staging_, p);
          } catch (...) {
            throw wrap("create staged symlink " + quote(p), std::current_exception());
          }
        }
        break;
      }
      default:
        throw Error(fmt::format("snapshot path {} has unsupported tar type {}", quote(p), tarType(e)));
    }
    out_.archived.emplace(p, std::move(entry));
  }

  struct archive* a_;
  const std::string& staging_;
  std::string_view target_os_;
  bool windows_;
  FileOps& ops_;
  int64_t max_bytes_;
  const ExtractProgress& progress_;
  int64_t written_ = 0;  // content bytes accounted for so far
  uint64_t free_ = 0;    // free bytes left of the file system's last answer
  bool have_manifest_ = false;
  Extracted out_;
  std::unordered_map<std::string, std::string> beneath_;  // directory -> latest path read beneath it
  std::unordered_map<std::string, std::string> lowered_;  // lower-cased path -> path as read
  std::unique_ptr<char[]> buffer_{new char[kReadChunk]};
  StagedFileWriter writer_;  // last, so its threads end before what they use
};

}  // namespace

int64_t changedBytes(const Manifest& m) {
  int64_t total = 0;
  for (const auto& c : m.changes) {
    if (c.size <= 0) continue;
    if (c.size > std::numeric_limits<int64_t>::max() - total) return std::numeric_limits<int64_t>::max();
    total += c.size;
  }
  return total;
}

ArchiveSource streamSource(std::istream& in) {
  return [&in](char* buf, size_t n) -> size_t {
    in.read(buf, static_cast<std::streamsize>(n));
    auto got = in.gcount();
    if (got == 0 && in.bad()) throw Error("read error");
    return static_cast<size_t>(got);
  };
}

Extracted extract(std::istream& archive, const std::string& staging, std::string_view target_os, FileOps& ops,
                  int64_t max_bytes, const ExtractProgress& progress) {
  return extract(streamSource(archive), staging, target_os, ops, max_bytes, progress);
}

Extracted extract(const ArchiveSource& archive, const std::string& staging, std::string_view target_os, FileOps& ops,
                  int64_t max_bytes, const ExtractProgress& progress) {
  // The stream must be gzip itself; what it holds is read as tar alone, so
  // nothing nested inside it is decompressed.
  ParallelGzipReader gz(archive, 0);
  try {
    gz.open();
  } catch (...) {
    throw wrap("open gzip snapshot", std::current_exception());
  }
  GzipSource src;
  src.gz = &gz;
  ArchivePtr a(archive_read_new());
  if (!a) throw Error("read snapshot archive: out of memory");
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  auto fromSource = [&] {
    if (src.error) throw wrap("read snapshot archive", src.error);
  };
  if (archive_read_open(a.get(), &src, nullptr, readGzip, nullptr) != ARCHIVE_OK) {
    fromSource();
    throw wrap("read snapshot archive", std::make_exception_ptr(readerError(a.get())));
  }
  Extracted out;
  try {
    out = Extractor(a.get(), staging, target_os, ops, max_bytes, progress).run();
  } catch (...) {
    fromSource();
    throw;
  }
  // On to the member's end, so that its trailer is checked.
  try {
    size_t left = kMaxTrailingContent;
    for (std::string_view piece; !(piece = gz.next()).empty();) {
      if (piece.size() > left) throw Error("snapshot archive continues after its end");
      left -= piece.size();
    }
  } catch (...) {
    throw wrap("read snapshot archive", std::current_exception());
  }
  return out;
}

}  // namespace zorv::snapshot
