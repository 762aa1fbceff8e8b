// cloudflared (stand-in): takes the one command line the connector gives
// the real program, checks its config and token files, and answers GET
// /ready on its metrics address until SIGTERM, SIGINT or SIGKILL.
//
// Switches, from the environment (they pass the connector's TUNNEL_ filter):
//   ZORV_CLOUDFLARED_RECORD          write {"argv","env","pid"} to this file at start
//   ZORV_CLOUDFLARED_TOKEN           the token the file must hold
//   ZORV_CLOUDFLARED_READY_DELAY_MS  /ready answers 503 until this long after start
//   ZORV_CLOUDFLARED_READY_STATUS    status /ready answers once ready (default 200)
//   ZORV_CLOUDFLARED_EXIT_AFTER_MS   exit on its own this long after start
//   ZORV_CLOUDFLARED_EXIT_CODE       status of that exit (default 1)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/scope.h"
#include "core/text.h"
#include "core/encoding.h"
#include "net/http_client.h"
#include "net/httpserver.h"
#include "net/proxy.h"
#include "state/state.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Exit statuses, so a test can tell the refusals apart.
constexpr int kUsageStatus = 2;
constexpr int kFileStatus = 3;
constexpr int kTokenStatus = 4;
constexpr int kMetricsStatus = 5;

std::optional<long> envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 0) throw zorv::errorf("{} must be a non-negative number", name);
  return n;
}

int fail(int status, const std::string& message) {
  std::cerr << "cloudflared: " << message << "\n";
  return status;
}

// "127.0.0.1:PORT" with a port of 1..65535.
bool loopbackMetrics(const std::string& metrics) {
  const std::string prefix = "127.0.0.1:";
  if (metrics.rfind(prefix, 0) != 0) return false;
  std::string port = metrics.substr(prefix.size());
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  long n = std::stol(port);
  return n >= 1 && n <= 65535;
}

// The file's bytes, refusing a file others may read or write.
std::string readPrivate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw zorv::errorf("{} is missing", zorv::quote(path));
  if (!S_ISREG(st.st_mode)) throw zorv::errorf("{} is not a regular file", zorv::quote(path));
  if ((st.st_mode & 077) != 0) throw zorv::errorf("{} is readable by others", zorv::quote(path));
  return zorv::readFile(path);
}

// The edge registration URL inside a token, "" when it names none.
std::string edgeOf(const std::string& token) {
  try {
    zorv::Json doc = zorv::parseJson(zorv::base64urlDecode(token));
    if (doc.is_object() && doc.contains("edge") && doc["edge"].is_string()) return doc["edge"].get<std::string>();
  } catch (const std::exception&) {
    // Not a token of that shape.
  }
  return "";
}

// Registers the address that takes the tunnel's requests; returns the
// origin ("127.0.0.1:PORT") they go to. Throws when the edge refuses.
std::string registerAtEdge(const std::string& edge, const std::string& token, const std::string& address) {
  zorv::net::HttpRequest req;
  req.method = "POST";
  req.url = edge + "/edge/connectors";
  std::string body = zorv::dumpJson(zorv::Json{{"token", token}, {"address", address}});
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = std::chrono::seconds(30);
  auto reply = zorv::net::HttpClient().fetch(zorv::Context(), req, 65536, 65536);
  if (reply.status != 200) throw zorv::errorf("edge refused the connector: {} {}", reply.status_text, reply.body);
  zorv::Json doc = zorv::parseJson(reply.body);
  return "127.0.0.1:" + std::to_string(doc.at("port").get<long>());
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* record = std::getenv("ZORV_CLOUDFLARED_RECORD"); record && *record) {
    zorv::Json env = zorv::Json::array();
    for (char** e = environ; *e; ++e) env.push_back(*e);
    zorv::Json doc{{"argv", zorv::Json(std::vector<std::string>(argv, argv + argc))}, {"env", env}, {"pid", ::getpid()}};
    zorv::state::atomicJSON(record, [&] { return doc; }, 0600);
  }

  // tunnel --config C --no-autoupdate --metrics M --loglevel error run --token-file T
  if (args.size() != 11 || args[0] != "tunnel" || args[1] != "--config" || args[3] != "--no-autoupdate" ||
      args[4] != "--metrics" || args[6] != "--loglevel" || args[7] != "error" || args[8] != "run" ||
      args[9] != "--token-file") {
    return fail(kUsageStatus, "unexpected command line; want: tunnel --config FILE --no-autoupdate --metrics "
                              "127.0.0.1:PORT --loglevel error run --token-file FILE");
  }
  const std::string& config = args[2];
  const std::string& metrics = args[5];
  const std::string& token_file = args[10];
  if (config.empty() || config[0] != '/' || token_file.empty() || token_file[0] != '/') {
    return fail(kUsageStatus, "config and token file paths must be absolute");
  }
  if (!loopbackMetrics(metrics)) return fail(kUsageStatus, "metrics address must be 127.0.0.1:PORT");

  std::string token;
  try {
    if (readPrivate(config) != "{}\n") return fail(kFileStatus, "config file must hold {}");
    token = readPrivate(token_file);
  } catch (const std::exception& e) {
    return fail(kFileStatus, e.what());
  }
  const char* want = std::getenv("ZORV_CLOUDFLARED_TOKEN");
  if (token.empty() || token.find_first_of(" \t\r\n") != std::string::npos || (want && token != want)) {
    return fail(kTokenStatus, "tunnel token is not valid");
  }

  auto delay = std::chrono::milliseconds(envNumber("ZORV_CLOUDFLARED_READY_DELAY_MS").value_or(0));
  int ready_status = static_cast<int>(envNumber("ZORV_CLOUDFLARED_READY_STATUS").value_or(200));
  auto exit_after = envNumber("ZORV_CLOUDFLARED_EXIT_AFTER_MS");
  int exit_code = static_cast<int>(envNumber("ZORV_CLOUDFLARED_EXIT_CODE").value_or(1));
  auto started = Clock::now();
  std::atomic<bool> registered = true;

  // The tunnel's traffic, carried from the edge to the origin.
  zorv::Logger quiet(std::cerr, zorv::LogLevel::kError, zorv::LogFormat::kText);
  std::string origin;
  zorv::net::HttpServer carrier(
      [&](zorv::net::ServerRequest& req, zorv::net::ResponseWriter& w) {
        try {
          zorv::net::proxyRequest(req.context(), req, w, "http://" + origin + req.target());
        } catch (const std::exception& e) {
          w.writeHeader(502);
          w.write(std::string("origin did not answer: ") + e.what() + "\n");
        }
      },
      zorv::net::ServerLimits{}, quiet);
  std::string edge = edgeOf(token);
  std::thread carrying;
  zorv::ScopeExit stop_carrying([&] {
    if (!carrying.joinable()) return;
    carrier.close();
    carrying.join();
  });
  if (!edge.empty()) {
    registered = false;
    std::string address = carrier.listen("127.0.0.1:0");
    carrying = std::thread([&] {
      try {
        carrier.serve();
      } catch (const std::exception& e) {
        std::cerr << "cloudflared: carrier: " << e.what() << "\n";
      }
    });
    try {
      origin = registerAtEdge(edge, token, address);
    } catch (const std::exception& e) {
      return fail(kTokenStatus, e.what());
    }
    registered = true;
  }

  // Signals are taken by sigtimedwait below, not by handlers.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  zorv::Logger logger(std::cerr, zorv::LogLevel::kError, zorv::LogFormat::kText);
  zorv::net::HttpServer server(
      [&](zorv::net::ServerRequest& req, zorv::net::ResponseWriter& w) {
        w.setHeader("Content-Type", "application/json");
        std::string path = req.target().substr(0, req.target().find('?'));
        if (req.method() != "GET" || path != "/ready") {
          w.writeHeader(404);
          w.write("{\"error\":\"not found\"}\n");
          return;
        }
        int status = Clock::now() - started < delay || !registered ? 503 : ready_status;
        w.writeHeader(status);
        w.write(zorv::dumpJson(zorv::Json{{"status", status}, {"readyConnections", status == 200 ? 4 : 0}}) + "\n");
      },
      zorv::net::ServerLimits{}, logger);
  try {
    server.listen(metrics);
  } catch (const std::exception& e) {
    return fail(kMetricsStatus, e.what());
  }
  std::thread serving([&] {
    try {
      server.serve();
    } catch (const std::exception& e) {
      std::cerr << "cloudflared: metrics server: " << e.what() << "\n";
    }
  });

  int status = 0;
  for (;;) {
    auto wait = std::chrono::milliseconds(500);
    if (exit_after) {
      auto left = std::chrono::milliseconds(*exit_after) -
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      if (left.count() <= 0) {
        status = exit_code;
        break;
      }
      wait = std::min(wait, left);
    }
    timespec ts{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000};
    if (sigtimedwait(&stop_signals, nullptr, &ts) > 0) break;
  }
  server.close();
  serving.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(1, e.what());
  }
}
