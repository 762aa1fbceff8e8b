// Plain TCP for forwarded connections: endpoints as host:port, a listener and
// a connection whose blocking calls run on the caller's thread (no hand-off
// to an I/O thread per read or write) and honour a Context.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"

namespace zorv::net {

struct HostPort {
  std::string host;  // a bracketed IPv6 host without its brackets
  std::string port;
};

// The standard host:port split ("[::1]:80" gives "::1" and "80"). Throws
// Error "address %s: missing port in address" and the like.
HostPort splitHostPort(std::string_view address);

// splitHostPort for a socket: the port must be decimal digits naming 0 to
// 65535, as the resolver would take 99999 for 34463. Throws Error
// "address %s: invalid port" otherwise.
HostPort splitNumericHostPort(std::string_view address);

// host:port again, with brackets around an IPv6 host.
std::string joinHostPort(std::string_view host, std::string_view port);

// A TCP socket connected to address (host:port; a host name is resolved and
// each address tried in turn) within timeout, non-blocking and without
// Nagle's delay. Throws Error "lookup <host>: <cause>", "dial tcp <address>:
// <cause>" ("i/o timeout" when the time ran out) or ctx's error.
UniqueFd dialTcp(const Context& ctx, const std::string& address, std::chrono::nanoseconds timeout);

// A connection that the process still holds when it dies is reset, never
// ended in order; close() ends it in order.
class TcpConnection {
 public:
  // Connects as dialTcp does and throws as it does.
  static std::shared_ptr<TcpConnection> connect(const Context& ctx, const std::string& address,
                                                std::chrono::nanoseconds timeout);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Reads what is there, up to n bytes, waiting for at least one; 0 at the
  // end of the stream. Throws Error on a failure or after close, ctx's error
  // when ctx ended (which closes the connection).
  std::size_t readSome(const Context& ctx, char* buf, std::size_t n);

  // Writes all of data, within timeout when given. Throws Error on a failure
  // or after close, "i/o timeout" when the time ran out (the connection is
  // then reset), ctx's error when ctx ended (which closes the connection).
  void writeAll(const Context& ctx, std::string_view data, std::optional<std::chrono::nanoseconds> timeout);

  // Writes what the socket takes at once, without waiting; returns how much
  // (0 when it is full). A failure writes nothing here and is left to the
  // next writeAll, which reports it.
  std::size_t trySend(std::string_view data) noexcept;

  // Ends both directions and releases the socket; pending and later calls
  // fail. Safe from any thread; only the first call acts.
  void close() noexcept;

  // Ends this side's stream once what was written has gone, as
  // shutdown(SHUT_WR): the peer reads the end of the stream, and reading
  // goes on. Nothing after close or reset.
  void shutdownWrite() noexcept;

  // Aborts the connection: the peer gets a reset, never an orderly end of
  // the stream, so it cannot take a cut-off stream for a whole one. Pending
  // and later calls fail as after close; only the first of close and reset
  // acts.
  void reset() noexcept;

  // host:port of this end; "" once closed.
  std::string localAddress() const;

  struct Impl;
  explicit TcpConnection(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// The address is already bound by another socket.
class AddressInUse : public zorv::Error {
 public:
  using Error::Error;
};

// A listening socket and the address it is bound to as host:port (the chosen
// port for port 0).
struct ListeningSocket {
  UniqueFd fd;
  std::string address;
  bool ipv6 = false;
};
// Listens on address (host:port; a host name is resolved and its first IPv4
// address used, else its first address). Throws Error "lookup <host>:
// <cause>", AddressInUse when another socket holds the address, or Error
// "listen tcp <address>: <cause>".
ListeningSocket listenTcp(const std::string& address);

class TcpListener {
 public:
  // Listens on address as listenTcp does. Throws as listenTcp.
  static std::unique_ptr<TcpListener> listen(const std::string& address);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The bound address as host:port (the chosen port for port 0).
  const std::string& address() const { return address_; }

  // The next connection. Throws Error once the listener is closed or
  // accepting fails, ctx's error when ctx ended.
  std::shared_ptr<TcpConnection> accept(const Context& ctx);

  // Stops listening; a waiting accept fails. Safe from any thread.
  void close() noexcept;

  struct Impl;

 private:
  TcpListener(std::shared_ptr<Impl> impl, std::string address);
  std::shared_ptr<Impl> impl_;
  std::string address_;
};

}  // namespace zorv::net
