#include "net/tcp.h"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "net/shared_io.h"

namespace zorv::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

const char* kClosedMessage = "use of closed network connection";
const char* kTimeoutMessage = "i/o timeout";

// Starts an operation on strand and waits for its completion; ctx ending
// runs cancel, which must complete the operation. Never call from the
// io_context's own threads.
template <class Start, class Cancel>
error_code runOp(const Strand& strand, const Context& ctx, Start start, Cancel cancel) {
  auto promise = std::make_shared<std::promise<error_code>>();
  auto future = promise->get_future();
  asio::dispatch(strand, [promise, start = std::move(start)]() mutable {
    start([promise](error_code ec) { promise->set_value(ec); });
  });
  auto reg = ctx.onCancel(std::move(cancel));
  return future.get();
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

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

// --- connection ------------------------------------------------------------------

struct TcpConnection::Impl : std::enable_shared_from_this<TcpConnection::Impl> {
  Impl() : strand(asio::make_strand(sharedIoContext())), socket(strand), timer(strand) {}

  Strand strand;
  tcp::socket socket;
  asio::steady_timer timer;  // the time limit of a connect or a write
  std::atomic<bool> closed{false};
  std::string local;

  void close() {
    if (closed.exchange(true)) return;
    asio::post(strand, [self = shared_from_this()] {
      error_code ec;
      self->timer.cancel();
      self->socket.shutdown(tcp::socket::shutdown_both, ec);
      self->socket.close(ec);
    });
  }

  // Arms the timer for the operation that pending tracks: when it fires while
  // the operation still runs, the socket's operations are cancelled.
  void armTimer(std::chrono::nanoseconds limit, const std::shared_ptr<bool>& pending,
                const std::shared_ptr<bool>& timed_out) {
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this(), pending, timed_out](error_code ec) {
      if (ec || !*pending) return;
      *timed_out = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  [[noreturn]] void fail(const Context& ctx, const error_code& ec, bool timed_out) {
    if (ctx.done()) std::rethrow_exception(ctx.err());
    if (timed_out) throw zorv::Error(kTimeoutMessage);
    if (closed) throw zorv::Error(kClosedMessage);
    throw zorv::Error(ec.message());
  }
};

TcpConnection::TcpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConnection::~TcpConnection() { close(); }

std::shared_ptr<TcpConnection> TcpConnection::connect(const Context& ctx, const std::string& address,
                                                      std::chrono::nanoseconds timeout) {
  HostPort hp = splitHostPort(address);
  auto s = std::make_shared<Impl>();
  auto resolver = std::make_shared<tcp::resolver>(s->strand);
  auto pending = std::make_shared<bool>(true);
  auto timed_out = std::make_shared<bool>(false);
  auto lookup_failed = std::make_shared<bool>(false);
  error_code ec = runOp(
      s->strand, ctx,
      [s, resolver, pending, timed_out, lookup_failed, hp, timeout](auto done) {
        s->timer.expires_after(timeout);
        s->timer.async_wait([s, resolver, pending, timed_out](error_code wait_ec) {
          if (wait_ec || !*pending) return;
          *timed_out = true;
          resolver->cancel();
          error_code ignored;
          s->socket.close(ignored);
        });
        resolver->async_resolve(
            hp.host, hp.port, tcp::resolver::numeric_service,
            [s, resolver, pending, lookup_failed, done](error_code resolve_ec,
                                                         tcp::resolver::results_type results) mutable {
              if (resolve_ec) {
                *lookup_failed = true;
                *pending = false;
                s->timer.cancel();
                done(resolve_ec);
                return;
              }
              asio::async_connect(s->socket, results,
                                  [s, pending, done](error_code connect_ec, const tcp::endpoint&) mutable {
                *pending = false;
                s->timer.cancel();
                error_code ignored;
                if (!connect_ec) s->socket.set_option(tcp::no_delay(true), ignored);
                done(connect_ec);
              });
            });
      },
      [s, resolver] {
        asio::post(s->strand, [s, resolver] {
          resolver->cancel();
          error_code ignored;
          s->socket.close(ignored);
        });
      });
  if (ec) {
    s->close();
    if (ctx.done()) std::rethrow_exception(ctx.err());
    if (*timed_out) throw zorv::Error("dial tcp " + address + ": " + kTimeoutMessage);
    if (*lookup_failed) throw zorv::Error("lookup " + hp.host + ": " + ec.message());
    throw zorv::Error("dial tcp " + address + ": " + ec.message());
  }
  error_code ignored;
  auto local = s->socket.local_endpoint(ignored);
  if (!ignored) s->local = endpointText(local);
  return std::make_shared<TcpConnection>(s);
}

std::size_t TcpConnection::readSome(const Context& ctx, char* buf, std::size_t n) {
  auto s = impl_;
  if (s->closed) throw zorv::Error(kClosedMessage);
  std::size_t got = 0;
  error_code ec = runOp(
      s->strand, ctx,
      [s, buf, n, &got](auto done) {
        s->socket.async_read_some(asio::buffer(buf, n), [&got, done](error_code read_ec, std::size_t k) {
          got = k;
          done(read_ec);
        });
      },
      [s] { s->close(); });
  if (got > 0) return got;  // the failure comes again with the next read
  if (ec == asio::error::eof) return 0;
  if (ec) s->fail(ctx, ec, false);
  return 0;
}

void TcpConnection::writeAll(const Context& ctx, std::string_view data,
                             std::optional<std::chrono::nanoseconds> timeout) {
  auto s = impl_;
  if (s->closed) throw zorv::Error(kClosedMessage);
  auto pending = std::make_shared<bool>(true);
  auto timed_out = std::make_shared<bool>(false);
  std::size_t written = 0;
  error_code ec = runOp(
      s->strand, ctx,
      [s, data, timeout, pending, timed_out, &written](auto done) {
        if (timeout) s->armTimer(*timeout, pending, timed_out);
        asio::async_write(s->socket, asio::buffer(data.data(), data.size()),
                          [s, pending, timeout, &written, done](error_code write_ec, std::size_t k) {
                            *pending = false;
                            if (timeout) s->timer.cancel();
                            written = k;
                            done(write_ec);
                          });
      },
      [s] { s->close(); });
  if (ec) s->fail(ctx, ec, *timed_out);
  if (written != data.size()) throw zorv::Error("short write");
}

void TcpConnection::close() noexcept { impl_->close(); }

std::string TcpConnection::localAddress() const { return impl_->closed ? "" : impl_->local; }

// --- listener ----------------------------------------------------------------------

struct TcpListener::Impl : std::enable_shared_from_this<TcpListener::Impl> {
  Impl() : strand(asio::make_strand(sharedIoContext())), acceptor(strand) {}

  Strand strand;
  tcp::acceptor acceptor;
  std::atomic<bool> closed{false};

  void close() {
    if (closed.exchange(true)) return;
    asio::post(strand, [self = shared_from_this()] {
      error_code ec;
      self->acceptor.close(ec);
    });
  }
};

TcpListener::TcpListener(std::shared_ptr<Impl> impl, std::string address)
    : impl_(std::move(impl)), address_(std::move(address)) {}

TcpListener::~TcpListener() { close(); }

std::unique_ptr<TcpListener> TcpListener::listen(const std::string& address) {
  HostPort hp = splitHostPort(address);
  error_code ec;
  tcp::resolver resolver(sharedIoContext());
  auto results = resolver.resolve(hp.host, hp.port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) throw zorv::Error("lookup " + hp.host + ": " + (ec ? ec.message() : "no addresses"));
  // Like the control listener: an IPv4 address of a name first.
  tcp::endpoint ep = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  auto s = std::make_shared<Impl>();
  auto& a = s->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    throw zorv::Error("listen tcp " + address + ": " + ec.message());
  }
  std::string bound = endpointText(a.local_endpoint(ec));
  return std::unique_ptr<TcpListener>(new TcpListener(s, bound));
}

std::shared_ptr<TcpConnection> TcpListener::accept(const Context& ctx) {
  auto s = impl_;
  if (s->closed) throw zorv::Error(kClosedMessage);
  auto conn = std::make_shared<TcpConnection::Impl>();
  error_code ec = runOp(
      s->strand, ctx,
      [s, conn](auto done) { s->acceptor.async_accept(conn->socket, [done](error_code accept_ec) { done(accept_ec); }); },
      [s] { s->close(); });
  if (ec) {
    if (ctx.done()) std::rethrow_exception(ctx.err());
    throw zorv::Error(s->closed ? kClosedMessage : ec.message());
  }
  error_code ignored;
  // Forwarded bytes go on as they come, as the program on the other side wrote them.
  conn->socket.set_option(tcp::no_delay(true), ignored);
  auto local = conn->socket.local_endpoint(ignored);
  if (!ignored) conn->local = endpointText(local);
  return std::make_shared<TcpConnection>(conn);
}

void TcpListener::close() noexcept { impl_->close(); }

}  // namespace zorv::net
