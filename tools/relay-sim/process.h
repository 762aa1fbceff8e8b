// relay-sim started as a real child process for end-to-end tests: reads its
// URL and its tunnel edge's, offers plain HTTP calls to its REST and /admin routes, stops it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/json.h"

namespace zorv::relaysim {

// relay-sim's second line of output: this and its tunnel edge's
// "http://HOST:PORT", where a request with a tunnel's hostname as its Host
// reaches the tunnel.
inline constexpr std::string_view kEdgeLinePrefix = "tunnel edge: ";

// Time allowed for the URL line after start, and for an exit after SIGTERM.
inline constexpr auto kStartTimeout = std::chrono::seconds(20);
inline constexpr auto kStopTimeout = std::chrono::seconds(10);
// Time allowed for one HTTP call to the relay.
inline constexpr auto kCallTimeout = std::chrono::seconds(60);
// Replies are read up to this much (a whole artifact fits).
inline constexpr std::size_t kMaxReplyBytes = 64ull * 1024 * 1024;

class RelaySimProcess {
 public:
  // Starts relay-sim with the extra arguments and waits for its URL and its
  // edge's. Throws Error when it cannot start or prints neither in time.
  explicit RelaySimProcess(const std::vector<std::string>& args = {});
  ~RelaySimProcess();
  RelaySimProcess(const RelaySimProcess&) = delete;
  RelaySimProcess& operator=(const RelaySimProcess&) = delete;

  // "http://127.0.0.1:PORT".
  const std::string& url() const { return url_; }
  // "http://127.0.0.1:PORT" of the tunnel edge, as relay-sim printed it.
  const std::string& edgeUrl() const { return edge_url_; }
  // "ws://127.0.0.1:PORT/v12/ws/<role>".
  std::string wsUrl(const std::string& role) const;
  pid_t pid() const { return pid_; }

  struct Reply {
    int status = 0;
    std::string body;
    Json json() const;
  };
  // One HTTP request; throws Error on a transport failure only.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& bearer = "") const;
  // An /admin call with a JSON body; throws Error unless the status is 2xx.
  Json admin(const std::string& method, const std::string& target, const Json& body = Json::object()) const;

  // Sends SIGTERM and waits for the exit (SIGKILL after kStopTimeout).
  // Returns the wait status; idempotent.
  int stop();

 private:
  pid_t pid_ = -1;
  UniqueFd out_fd_;
  int status_ = 0;
  std::string url_;
  std::string edge_url_;
};

}  // namespace zorv::relaysim
