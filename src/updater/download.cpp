#include "updater/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/io.h"
#include "core/text.h"

namespace zorv::updater {

namespace {

constexpr std::size_t kCopyBufferBytes = 64 * 1024;

const char* kVerificationFailed = "release package size or SHA-256 verification failed";
const char* kInterrupted = "package download interrupted; verified installation was not replaced";

// A failure that decides by itself whether the partial file stays.
struct Failure {
  std::exception_ptr err;
  bool keep = false;
};

UniqueFd openFile(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw errnoError("open", path);
  return UniqueFd(fd);
}

void writeFd(int fd, const char* data, std::size_t n, const std::string& path) {
  writeAll(fd, std::string_view(data, n), path);
}

// Reads up to n bytes from a file descriptor; 0 at its end.
std::size_t readFd(int fd, char* buf, std::size_t n, const std::string& path) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw errnoError("read", path);
  }
}

// One attempt's request and body; closing stops the watchdog and ends the
// attempt's context.
class Attempt {
 public:
  Attempt(const Context& ctx, std::chrono::nanoseconds idle)
      : ctx_(ctx.child()), watchdog_(idle, [this] {
          stalled_ = true;
          ctx_.cancel();
        }) {}
  ~Attempt() { close(); }
  const Context& context() const { return ctx_; }
  bool stalled() const { return stalled_; }
  void touch() { watchdog_.touch(); }
  void close() {
    body.reset();
    watchdog_.stop();
    ctx_.cancel();
  }
  std::unique_ptr<net::HttpResponse> body;

 private:
  Context ctx_;
  std::atomic<bool> stalled_ = false;
  DownloadWatchdog watchdog_;
};

bool isRetryableStatus(int status) {
  return status == 408 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Deletes a file that is not to stay; a failure other than its absence is
// reported with the operation's error.
std::exception_ptr removePartial(const std::string& path, std::exception_ptr err) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return joinErrors({err, std::make_exception_ptr(Error("partial package cleanup failed"))});
  }
  return err;
}

bool validDigest(const std::string& digest) {
  if (!startsWith(digest, "sha256:")) return false;
  try {
    return hexDecode(std::string_view(digest).substr(7)).size() == 32;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void waitDownloadRetry(const Context& ctx, std::chrono::nanoseconds d) {
  if (!sleepFor(ctx, d)) ctx.throwIfDone();
}

DownloadWatchdog::DownloadWatchdog(std::chrono::nanoseconds idle, std::function<void()> fire)
    : idle_(idle), deadline_(std::chrono::steady_clock::now() + idle), fire_(std::move(fire)) {
  timer_ = std::thread([this] { run(); });
}

DownloadWatchdog::~DownloadWatchdog() {
  stop();
  timer_.join();
}

void DownloadWatchdog::touch() {
  std::lock_guard lock(mu_);
  if (!stopped_) deadline_ = std::chrono::steady_clock::now() + idle_;
}

void DownloadWatchdog::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void DownloadWatchdog::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // A touch that raced with the timer moved the deadline: wait the rest.
    auto until = deadline_;
    cv_.wait_until(lock, until, [&] { return stopped_ || deadline_ != until; });
    if (stopped_) return;
    if (std::chrono::steady_clock::now() < deadline_) continue;
    stopped_ = true;
    fire_();
    return;
  }
}

bool retryableDownloadError(const std::exception_ptr& err) {
  if (is<NoProgress>(err) || is<UnexpectedEndOfFile>(err) || is<EndOfFile>(err)) return true;
  if (const auto* t = as<net::TransportError>(err)) return t->network() || t->timeout();
  return false;
}

std::string downloadAssetWithIdleTimeout(const Context& ctx, const Asset& asset, const std::string& path,
                                         const ReleaseHTTP& http, const WaitFunction& wait, DownloadStart start,
                                         std::chrono::nanoseconds idle) {
  const bool resume = start == DownloadStart::kResume;
  UniqueFd file = openFile(path, O_RDWR | O_CREAT | (resume ? 0 : O_EXCL), 0700);
  const std::int64_t size = asset.size;
  Failure failure;
  auto fail = [&](std::exception_ptr err, bool keep) { failure = {std::move(err), keep && resume}; };
  try {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw errnoError("stat", path);
    if (!S_ISREG(st.st_mode) || st.st_size > size) throw Error("invalid partial package");
    std::int64_t offset = st.st_size;
    if (::lseek(file.get(), offset, SEEK_SET) < 0) throw errnoError("seek", path);

    std::vector<char> buf(kCopyBufferBytes);
    for (int attempt = 1; attempt <= kDownloadAttempts && offset < size && !failure.err; ++attempt) {
      if (ctx.done()) {
        fail(ctx.err(), true);
        break;
      }
      net::HttpRequest req;
      req.method = "GET";
      req.url = asset.browser_download_url;
      req.headers.emplace_back("Accept-Encoding", "identity");
      if (offset > 0) {
        req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(size - 1));
        req.headers.emplace_back("If-Range", "\"" + asset.digest + "\"");
      }
      Attempt current(ctx, idle);
      std::exception_ptr err;
      try {
        current.body = http.open(current.context(), req);
      } catch (const std::exception&) {
        err = current.stalled() ? std::make_exception_ptr(NoProgress()) : std::current_exception();
      }
      if (!err) {
        net::HttpResponse& res = *current.body;
        int status = res.status();
        if (status == 200) {
          if (offset > 0) {
            if (::ftruncate(file.get(), 0) != 0) throw errnoError("truncate", path);
            if (::lseek(file.get(), 0, SEEK_SET) < 0) throw errnoError("seek", path);
            offset = 0;
          }
        } else if (status == 206 && offset > 0) {
          std::string want =
              "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
          if (res.header("Content-Range") != want) throw Error("package download returned an invalid resume range");
        } else if (isRetryableStatus(status)) {
          err = std::make_exception_ptr(UnexpectedEndOfFile());
        } else {
          throw errorf("package download returned HTTP {}", status);
        }
        if (!err) {
          bool has_encoding = false;
          for (const auto& [name, value] : res.headers()) {
            if (toLowerAscii(name) == "content-encoding") has_encoding = true;
          }
          if (has_encoding && res.header("Content-Encoding") != "identity") {
            throw Error("package download returned an unexpected encoding");
          }
          // One byte more than the package may hold shows a body too long.
          std::int64_t room = size - offset + 1;
          std::int64_t appended = 0;
          try {
            while (appended < room) {
              std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(room - appended, buf.size()));
              std::size_t n = res.read(buf.data(), want);
              if (n == 0) break;
              current.touch();
              writeFd(file.get(), buf.data(), n, path);
              appended += static_cast<std::int64_t>(n);
            }
          } catch (const std::exception&) {
            err = current.stalled() ? std::make_exception_ptr(NoProgress()) : std::current_exception();
          }
          current.close();
          std::int64_t total = offset + appended;
          if (total > size) throw Error(kVerificationFailed);
          offset = total;
          if (!err && total < size) err = std::make_exception_ptr(UnexpectedEndOfFile());
        }
      }
      current.close();
      if (!err) break;
      // The error path of an attempt.
      if (ctx.done()) {
        fail(ctx.err(), true);
        break;
      }
      bool retryable = retryableDownloadError(err);
      if (!retryable || attempt == kDownloadAttempts || offset == size) {
        fail(std::make_exception_ptr(Error(kInterrupted, err)), retryable);
        break;
      }
      try {
        wait(ctx, std::chrono::seconds(attempt));
      } catch (const std::exception&) {
        fail(std::current_exception(), true);
      }
    }

    if (!failure.err) {
      ctx.throwIfDone();
      if (::fsync(file.get()) != 0) throw errnoError("sync", path);
      if (::lseek(file.get(), 0, SEEK_SET) < 0) throw errnoError("seek", path);
      Sha256 hash;
      std::int64_t hashed = 0;
      for (;;) {
        std::size_t n = readFd(file.get(), buf.data(), buf.size(), path);
        if (n == 0) break;
        hash.update(buf.data(), n);
        hashed += static_cast<std::int64_t>(n);
      }
      std::string want = startsWith(asset.digest, "sha256:") ? asset.digest.substr(7) : asset.digest;
      if (hashed != size || hash.finishHex() != want) throw Error(kVerificationFailed);
      ctx.throwIfDone();
    }
  } catch (const std::exception&) {
    fail(std::current_exception(), false);
  }

  std::exception_ptr err = failure.err;
  try {
    file.close(path);
  } catch (const std::exception&) {
    err = joinErrors({err, std::current_exception()});
  }
  if (!err) return path;
  if (!(failure.err && failure.keep)) err = removePartial(path, err);
  std::rethrow_exception(err);
}

std::string downloadVerifiedAsset(const Context& ctx, const Asset& asset, const std::string& destination,
                                  const ReleaseHTTP& http, const WaitFunction& wait) {
  return downloadAssetWithIdleTimeout(ctx, asset, destination, http, wait, DownloadStart::kNew, kDownloadIdleLimit);
}

std::string downloadCachedAsset(const Context& ctx, const Asset& asset, const std::string& destination,
                                const std::string& cache_dir, const ReleaseHTTP& http, const WaitFunction& wait) {
  struct stat st {};
  if (::lstat(cache_dir.c_str(), &st) != 0) {
    if (errno != ENOENT) throw errnoError("lstat", cache_dir);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(cache_dir).parent_path(), ec);
    if (ec) throw PathError("mkdir", cache_dir, ec);
    if (::mkdir(cache_dir.c_str(), 0700) != 0 && errno != EEXIST) throw errnoError("mkdir", cache_dir);
    if (::lstat(cache_dir.c_str(), &st) != 0) throw errnoError("lstat", cache_dir);
  }
  if (!S_ISDIR(st.st_mode)) throw Error("invalid package cache directory");

  const std::string lock_path = cache_dir + "/" + kCacheLockFile;
  const std::string metadata_path = cache_dir + "/" + kCacheMetadataFile;
  const std::string part_path = cache_dir + "/" + kCachePartFile;
  for (const auto* p : {&lock_path, &metadata_path, &part_path}) {
    if (::lstat(p->c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      throw errnoError("lstat", *p);
    }
    if (!S_ISREG(st.st_mode)) throw Error("package cache contains a nonregular file");
    if (p == &metadata_path && st.st_size > static_cast<off_t>(kMaxCacheMetadataBytes)) {
      throw Error("invalid package cache metadata");
    }
  }

  UniqueFd lock = openFile(lock_path, O_RDWR | O_CREAT, 0600);
  try {
    lockFile(lock.get(), lock_path);
  } catch (const std::exception&) {
    throw wrap("package cache is busy", std::current_exception());
  }

  std::string encoded = dumpJson(toJsonValue(asset));
  std::string cached;
  {
    int fd = ::open(metadata_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT) throw errnoError("open", metadata_path);
    if (fd >= 0) {
      UniqueFd metadata(fd);
      char chunk[4096];
      // A file that grew past the limit since the check is simply different.
      while (cached.size() <= kMaxCacheMetadataBytes) {
        std::size_t n = readFd(metadata.get(), chunk, sizeof chunk, metadata_path);
        if (n == 0) break;
        cached.append(chunk, n);
      }
    }
  }
  if (cached != encoded) {
    if (::unlink(part_path.c_str()) != 0 && errno != ENOENT) throw errnoError("remove", part_path);
    UniqueFd metadata = openFile(metadata_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    writeAll(metadata.get(), encoded, metadata_path);
    metadata.close(metadata_path);
  }

  downloadAssetWithIdleTimeout(ctx, asset, part_path, http, wait, DownloadStart::kResume, kDownloadIdleLimit);

  UniqueFd in = openFile(part_path, O_RDONLY, 0);
  UniqueFd out = openFile(destination, O_WRONLY | O_CREAT | O_EXCL, 0700);
  bool ok = true;
  std::int64_t copied = 0;
  try {
    std::vector<char> buf(kCopyBufferBytes);
    while (copied < asset.size + 1) {
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(asset.size + 1 - copied, buf.size()));
      std::size_t n = readFd(in.get(), buf.data(), want, part_path);
      if (n == 0) break;
      writeFd(out.get(), buf.data(), n, destination);
      copied += static_cast<std::int64_t>(n);
    }
    if (::fsync(out.get()) != 0) ok = false;
    out.close(destination);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || copied != asset.size) {
    ::unlink(destination.c_str());
    throw Error("verified package staging failed");
  }
  return destination;
}

std::string downloadNamedCached(const Context& ctx, const std::string& staging_dir, const std::string& package_name,
                                const std::string& cache_dir, const Release& release, const ReleaseHTTP& http) {
  const Asset* asset = nullptr;
  for (const auto& a : release.assets) {
    if (a.name == package_name) {
      asset = &a;
      break;
    }
  }
  if (!asset) {
    throw errorf("update feed is missing package {} for {}; the download service may be out of date",
                 quote(package_name), release.tag_name);
  }
  std::string expected = http.source().origin + "/downloads/" + release.tag_name + "/" +
                         boost::urls::encode(package_name, boost::urls::pchars);
  if (asset->browser_download_url != expected || asset->size < 1 || asset->size > kMaxPackageBytes) {
    throw errorf("published package {} has invalid download URL or size metadata; refusing download",
                 quote(package_name));
  }
  if (!validDigest(asset->digest)) throw Error("published package has no SHA-256 digest");
  std::string destination = staging_dir + "/" + package_name;
  if (cache_dir.empty()) return downloadVerifiedAsset(ctx, *asset, destination, http, waitDownloadRetry);
  return downloadCachedAsset(ctx, *asset, destination, cache_dir, http, waitDownloadRetry);
}

std::string downloadNamedCached(const Context& ctx, const std::string& staging_dir, const std::string& package_name,
                                const std::string& cache_dir, const Release& release) {
  return downloadNamedCached(ctx, staging_dir, package_name, cache_dir, release, ReleaseHTTP(releaseSource()));
}

}  // namespace zorv::updater
