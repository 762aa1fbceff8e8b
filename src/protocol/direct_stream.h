// The socket under a Beast WebSocket, driven by the threads that use the
// connection rather than by I/O threads. Beast's asynchronous operations run
// under one mutex, which is the stream's strand; each caller runs them from
// its own thread and waits in poll(2) itself, so a message read or written
// costs no hand-off between threads. Internal to the protocol folder.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/system_error.hpp>

#include "core/context.h"
#include "core/fd.h"

namespace zorv::protocol::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// More pieces than this in one buffer sequence go in a later call.
inline constexpr std::size_t kMaxIoPieces = 64;

struct IoPieces {
  std::array<iovec, kMaxIoPieces> iov{};
  int count = 0;
  std::size_t bytes = 0;
};

template <class Buffers>
IoPieces ioPieces(const Buffers& buffers) {
  IoPieces p;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    if (p.count == static_cast<int>(kMaxIoPieces)) break;
    auto b = *it;
    if (b.size() == 0) continue;
    p.iov[p.count++] = iovec{const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
    p.bytes += b.size();
  }
  return p;
}

// The completion of one socket operation, posted to the strand when it runs.
class IoCompletion {
 public:
  virtual ~IoCompletion() = default;
  virtual void complete(beast::error_code ec, std::size_t n) = 0;
};

template <class Handler, class Executor>
class IoCompletionFor final : public IoCompletion {
 public:
  IoCompletionFor(Handler h, Executor ex) : handler_(std::move(h)), ex_(std::move(ex)) {}
  void complete(beast::error_code ec, std::size_t n) override {
    asio::post(ex_, beast::bind_front_handler(std::move(handler_), ec, n));
  }

 private:
  Handler handler_;
  Executor ex_;
};

// Where Beast's handlers of one connection run: they are queued on one
// context, run by the callers that drive the connection, while the services
// of its I/O objects (the stream's timer, which is never armed) live on
// another that never runs. So running the handlers polls no reactor: the
// connection's I/O is its callers' own.
class DirectExecutor {
 public:
  DirectExecutor(asio::io_context& handlers, asio::io_context& services) noexcept
      : handlers_(&handlers), services_(&services) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *services_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  DirectExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    asio::require(handlers_->get_executor(), asio::execution::blocking.never).execute(std::forward<F>(f));
  }

  bool operator==(const DirectExecutor& other) const noexcept { return handlers_ == other.handlers_; }
  bool operator!=(const DirectExecutor& other) const noexcept { return handlers_ != other.handlers_; }

 private:
  asio::io_context* handlers_;
  asio::io_context* services_;
};

// The shared state of one connection's socket.
class DirectCore {
 public:
  using Executor = DirectExecutor;
  // The completion of a driven operation; may run on any thread that drives.
  using Done = std::function<void(beast::error_code)>;

  // Takes over a connected socket and makes it non-blocking.
  explicit DirectCore(UniqueFd fd);
  DirectCore(const DirectCore&) = delete;
  DirectCore& operator=(const DirectCore&) = delete;

  int fd() const { return fd_.get(); }
  // Where Beast posts its handlers; they run under the strand only.
  Executor executor() { return Executor(io_, services_); }

  // Runs start(done) under the strand, then serves the socket from this
  // thread until done has run. When ctx ends first the socket is dropped if
  // drop_on_cancel (which completes the operation), else this returns ctx's
  // error and leaves the operation to whoever drives next.
  beast::error_code drive(const Context& ctx, const std::function<void(Done)>& start, bool drop_on_cancel = true);

  // Shuts the socket down both ways and wakes every waiting caller: pending
  // and later operations fail. Any thread; idempotent.
  void drop() noexcept;
  bool dropped() const { return dropped_.load(); }
  // Ends the sending direction (the teardown after a close handshake).
  void shutdownSend() noexcept;

  // Under the strand: a read or write of the stream, left pending when the
  // socket is not ready. One of each at a time. A read is tried at once; a
  // write first by the thread that drives it, off the strand (see drive()).
  void startRead(const IoPieces& pieces, std::unique_ptr<IoCompletion> done);
  void startWrite(const IoPieces& pieces, std::unique_ptr<IoCompletion> done);

  // Blocking forms for the handshake, before the connection is shared.
  std::size_t readSome(const IoPieces& pieces, beast::error_code& ec);
  std::size_t writeSome(const IoPieces& pieces, beast::error_code& ec);

 private:
  struct Pending {
    IoPieces pieces;
    std::unique_ptr<IoCompletion> done;
  };
  struct Waiter {
    int wake_fd;
    short events;
  };

  // One attempt at the system call; false when the socket was not ready.
  bool attempt(bool reading, const IoPieces& pieces, beast::error_code& ec, std::size_t& n);
  // Tries both pending operations; completes those that are no longer waiting.
  void serveLocked();
  // The first attempt of a write just started, with the strand released
  // meanwhile; false when there was none.
  bool sendFreshWrite(std::unique_lock<std::mutex>& lock);
  void runHandlersLocked();
  short pendingEventsLocked() const;
  void wakeOthers(short uncovered) noexcept;

  UniqueFd fd_;
  std::atomic<bool> dropped_{false};
  std::mutex mu_;  // the strand
  // Declared before io_: the handlers queued there may hold the timer.
  asio::io_context services_;
  asio::io_context io_;
  std::optional<Pending> read_;
  std::optional<Pending> write_;
  bool read_drained_ = false;  // the last read took all there was
  // The pending write has not been tried yet: the thread that runs the
  // handlers next tries it, off the strand (write_sending_ meanwhile); until
  // then nobody else tries it or polls for it.
  bool write_fresh_ = false;
  bool write_sending_ = false;

  std::mutex waiters_mu_;  // a leaf: drop() takes it from any thread
  std::vector<Waiter*> waiters_;
};

// Beast's next layer over a DirectCore.
class DirectStream {
 public:
  using executor_type = DirectCore::Executor;
  // What Asio's TLS stream asks of the layer under it.
  using lowest_layer_type = DirectStream;

  explicit DirectStream(std::shared_ptr<DirectCore> core) : core_(std::move(core)) {}

  executor_type get_executor() noexcept { return core_->executor(); }
  DirectCore& core() { return *core_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [core = core_.get()](auto handler, const MutableBuffers& b) {
          auto ex = asio::get_associated_executor(handler, core->executor());
          core->startRead(ioPieces(b), std::make_unique<IoCompletionFor<decltype(handler), decltype(ex)>>(
                                           std::move(handler), ex));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [core = core_.get()](auto handler, const ConstBuffers& b) {
          auto ex = asio::get_associated_executor(handler, core->executor());
          core->startWrite(ioPieces(b), std::make_unique<IoCompletionFor<decltype(handler), decltype(ex)>>(
                                            std::move(handler), ex));
        },
        token, buffers);
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    return core_->readSome(ioPieces(buffers), ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    return core_->writeSome(ioPieces(buffers), ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::shared_ptr<DirectCore> core_;
};

// Beast's way to close the socket when a stream fails.
inline void beast_close_socket(DirectStream& stream) { stream.core().drop(); }

// After a close handshake: our side ends its sending direction; the socket
// itself goes with the connection.
inline void teardown(beast::role_type, DirectStream& stream, beast::error_code& ec) {
  stream.core().shutdownSend();
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, DirectStream& stream, Handler&& handler) {
  stream.core().shutdownSend();
  asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
}

}  // namespace zorv::protocol::detail
