// The stand-in connector program as a real process: the one command line it
// takes, its file checks, its readiness endpoint and its switches.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "core/context.h"
#include "core/fs.h"
#include "core/json.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/temp_env.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// The status of a GET on the metrics address; throws when nothing answers.
int getStatus(const std::string& metrics, const std::string& path) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = "http://" + metrics + path;
  req.timeout = 1s;
  return net::HttpClient().fetch(Context(), req, 4096, 4096).status;
}

// The files a connector prepares, and the command line it runs.
struct Connector {
  TempDir dir;
  std::string config = dir / "config-1";
  std::string token_file = dir / "connector-1";
  std::string record = dir / "record.json";
  int port = testing::freeLoopbackPort();
  std::string metrics = "127.0.0.1:" + std::to_string(port);

  Connector() {
    writeFile(config, "{}\n", 0600);
    writeFile(token_file, "tok_secret", 0600);
  }
  std::vector<std::string> argv() const {
    return {ZORV_CLOUDFLARED_SIM, "tunnel", "--config", config, "--no-autoupdate", "--metrics", metrics,
            "--loglevel", "error", "run", "--token-file", token_file};
  }
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}) {
    ScopedEnv rec("ZORV_CLOUDFLARED_RECORD", record);
    return std::make_unique<ChildProcess>(args.empty() ? argv() : args, dir.path());
  }
  // The status of GET /ready, or 0 when nothing answers.
  int ready() const {
    try {
      return getStatus(metrics, "/ready");
    } catch (const std::exception&) {
      return 0;
    }
  }
};

TEST(CloudflaredSimTest, RunsWithTheConnectorsCommandLineAndRecordsIt) {
  Connector c;
  ScopedEnv passed("ZORV_SIM_MARK", "kept");
  auto child = c.start();
  ASSERT_TRUE(eventually([&] { return c.ready() == 200; })) << child->err();
  Json rec = parseJson(readFile(c.record));
  std::vector<std::string> want = c.argv();
  EXPECT_EQ(rec["argv"].get<std::vector<std::string>>(), want);
  auto env = rec["env"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(env.begin(), env.end(), "ZORV_SIM_MARK=kept"), env.end());
  EXPECT_EQ(rec["pid"], child->pid());
  // Only /ready is served.
  EXPECT_EQ(getStatus(c.metrics, "/metrics"), 404);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(30s), 0);
}

TEST(CloudflaredSimTest, RefusesOtherCommandLinesAndBadFiles) {
  struct Case {
    std::string name;
    std::function<void(Connector&, std::vector<std::string>&)> change;
    int status;
  } cases[] = {
      {"no --no-autoupdate", [](Connector&, auto& a) { a.erase(a.begin() + 4); }, 2},
      {"extra argument", [](Connector&, auto& a) { a.push_back("--protocol"); }, 2},
      {"localhost metrics", [](Connector&, auto& a) { a[6] = "localhost:9"; }, 2},
      {"metrics without port", [](Connector&, auto& a) { a[6] = "127.0.0.1"; }, 2},
      {"relative token file", [](Connector&, auto& a) { a[11] = "connector-1"; }, 2},
      {"loglevel info", [](Connector&, auto& a) { a[8] = "info"; }, 2},
      {"missing token file", [](Connector& c, auto&) { ::unlink(c.token_file.c_str()); }, 3},
      {"token file readable by others", [](Connector& c, auto&) { ::chmod(c.token_file.c_str(), 0644); }, 3},
      {"config not {}", [](Connector& c, auto&) { writeFile(c.config, "{}", 0600); }, 3},
      {"empty token", [](Connector& c, auto&) { writeFile(c.token_file, "", 0600); }, 4},
      {"token with a newline", [](Connector& c, auto&) { writeFile(c.token_file, "tok_secret\n", 0600); }, 4},
  };
  for (auto& tc : cases) {
    Connector c;
    auto args = c.argv();
    tc.change(c, args);
    auto child = c.start(args);
    EXPECT_EQ(child->wait(30s), tc.status) << tc.name << ": " << child->err();
    // The command line is recorded even when refused.
    EXPECT_EQ(parseJson(readFile(c.record))["argv"].get<std::vector<std::string>>(), args) << tc.name;
  }
  // A token other than the expected one.
  Connector c;
  ScopedEnv want("ZORV_CLOUDFLARED_TOKEN", "tok_other");
  EXPECT_EQ(c.start()->wait(30s), 4);
}

TEST(CloudflaredSimTest, ReadinessSwitches) {
  {
    Connector c;
    ScopedEnv delay("ZORV_CLOUDFLARED_READY_DELAY_MS", "1500");
    auto child = c.start();
    ASSERT_TRUE(eventually([&] { return c.ready() != 0; })) << child->err();
    auto first = c.ready();
    // Served at once, but not ready until the delay has passed.
    EXPECT_TRUE(first == 503 || first == 200);
    EXPECT_TRUE(eventually([&] { return c.ready() == 200; }));
  }
  {
    Connector c;
    ScopedEnv status("ZORV_CLOUDFLARED_READY_STATUS", "500");
    auto child = c.start();
    ASSERT_TRUE(eventually([&] { return c.ready() != 0; })) << child->err();
    EXPECT_EQ(c.ready(), 500);
  }
  {
    Connector c;
    ScopedEnv after("ZORV_CLOUDFLARED_EXIT_AFTER_MS", "300");
    ScopedEnv code("ZORV_CLOUDFLARED_EXIT_CODE", "7");
    auto child = c.start();
    EXPECT_EQ(child->wait(30s), 7) << child->err();
  }
}

}  // namespace
}  // namespace zorv
