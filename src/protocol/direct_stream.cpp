#include "protocol/direct_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <boost/asio/error.hpp>

#include "net/poll.h"

namespace zorv::protocol::detail {

namespace {

beast::error_code systemError(int err) { return beast::error_code(err, boost::system::system_category()); }

// Each thread that waits in drive() is woken through an eventfd of its own.
int threadWakeFd() {
  thread_local UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return fd.get();
}

void wake(int fd) noexcept {
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(fd, &one, sizeof one);
}

void drain(int fd) noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] auto ignored = ::read(fd, &count, sizeof count);
}

}  // namespace

DirectCore::DirectCore(UniqueFd fd) : fd_(std::move(fd)) {
  ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
}

void DirectCore::drop() noexcept {
  if (dropped_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  wakeOthers(POLLIN | POLLOUT);
}

void DirectCore::shutdownSend() noexcept { ::shutdown(fd_.get(), SHUT_WR); }

bool DirectCore::attempt(bool reading, const IoPieces& pieces, beast::error_code& ec, std::size_t& n) {
  n = 0;
  ec = {};
  if (pieces.bytes == 0) return true;
  for (;;) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(pieces.iov.data());
    msg.msg_iovlen = static_cast<std::size_t>(pieces.count);
    ssize_t r = reading ? ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT) : ::sendmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      n = static_cast<std::size_t>(r);
      if (reading) read_drained_ = n < pieces.bytes;
      return true;
    }
    if (r == 0 && reading) {
      ec = asio::error::eof;
      return true;
    }
    int err = r == 0 ? EPIPE : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    ec = systemError(err);
    return true;
  }
}

void DirectCore::startRead(const IoPieces& pieces, std::unique_ptr<IoCompletion> done) {
  beast::error_code ec;
  std::size_t n = 0;
  // After a read that took all there was, the socket is waited for first:
  // asking it at once would, as a rule, only be told to wait.
  if (!read_drained_ && attempt(true, pieces, ec, n)) {
    done->complete(ec, n);
    return;
  }
  read_.emplace(Pending{pieces, std::move(done)});
}

void DirectCore::startWrite(const IoPieces& pieces, std::unique_ptr<IoCompletion> done) {
  write_.emplace(Pending{pieces, std::move(done)});
  write_fresh_ = true;
}

bool DirectCore::sendFreshWrite(std::unique_lock<std::mutex>& lock) {
  if (!write_ || !write_fresh_ || write_sending_) return false;
  // A send wakes the far side, and the scheduler may run it in this thread's
  // place right then: were the strand held meanwhile, the connection's reader
  // would wait for this thread to be scheduled again. Beast starts no other
  // write until this one completes, so the pieces stay as they are.
  write_sending_ = true;
  const IoPieces pieces = write_->pieces;
  lock.unlock();
  beast::error_code ec;
  std::size_t n = 0;
  bool sent = attempt(false, pieces, ec, n);
  lock.lock();
  write_sending_ = false;
  write_fresh_ = false;
  if (sent) {
    auto done = std::move(write_->done);
    write_.reset();
    done->complete(ec, n);
  }
  return true;
}

void DirectCore::serveLocked() {
  for (auto* slot : {&read_, &write_}) {
    if (!*slot || (slot == &write_ && write_fresh_)) continue;
    beast::error_code ec;
    std::size_t n = 0;
    if (!attempt(slot == &read_, (*slot)->pieces, ec, n)) continue;
    auto done = std::move((*slot)->done);
    slot->reset();
    done->complete(ec, n);
  }
}

void DirectCore::runHandlersLocked() {
  if (io_.stopped()) io_.restart();
  io_.poll();
}

short DirectCore::pendingEventsLocked() const {
  return static_cast<short>((read_ ? POLLIN : 0) | (write_ && !write_fresh_ ? POLLOUT : 0));
}

void DirectCore::wakeOthers(short uncovered) noexcept {
  const int self = threadWakeFd();
  std::lock_guard lock(waiters_mu_);
  for (Waiter* w : waiters_) {
    if (w->wake_fd != self && (uncovered & ~w->events) != 0) wake(w->wake_fd);
  }
}

beast::error_code DirectCore::drive(const Context& ctx, const std::function<void(Done)>& start, bool drop_on_cancel) {
  // Shared with the completion, which may run after this call returns when
  // the operation is left to others; it wakes the owner only while it waits.
  struct Outcome {
    bool done = false;
    beast::error_code ec;
    int wake_fd = -1;
    std::thread::id owner;
  };
  auto outcome = std::make_shared<Outcome>();
  const int wake_fd = threadWakeFd();
  outcome->wake_fd = wake_fd;
  outcome->owner = std::this_thread::get_id();
  Waiter me{wake_fd, 0};
  auto reg = ctx.onCancel([this, drop_on_cancel, wake_fd] {
    if (drop_on_cancel) drop();
    wake(wake_fd);
  });

  std::unique_lock lock(mu_);
  start([outcome](beast::error_code ec) {
    outcome->done = true;
    outcome->ec = ec;
    if (outcome->wake_fd >= 0 && std::this_thread::get_id() != outcome->owner) wake(outcome->wake_fd);
  });
  for (;;) {
    runHandlersLocked();
    if (sendFreshWrite(lock)) continue;
    // Dropped on cancel, the operation fails quickly; otherwise it is left.
    if (outcome->done || (ctx.done() && !drop_on_cancel)) break;
    me.events = pendingEventsLocked();
    {
      std::lock_guard w(waiters_mu_);
      waiters_.push_back(&me);
    }
    lock.unlock();
    // Nothing of ours pending: only a wake-up can help.
    pollfd fds[2] = {{me.events != 0 ? fd_.get() : -1, me.events, 0}, {wake_fd, POLLIN, 0}};
    net::pollUntil(std::span<pollfd>(fds, 2), std::nullopt);
    if (fds[1].revents != 0) drain(wake_fd);
    lock.lock();
    {
      std::lock_guard w(waiters_mu_);
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
    }
    serveLocked();
  }
  outcome->wake_fd = -1;
  // What is still pending is served by the callers that stay.
  short left = pendingEventsLocked();
  lock.unlock();
  if (left != 0) wakeOthers(left);
  if (!outcome->done) std::rethrow_exception(ctx.err());
  return outcome->ec;
}

std::size_t DirectCore::readSome(const IoPieces& pieces, beast::error_code& ec) {
  std::size_t n = 0;
  while (!attempt(true, pieces, ec, n)) {
    pollfd p{fd_.get(), POLLIN, 0};
    net::pollUntil(std::span<pollfd>(&p, 1), std::nullopt);
  }
  return n;
}

std::size_t DirectCore::writeSome(const IoPieces& pieces, beast::error_code& ec) {
  std::size_t n = 0;
  while (!attempt(false, pieces, ec, n)) {
    pollfd p{fd_.get(), POLLOUT, 0};
    net::pollUntil(std::span<pollfd>(&p, 1), std::nullopt);
  }
  return n;
}

}  // namespace zorv::protocol::detail
