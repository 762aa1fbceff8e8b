// What `zorv sync` shows on standard error while the daemon streams its
// progress: on a terminal one status line rewritten in place (percent, sizes
// in human units, rate, and how far the client got applying), otherwise one
// plain line per report, as logs and scripts read them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "fleetapi/transfer.h"
#include "protocol/sync.h"

namespace zorv::cli {

// "512 B", "1.5 KiB", "200.0 MiB", "1.2 GiB".
std::string humanBytes(std::int64_t bytes);

class SyncProgressView {
 public:
  // client: the client as the user named it ("applying on box").
  SyncProgressView(std::ostream& err, std::string client, bool terminal);
  // A failure's message then starts on a line of its own.
  ~SyncProgressView() { finish(); }
  SyncProgressView(const SyncProgressView&) = delete;
  SyncProgressView& operator=(const SyncProgressView&) = delete;

  void transfer(const fleetapi::TransferProgress& p);
  void sync(const protocol::SyncProgress& p);
  // Ends the status line, so what follows starts on a line of its own.
  void finish();

 private:
  // A line that stays; on a terminal it replaces the status line.
  void lasting(const std::string& text);
  // Terminal only: rewrites the status line.
  void status(const std::string& text);

  std::ostream& err_;
  std::string client_;
  bool terminal_;
  bool status_shown_ = false;
};

}  // namespace zorv::cli
