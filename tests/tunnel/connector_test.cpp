// `zorv tunnel connector` as the supervisor starts it: the stand-in
// cloudflared gets the fixed command line and a filtered environment, dies
// with the connector's input, and no token or configuration file is left.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "core/process.h"
#include "net/http_client.h"
#include "net/tcp.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/temp_env.h"

namespace zorv::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

extern "C" char** environ;

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& f : std::filesystem::directory_iterator(dir)) out.push_back(f.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One connector process with a pipe on its input.
struct Connector {
  TempDir dir;
  std::string tokens = dir / "tokens";
  std::string token_file = tokens + "/connector-abc";
  std::string record = dir / "record.json";
  std::string err_path = dir / "stderr";
  std::string metrics = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  UniqueFd input;
  pid_t pid = -1;

  Connector() {
    std::filesystem::create_directory(tokens);
    std::ofstream(token_file) << "tok_secret";
    ::chmod(token_file.c_str(), 0600);
  }
  ~Connector() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      waitProcess(pid);
    }
  }
  void start(std::vector<std::string> flags, const std::vector<std::string>& extra_env, bool open_input = true) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("ZORV_CLOUDFLARED_RECORD=" + record);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    Pipe in = makePipe("test");
    UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SpawnOptions opts;
    opts.argv = {ZORV_BINARY_DIR "/zorv", "tunnel", "connector"};
    opts.argv.insert(opts.argv.end(), flags.begin(), flags.end());
    opts.env = env;
    opts.stdin_fd = open_input ? in.read.get() : -1;
    opts.stderr_fd = err.get();
    pid = spawnProcess(opts);
    input = std::move(in.write);
  }
  std::vector<std::string> standardFlags() const {
    return {"--helper", ZORV_CLOUDFLARED_SIM, "--token-file", token_file, "--metrics", metrics};
  }
  // Waits for the exit; returns the exit status, -1 after a signal or timeout.
  int wait() {
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    untrackChild(pid);
    pid = -1;
    if (!ended || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  std::string err() const { return readFile(err_path); }
  bool ready() const {
    try {
      net::HttpRequest req{.method = "GET", .url = "http://" + metrics + "/ready", .timeout = 1s};
      return net::HttpClient().fetch(Context(), req, 1024, 1024).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }
};

TEST(ConnectorTest, RunsCloudflaredUntilItsInputCloses) {
  Connector c;
  c.start(c.standardFlags(), {"TUNNEL_TOKEN=a", "tunnel_origin=b", "Tunnel_Mixed=c", "MY_TUNNEL_VAR=kept"});
  ASSERT_TRUE(eventually([&] { return c.ready(); })) << c.err();
  Json rec = parseJson(readFile(c.record));
  auto argv = rec["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 12u);
  std::string config = argv[3];
  EXPECT_EQ(argv, (std::vector<std::string>{ZORV_CLOUDFLARED_SIM, "tunnel", "--config", config, "--no-autoupdate",
                                            "--metrics", c.metrics, "--loglevel", "error", "run", "--token-file",
                                            c.token_file}));
  EXPECT_EQ(dirName(config), c.tokens) << "the configuration file lies beside the token file";
  EXPECT_EQ(baseName(config).rfind("config-", 0), 0u);
  auto env = rec["env"].get<std::vector<std::string>>();
  for (std::string dropped : {"TUNNEL_TOKEN=a", "tunnel_origin=b", "Tunnel_Mixed=c"}) {
    EXPECT_EQ(std::find(env.begin(), env.end(), dropped), env.end()) << dropped;
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "MY_TUNNEL_VAR=kept"), env.end());
  pid_t cloudflared = rec["pid"].get<pid_t>();

  c.input.reset();
  EXPECT_EQ(c.wait(), 1);
  EXPECT_EQ(c.err(), "error: cloudflared: signal: killed\n");
  EXPECT_TRUE(eventually([&] { return ::kill(cloudflared, 0) != 0; }));
  EXPECT_TRUE(filesIn(c.tokens).empty()) << "no token or configuration file is left";
}

TEST(ConnectorTest, InputAlreadyEndedKeepsCloudflaredFromRunning) {
  Connector c;
  c.start(c.standardFlags(), {}, false);
  EXPECT_EQ(c.wait(), 1);
  EXPECT_NE(c.err().find("error: cloudflared: "), std::string::npos) << c.err();
  EXPECT_TRUE(filesIn(c.tokens).empty());
}

TEST(ConnectorTest, RefusesNonLoopbackMetricsAndRelativePathsBeforeTouchingFiles) {
  struct Case {
    std::string name;
    std::function<void(Connector&, std::vector<std::string>&)> change;
    std::string error;
  } cases[] = {
      {"localhost", [](Connector&, auto& f) { f[5] = "localhost:9000"; }, "connector metrics must be loopback"},
      {"no port", [](Connector&, auto& f) { f[5] = "127.0.0.1"; }, "connector metrics must be loopback"},
      {"IPv6 loopback", [](Connector&, auto& f) { f[5] = "[::1]:9000"; }, "connector metrics must be loopback"},
      {"relative token file", [](Connector&, auto& f) { f[3] = "tokens/connector-abc"; },
       "connector paths must be absolute"},
      {"no helper", [](Connector&, auto& f) { f[1] = ""; }, "connector paths must be absolute"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connector conn;
    auto flags = conn.standardFlags();
    c.change(conn, flags);
    conn.start(flags, {});
    EXPECT_EQ(conn.wait(), 1);
    EXPECT_EQ(conn.err(), "error: " + c.error + "\n");
    EXPECT_EQ(filesIn(conn.tokens), std::vector<std::string>{"connector-abc"});
    EXPECT_FALSE(std::filesystem::exists(conn.record)) << "cloudflared never ran";
  }
}

}  // namespace
}  // namespace zorv::tunnel
