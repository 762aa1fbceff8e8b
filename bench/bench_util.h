// Shared by the snapshot benchmarks: timed child processes and a generated
// source-like Git tree.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zorv::bench {

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;
  long max_rss_kb = 0;
  int status = 0;
};

// Runs argv as a child and measures its wall time, CPU time and peak memory;
// exits the benchmark when the child fails.
Run runChild(const std::vector<std::string>& args);

// Runs a shell command in dir (through run_child).
void sh(const std::string& dir, const std::string& cmd);

// Writes files of mixed sizes (mostly small, a few large) of source-like text
// adding up to about total bytes under root/src, and commits them.
void generateTree(const std::string& root, int files, std::uint64_t total);
// The path of the file numbered i (from 0) of a generated tree.
std::string generatedFile(const std::string& root, int i);

// Makes root a Git repository with all it holds committed. Automatic gc is
// off there: a background gc would still be pruning objects when the
// benchmark removes its scratch tree.
void commitTree(const std::string& root, const std::string& message);

// Removes a scratch tree; what something else removed meanwhile is no error.
// Throws when the tree cannot be removed.
void removeTree(const std::string& path);

// Bytes of the regular files under root, .git left out.
std::uint64_t treeBytes(const std::string& root);

// While it lives, an interrupted benchmark (SIGINT, SIGTERM, SIGHUP) runs
// undo, newest first with the others registered, before it exits with 128
// plus the signal: what a killed run must not leave behind, such as a
// throwaway login user or a folder in /tmp. Undo runs on a thread of its own
// while the benchmark may still be at work, so it must only remove things.
class OnInterrupt {
 public:
  explicit OnInterrupt(std::function<void()> undo);
  ~OnInterrupt();
  OnInterrupt(const OnInterrupt&) = delete;
  OnInterrupt& operator=(const OnInterrupt&) = delete;

 private:
  std::uint64_t id_;
};

// An OnInterrupt that removes path (nothing when it is empty).
OnInterrupt removeOnInterrupt(std::string path);

// "machine: N cores, load average L" for the benchmarks' headings.
std::string machineLine();

// A figure of a running process from /proc/<pid>/status: "VmRSS" (what it
// holds now) and "VmHWM" (its peak) in KiB, "Threads"; 0 when unknown.
double processStatus(int pid, const std::string& field);

// One line of the table `make bench` ends with: a figure, the value compared
// with its target (a ratio, a rate, a count), and the target itself.
struct Figure {
  std::string name;    // what was measured
  std::string detail;  // the measured figures, e.g. "2.10 s vs 7.40 s"
  double value = 0;
  std::string op;      // "<=" or ">="; empty when the figure has no target; kFailed for a benchmark that failed
  double limit = 0;
  bool holds() const;
  bool failed() const;
};

inline constexpr const char* kFailed = "failed";

// The row of a benchmark that ended without its figures: its name and the
// figure "failed", appended to the results file.
bool recordFailure(const std::string& results_path, const std::string& benchmark);

// Prints the figure's line now and, when ZORV_BENCH_RESULTS names a file,
// appends it there for the closing table.
void record(const Figure& f);

// The table of every figure recorded in the results file, in order.
// Returns false when the file cannot be read.
bool printTable(const std::string& results_path);

}  // namespace zorv::bench
