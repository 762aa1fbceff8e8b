// The parent's one relay connection: dialing and redialing with back-off,
// the "hello" that announces this parent and its repositories, the health
// checks, and writing routed envelopes while it is up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "core/time.h"
#include "parent/options.h"
#include "parent/pending.h"
#include "protocol/peer.h"

namespace zorv::parent {

// Bytes of a refused handshake's body that make its error text.
inline constexpr std::size_t kHandshakeBodyLimit = 4096;
// Time allowed for the closing handshake at shutdown.
inline constexpr std::chrono::nanoseconds kCloseHandshakeTimeout = 5s;
// Only words whose operations this daemon carries.
inline constexpr std::string_view kCapabilities[] = {"claim", "sync", "exec", "jobs", "files", "forward", "desktop"};

// One ended relay connection: how long its read loop lasted and why it ended.
struct Attempt {
  std::chrono::nanoseconds duration{0};
  std::exception_ptr error;
};

class RelayLink {
 public:
  // Every envelope read goes to receive, on the read loop's thread; when a
  // connection ends, every waiter of pending is ended.
  RelayLink(const DaemonBasics& basics, std::string credential, PendingTable& pending,
            std::function<void(protocol::Envelope)> receive);

  // Connects, reads and reconnects until ctx ends or close is called;
  // every attempt logs its own failure.
  void run(const Context& ctx);
  // Sends the closing handshake on the connection, if one is up; run
  // connects no more.
  void close();

  // Writes one routed envelope with this parent's fleet and parent
  // identifiers. Throws "parent is not connected to the ZORV relay" or the
  // peer's failure.
  void send(const Context& ctx, const std::string& client_id, const std::string& session_id, const std::string& type,
            const std::string& request_id, const Json& payload);

  struct Status {
    bool connected = false;
    Time connected_at;
  };
  Status status() const;

 private:
  Attempt connectOnce(const Context& ctx);
  // Throws "refresh repository registry: <cause>" or the write's failure.
  void sendHello(const Context& ctx, protocol::Peer& peer);
  void refreshHello(const Context& ctx, const std::shared_ptr<protocol::Peer>& peer);

  const DaemonBasics& basics_;
  const std::string credential_;
  PendingTable& pending_;
  const std::function<void(protocol::Envelope)> receive_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<protocol::Peer> peer_;
  Time connected_at_;
  bool closing_ = false;
};

}  // namespace zorv::parent
