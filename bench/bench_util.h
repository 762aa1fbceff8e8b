// Shared by the snapshot benchmarks: timed child processes and a generated
// source-like Git tree.
#pragma once

#include <cstdint>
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
Run run_child(const std::vector<std::string>& args);

// Runs a shell command in dir (through run_child).
void sh(const std::string& dir, const std::string& cmd);

// Writes files of mixed sizes (mostly small, a few large) of source-like text
// adding up to about total bytes under root/src, and commits them.
void generate_tree(const std::string& root, int files, std::uint64_t total);

// Bytes of the regular files under root, .git left out.
std::uint64_t tree_bytes(const std::string& root);

}  // namespace zorv::bench
