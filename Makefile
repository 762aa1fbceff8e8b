# Entry points for people and CI. Every target installs what it needs first.
BUILD_DIR   ?= build/debug
FUZZ_DIR    ?= build/fuzz
FUZZ_TIME   ?= 60
RELEASE_DIR ?= build/release
WERROR_DIR  ?= build/release-werror
JOBS        ?= $(shell nproc)
# Compilers at once: as many as the cores, within what the memory holds.
BUILD_JOBS  ?= $(shell scripts/build-jobs)
# The menu-bar application is built where Qt 6 Widgets is installed (deps
# installs it first, so the check runs in the recipe); ZORV_QT=OFF leaves it out.
ZORV_QT     ?= $$(pkg-config --exists Qt6Widgets 2>/dev/null && echo ON || echo OFF)

.PHONY: deps build test release release-sim release-werror bench demo fuzz clean

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON -DZORV_QT=$(ZORV_QT)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(BUILD_JOBS)

test: build
	cd $(BUILD_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

# The release tree builds zorv alone; bench and demo turn on what they need
# in the same tree.
RELEASE_CMAKE = cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_TESTS=OFF

release: deps
	$(RELEASE_CMAKE) -DZORV_BENCH=OFF -DZORV_SIMULATORS=OFF
	cmake --build $(RELEASE_DIR) -j $(BUILD_JOBS)

# What CI builds besides test: everything optimised, tests included (only
# built, test runs them), with -Wshadow and every warning an error.
release-werror: deps
	cmake -S . -B $(WERROR_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_TESTS=ON -DZORV_BENCH=ON -DZORV_WERROR=ON \
	  -DZORV_QT=$(ZORV_QT)
	cmake --build $(WERROR_DIR) -j $(BUILD_JOBS)

# Benchmarks print their figures; they are not part of test. Each records
# its figures in BENCH_RESULTS, and the table of all of them comes last.
BENCH_RESULTS ?= $(RELEASE_DIR)/bench/results.tsv
# A benchmark that fails is a failed row of the table; the others still run,
# the table is still printed, and the target fails at the end.
BENCHES ?= snapshot_bench apply_bench sync_bench exec_bench forward_bench files_bench
bench: deps
	$(RELEASE_CMAKE) -DZORV_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(BUILD_JOBS)
	rm -f $(BENCH_RESULTS)
	@failed=0; for b in $(BENCHES); do \
	  ZORV_BENCH_RESULTS=$(abspath $(BENCH_RESULTS)) $(RELEASE_DIR)/bench/$$b || \
	    { failed=1; $(RELEASE_DIR)/bench/bench_table --failed $(BENCH_RESULTS) $$b; }; \
	done; \
	$(RELEASE_DIR)/bench/bench_table $(BENCH_RESULTS) && exit $$failed

# zorv with the stand-in relay and connector beside it, for the README's
# road and the demo.
release-sim: deps
	$(RELEASE_CMAKE) -DZORV_SIMULATORS=ON
	cmake --build $(RELEASE_DIR) -j $(BUILD_JOBS)

demo: release-sim
	@scripts/demo $(RELEASE_DIR)

# Feeds arbitrary bytes to snapshot extraction under libFuzzer (clang, ASan,
# UBSan) for FUZZ_TIME seconds, starting from a few generated seed archives.
fuzz:
	@scripts/install-deps clang libclang-rt-14-dev
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DZORV_SANITIZE=ON -DZORV_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(BUILD_JOBS) --target snapshot_extract_fuzzer
	mkdir -p $(FUZZ_DIR)/corpus
	ZORV_FUZZ_SEEDS=$(FUZZ_DIR)/corpus $(FUZZ_DIR)/tests/snapshot/snapshot_extract_fuzzer \
	  -max_total_time=$(FUZZ_TIME) -max_len=65536 -timeout=10 $(FUZZ_DIR)/corpus

clean:
	rm -rf build
