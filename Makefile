# The README's commands. CMake does the work; this only names the steps.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
BENCH_N ?= 1000,4000,16000
BENCH_RUNS ?= 5

.PHONY: all configure build run test test-quick bench sanitize fuzz clean

all: build

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Builds only what the sample needs (msgshift and the message writer, not the
# tests) and runs msgshift on a small sample made under sample/.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target msgshift msgwrite
	tools/make-sample.sh sample $(BUILD)/msgwrite
	cd sample && ../$(BUILD)/msgshift
	@echo
	@echo "sample/hold now holds:" && ls sample/hold
	@echo "sample/netmail still holds:" && ls sample/netmail

# Builds everything and runs every test: the unit and whole-program tests,
# the slow crash test, the layering check, the interoperability test with
# crashmail and the documentation and package check (the last two are shown
# as skipped where their tools are missing).
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same without the tests labelled slow.
test-quick: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE slow

# msgshift against the baselines of bench/, on a journaled ext4 (as root), on disk and
# on tmpfs (docs/performance.md). BENCH_N: message counts, comma-separated; BENCH_RUNS:
# runs per program and size (on tmpfs three times as many, or BENCH_TMPFS_RUNS);
# BENCH_CALLGRIND=1: instructions per message counted too.
BENCH_CALLGRIND ?= 0
bench: build
	BENCH_CALLGRIND=$(BENCH_CALLGRIND) bench/run.sh $(BUILD) $(BENCH_N) $(BENCH_RUNS)

# The test suite again, built with the address and undefined-behaviour
# sanitizers; the slow tests, which `make test` runs, are left out here.
sanitize:
	cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=Debug -DMSGSHIFT_SANITIZE=ON
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	ctest --test-dir $(BUILD)-sanitize --output-on-failure -j $(JOBS) -LE slow

# The fuzz targets, built with clang, each run for FUZZ_SECONDS from its seeds.
fuzz:
	cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DMSGSHIFT_FUZZ=ON
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzzers
	fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-fuzz sample
