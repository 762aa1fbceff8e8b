#include "fleetapi/transfer.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/text.h"

namespace zorv::fleetapi {
namespace {

const char* const kClosedPipe = "io: read/write on closed pipe";

int jitterMillis() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, kRetryJitterMillis - 1)(gen);
}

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

}  // namespace zorv::fleetapi
