// Chunked artifact transfer: bulk data moves through the relay in verified
// 8 MiB chunks, resumable on upload and streamed on download.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/json.h"

namespace zorv::fleetapi {

inline constexpr std::int64_t kChunkSize = 8388608;                 // every chunk but the last
inline constexpr std::int64_t kMaxArtifactSize = 17179869184;       // 16 GiB
inline constexpr std::int64_t kTransferVersion = 1;
inline constexpr int kTransferAttempts = 5;                         // per request
inline constexpr auto kChunkRequestTimeout = std::chrono::seconds(300);
inline constexpr auto kRetryBaseDelay = std::chrono::milliseconds(200);  // doubled per attempt
inline constexpr int kRetryJitterMillis = 200;                      // 0..199 ms added

// One progress report of an upload or download; also the payload of
// "transfer.progress".
struct TransferProgress {
  std::string phase;  // uploading, retrying-upload, uploaded, downloading, retrying-download
  std::string artifact_id;
  std::int64_t bytes = 0;
  std::int64_t total = 0;
  std::int64_t chunk = 0;
  std::int64_t retries = 0;
  std::int64_t bytes_per_second = 0;
};
void to_json(Json& j, const TransferProgress& p);
void from_json(const Json& j, TransferProgress& p);

// Waits d under ctx; throws the context's error when it ends first. Tests
// replace the real wait so that retries never sleep.
using WaitFunc = std::function<void(const Context& ctx, std::chrono::milliseconds d)>;
void realWait(const Context& ctx, std::chrono::milliseconds d);

// A chunk request answered outside 200..299: "artifact request failed (HTTP %d)".
class TransferHttpError : public Error {
 public:
  explicit TransferHttpError(int code);
  int code() const { return code_; }

 private:
  int code_;
};

// Runs op up to five times. Stops early on a transferHTTPError below 500
// other than 408 and 429, and when ctx ends (before an attempt or during a
// wait). on_retry (may be empty) gets the number of the coming retry before
// each wait. Throws the last failure or the context's error.
void retry(const Context& ctx, const std::function<void()>& op, const std::function<void(int)>& on_retry,
           const WaitFunc& wait = {});

// The stream of a download. Chunks are handed over one at a time and only
// after they were verified; the last read throws the download's failure
// ("artifact SHA-256 mismatch" included) instead of returning the end.
class TransferBody : public Reader {
 public:
  ~TransferBody() override;
  TransferBody(const TransferBody&) = delete;
  TransferBody& operator=(const TransferBody&) = delete;

  // Returns 0 at the normal end; throws the download's failure.
  std::size_t read(char* buf, std::size_t n) override;
  // Ends the download at once (an in-flight chunk request is abandoned) and
  // closes the stream; never fails.
  void close();
  // The SHA-256 (lower-case hex) of every byte handed to the reader, once
  // read() has returned the normal end, and "" before. The download has
  // checked those bytes against the artifact's digest on the way, so a
  // reader needs no pass of its own over them.
  std::string sha256();

 private:
  friend class Client;
  friend struct DownloadTask;
  TransferBody() = default;

  // Called by the download task: blocks until the reader took all of data;
  // throws when the reader closed the stream.
  void write(std::string_view data);
  // err absent: the normal end, with the digest of everything written.
  void closeWrite(std::exception_ptr err, std::string sha256 = {});

  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;
  bool has_pending_ = false;
  bool reader_closed_ = false;
  bool writer_closed_ = false;
  std::exception_ptr writer_err_;
  std::string sha256_;
  Context task_ctx_;
  std::thread task_;
};

// What DownloadArtifact returns, shaped like an HTTP reply.
struct ArtifactDownload {
  int status_code = 200;
  std::string status;
  std::int64_t content_length = 0;
  std::map<std::string, std::string> header;  // "X-Zorv-Sha256"
  std::unique_ptr<TransferBody> body;
};

}  // namespace zorv::fleetapi
