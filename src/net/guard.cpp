#include "net/guard.h"

namespace zorv::net {

void runGuarded(boost::asio::io_context& io, const Logger& logger) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      logger.error("http server connection failed", {{"error", std::current_exception()}});
    }
  }
}

}  // namespace zorv::net
