#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/error.h"
#include "core/text.h"
#include "net/http_client.h"

namespace zorv::relaysim {

RelaySimProcess::RelaySimProcess(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw errorf("pipe: {}", strerror(errno));
  std::vector<std::string> argv_s{ZORV_RELAY_SIM_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw errorf("fork: {}", strerror(errno));
  if (pid_ == 0) {
    // Never outlive the test that started us.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_fd_ = fds[0];

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      stop();
      throw Error("relay-sim printed no URL in time");
    }
    char buf[256];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      stop();
      throw errorf("relay-sim exited before printing its URL (status {})", status_);
    }
    line.append(buf, static_cast<size_t>(n));
  }
  url_ = std::string(trimSpace(line.substr(0, line.find('\n'))));
  if (!startsWith(url_, "http://127.0.0.1:")) {
    stop();
    throw errorf("relay-sim printed an unexpected first line {}", quote(url_));
  }
}

RelaySimProcess::~RelaySimProcess() { stop(); }

std::string RelaySimProcess::wsUrl(const std::string& role) const {
  return "ws://" + url_.substr(7) + "/v12/ws/" + role;
}

int RelaySimProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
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
