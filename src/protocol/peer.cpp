#include "protocol/peer.h"

#include <algorithm>

#include "core/error.h"
#include "core/scope.h"

namespace zorv::protocol {

ConnectionClosed::ConnectionClosed(std::uint16_t c, const std::string& r)
    : zorv::Error("websocket closed: status = " + std::to_string(c) + (r.empty() ? "" : " and reason = \"" + r + "\"")),
      code(c),
      reason(r) {}

Peer::Peer(std::shared_ptr<Connection> connection, std::chrono::nanoseconds write_timeout)
    : conn(std::move(connection)), write_timeout_(write_timeout) {}

void Peer::write(const Context& ctx, const Envelope& envelope) {
  {
    // Registered before the lock: it runs at once when ctx has already ended.
    auto wake = ctx.onCancel([this] {
      std::lock_guard lk(gate_mu_);
      gate_cv_.notify_all();
    });
    std::unique_lock lk(gate_mu_);
    gate_cv_.wait(lk, [&] { return !gate_taken_ || ctx.done(); });
    if (ctx.done()) std::rethrow_exception(ctx.err());
    gate_taken_ = true;
  }
  ScopeExit release([this] {
    std::lock_guard lk(gate_mu_);
    gate_taken_ = false;
    gate_cv_.notify_all();
  });
  if (ctx.done()) std::rethrow_exception(ctx.err());

  // An admitted write no longer follows its caller: half a message would
  // break the stream for everyone else.
  std::string text = encodeEnvelope(envelope);
  text.push_back('\n');
  Context write_ctx = ctx.withoutCancel().withTimeout(write_timeout_);
  try {
    conn->writeText(write_ctx, text);
  } catch (...) {
    throw wrap("failed to write JSON message", std::current_exception());
  }
}

void Peer::writeMessage(const Context& ctx, const std::string& type, const std::string& request_id,
                        const Json& payload) {
  write(ctx, newEnvelope(type, request_id, payload));
}

void Peer::writeRouted(const Context& ctx, const std::string& type, const std::string& request_id,
                       const std::string& fleet_id, const std::string& parent_id, const std::string& client_id,
                       const std::string& session_id, const Json& payload) {
  write(ctx, newRoutedEnvelope(type, request_id, fleet_id, parent_id, client_id, session_id, payload));
}

Envelope Peer::read(const Context& ctx) {
  std::string text;
  return read(ctx, text);
}

Envelope Peer::read(const Context& ctx, std::string& message) { return read(ctx, message, decodeEnvelope); }

Envelope Peer::read(const Context& ctx, std::string& message,
                    const std::function<Envelope(std::string_view)>& decode) {
  reading_.store(true);
  // The epoch moves before the flag drops, so a pending read seen with an
  // unchanged epoch is the same read.
  ScopeExit done([this] {
    read_epoch_.fetch_add(1);
    reading_.store(false);
  });

  try {
    message = conn->readMessage(ctx);
  } catch (...) {
    throw wrap("failed to read JSON message", std::current_exception());
  }
  Envelope envelope;
  try {
    envelope = decode(message);
  } catch (...) {
    auto cause = std::make_exception_ptr(wrap("failed to unmarshal JSON", std::current_exception()));
    conn->close(Context().withTimeout(kCloseTimeout), kCloseInvalidPayload, "failed to unmarshal JSON");
    throw wrap("failed to read JSON message", cause);
  }
  if (envelope.version != kVersion) throw UnsupportedVersion(envelope.version);
  return envelope;
}

std::pair<bool, std::uint64_t> Peer::readState() const { return {reading_.load(), read_epoch_.load()}; }

void Peer::keepAlive(const Context& ctx, std::function<void(const Context&)> check) {
  auto connection = conn;
  protocol::keepAlive(
      ctx, keep_alive_interval, keep_alive_timeout, [connection](const Context& c) { connection->ping(c); }, check,
      [this] { return readState(); }, [connection] { connection->closeNow(); });
}

RoutedWriter::RoutedWriter(std::shared_ptr<Peer> peer, std::string fleet_id, std::string parent_id,
                           std::string client_id, std::string session_id)
    : peer_(std::move(peer)),
      fleet_id_(std::move(fleet_id)),
      parent_id_(std::move(parent_id)),
      client_id_(std::move(client_id)),
      session_id_(std::move(session_id)) {}

void RoutedWriter::writeMessage(const Context& ctx, const std::string& type, const std::string& request_id,
                                const Json& payload) {
  peer_->writeRouted(ctx, type, request_id, fleet_id_, parent_id_, client_id_, session_id_, payload);
}

void keepAlive(const Context& ctx, std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
               const std::function<void(const Context&)>& ping, const std::function<void(const Context&)>& check,
               const std::function<std::pair<bool, std::uint64_t>()>& read_state,
               const std::function<void()>& close) {
  using Clock = Context::Clock;
  auto state = [&]() -> std::pair<bool, std::uint64_t> { return read_state ? read_state() : std::pair<bool, std::uint64_t>{true, 0}; };
  auto next = Clock::now() + interval;
  for (;;) {
    auto now = Clock::now();
    if (next > now && ctx.waitFor(next - now)) return;
    if (ctx.done()) return;
    // Ticks that were missed while a check ran are dropped, not caught up.
    next = std::max(next + interval, Clock::now());

    auto [pending, epoch] = state();
    if (!pending) continue;

    std::exception_ptr failure;
    {
      Context check_ctx = ctx.withTimeout(timeout);
      try {
        ping(check_ctx);
        if (check) check(check_ctx);
      } catch (...) {
        failure = std::current_exception();
      }
      check_ctx.cancel();
    }
    if (!failure) continue;
    if (ctx.done()) return;
    auto [still_pending, now_epoch] = state();
    // The read that was waiting got a message meanwhile: the connection lives.
    if (!still_pending || now_epoch != epoch) continue;
    close();
    throw wrap("connection health check", failure);
  }
}

}  // namespace zorv::protocol
