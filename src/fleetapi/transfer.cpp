#include "fleetapi/transfer.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <random>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/text.h"
#include "fleetapi/client.h"

namespace zorv::fleetapi {
namespace {

const RE2& artifactPathPattern() {
  static const RE2 kRe("^/v12/artifacts/artifact_[A-Za-z0-9_-]+$");
  return kRe;
}

const char* const kClosedPipe = "io: read/write on closed pipe";

// The relay's record of an artifact (allocation and manifest replies).
struct TransferManifest {
  std::string id;
  std::string upload_path;
  std::int64_t size = 0;
  std::string sha256;
  std::int64_t chunk_size = 0;
  std::map<std::string, std::string> chunks;  // decimal index -> hex digest
};

void from_json(const Json& j, TransferManifest& m) {
  JsonReader(j, "transferManifest")
      .get("id", m.id)
      .get("upload_path", m.upload_path)
      .get("size", m.size)
      .get("sha256", m.sha256)
      .get("chunk_size", m.chunk_size)
      .get("chunks", m.chunks);
}

int jitterMillis() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, kRetryJitterMillis - 1)(gen);
}

std::int64_t rate(std::int64_t bytes, Context::Clock::time_point start) {
  double secs = std::chrono::duration<double>(Context::Clock::now() - start).count();
  if (secs <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<double>(bytes) / secs);
}

std::int64_t chunkCount(std::int64_t size) { return (size + kChunkSize - 1) / kChunkSize; }

}  // namespace

void to_json(Json& j, const TransferProgress& p) {
  j = Json::object();
  put(j, "phase", p.phase);
  put(j, "artifact_id", p.artifact_id);
  put(j, "bytes", p.bytes);
  put(j, "total", p.total);
  put(j, "chunk", p.chunk);
  put(j, "retries", p.retries);
  put(j, "bytes_per_second", p.bytes_per_second);
}

void from_json(const Json& j, TransferProgress& p) {
  JsonReader(j, "TransferProgress")
      .get("phase", p.phase)
      .get("artifact_id", p.artifact_id)
      .get("bytes", p.bytes)
      .get("total", p.total)
      .get("chunk", p.chunk)
      .get("retries", p.retries)
      .get("bytes_per_second", p.bytes_per_second);
}

void realWait(const Context& ctx, std::chrono::milliseconds d) {
  if (!sleepFor(ctx, d)) ctx.throwIfDone();
}

TransferHttpError::TransferHttpError(int code)
    : Error(fmt::format("artifact request failed (HTTP {})", code)), code_(code) {}

void retry(const Context& ctx, const std::function<void()>& op, const std::function<void(int)>& on_retry,
           const WaitFunc& wait) {
  for (int k = 0; k < kTransferAttempts; ++k) {
    ctx.throwIfDone();
    try {
      op();
      return;
    } catch (...) {
      auto err = std::current_exception();
      if (const auto* h = as<TransferHttpError>(err); h && h->code() < 500 && h->code() != 408 && h->code() != 429) {
        throw;
      }
      if (k == kTransferAttempts - 1) throw;
      if (on_retry) on_retry(k + 1);
      auto delay = kRetryBaseDelay * (1 << k) + std::chrono::milliseconds(jitterMillis());
      if (wait) {
        wait(ctx, delay);
      } else {
        realWait(ctx, delay);
      }
    }
  }
}

// --- the download stream ---------------------------------------------------

TransferBody::~TransferBody() {
  close();
  if (task_.joinable()) task_.join();
}

std::size_t TransferBody::read(char* buf, std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return has_pending_ || writer_closed_ || reader_closed_; });
  if (reader_closed_) throw Error(kClosedPipe);
  if (has_pending_) {
    std::size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.remove_prefix(k);
    if (pending_.empty()) {
      has_pending_ = false;
      cv_.notify_all();
    }
    return k;
  }
  if (writer_err_) std::rethrow_exception(writer_err_);
  return 0;
}

void TransferBody::close() {
  task_ctx_.cancel();
  std::lock_guard lock(mu_);
  reader_closed_ = true;
  cv_.notify_all();
}

void TransferBody::write(std::string_view data) {
  std::unique_lock lock(mu_);
  if (reader_closed_) throw Error(kClosedPipe);
  pending_ = data;
  has_pending_ = !data.empty();
  cv_.notify_all();
  cv_.wait(lock, [&] { return !has_pending_ || reader_closed_; });
  if (has_pending_) {
    has_pending_ = false;
    pending_ = {};
    throw Error(kClosedPipe);
  }
}

void TransferBody::closeWrite(std::exception_ptr err, std::string sha256) {
  std::lock_guard lock(mu_);
  writer_closed_ = true;
  writer_err_ = std::move(err);
  if (!writer_err_) sha256_ = std::move(sha256);
  cv_.notify_all();
}

std::string TransferBody::sha256() {
  std::lock_guard lock(mu_);
  return writer_closed_ && !has_pending_ && !writer_err_ ? sha256_ : std::string();
}

// --- requests ----------------------------------------------------------------

void Client::wait(const Context& ctx, std::chrono::milliseconds d) const {
  if (retry_wait) {
    retry_wait(ctx, d);
  } else {
    realWait(ctx, d);
  }
}

std::string Client::transferRequest(const Context& ctx, std::string_view method, std::string_view path,
                                    std::string_view body, std::string_view chunk_sha256) const {
  std::string reply;
  reply.resize(transferExchange(ctx, method, path, body, chunk_sha256, reply, nullptr));
  return reply;
}

std::size_t Client::transferExchange(const Context& ctx, std::string_view method, std::string_view path,
                                     std::string_view body, std::string_view chunk_sha256, std::string& room,
                                     Sha256* digest) const {
  if (!http_) throw Error("relay client is not configured");
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = base_url + std::string(path);
  if (method != "GET") req.body = body;
  req.headers.emplace_back("Authorization", "Bearer " + credential);
  if (method == "PUT") {
    req.headers.emplace_back("X-ZORV-SHA256", std::string(chunk_sha256));
    req.headers.emplace_back("Content-Type", "application/octet-stream");
  }
  req.timeout = chunk_timeout;
  auto resp = http_->open(ctx, req);
  if (resp->status() < 200 || resp->status() > 299) throw TransferHttpError(resp->status());
  // The room keeps its size between chunks: a buffer that shrank and grew
  // again would be filled in fresh pages every time.
  std::size_t limit = static_cast<std::size_t>(kChunkSize) + 1;
  try {
    // A short reply (a stored chunk's acknowledgement) needs little room.
    std::string length = resp->header("Content-Length");
    if (!length.empty()) {
      auto announced = std::stoull(length);
      if (announced < limit) limit = static_cast<std::size_t>(announced) + 1;
    }
  } catch (...) {
  }
  if (room.size() < limit) room.resize(limit);
  std::size_t have = 0;
  while (have < limit) {
    std::size_t n = resp->read(room.data() + have, limit - have);
    if (n == 0) break;
    if (digest) digest->update(room.data() + have, n);
    have += n;
  }
  if (have > static_cast<std::size_t>(kChunkSize)) throw Error("artifact response exceeds chunk limit");
  return have;
}

std::string Client::uploadArtifact(const Context& ctx, const std::string& session_id, const std::string& request_id,
                                   const std::string& client_id, const std::string& kind, Reader& source,
                                   std::int64_t size, const std::string& sha256) const {
  if (size < 0 || size > kMaxArtifactSize) throw Error("artifact must be between 0 and 16 GiB");
  WaitFunc waiter = [this](const Context& c, std::chrono::milliseconds d) { wait(c, d); };

  Json alloc = Json::object();
  alloc["client_id"] = client_id;
  alloc["kind"] = kind;
  alloc["request_id"] = request_id;
  alloc["session_id"] = session_id;
  alloc["sha256"] = sha256;
  alloc["size"] = size;
  alloc["transfer_version"] = kTransferVersion;
  TransferManifest m;
  retry(ctx, [&] {
    m = TransferManifest{};
    json(ctx, "POST", "/v12/artifacts", &alloc, into(m));
  }, {}, waiter);
  if (!RE2::FullMatch(m.upload_path, artifactPathPattern()) || m.chunk_size != kChunkSize) {
    throw Error("relay does not support chunked transfers; upgrade relay and ZORV apps together");
  }

  const auto start = Context::Clock::now();
  std::int64_t sent = 0;
  Sha256 whole;
  auto progress_of = [&](const char* phase, std::int64_t chunk, std::int64_t bytes, std::int64_t retries) {
    report(TransferProgress{phase, m.id, bytes, size, chunk, retries, rate(bytes, start)});
  };
  // Two chunk buffers: while one is sent, the next is read and hashed into
  // the other, and, side by side with that, the whole digest takes in the
  // one being sent.
  const std::size_t room = static_cast<std::size_t>(std::min(size, kChunkSize));
  std::string bufs[2] = {std::string(room, '\0'), std::string(size > kChunkSize ? room : 0, '\0')};
  struct Prepared {
    std::string_view data;
    std::string digest;
  };
  auto prepare = [&](std::int64_t index) {
    std::string& buf = bufs[index % 2];
    std::size_t n = static_cast<std::size_t>(std::min(size - index * kChunkSize, kChunkSize));
    readFull(source, buf.data(), n);
    std::string_view data(buf.data(), n);
    return Prepared{data, sha256Hex(data)};
  };
  Prepared next;
  if (size > 0) next = prepare(0);
  for (std::int64_t i = 0; sent < size; ++i) {
    const Prepared chunk = std::move(next);
    const bool more = sent + static_cast<std::int64_t>(chunk.data.size()) < size;
    // Both only read the chunk being sent; only the first writes, into the
    // other buffer.
    std::future<void> ahead;
    if (more) ahead = std::async(std::launch::async, [&] { next = prepare(i + 1); });
    auto summed = std::async(std::launch::async, [&] { whole.update(chunk.data); });
    auto settle = [&] {
      summed.wait();
      if (ahead.valid()) ahead.wait();
    };
    auto held = m.chunks.find(std::to_string(i));
    if (held == m.chunks.end() || held->second != chunk.digest) {
      try {
        retry(ctx, [&] {
          transferRequest(ctx, "PUT", m.upload_path + "?chunk=" + std::to_string(i), chunk.data, chunk.digest);
        }, [&](int r) { progress_of("retrying-upload", i, sent, r); }, waiter);
      } catch (...) {
        settle();
        throw wrap(fmt::format("transfer {} interrupted at chunk {}; retry to resume", m.id, i),
                   std::current_exception());
      }
    }
    summed.get();
    if (ahead.valid()) ahead.get();
    sent += static_cast<std::int64_t>(chunk.data.size());
    progress_of("uploading", i, sent, 0);
  }
  if (whole.finishHex() != sha256) throw Error("source changed during transfer: archive SHA-256 mismatch");
  retry(ctx, [&] { transferRequest(ctx, "POST", m.upload_path + "?complete=1", {}, {}); }, {}, waiter);
  progress_of("uploaded", static_cast<std::int64_t>(m.chunks.size()), size, 0);
  return m.id;
}

struct DownloadTask {
  static void run(Client client, Context ctx, std::string path, TransferManifest m, TransferBody* body) {
    try {
      WaitFunc waiter = [&client](const Context& c, std::chrono::milliseconds d) { client.wait(c, d); };
      const auto start = Context::Clock::now();
      std::int64_t received = 0;
      Sha256 whole;
      // Two rooms: the next chunk is fetched into one while the whole
      // digest still takes in the other.
      std::string rooms[2];
      std::future<void> summing;  // the whole digest's update with the chunk before
      for (std::int64_t i = 0; received < m.size; ++i) {
        const std::int64_t expected = std::min(m.size - received, kChunkSize);
        const std::string& want = m.chunks[std::to_string(i)];
        std::string& room = rooms[i % 2];
        std::string_view data;
        retry(ctx, [&] {
          // The chunk is hashed as it arrives rather than in a second pass.
          Sha256 digest;
          std::size_t got = client.transferExchange(ctx, "GET", path + "?chunk=" + std::to_string(i), {}, {}, room,
                                                    &digest);
          if (static_cast<std::int64_t>(got) != expected || digest.finishHex() != want) {
            throw Error("artifact chunk integrity mismatch");
          }
          data = std::string_view(room.data(), got);
        }, [&](int r) {
          client.report(TransferProgress{"retrying-download", m.id, received, m.size, i, r, rate(received, start)});
        }, waiter);
        body->write(data);
        // In order, one chunk at a time; the room it reads is filled again
        // only after the next chunk's update has begun, which waits for it.
        if (summing.valid()) summing.get();
        summing = std::async(std::launch::async, [&whole, data] { whole.update(data); });
        received += expected;
        client.report(TransferProgress{"downloading", m.id, received, m.size, i, 0, rate(received, start)});
      }
      if (summing.valid()) summing.get();
      std::string sha256 = whole.finishHex();
      if (sha256 != m.sha256) throw Error("artifact SHA-256 mismatch");
      body->closeWrite(nullptr, std::move(sha256));
    } catch (...) {
      body->closeWrite(std::current_exception());
    }
    ctx.cancel();
  }
};

ArtifactDownload Client::downloadArtifact(const Context& ctx, std::string_view path) const {
  if (!RE2::FullMatch(path, artifactPathPattern())) throw Error("invalid bound artifact path");
  WaitFunc waiter = [this](const Context& c, std::chrono::milliseconds d) { wait(c, d); };
  TransferManifest m;
  retry(ctx, [&] {
    m = TransferManifest{};
    json(ctx, "GET", std::string(path) + "?manifest=1", nullptr, into(m));
  }, {}, waiter);
  if (m.chunk_size != kChunkSize || m.size < 0 || m.size > kMaxArtifactSize ||
      static_cast<std::int64_t>(m.chunks.size()) != chunkCount(m.size)) {
    throw Error("invalid chunk manifest; upgrade relay and ZORV apps together");
  }
  ArtifactDownload d;
  d.content_length = m.size;
  d.header["X-Zorv-Sha256"] = m.sha256;
  d.body.reset(new TransferBody());
  d.body->task_ctx_ = ctx.child();
  d.body->task_ = std::thread(&DownloadTask::run, *this, d.body->task_ctx_, std::string(path), std::move(m),
                              d.body.get());
  return d;
}

}  // namespace zorv::fleetapi
