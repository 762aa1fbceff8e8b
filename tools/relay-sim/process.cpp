#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/error.h"
#include "core/text.h"

namespace zorv::relaysim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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
      Stop();
      throw Error("relay-sim printed no URL in time");
    }
    char buf[256];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      Stop();
      throw errorf("relay-sim exited before printing its URL (status {})", status_);
    }
    line.append(buf, static_cast<size_t>(n));
  }
  url_ = std::string(trim_space(line.substr(0, line.find('\n'))));
  if (!starts_with(url_, "http://127.0.0.1:")) {
    Stop();
    throw errorf("relay-sim printed an unexpected first line {}", quote(url_));
  }
}

RelaySimProcess::~RelaySimProcess() { Stop(); }

std::string RelaySimProcess::ws_url(const std::string& role) const {
  return "ws://" + url_.substr(7) + "/v12/ws/" + role;
}

int RelaySimProcess::Stop() {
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

Json RelaySimProcess::Reply::json() const { return parse_json(body); }

RelaySimProcess::Reply RelaySimProcess::Call(const std::string& method, const std::string& target,
                                             const std::string& body, const std::string& bearer) const {
  std::string hostport = url_.substr(7);
  auto colon = hostport.rfind(':');
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, hostport);
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  req.prepare_payload();
  http::response_parser<http::string_body> parser;
  parser.body_limit(64ull * 1024 * 1024);
  beast::flat_buffer buffer;
  beast::error_code result;
  tcp::endpoint ep(asio::ip::make_address(hostport.substr(0, colon)),
                   static_cast<unsigned short>(std::stoi(hostport.substr(colon + 1))));
  stream.expires_after(kCallTimeout);
  stream.async_connect(ep, [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        result = ec;
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) { result = ec; });
    });
  });
  io.run();
  if (result) throw errorf("{} {}: {}", method, target, result.message());
  Reply reply;
  reply.status = parser.get().result_int();
  reply.body = parser.get().body();
  return reply;
}

Json RelaySimProcess::Admin(const std::string& method, const std::string& target, const Json& body) const {
  Reply r = Call(method, target, method == "GET" ? "" : dump_json(body));
  if (r.status < 200 || r.status > 299) throw errorf("{} {}: HTTP {}: {}", method, target, r.status, r.body);
  if (r.body.empty()) return Json();
  return r.json();
}

}  // namespace zorv::relaysim
