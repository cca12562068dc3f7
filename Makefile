# Entry points. `make test` and `make demo` work on a fresh machine: each first
# installs whatever Debian packages are missing.
JOBS ?= $(shell nproc)
GEN := -G Ninja
CTEST_ARGS ?=

.PHONY: all deps release asan test unit demo bench format fuzz clean

all: release

deps:
	@bash scripts/install-deps.sh

build/release/build.ninja: | deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release

build/asan/build.ninja: | deps
	cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

asan: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

# Every test runs under the sanitizer build; the Release build must compile too.
test: release asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)
	$(MAKE) fuzz

fuzz: deps
	@if [ -f fuzz/CMakeLists.txt ]; then \
	  CXX=clang++-14 cmake -S fuzz -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo && \
	  cmake --build build/fuzz -j $(JOBS) && bash fuzz/run.sh build/fuzz; \
	fi

# Only the two programs: the demo needs no test binaries.
demo: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target ostrel_router ostrel_node
	bash scripts/demo.sh build/release

bench: release
	bash bench/run.sh build/release

format:
	clang-format-14 -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
