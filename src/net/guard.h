// The guard every loopback server runs its io_context under.
#pragma once

#include <boost/asio/io_context.hpp>

#include "core/log.h"

namespace zorv::net {

// Runs io until it runs out of work or is stopped. An exception that escapes
// a completion handler is logged as "http server connection failed" and ends
// only the operation it came from; the others go on being served.
void runGuarded(boost::asio::io_context& io, const Logger& logger);

}  // namespace zorv::net
