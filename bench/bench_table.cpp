// Prints the closing table of `make bench` from the figures the benchmarks
// recorded (ZORV_BENCH_RESULTS).
//
//   bench_table RESULTS_FILE
#include <cstdio>

#include "bench_util.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_table RESULTS_FILE\n");
    return 2;
  }
  if (!zorv::bench::printTable(argv[1])) {
    std::fprintf(stderr, "cannot read %s; run the benchmarks with ZORV_BENCH_RESULTS=%s first\n", argv[1], argv[1]);
    return 1;
  }
  return 0;
}
