# Thin wrapper over CMake for the two everyday commands.
#   make demo   builds kalvex-demo and starts it in build/demo, next to sample workbooks
#   make test   builds and runs every test, then again under AddressSanitizer and UBSan,
#               then the fuzz smoke step
#   make fuzz-smoke         each fuzz target for a fixed number of runs (clang++, about a minute)
#   make fuzz FUZZ_SECONDS=N  every fuzz target for N seconds (default an hour), in parallel
#   make bench  prints the benchmark table (bench/README.md); make bench-smoke runs it once, tiny
JOBS ?= 2
FUZZ_SECONDS ?= 3600

.PHONY: demo test build build-sanitize test-plain test-sanitize build-fuzz fuzz-smoke fuzz bench bench-smoke clean

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

build-sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKALVEX_SANITIZE=ON
	cmake --build build-sanitize -j $(JOBS)

demo: build
	mkdir -p build/demo
	cp tests/data/*.xls build/demo/
	cd build/demo && ../kalvex-demo

test-plain: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-sanitize: build-sanitize
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

build-fuzz:
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKALVEX_FUZZ=ON -DKALVEX_TESTS=OFF \
	      -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS) --target kalvex_fuzz_open kalvex_fuzz_read_cells \
	      kalvex_fuzz_write_save kalvex_fuzz_seeds

fuzz-smoke: build-fuzz
	fuzz/run.sh smoke build-fuzz

fuzz: build-fuzz
	fuzz/run.sh long build-fuzz $(FUZZ_SECONDS)

test: test-plain test-sanitize fuzz-smoke

bench:
	JOBS=$(JOBS) bench/run.sh

bench-smoke:
	JOBS=$(JOBS) bench/smoke.sh

clean:
	rm -rf build build-sanitize build-fuzz
