// The io_context that the process's long-lived connections (relay
// WebSockets, forwarded TCP connections) share.
#pragma once

#include <boost/asio/io_context.hpp>

namespace zorv::net {

// Started on first use with its own threads, which are stopped and joined at
// exit without waiting for a stuck peer. Never run blocking work on it.
boost::asio::io_context& sharedIoContext();

}  // namespace zorv::net
