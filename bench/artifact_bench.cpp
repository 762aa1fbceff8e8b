// Round trip of one large artifact through a running stand-in relay on
// loopback: upload in chunks, download through the verified stream, and the
// peak memory of this process (it should stay at a few chunks, whatever the
// artifact size).
//
//   artifact_bench [--relay-sim PATH] [--size BYTES]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/io.h"
#include "fleetapi/client.h"
#include "fleetapi/enrollment.h"

extern char** environ;

namespace {

using namespace zorv;

// A deterministic pseudo-random stream, so nothing of the artifact has to be
// stored on this side.
class GeneratedReader : public Reader {
 public:
  explicit GeneratedReader(std::int64_t size) : left_(size) {}
  std::size_t read(char* buf, std::size_t n) override {
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(n)));
    for (std::size_t i = 0; i < k; ++i) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      buf[i] = static_cast<char>(state_);
    }
    left_ -= static_cast<std::int64_t>(k);
    return k;
  }

 private:
  std::int64_t left_;
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

long peakRssKib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long processPeakKib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double mibPerS(std::int64_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay_sim = std::string(ZORV_BINARY_DIR) + "/tools/relay-sim/relay-sim";
  std::int64_t size = std::int64_t(1) << 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--relay-sim") relay_sim = argv[i + 1];
    else if (flag == "--size") size = std::stoll(argv[i + 1]);
  }

  char state_dir[] = "/tmp/zorv-artifact-bench-XXXXXX";
  if (!mkdtemp(state_dir)) return 1;
  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {relay_sim, "--auto-approve", "--state-dir", state_dir};
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, relay_sim.c_str(), &actions, nullptr, cargs.data(), environ) != 0) {
    std::cerr << "cannot start " << relay_sim << "\n";
    return 1;
  }
  close(out[1]);
  std::string url;
  for (char c; read(out[0], &c, 1) == 1 && c != '\n';) url += c;
  auto stop = [&] {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::string rm = std::string("rm -rf ") + state_dir;
    if (std::system(rm.c_str()) != 0) std::cerr << "could not remove " << state_dir << "\n";
  };

  try {
    std::string credential;
    fleetapi::EnrollHooks hooks;
    hooks.save = [&](const fleetstate::MachineProfile&, const std::string& cred) { credential = cred; };
    auto profile = fleetapi::enroll(Context(), "parent", "bench", url, {}, {}, hooks);
    fleetapi::Client client = fleetapi::New(url, credential);

    GeneratedReader hash_source(size);
    std::string sha = sha256(hash_source).sha256;

    auto t0 = std::chrono::steady_clock::now();
    GeneratedReader upload_source(size);
    std::string id = client.uploadArtifact(Context(), "session_bench", "req_bench", profile.device_id, "snapshot",
                                           upload_source, size, sha);
    auto t1 = std::chrono::steady_clock::now();
    long after_upload = peakRssKib();

    auto download = client.downloadArtifact(Context(), "/v12/artifacts/" + id);
    Sha256 got;
    std::int64_t received = 0;
    std::vector<char> buf(1 << 20);
    for (;;) {
      std::size_t n = download.body->read(buf.data(), buf.size());
      if (n == 0) break;
      got.update(buf.data(), n);
      received += static_cast<std::int64_t>(n);
    }
    auto t2 = std::chrono::steady_clock::now();
    bool ok = received == size && got.finishHex() == sha;

    std::printf("artifact %s: %lld bytes, verified %s\n", id.c_str(), static_cast<long long>(size), ok ? "yes" : "NO");
    std::printf("upload:   %.1f MiB/s (%.2f s)\n", mibPerS(size, t1 - t0), std::chrono::duration<double>(t1 - t0).count());
    std::printf("download: %.1f MiB/s (%.2f s)\n", mibPerS(size, t2 - t1), std::chrono::duration<double>(t2 - t1).count());
    std::printf("peak RSS of this process: %.1f MiB after upload, %.1f MiB after download\n", after_upload / 1024.0,
                peakRssKib() / 1024.0);
    std::printf("peak RSS of relay-sim: %.1f MiB\n", processPeakKib(pid) / 1024.0);
    stop();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "artifact bench: " << e.what() << "\n";
    stop();
    return 1;
  }
}
