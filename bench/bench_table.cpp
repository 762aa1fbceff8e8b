// Prints the closing table of `make bench` from the figures the benchmarks
// recorded (ZORV_BENCH_RESULTS), or records that one benchmark failed.
//
//   bench_table RESULTS_FILE
//   bench_table --failed RESULTS_FILE BENCHMARK
#include <cstdio>
#include <string>

#include "bench/bench_util.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--failed") {
    if (!zorv::bench::recordFailure(argv[2], argv[3])) {
      std::fprintf(stderr, "cannot write %s; check that its folder exists and is writable\n", argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_table RESULTS_FILE\n       bench_table --failed RESULTS_FILE BENCHMARK\n");
    return 2;
  }
  if (!zorv::bench::printTable(argv[1])) {
    std::fprintf(stderr, "cannot read %s; run the benchmarks with ZORV_BENCH_RESULTS=%s first\n", argv[1], argv[1]);
    return 1;
  }
  return 0;
}
