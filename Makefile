# Quick start: `make run` starts the application, `make test` runs every test.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench bench-cli crash-test plan-crash-test clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DTUNDREL_BUILD_TESTS=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

run: build
	$(BUILD_DIR)/bin/tundrel

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $$(nproc)

bench: deps
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTUNDREL_BUILD_TESTS=OFF -DTUNDREL_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_DIR)
	@for b in $(BENCH_DIR)/bin/bench_*; do echo "== $$b"; "$$b" --benchmark_counters_tabular=true; done
	@echo "== $(BENCH_DIR)/bin/cli_ratios"; $(BENCH_DIR)/bin/cli_ratios

# Only the whole-process command-line ratios of `make bench`.
bench-cli: deps
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTUNDREL_BUILD_TESTS=OFF -DTUNDREL_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_DIR) --target cli_ratios
	@$(BENCH_DIR)/bin/cli_ratios

# The long crash run: a writer killed with SIGKILL at 200 random moments.
crash-test: build
	TUNDREL_CRASH_KILLS=200 $(BUILD_DIR)/bin/file_store_reliability_test

# The long plan crash run: a 50-item plan run killed with SIGKILL at 200 random moments.
plan-crash-test: build
	TUNDREL_PLAN_CRASH_KILLS=200 $(BUILD_DIR)/bin/plan_executor_crash_test

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR)
