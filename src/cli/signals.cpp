#include "cli/signals.h"

#include <atomic>
#include <csignal>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace zorv::cli {

struct SignalContext::Impl {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
  std::thread thread;
  std::atomic<int> first = 0;

  void wait(const Context& ctx) {
    // Keep catching after the first signal so a second one changes nothing.
    signals.async_wait([this, ctx](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      int none = 0;
      first.compare_exchange_strong(none, sig);
      ctx.cancel();
      wait(ctx);
    });
  }
};

SignalContext::SignalContext(const Context& parent) : ctx_(parent.child()), impl_(std::make_unique<Impl>()) {
  impl_->wait(ctx_);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

int SignalContext::signal() const { return impl_->first; }

SignalContext::~SignalContext() {
  impl_->io.stop();
  impl_->thread.join();
  boost::system::error_code ignored;
  impl_->signals.cancel(ignored);
  impl_->signals.clear(ignored);
}

}  // namespace zorv::cli
