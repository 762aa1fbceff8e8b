// Server side of the WebSocket connection, for our own loopback servers
// (the stand-in relay and tests). Exposes Beast types on purpose.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/fd.h"
#include "net/httpserver.h"
#include "protocol/peer.h"

namespace zorv::protocol {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Completes the upgrade of a request already read from stream, taking its
// socket over, and hands over the connection, or the failure (connection
// null). done runs before this returns, on the calling thread.
void asyncAcceptWebSocket(boost::beast::tcp_stream stream, UpgradeRequest request, std::size_t read_limit,
                          std::function<void(std::exception_ptr, std::shared_ptr<Connection>)> done);

// Completes the upgrade of req on its socket, taken over from the loopback
// HTTP server. Throws "websocket accept: %s" once the library has answered a
// request that is no valid upgrade with its own HTTP error.
std::shared_ptr<Connection> AcceptWebSocket(UniqueFd socket, const net::ServerRequest& req, std::size_t read_limit);

}  // namespace zorv::protocol
