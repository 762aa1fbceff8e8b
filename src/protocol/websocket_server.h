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

#include "protocol/peer.h"

namespace zorv::protocol {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Completes the upgrade of a request already read from stream and hands over
// the connection, or the failure (connection null). done runs on the
// stream's executor and must not block.
void AsyncAcceptWebSocket(boost::beast::tcp_stream stream, UpgradeRequest request, std::size_t read_limit,
                          std::function<void(std::exception_ptr, std::shared_ptr<Connection>)> done);

}  // namespace zorv::protocol
