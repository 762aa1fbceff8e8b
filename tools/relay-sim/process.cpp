#include "tools/relay-sim/process.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "core/error.h"
#include "core/process.h"
#include "core/text.h"
#include "net/http_client.h"

namespace zorv::relaysim {

RelaySimProcess::RelaySimProcess(const std::vector<std::string>& args) {
  Pipe out = makePipe("relay-sim");
  SpawnOptions opts;
  opts.argv = {ZORV_RELAY_SIM_PATH};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stdout_fd = out.write.get();
  opts.stderr_fd = STDERR_FILENO;
  opts.own_group = false;
  opts.die_with_parent = true;
  pid_ = spawnProcess(opts);
  out_fd_ = std::move(out.read);

  // The URL line and the edge line.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  auto lines = [&line] { return std::count(line.begin(), line.end(), '\n'); };
  while (lines() < 2) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_fd_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      stop();
      throw Error("relay-sim printed no URL in time");
    }
    char buf[256];
    ssize_t n = ::read(out_fd_.get(), buf, sizeof buf);
    if (n <= 0) {
      stop();
      throw errorf("relay-sim exited before printing its URL (status {})", status_);
    }
    line.append(buf, static_cast<size_t>(n));
  }
  const auto first_end = line.find('\n');
  url_ = std::string(trimSpace(line.substr(0, first_end)));
  if (!startsWith(url_, "http://127.0.0.1:")) {
    stop();
    throw errorf("relay-sim printed an unexpected first line {}", quote(url_));
  }
  std::string second(trimSpace(line.substr(first_end + 1, line.find('\n', first_end + 1) - first_end - 1)));
  if (!startsWith(second, kEdgeLinePrefix)) {
    stop();
    throw errorf("relay-sim printed an unexpected second line {}", quote(second));
  }
  edge_url_ = second.substr(kEdgeLinePrefix.size());
}

RelaySimProcess::~RelaySimProcess() { stop(); }

std::string RelaySimProcess::wsUrl(const std::string& role) const {
  return "ws://" + url_.substr(7) + "/v12/ws/" + role;
}

int RelaySimProcess::stop() {
  if (pid_ > 0) {
    status_ = terminateProcess(pid_, kStopTimeout);
    pid_ = -1;
  }
  out_fd_.reset();
  return status_;
}

Json RelaySimProcess::Reply::json() const { return parseJson(body); }

RelaySimProcess::Reply RelaySimProcess::call(const std::string& method, const std::string& target,
                                             const std::string& body, const std::string& bearer) const {
  static const net::HttpClient kHttp;
  net::HttpRequest req;
  req.method = method;
  req.url = url_ + target;
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
  }
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout);
  auto got = kHttp.fetch(Context(), req, kMaxReplyBytes, kMaxReplyBytes);
  return Reply{got.status, std::move(got.body)};
}

Json RelaySimProcess::admin(const std::string& method, const std::string& target, const Json& body) const {
  Reply r = call(method, target, method == "GET" ? "" : dumpJson(body));
  if (r.status < 200 || r.status > 299) throw errorf("{} {}: HTTP {}: {}", method, target, r.status, r.body);
  if (r.body.empty()) return Json();
  return r.json();
}

}  // namespace zorv::relaysim
