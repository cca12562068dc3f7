# Entry points. `make test` and `make demo` work on a fresh machine: each first
# installs whatever Debian packages are missing.
JOBS ?= $(shell nproc)
GEN := -G Ninja
CTEST_ARGS ?=
# The ASan tests spend about a third of their time waiting on sockets, timers and child
# processes: twice as many as there are jobs keep the cores busy.
ASAN_TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

# Release builds what Release is for: the programs and the one test that needs a build
# without sanitizers; the bench adds its own programs.
RELEASE_TESTS := integration_http
RELEASE_TARGETS := ostrel_router ostrel_node $(RELEASE_TESTS)
# ThreadSanitizer runs the tests of state shared across threads.
TSAN_TESTS := unit_lib_async unit_lib_h2 unit_router_pool integration_request_road integration_data_slot \
              integration_h2_peers

.PHONY: all deps release asan tsan test test-asan test-release test-tsan format \
        format-check demo bench fuzz clean

all: release

deps:
	@bash scripts/install-deps.sh

build/release/build.ninja: | deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release \
	  "-DOSTREL_TEST_ONLY=$(RELEASE_TESTS)"

build/asan/build.ninja: | deps
	cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=thread \
	  "-DOSTREL_TEST_ONLY=$(TSAN_TESTS)"

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target $(RELEASE_TARGETS)

asan: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)

# Every test runs under AddressSanitizer; the shared-state tests under ThreadSanitizer too.
test: deps format-check
	@bash scripts/timed.sh "release build" $(MAKE) --no-print-directory release
	@bash scripts/timed.sh "asan build" $(MAKE) --no-print-directory asan
	@bash scripts/timed.sh "asan tests" $(MAKE) --no-print-directory test-asan
	@bash scripts/timed.sh "release tests" $(MAKE) --no-print-directory test-release
	@bash scripts/timed.sh "tsan build" $(MAKE) --no-print-directory tsan
	@bash scripts/timed.sh "tsan tests" $(MAKE) --no-print-directory test-tsan
	@bash scripts/timed.sh "fuzz" $(MAKE) --no-print-directory fuzz

test-asan:
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(ASAN_TEST_JOBS) $(CTEST_ARGS)

test-release:
	cd build/release && ctest --output-on-failure -j $(JOBS) -R 'RunsOutOfDescriptors' $(CTEST_ARGS)

test-tsan:
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

format:
	clang-format-14 -i $$(git ls-files '*.cpp' '*.hpp')

# Fails on any tracked source that is not formatted as .clang-format says.
format-check: deps
	@clang-format-14 --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp') && echo "format: clean"

fuzz: deps
	@if [ -f fuzz/CMakeLists.txt ]; then \
	  CXX=clang++-14 cmake -S fuzz -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo && \
	  cmake --build build/fuzz -j $(JOBS) && bash fuzz/run.sh build/fuzz; \
	fi

# Only the two programs: the demo needs no test binaries.
demo: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target ostrel_router ostrel_node
	bash scripts/demo.sh build/release

# The router beside nginx and HAProxy (bench/README.md); QUICK=1 for a short check.
bench: release
	cmake --build build/release -j $(JOBS) --target ostrel_bench_adapter ostrel_bench_echo
	QUICK=$(QUICK) bash bench/run.sh build/release

clean:
	rm -rf build
