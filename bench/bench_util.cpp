#include "bench/bench_util.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <thread>

extern char** environ;

namespace zorv::bench {

namespace {

namespace fs = std::filesystem;

constexpr int kFilesPerDir = 40;

// Source-like text: indented lines of identifiers, keywords and punctuation,
// words drawn with a skewed distribution so it compresses like code does.
class TextGen {
 public:
  explicit TextGen(std::uint64_t seed) : rng_(seed) {
    const char* keywords[] = {"if", "else", "for", "while", "return", "const", "auto", "int", "std::string",
                              "void", "struct", "class", "namespace", "static", "bool", "true", "false", "nullptr"};
    for (auto k : keywords) words_.push_back(k);
    std::uniform_int_distribution<int> len(3, 12), ch(0, 25);
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      int n = len(rng_);
      for (int j = 0; j < n; ++j) w += static_cast<char>('a' + ch(rng_));
      if (i % 3 == 0) {
        w += '_';
        w += std::to_string(i % 97);
      }
      words_.push_back(w);
    }
  }

  std::string text(size_t size) {
    std::string out;
    out.reserve(size + 128);
    std::geometric_distribution<size_t> pick(0.01);
    std::uniform_int_distribution<int> indent(0, 4), words_per_line(2, 10), punct(0, 7);
    const char* puncts[] = {" = ", "(", ");", ", ", " + ", "->", "::", " {"};
    while (out.size() < size) {
      out.append(static_cast<size_t>(indent(rng_)) * 2, ' ');
      int n = words_per_line(rng_);
      for (int i = 0; i < n; ++i) {
        out += words_[std::min(pick(rng_), words_.size() - 1)];
        out += puncts[punct(rng_)];
      }
      out += '\n';
    }
    out.resize(size);
    return out;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

}  // namespace

Run runChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.max_rss_kb = ru.ru_maxrss;
  r.status = status;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "command failed: %s\n", args[0].c_str());
    std::exit(1);
  }
  return r;
}

void sh(const std::string& dir, const std::string& cmd) {
  runChild({"/bin/sh", "-c", "cd '" + dir + "' && " + cmd});
}

std::string generatedFile(const std::string& root, int i) {
  return root + "/src/mod" + std::to_string(i / (kFilesPerDir * 10)) + "/pkg" + std::to_string(i / kFilesPerDir) +
         "/file" + std::to_string(i) + ".cpp";
}

void generateTree(const std::string& root, int files, std::uint64_t total) {
  TextGen gen(42);
  std::lognormal_distribution<double> size_dist(0.0, 1.3);
  std::vector<double> weights(static_cast<size_t>(files));
  double sum = 0;
  for (auto& w : weights) sum += (w = size_dist(gen.rng()));
  fs::create_directories(root);
  for (int i = 0; i < files; ++i) {
    auto size = static_cast<size_t>(weights[static_cast<size_t>(i)] / sum * static_cast<double>(total));
    const std::string file = generatedFile(root, i);
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << gen.text(size);
  }
  commitTree(root, "tree");
}

void commitTree(const std::string& root, const std::string& message) {
  sh(root, "git -c init.defaultBranch=main init -q . && git config gc.auto 0 && git add -A && "
           "git -c user.name=bench -c user.email=bench@example.invalid commit -q -m " + message);
}

void removeTree(const std::string& path) {
  // A file that vanishes under the walk fails it; the next walk goes on.
  constexpr int kAttempts = 3;
  std::error_code ec;
  for (int i = 0; i < kAttempts; ++i) {
    fs::remove_all(path, ec);
    if (!ec || (ec == std::errc::no_such_file_or_directory && !fs::exists(path))) return;
    if (ec != std::errc::no_such_file_or_directory) break;
  }
  throw fs::filesystem_error("remove scratch tree", path, ec);
}

std::uint64_t treeBytes(const std::string& root) {
  std::uint64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() == ".git") continue;
    if (e.is_regular_file() && e.path().string().find("/.git/") == std::string::npos) n += e.file_size();
  }
  return n;
}

namespace {

struct Interrupts {
  std::mutex mu;
  std::map<std::uint64_t, std::function<void()>> undo;
  std::uint64_t next = 0;
  int pipe[2] = {-1, -1};
};

Interrupts& interrupts() {
  static Interrupts* i = new Interrupts;  // outlives every static destructor
  return *i;
}

void onSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(interrupts().pipe[1], &b, 1);
}

// The handler only wakes this thread, which may lock and spawn.
void watchInterrupts() {
  Interrupts& in = interrupts();
  if (::pipe2(in.pipe, O_CLOEXEC) != 0) return;
  std::thread([&in] {
    unsigned char sig = 0;
    while (::read(in.pipe[0], &sig, 1) != 1) {
    }
    std::map<std::uint64_t, std::function<void()>> undo;
    {
      std::lock_guard lock(in.mu);
      undo = in.undo;
    }
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      try {
        it->second();
      } catch (...) {
      }
    }
    ::_exit(128 + sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

OnInterrupt::OnInterrupt(std::function<void()> undo) {
  static std::once_flag once;
  std::call_once(once, watchInterrupts);
  std::lock_guard lock(interrupts().mu);
  id_ = interrupts().next++;
  interrupts().undo.emplace(id_, std::move(undo));
}

OnInterrupt::~OnInterrupt() {
  std::lock_guard lock(interrupts().mu);
  interrupts().undo.erase(id_);
}

OnInterrupt removeOnInterrupt(std::string path) {
  return OnInterrupt([path = std::move(path)] {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  });
}

std::string machineLine() {
  std::ifstream load("/proc/loadavg");
  std::string one;
  load >> one;
  return "machine: " + std::to_string(std::thread::hardware_concurrency()) + " cores, load average " + one;
}

double processStatus(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = field + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
  }
  return 0;
}

bool Figure::holds() const {
  if (failed()) return false;
  return op.empty() || (op == "<=" ? value <= limit : value >= limit);
}

bool Figure::failed() const { return op == kFailed; }

namespace {

constexpr const char* kResultsEnv = "ZORV_BENCH_RESULTS";

std::string verdict(const Figure& f) {
  if (f.failed()) return "FAILED";
  if (f.op.empty()) return "-";
  return f.holds() ? "holds" : "MISSED";
}

std::string targetText(const Figure& f) {
  if (f.op.empty() || f.failed()) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %g", f.op.c_str(), f.limit);
  return buf;
}

void printRow(const Figure& f) {
  if (f.failed()) {
    std::printf("%-44s %10s  %-9s %-7s %s\n", f.name.c_str(), kFailed, "-", verdict(f).c_str(), f.detail.c_str());
    return;
  }
  std::printf("%-44s %10.3f  %-9s %-7s %s\n", f.name.c_str(), f.value, targetText(f).c_str(), verdict(f).c_str(),
              f.detail.c_str());
}

bool append(const std::string& path, const Figure& f) {
  std::ofstream out(path, std::ios::app);
  out << f.name << '\t' << f.detail << '\t' << f.value << '\t' << f.op << '\t' << f.limit << '\n';
  return out.good();
}

void printHeading() {
  std::printf("%-44s %10s  %-9s %-7s %s\n", "figure", "value", "target", "", "measured");
}

}  // namespace

void record(const Figure& f) {
  static bool headed = false;
  if (!std::exchange(headed, true)) printHeading();
  printRow(f);
  std::fflush(stdout);
  const char* path = std::getenv(kResultsEnv);
  if (!path || !*path) return;
  append(path, f);
}

bool recordFailure(const std::string& results_path, const std::string& benchmark) {
  return append(results_path, {benchmark, "the benchmark failed; its output above says why", 0, kFailed, 0});
}

bool printTable(const std::string& results_path) {
  std::ifstream in(results_path);
  if (!in) return false;
  std::vector<Figure> figures;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cols;
    for (size_t start = 0;;) {
      size_t tab = line.find('\t', start);
      cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (cols.size() != 5) continue;
    figures.push_back({cols[0], cols[1], std::atof(cols[2].c_str()), cols[3], std::atof(cols[4].c_str())});
  }
  int missed = 0, failed = 0;
  for (const auto& f : figures) {
    if (f.failed()) ++failed;
    else if (!f.holds()) ++missed;
  }
  std::printf("\n%s\n", machineLine().c_str());
  printHeading();
  for (const auto& f : figures) printRow(f);
  std::printf("%zu figures, %d missed, %d benchmarks failed\n", figures.size() - failed, missed, failed);
  return true;
}

}  // namespace zorv::bench
