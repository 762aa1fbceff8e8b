// Opening the relay WebSocket with Boost.Beast. Callers use the blocking
// Connection calls, which do their socket work on the calling thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "protocol/peer.h"

namespace zorv::protocol {

// A handshake that never completes fails like any other dial, so the owner's
// reconnect loop takes over instead of hanging.
inline constexpr std::chrono::nanoseconds kHandshakeTimeout = 30s;
// How much of a refused handshake's body is kept.
inline constexpr std::size_t kMaxHandshakeErrorBody = 1024;
// Frame size of outgoing messages. Beast cuts a message into frames of its
// write buffer (4 KiB unless told), each a write of its own; an envelope of
// forwarded bytes (about 44 KiB) then takes eleven.
inline constexpr std::size_t kWriteBufferBytes = 64 * 1024;

struct DialOptions {
  // Extra request headers, e.g. {"Authorization", "Bearer <credential>"}.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::nanoseconds handshake_timeout = kHandshakeTimeout;
  std::size_t read_limit = kMaxMessageBytes;
  // A PEM file of trusted CAs used instead of the system trust store (wss).
  std::string ca_file{};
};

// The server answered the upgrade with an HTTP status other than 101.
class HandshakeError : public zorv::Error {
 public:
  HandshakeError(int status, std::string body);
  int status;
  // The first kMaxHandshakeErrorBody bytes of the reply's body.
  std::string body;
};

// Opens a WebSocket to url ("ws://host:port/path"; "wss://" with TLS
// verified against the system's trust store, or options.ca_file). Throws "failed to WebSocket
// dial: <cause>" around a HandshakeError when the server refused the upgrade, or
// around the transport failure; a handshake that takes longer than
// handshake_timeout fails the same way ("websocket handshake timed out after
// 30s"). ctx ending aborts the dial with ctx's error as cause.
std::shared_ptr<Connection> dial(const Context& ctx, const std::string& url, const DialOptions& options = {});

}  // namespace zorv::protocol
