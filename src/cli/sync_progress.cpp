#include "cli/sync_progress.h"

#include <iterator>
#include <ostream>
#include <utility>

#include <fmt/format.h>

namespace zorv::cli {

namespace {

constexpr double kMiB = 1048576.0;
// Back to the start of the line, and erase what an earlier, longer line left.
constexpr const char* kRewrite = "\r";
constexpr const char* kEraseRest = "\x1b[K";

// One line of upload or download progress as plain text.
std::string plainTransfer(const fleetapi::TransferProgress& p) {
  // The last upload report carries no chunk number: it counts what the relay
  // already held. Show how many chunks the artifact has instead.
  if (p.phase == "uploaded") {
    std::int64_t chunks = (p.total + fleetapi::kChunkSize - 1) / fleetapi::kChunkSize;
    return fmt::format("{}: {}/{} bytes, {:.1f} MiB/s ({} chunks)", p.phase, p.bytes, p.total,
                       static_cast<double>(p.bytes_per_second) / kMiB, chunks);
  }
  return fmt::format("{}: {}/{} bytes, {:.1f} MiB/s (chunk {}, retries {})", p.phase, p.bytes, p.total,
                     static_cast<double>(p.bytes_per_second) / kMiB, p.chunk + 1, p.retries);
}

}  // namespace

std::string humanBytes(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

SyncProgressView::SyncProgressView(std::ostream& err, std::string client, bool terminal)
    : err_(err), client_(std::move(client)), terminal_(terminal) {}

void SyncProgressView::transfer(const fleetapi::TransferProgress& p) {
  if (!terminal_) return lasting(plainTransfer(p));
  // The daemon uploads the snapshot; the client downloads it.
  std::string what = p.phase == "downloading" ? "downloading on " + client_ : p.phase;
  int percent = p.total > 0 ? static_cast<int>(p.bytes * 100 / p.total) : 100;
  status(fmt::format("{} {:3}%  {} of {}  {}/s", what, percent, humanBytes(p.bytes), humanBytes(p.total),
                     humanBytes(p.bytes_per_second)));
}

void SyncProgressView::sync(const protocol::SyncProgress& p) {
  const char* kind = p.full ? "full" : "delta";
  if (p.phase == "waiting") return lasting(fmt::format("Waiting for the earlier sync on {} to finish...", client_));
  if (p.phase == "prepared") {
    return lasting(fmt::format("Prepared {} snapshot: {} changed, {} removed, {} compressed bytes", kind,
                               p.changed_files, p.removed_files, p.compressed_size));
  }
  if (p.phase == "preparing") {
    if (!terminal_) return lasting(fmt::format("Preparing {} snapshot: {} files, {} bytes so far", kind, p.files, p.bytes));
    return status(fmt::format("preparing {} snapshot: {} files, {}", kind, p.files, humanBytes(p.bytes)));
  }
  if (p.phase == "applying" && p.total_files > 0) {
    std::string line = fmt::format("applying on {}: {} of {} files", client_, p.files, p.total_files);
    return terminal_ ? status(line) : lasting(line);
  }
  // The client's bare phases ("downloading", "applying") only say what comes next.
  if (terminal_ && (p.phase == "downloading" || p.phase == "applying")) status(p.phase + " on " + client_);
}

void SyncProgressView::finish() {
  if (!status_shown_) return;
  err_ << "\n";
  err_.flush();
  status_shown_ = false;
}

void SyncProgressView::lasting(const std::string& text) {
  if (status_shown_) err_ << kRewrite << kEraseRest;
  status_shown_ = false;
  err_ << text << "\n";
  err_.flush();
}

void SyncProgressView::status(const std::string& text) {
  err_ << kRewrite << text << kEraseRest;
  err_.flush();
  status_shown_ = true;
}

}  // namespace zorv::cli
