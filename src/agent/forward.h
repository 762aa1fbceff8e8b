// The client's side of a port forward: one loopback TCP connection per
// "forward.open", its bytes carried as "forward.data" both ways.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/forward_writer.h"
#include "net/loopback.h"
#include "net/tcp.h"
#include "protocol/sync.h"

namespace zorv::agent {

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds kForwardDialTimeout = 10s;
inline constexpr std::size_t kMaxForwardsPerSession = 16;
inline constexpr std::size_t kForwardReadBytes = 32768;
// The "forward.close" sent after a failed local write.
inline constexpr std::chrono::nanoseconds kForwardCloseSendTimeout = 2s;

class SessionLink;

// The end of a forward that the client dials: a port number, refused in
// the words of the "error" that answers "forward.open".
inline constexpr net::LoopbackEndpointRule kForwardEndpointRule{
    "parse loopback endpoint {}", "forward endpoint port must be between 1 and 65535",
    "forward endpoints must use a loopback host", true};

// The forwards of one session, on its read loop.
class ForwardHandler {
 public:
  explicit ForwardHandler(SessionLink& session) : session_(session) {}
  ForwardHandler(const ForwardHandler&) = delete;
  ForwardHandler& operator=(const ForwardHandler&) = delete;

  // "forward.open": checks the endpoint, dials it (up to 10 s), enters the
  // forward and answers "forward.opened", or "error".
  void openForward(const std::string& request_id, const protocol::ForwardOpen& req);
  // "forward.data": queues the bytes for the local service; an unknown
  // connection is answered with "error", a refused packet aborts the forward.
  void writeForward(const std::string& request_id, const protocol::ForwardData& req);
  // "forward.close": without error the parent's side has ended, and the
  // service's stream ends once what waits for it is delivered, while the
  // service's bytes still go to the parent; the forward ends when the
  // service has ended its side too. With an error the forward is aborted
  // and the service's connection reset. An unknown identifier is ignored.
  // Writes nothing.
  void closeForward(const std::string& connection_id, const std::string& error);

  // How many forwards are open.
  std::size_t count() const;
  // Resets every forward: the session ends.
  void closeAll();
  // Resets every forward for reason, which goes to the parent with each
  // forward's "forward.close"; returns how many were open.
  std::size_t resetAll(const std::string& reason);

 private:
  // The forward of the identifier, or none.
  std::shared_ptr<ForwardConnection> findForward(const std::string& connection_id) const;
  // Takes the forward out of the table, but only when the table still holds
  // `only` (when given); nothing when it is not there.
  std::shared_ptr<ForwardConnection> takeForward(const std::string& connection_id, const ForwardConnection* only);
  // The reader task of one forward: local bytes out as "forward.data", then
  // "forward.close" without error at the service's end of the stream and,
  // when bytes were dropped either way, one with the reason; the forward
  // leaves the table once both sides have ended or it was aborted.
  void pumpForward(const std::string& request_id, const std::string& id,
                   const std::shared_ptr<net::TcpConnection>& conn, const std::shared_ptr<ForwardConnection>& writer);

  SessionLink& session_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ForwardConnection>> forwards_;
  std::shared_ptr<ByteBudget> budget_;  // made with the first forward
};

}  // namespace zorv::agent
