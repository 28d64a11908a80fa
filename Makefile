# Thin wrapper over CMake for the two everyday commands.
#   make demo   builds kalvex-demo and starts it in build/demo, next to sample workbooks
#   make test   builds and runs every test, then again under AddressSanitizer and UBSan
#   make bench  prints the benchmark table (bench/README.md); make bench-smoke runs it once, tiny
JOBS ?= 2

.PHONY: demo test build build-sanitize test-plain test-sanitize bench bench-smoke clean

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

test: test-plain test-sanitize

bench:
	JOBS=$(JOBS) bench/run.sh

bench-smoke:
	JOBS=$(JOBS) bench/smoke.sh

clean:
	rm -rf build build-sanitize
