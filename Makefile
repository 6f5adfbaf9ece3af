# The two commands of the README, plus a few for developers.
#   make test   install what is missing, build with AddressSanitizer + UBSan, run every test
#   make demo   install what is missing, build in Release, run the main job on a synthetic capture
#   make bench  build in Release with the benchmarks and run them; ends with the table of every
#               ratio against its goal (build/release/bench-summary.md); BENCHES="bench_a bench_b"
#               runs only those
#   make tsan   build with ThreadSanitizer and run the tests labelled "tsan"
#   make fuzz   build the fuzz targets with clang, libFuzzer, ASan and UBSan and run each for
#               FUZZ_SECONDS (default 60); FUZZ_TARGETS="a b" runs only those
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
BENCHES ?=
CMAKE_GEN := -G Ninja -Wno-dev

export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1

.PHONY: test demo bench tsan fuzz deps fuzz-deps clean

deps:
	@scripts/install-deps.sh

fuzz-deps:
	@scripts/install-deps.sh scripts/packages.txt scripts/packages-fuzz.txt

# Each build folder is configured once; ninja re-runs CMake by itself when a CMakeLists changes.
# The test build: -O1 keeps AddressSanitizer fast; -g1 (line tables, inlined frames) gives the
# sanitizers' reports their file:line stacks at a third less compile time than -g.
$(TEST_DIR)/build.ninja: | deps
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DTARVEN_SANITIZE=ON

$(RELEASE_DIR)/build.ninja: | deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTARVEN_BENCH=ON -DBUILD_TESTING=OFF

$(TSAN_DIR)/build.ninja: | deps
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEN_TSAN=ON

$(FUZZ_DIR)/build.ninja: | fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DTARVEN_SANITIZE=ON \
	  -DTARVEN_FUZZ=ON

test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS)

demo: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@scripts/demo.sh $(RELEASE_DIR)/bin

bench: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@scripts/bench.sh $(RELEASE_DIR)/bin $(BENCHES)

tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -L tsan

fuzz: fuzz-deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target tarven_fuzz_targets
	@scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
