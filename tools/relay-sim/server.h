// The stand-in relay's HTTP listener: REST requests go to the Router on
// tasks of their own; WebSocket upgrades on /v12/ws/{parent,client} are
// checked (scripted answers, credential, role) and handed to the Relay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/log.h"
#include "tools/relay-sim/relay.h"
#include "tools/relay-sim/router.h"

namespace zorv::relaysim {

// Largest request body accepted (artifact chunks are 8 MiB; injected test
// messages may exceed the daemons' 16 MiB limit on purpose).
inline constexpr std::uint64_t kMaxRequestBody = 40ull * 1024 * 1024;
// Time allowed to read one request's header and body.
inline constexpr auto kRequestReadTimeout = std::chrono::seconds(60);
// Room of a connection's read buffer while a body larger than kSmallBodyBytes
// is read. One read brings no more than the free room (at least 512 bytes),
// so a small buffer makes large chunk uploads crawl in 512-byte reads.
inline constexpr std::size_t kReadBufferBytes = 1 << 20;
inline constexpr std::size_t kSmallBodyBytes = 64 * 1024;
inline constexpr int kServerThreads = 2;

class Server {
 public:
  // Listens on host:port (port 0 = any free port). Throws Error when it cannot.
  Server(Relay& relay, Router& router, Logger logger, const std::string& host, std::uint16_t port);
  ~Server();

  // "http://127.0.0.1:PORT".
  std::string url() const;
  // Serves until SIGINT or SIGTERM arrives or Stop is called.
  void run();
  void stop();

  struct Impl;  // listener state, shared with the connection sessions

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::relaysim
