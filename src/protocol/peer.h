// One WebSocket connection to the relay: serialised, time-bounded envelope
// writes, the owner's read loop, and a keep-alive that closes a connection
// that stopped answering while the owner waits for a message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/json.h"
#include "protocol/envelope.h"

namespace zorv::protocol {

using namespace std::chrono_literals;

// Largest inbound message either daemon accepts.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// Time one admitted write may take before the connection is given up.
inline constexpr std::chrono::nanoseconds kWriteTimeout = 30s;
// Keep-alive period while a read waits, and the budget of ping plus check.
inline constexpr std::chrono::nanoseconds kKeepAliveInterval = 30s;
inline constexpr std::chrono::nanoseconds kKeepAliveCheckTimeout = 10s;
// Time allowed for a close handshake we start before the socket is dropped.
inline constexpr std::chrono::nanoseconds kCloseTimeout = 5s;

// WebSocket close codes the peer sends.
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// A WebSocket connection, safe to call from several threads: one reader, one
// writer and one pinger at a time. websocket.h has the Beast form; tests use fakes.
class Connection {
 public:
  virtual ~Connection() = default;

  // Sends one text message. When ctx ends first the connection is dropped and
  // this throws. Throws Error on any failure.
  virtual void writeText(const Context& ctx, const std::string& message) = 0;

  // The next data message, text or binary. When ctx ends first the connection
  // is dropped. A message over the read limit fails (the connection closes
  // with 1009). Throws Error on any failure, ConnectionClosed on a close frame.
  virtual std::string readMessage(const Context& ctx) = 0;

  // Sends a ping and waits for its pong, which arrives only while a read is
  // pending. Throws ctx's error when ctx ends first (nothing is closed), Error
  // when the ping cannot be sent.
  virtual void ping(const Context& ctx) = 0;

  // Drops the socket without a close handshake: a pending read and every
  // later call fail. Idempotent; never throws.
  virtual void closeNow() noexcept = 0;

  // Sends a close frame with code and reason, waits for the answer until ctx
  // ends, then drops the socket. Never throws.
  virtual void close(const Context& ctx, std::uint16_t code, const std::string& reason) noexcept = 0;
};

// The far side closed the connection with a close frame.
class ConnectionClosed : public zorv::Error {
 public:
  ConnectionClosed(std::uint16_t code, const std::string& reason);
  std::uint16_t code;
  std::string reason;
};

// The reply channel of operation handlers.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;

  // Writes one envelope of the type with the request id and payload. Throws
  // the caller's context error when it ended before the write was admitted,
  // "failed to write JSON message: <cause>" when the write fails.
  virtual void writeMessage(const Context& ctx, const std::string& type, const std::string& request_id,
                            const Json& payload) = 0;

  // The same for any record; throws "marshal %s payload: <cause>" without writing
  // when the record cannot be encoded.
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, Json>)
  void writeMessage(const Context& ctx, const std::string& type, const std::string& request_id, const T& payload) {
    writeMessage(ctx, type, request_id, *newEnvelope(type, request_id, payload).payload);
  }
};

class Peer : public MessageWriter {
 public:
  explicit Peer(std::shared_ptr<Connection> connection, std::chrono::nanoseconds write_timeout = kWriteTimeout);

  // The connection; the owner closes it when its session ends.
  const std::shared_ptr<Connection> conn;

  // Keep-alive timing; tests shorten it.
  std::chrono::nanoseconds keep_alive_interval = kKeepAliveInterval;
  std::chrono::nanoseconds keep_alive_timeout = kKeepAliveCheckTimeout;

  // Writes the envelope as one message once the write gate is free. A caller
  // whose context ends before admission writes nothing and gets the context's
  // error; an admitted write runs to the end, bounded by the write timeout
  // alone (a timeout drops the connection). Failures: "failed to write JSON
  // message: <cause>".
  void write(const Context& ctx, const Envelope& envelope);

  using MessageWriter::writeMessage;
  // A plain envelope (no routing identifiers).
  void writeMessage(const Context& ctx, const std::string& type, const std::string& request_id,
                    const Json& payload) override;

  // An envelope stamped with the four routing identifiers.
  void writeRouted(const Context& ctx, const std::string& type, const std::string& request_id,
                   const std::string& fleet_id, const std::string& parent_id, const std::string& client_id,
                   const std::string& session_id, const Json& payload);
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, Json>)
  void writeRouted(const Context& ctx, const std::string& type, const std::string& request_id,
                   const std::string& fleet_id, const std::string& parent_id, const std::string& client_id,
                   const std::string& session_id, const T& payload) {
    writeRouted(ctx, type, request_id, fleet_id, parent_id, client_id, session_id,
                *newEnvelope(type, request_id, payload).payload);
  }

  // The next envelope; one reader at a time. Ending ctx drops the connection.
  // Throws "failed to read JSON message: <cause>" (a message that is not a JSON
  // envelope also closes the connection with 1007) or UnsupportedVersion.
  Envelope read(const Context& ctx);
  // The same, keeping the message as it came in text.
  Envelope read(const Context& ctx, std::string& text);
  // The same with the text decoded by decode, which throws as decodeEnvelope
  // does: for a reader that needs less of the envelope than all of it.
  Envelope read(const Context& ctx, std::string& text, const std::function<Envelope(std::string_view)>& decode);

  // Runs the keep-alive until ctx ends (returns normally) or until a check
  // failed on a read that stayed pending, which drops the connection and
  // throws "connection health check: <cause>". check may be empty.
  void keepAlive(const Context& ctx, std::function<void(const Context&)> check);

  // Whether a read is pending and how many reads have ended.
  std::pair<bool, std::uint64_t> readState() const;

 private:
  std::chrono::nanoseconds write_timeout_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_taken_ = false;
  std::atomic<bool> reading_{false};
  std::atomic<std::uint64_t> read_epoch_{0};
};

// Replies within one bound claim: every envelope carries its four identifiers.
class RoutedWriter : public MessageWriter {
 public:
  RoutedWriter(std::shared_ptr<Peer> peer, std::string fleet_id, std::string parent_id, std::string client_id,
               std::string session_id);

  using MessageWriter::writeMessage;
  // Throws as Peer::Write.
  void writeMessage(const Context& ctx, const std::string& type, const std::string& request_id,
                    const Json& payload) override;

  const std::string& fleetID() const { return fleet_id_; }
  const std::string& parentID() const { return parent_id_; }
  const std::string& clientID() const { return client_id_; }
  const std::string& sessionID() const { return session_id_; }

 private:
  std::shared_ptr<Peer> peer_;
  std::string fleet_id_;
  std::string parent_id_;
  std::string client_id_;
  std::string session_id_;
};

// The keep-alive loop with every dependency passed in. Every interval it
// checks whether a read is pending; if so it pings and then runs check (may be
// empty) under one timeout. A failure is ignored when ctx has ended (returns)
// or when the read that was pending has ended meanwhile; otherwise close runs
// and this throws "connection health check: <cause>". read_state may be empty
// (a read then counts as always pending).
void keepAlive(const Context& ctx, std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
               const std::function<void(const Context&)>& ping, const std::function<void(const Context&)>& check,
               const std::function<std::pair<bool, std::uint64_t>()>& read_state,
               const std::function<void()>& close);

}  // namespace zorv::protocol
