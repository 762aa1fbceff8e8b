#include "net/tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/fd.h"
#include "net/poll.h"
#include "net/shared_io.h"

namespace zorv::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

const char* kClosedMessage = "use of closed network connection";
const char* kTimeoutMessage = "i/o timeout";

std::string systemMessage(int err) { return error_code(err, boost::system::system_category()).message(); }

// Forwarded bytes go on as they come, as the program on the other side wrote them.
void noDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A connection the process still holds when it dies is reset by the
// system, not ended in order: the peer must not take a stream that stopped
// with the process for a whole one. An orderly close lifts this first.
void resetOnExit(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::string localText(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  tcp::endpoint ep;
  if (len > ep.capacity()) return "";
  std::memcpy(ep.data(), &addr, len);
  ep.resize(len);
  return endpointText(ep);
}

// Waits on fd alone; close() wakes it through shutdown(2). Returns false
// when the deadline came first.
bool waitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  pollfd p{fd, events, 0};
  return pollUntil(std::span<pollfd>(&p, 1), deadline);
}

}  // namespace

HostPort splitHostPort(std::string_view address) {
  auto fail = [&](const char* why) { return zorv::Error("address " + std::string(address) + ": " + why); };
  HostPort hp;
  if (!address.empty() && address[0] == '[') {
    auto end = address.find(']');
    if (end == std::string_view::npos) throw fail("missing ']' in address");
    if (end + 1 == address.size()) throw fail("missing port in address");
    if (address[end + 1] != ':') throw fail("unexpected ']' in address");
    hp.host = std::string(address.substr(1, end - 1));
    hp.port = std::string(address.substr(end + 2));
    if (hp.port.find_first_of("[]") != std::string::npos) throw fail("unexpected ']' in address");
    return hp;
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) throw fail("missing port in address");
  hp.host = std::string(address.substr(0, colon));
  hp.port = std::string(address.substr(colon + 1));
  if (hp.host.find(':') != std::string::npos) throw fail("too many colons in address");
  if (hp.host.find_first_of("[]") != std::string::npos || hp.port.find_first_of("[]") != std::string::npos) {
    throw fail("unexpected '[' in address");
  }
  return hp;
}

HostPort splitNumericHostPort(std::string_view address) {
  HostPort hp = splitHostPort(address);
  const bool digits = !hp.port.empty() && hp.port.size() <= 5 && hp.port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(hp.port) > 65535) throw zorv::Error("address " + std::string(address) + ": invalid port");
  return hp;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // fmt, which GCC 12 does not misread as an overlapping copy.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// --- dialing ------------------------------------------------------------------------

namespace {

// The addresses of host:port; ctx ending abandons the lookup.
tcp::resolver::results_type resolve(const Context& ctx, const HostPort& hp) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>();
  auto resolver = std::make_shared<tcp::resolver>(sharedIoContext());
  resolver->async_resolve(hp.host, hp.port, tcp::resolver::numeric_service,
                          [lookup, resolver](error_code ec, tcp::resolver::results_type results) {
                            std::lock_guard lock(lookup->mu);
                            lookup->done = true;
                            lookup->ec = ec;
                            lookup->results = std::move(results);
                            lookup->cv.notify_all();
                          });
  auto reg = ctx.onCancel([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->done || ctx.done(); });
  if (!lookup->done) {
    asio::post(resolver->get_executor(), [resolver] { resolver->cancel(); });
    std::rethrow_exception(ctx.err());
  }
  if (lookup->ec) throw zorv::Error("lookup " + hp.host + ": " + lookup->ec.message());
  return lookup->results;
}

}  // namespace

UniqueFd dialTcp(const Context& ctx, const std::string& address, std::chrono::nanoseconds timeout) {
  HostPort hp = splitNumericHostPort(address);
  const Context dial_ctx = ctx.withTimeout(timeout);
  auto timedOut = [&] { return zorv::Error("dial tcp " + address + ": " + kTimeoutMessage); };
  tcp::resolver::results_type results;
  try {
    results = resolve(dial_ctx, hp);
  } catch (...) {
    if (!ctx.done() && dial_ctx.done()) throw timedOut();
    throw;
  }
  std::string failure = "no addresses";
  for (const auto& r : results) {
    const tcp::endpoint ep = r.endpoint();
    UniqueFd fd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      failure = systemMessage(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      err = errno;
      if (err == EINPROGRESS || err == EINTR) {
        // Ending the dial shuts the socket down, which wakes the wait.
        const int raw = fd.get();
        auto reg = dial_ctx.onCancel([raw] { ::shutdown(raw, SHUT_RDWR); });
        waitFor(fd.get(), POLLOUT, std::nullopt);
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (ctx.done()) std::rethrow_exception(ctx.err());
    if (dial_ctx.done()) throw timedOut();
    if (err != 0) {
      failure = systemMessage(err);
      continue;
    }
    noDelay(fd.get());
    return fd;
  }
  throw zorv::Error("dial tcp " + address + ": " + failure);
}

// --- connection ------------------------------------------------------------------

// The socket is non-blocking and every call runs its system calls on the
// caller's thread. close() only shuts the socket down, which wakes whoever
// waits on it; the descriptor itself goes with the last owner, so it is never
// reused under a waiting call.
struct TcpConnection::Impl {
  explicit Impl(UniqueFd f) : fd(std::move(f)) {}

  UniqueFd fd;
  std::atomic<bool> closed{false};
  std::string local;
  bool drained = false;  // the last read took all there was; the reader's own

  void close() {
    if (closed.exchange(true)) return;
    linger l{0, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd.get(), SHUT_RDWR);
  }

  // Linger 0 and a disconnect (connect to AF_UNSPEC) send the reset at once
  // and wake every waiter, while the descriptor stays with its owners.
  void reset() {
    if (closed.exchange(true)) return;
    linger l{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    if (::connect(fd.get(), &unspec, sizeof unspec) != 0) ::shutdown(fd.get(), SHUT_RD);
  }

  [[noreturn]] void fail(const Context& ctx, int err) {
    if (ctx.done()) std::rethrow_exception(ctx.err());
    if (closed) throw zorv::Error(kClosedMessage);
    throw zorv::Error(systemMessage(err));
  }
};

TcpConnection::TcpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConnection::~TcpConnection() { close(); }

std::shared_ptr<TcpConnection> TcpConnection::connect(const Context& ctx, const std::string& address,
                                                      std::chrono::nanoseconds timeout) {
  auto s = std::make_shared<Impl>(dialTcp(ctx, address, timeout));
  resetOnExit(s->fd.get());
  s->local = localText(s->fd.get());
  return std::make_shared<TcpConnection>(s);
}

std::size_t TcpConnection::readSome(const Context& ctx, char* buf, std::size_t n) {
  auto s = impl_;
  if (s->closed) throw zorv::Error(kClosedMessage);
  auto reg = ctx.onCancel([s] { s->close(); });
  // After a read that took all there was, the socket is waited for first:
  // asking it at once would, as a rule, only be told to wait.
  if (s->drained) waitFor(s->fd.get(), POLLIN, std::nullopt);
  for (;;) {
    ssize_t got = ::recv(s->fd.get(), buf, n, 0);
    if (got > 0) {
      s->drained = static_cast<std::size_t>(got) < n;
      return static_cast<std::size_t>(got);
    }
    if (got == 0) {
      // A shut-down socket reads as the end of the stream: that was us.
      if (s->closed) s->fail(ctx, ECONNABORTED);
      return 0;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      s->fail(ctx, err);
    }
    waitFor(s->fd.get(), POLLIN, std::nullopt);
  }
}

void TcpConnection::writeAll(const Context& ctx, std::string_view data,
                             std::optional<std::chrono::nanoseconds> timeout) {
  auto s = impl_;
  if (s->closed) throw zorv::Error(kClosedMessage);
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout);
  auto reg = ctx.onCancel([s] { s->close(); });
  while (!data.empty()) {
    ssize_t put = ::send(s->fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (put > 0) {
      data.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    int err = put == 0 ? EPIPE : errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) s->fail(ctx, err);
    if (!waitFor(s->fd.get(), POLLOUT, deadline)) {
      // Part of the data may be out: the stream is of no further use, and
      // the peer must not take what it got for all of it.
      s->reset();
      if (ctx.done()) std::rethrow_exception(ctx.err());
      throw zorv::Error(kTimeoutMessage);
    }
  }
  if (s->closed) s->fail(ctx, ECONNABORTED);
}

std::size_t TcpConnection::trySend(std::string_view data) noexcept {
  if (impl_->closed || data.empty()) return 0;
  for (;;) {
    ssize_t put = ::send(impl_->fd.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EINTR) return 0;
  }
}

void TcpConnection::close() noexcept { impl_->close(); }

void TcpConnection::reset() noexcept { impl_->reset(); }

void TcpConnection::shutdownWrite() noexcept {
  if (!impl_->closed) ::shutdown(impl_->fd.get(), SHUT_WR);
}

std::string TcpConnection::localAddress() const { return impl_->closed ? "" : impl_->local; }

// --- listener ----------------------------------------------------------------------

struct TcpListener::Impl {
  explicit Impl(UniqueFd f) : fd(std::move(f)) {}

  UniqueFd fd;
  std::atomic<bool> closed{false};

  // A shut-down listening socket refuses new connections and wakes a waiting
  // accept; the port is released with the descriptor.
  void close() {
    if (closed.exchange(true)) return;
    ::shutdown(fd.get(), SHUT_RDWR);
  }
};

TcpListener::TcpListener(std::shared_ptr<Impl> impl, std::string address)
    : impl_(std::move(impl)), address_(std::move(address)) {}

TcpListener::~TcpListener() { close(); }

ListeningSocket listenTcp(const std::string& address) {
  HostPort hp = splitNumericHostPort(address);
  error_code ec;
  tcp::resolver resolver(sharedIoContext());
  auto results = resolver.resolve(hp.host, hp.port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) throw zorv::Error("lookup " + hp.host + ": " + (ec ? ec.message() : "no addresses"));
  tcp::endpoint ep = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  tcp::acceptor a(sharedIoContext());
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  ListeningSocket l;
  if (!ec) l.address = endpointText(a.local_endpoint(ec));
  if (!ec) l.fd = UniqueFd(a.release(ec));
  if (ec) {
    error_code ignored;
    a.close(ignored);
    if (ec == asio::error::address_in_use) throw AddressInUse("listen tcp " + address + ": " + ec.message());
    throw zorv::Error("listen tcp " + address + ": " + ec.message());
  }
  l.ipv6 = ep.address().is_v6();
  return l;
}

std::unique_ptr<TcpListener> TcpListener::listen(const std::string& address) {
  ListeningSocket l = listenTcp(address);
  ::fcntl(l.fd.get(), F_SETFL, ::fcntl(l.fd.get(), F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<TcpListener>(new TcpListener(std::make_shared<Impl>(std::move(l.fd)), l.address));
}

std::shared_ptr<TcpConnection> TcpListener::accept(const Context& ctx) {
  auto s = impl_;
  if (s->closed) throw zorv::Error(kClosedMessage);
  auto reg = ctx.onCancel([s] { s->close(); });
  for (;;) {
    UniqueFd fd(::accept4(s->fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (ctx.done()) std::rethrow_exception(ctx.err());
    if (s->closed) throw zorv::Error(kClosedMessage);
    if (fd) {
      noDelay(fd.get());
      resetOnExit(fd.get());
      auto conn = std::make_shared<TcpConnection::Impl>(std::move(fd));
      conn->local = localText(conn->fd.get());
      return std::make_shared<TcpConnection>(conn);
    }
    int err = errno;
    // A connection that went before it was taken is not the listener's failure.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) throw zorv::Error(systemMessage(err));
    waitFor(s->fd.get(), POLLIN, std::nullopt);
  }
}

void TcpListener::close() noexcept { impl_->close(); }

}  // namespace zorv::net
