// A release package brought onto the disk: only the file the release names,
// with its exact location, size and SHA-256 digest, resumed after
// interruptions, given up after 30 s without data, retried a few times, and
// handed over only once the whole file has been verified.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "updater/release.h"

namespace zorv::updater {

inline constexpr auto kDownloadIdleLimit = 30s;
inline constexpr std::int64_t kMaxPackageBytes = 268435456;  // 256 MiB
inline constexpr int kDownloadAttempts = 3;
inline constexpr std::size_t kMaxCacheMetadataBytes = 8192;
inline constexpr const char* kCacheLockFile = "lock";
inline constexpr const char* kCacheMetadataFile = "metadata.json";
inline constexpr const char* kCachePartFile = "package.part";

// An attempt the idle watchdog ended; retried, never returned to callers.
class NoProgress : public Error {
 public:
  NoProgress() : Error("package download made no progress") {}
};

// Waits between attempts; throws the context's error when it ends first.
using WaitFunction = std::function<void(const Context&, std::chrono::nanoseconds)>;
void waitDownloadRetry(const Context& ctx, std::chrono::nanoseconds d);

// The idle timer of one attempt: fire runs once, under the watchdog's lock,
// when idle passes without a touch. fire must not call touch or stop.
class DownloadWatchdog {
 public:
  DownloadWatchdog(std::chrono::nanoseconds idle, std::function<void()> fire);
  ~DownloadWatchdog();
  DownloadWatchdog(const DownloadWatchdog&) = delete;
  DownloadWatchdog& operator=(const DownloadWatchdog&) = delete;
  void touch();
  void stop();

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::chrono::nanoseconds idle_;
  std::chrono::steady_clock::time_point deadline_;
  std::function<void()> fire_;
  std::thread timer_;
};

// Whether a failed attempt is worth another: no progress, a body cut short,
// a network operation failure or a time-out; not a refused certificate or
// redirect, nor a malformed reply.
bool retryableDownloadError(const std::exception_ptr& err);

enum class DownloadStart { kNew, kResume };
// The engine: downloads asset into path (resuming what is there with
// kResume, else creating it new) and verifies it. Returns path. On failure
// throws, and deletes the file unless resuming and the failure was
// retryable or the caller's context ended.
std::string downloadAssetWithIdleTimeout(const Context& ctx, const Asset& asset, const std::string& path,
                                         const ReleaseHTTP& http, const WaitFunction& wait, DownloadStart start,
                                         std::chrono::nanoseconds idle);

// Direct mode: a new file at destination; nothing kept on failure.
std::string downloadVerifiedAsset(const Context& ctx, const Asset& asset, const std::string& destination,
                                  const ReleaseHTTP& http, const WaitFunction& wait);

// Cached mode: the package lives in the locked cache directory, survives
// failed preparations, and a verified copy is made at destination.
std::string downloadCachedAsset(const Context& ctx, const Asset& asset, const std::string& destination,
                                const std::string& cache_dir, const ReleaseHTTP& http, const WaitFunction& wait);

// The named package of release into staging_dir, through cache_dir (empty:
// direct mode). Returns the staged package's path. Throws when the release
// lacks the package or publishes it with a wrong location, size or digest,
// or the failure of the mode.
std::string downloadNamedCached(const Context& ctx, const std::string& staging_dir, const std::string& package_name,
                                const std::string& cache_dir, const Release& release, const ReleaseHTTP& http);
std::string downloadNamedCached(const Context& ctx, const std::string& staging_dir, const std::string& package_name,
                                const std::string& cache_dir, const Release& release);

}  // namespace zorv::updater
