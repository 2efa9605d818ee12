# corvex2 — build, run and test. Every target installs what it needs first.
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
# PRUNE=1: each test stage deletes its build tree once its tests passed, so a run from a clean clone
# holds one tree at a time on the disk instead of all four (CI sets it).
PRUNE ?=
prune = $(if $(PRUNE),@rm -rf $(1),@:)

.PHONY: all deps build run test test-unit test-ui test-asan test-tsan test-tsan-all test-fuzz fuzz fuzz-build bench clean

all: build

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCORVEX_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  exec xvfb-run -a build/bin/corvex2 $(ARGS); \
	else \
	  exec build/bin/corvex2 $(ARGS); \
	fi

# The whole suite: unit and integration tests, UI tests, then the sanitizer builds and the fuzz
# runs, one stage after another; how long each stage took is printed at the end, and as soon as one
# fails.
test:
	@PRUNE=$(PRUNE) scripts/space-check
	@scripts/timed-stages "$(MAKE)" deps:deps build:build unit:test-unit ui:test-ui asan:test-asan tsan:test-tsan \
	  fuzz:test-fuzz

# Most unit and integration tests spend their time waiting on real time (the program's deadlines,
# real peers, a virtual display) rather than on the CPU, so they run twice as many at once as there
# are cores.
UNIT_JOBS ?= $(shell echo $$((2 * $(JOBS))))

test-unit: build
	@ctest --test-dir build --output-on-failure -j $(UNIT_JOBS)
	$(call prune,build)

test-ui: deps
	@if [ -f app/ui/package.json ]; then cd app/ui && npm test; fi

# Unit tests under AddressSanitizer + UndefinedBehaviorSanitizer. Line tables are all the sanitizers'
# reports need, and full debug information would make this the largest tree by a gigabyte.
test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
	  -DCORVEX_SANITIZE=address,undefined -DCORVEX_SKIP_UI=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE slow
	$(call prune,build-asan)

# The runtime primitives under ThreadSanitizer.
test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_SANITIZE=thread \
	  -DCORVEX_RUNTIME_ONLY=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS)
	$(call prune,build-tsan)

# Every test binary under ThreadSanitizer (slow: a third full build; not part of `make test`).
test-tsan-all: deps
	@cmake -S . -B build-tsan-all -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_SANITIZE=thread \
	  -DCORVEX_SKIP_UI=ON >/dev/null
	@cmake --build build-tsan-all -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan-suppressions.txt \
	  ctest --test-dir build-tsan-all --output-on-failure \
	  -j $(JOBS) -LE slow

# The libFuzzer targets: clang, AddressSanitizer + UndefinedBehaviorSanitizer and coverage
# instrumentation, in a build of their own that makes only the libraries the targets reach.
# `make test` runs each for FUZZ_CI_SECONDS, all at once (in waves of one per core the last wave
# would hold one target and leave the other cores idle); `make fuzz` runs each for FUZZ_SECONDS,
# FUZZ_JOBS at a time (FUZZ_TARGETS to pick some).
FUZZ_CC ?= clang-19
FUZZ_CXX ?= clang++-19
FUZZ_TARGETS ?= envelope ws_frame stream_message frame tws bridge config rest control known_servers order_log
FUZZ_CI_SECONDS ?= 30
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= $(JOBS)
FUZZ_CI_JOBS ?= $(words $(FUZZ_TARGETS))

fuzz-build: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O2 -gline-tables-only" \
	  "-DCMAKE_C_FLAGS=-O2 -gline-tables-only" -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCORVEX_FUZZ=ON -DCORVEX_SANITIZE=address,undefined -DCORVEX_SKIP_UI=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))

test-fuzz: fuzz-build
	@scripts/run-fuzz build-fuzz $(FUZZ_CI_SECONDS) $(FUZZ_CI_JOBS) $(FUZZ_TARGETS)
	$(call prune,build-fuzz)

fuzz: fuzz-build
	@scripts/run-fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

bench: build
	@for b in build/bin/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-asan build-tsan build-tsan-all build-fuzz
