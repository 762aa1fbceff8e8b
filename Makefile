# Entry points for people and CI. Every target installs what it needs first.
BUILD_DIR   ?= build/debug
RELEASE_DIR ?= build/release
JOBS        ?= $(shell nproc)

.PHONY: deps build test release bench demo clean

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Benchmarks print their figures; they are not part of test.
bench: release
	$(RELEASE_DIR)/bench/snapshot_bench

demo: release
	@scripts/demo $(RELEASE_DIR)

clean:
	rm -rf build
