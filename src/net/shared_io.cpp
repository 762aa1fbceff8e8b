#include "net/shared_io.h"

#include <boost/asio/executor_work_guard.hpp>

#include <thread>

#include "core/process_threads.h"

namespace zorv::net {

namespace {

// Enough that a slow handshake or a busy forward leaves the others moving.
constexpr int kIoThreads = 4;

}  // namespace

boost::asio::io_context& sharedIoContext() {
  struct Shared {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  };
  // Never destroyed, as sockets on it may go after it at exit; its threads
  // stop and are joined then, abandoning whatever a stuck peer still owes.
  static Shared* shared = [] {
    auto* s = new Shared();
    for (int i = 0; i < kIoThreads; ++i) joinAtExit(std::thread([s] { s->io.run(); }), [s] { s->io.stop(); });
    return s;
  }();
  return shared->io;
}

}  // namespace zorv::net
