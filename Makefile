# Thin wrapper over CMake for the everyday commands.
#   make demo   builds kalvex-demo and what it needs (no tests, no GoogleTest) in build-demo and
#               starts it in build-demo/demo, next to sample workbooks
#   make test   builds and runs every test, then again under AddressSanitizer and UBSan, then
#               the consumer check (tests/consumer/run.sh), then the fuzz smoke step;
#               compiler warnings are errors here (KALVEX_WERROR), as in CI
#   make test-release        Release builds with g++ and with clang++, each running every test
#   make test-build COMPILER=clang BUILD_TYPE=Debug   one build and its tests, in build-clang-Debug
#                            (COMPILER gcc or clang; BUILD_TYPE Release, RelWithDebInfo or Debug)
#   make consumer-check      installs the plain build and builds a program against it with
#                            find_package, add_subdirectory and pkg-config (needs pkg-config)
#   make fuzz-smoke          each fuzz target for a fixed number of runs (clang++, about a minute)
#   make fuzz FUZZ_SECONDS=N  every fuzz target for N seconds (default an hour), in parallel
#   make bench  prints the benchmark table (bench/README.md); make bench-smoke runs it once, tiny
JOBS ?= 2
FUZZ_SECONDS ?= 3600
COMPILER ?= gcc
BUILD_TYPE ?= Release
COMPILER_gcc = g++
COMPILER_clang = clang++

.PHONY: demo test build build-demo build-sanitize test-plain test-sanitize test-build test-release \
        consumer-check build-fuzz fuzz-smoke fuzz bench bench-smoke clean

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVEX_WERROR=ON
	cmake --build build -j $(JOBS)

build-demo:
	cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVEX_TESTS=OFF -DKALVEX_CLI=OFF
	cmake --build build-demo -j $(JOBS) --target kalvex-demo

build-sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKALVEX_SANITIZE=ON -DKALVEX_WERROR=ON
	cmake --build build-sanitize -j $(JOBS)

demo: build-demo
	mkdir -p build-demo/demo
	cp tests/data/*.xls build-demo/demo/
	cd build-demo/demo && ../kalvex-demo

test-plain: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-sanitize: build-sanitize
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

test-build:
	cmake -S . -B build-$(COMPILER)-$(BUILD_TYPE) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	      -DCMAKE_CXX_COMPILER=$(or $(COMPILER_$(COMPILER)),$(error COMPILER is gcc or clang)) \
	      -DKALVEX_WERROR=ON
	cmake --build build-$(COMPILER)-$(BUILD_TYPE) -j $(JOBS)
	ctest --test-dir build-$(COMPILER)-$(BUILD_TYPE) --output-on-failure -j $(JOBS)

test-release:
	$(MAKE) test-build COMPILER=gcc BUILD_TYPE=Release
	$(MAKE) test-build COMPILER=clang BUILD_TYPE=Release

consumer-check: build
	JOBS=$(JOBS) tests/consumer/run.sh build

build-fuzz:
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKALVEX_FUZZ=ON -DKALVEX_TESTS=OFF \
	      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVEX_WERROR=ON
	cmake --build build-fuzz -j $(JOBS) --target kalvex_fuzz_open kalvex_fuzz_read_cells \
	      kalvex_fuzz_write_save kalvex_fuzz_seeds

fuzz-smoke: build-fuzz
	fuzz/run.sh smoke build-fuzz

fuzz: build-fuzz
	fuzz/run.sh long build-fuzz $(FUZZ_SECONDS)

test: test-plain test-sanitize consumer-check fuzz-smoke

bench:
	JOBS=$(JOBS) bench/run.sh

bench-smoke:
	JOBS=$(JOBS) bench/smoke.sh

clean:
	rm -rf build build-demo build-sanitize build-fuzz build-consumer build-gcc-* build-clang-*
