# The two commands: `make test` and `make run`. Both install what is missing,
# configure and build first.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: deps configure build test run asan-build asan-test bench fuzz stress clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

test: build
	@ctest --preset default -j $(JOBS)

run: build
	@bash scripts/run-main

asan-build: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

asan-test: asan-build
	@ctest --preset asan -j $(JOBS)

bench: build
	@bash scripts/run-bench

# The store's crash and concurrency stress tests alone (they are part of
# `make test` too).
stress: build
	@ctest --preset default -L stress -j $(JOBS)

# Fuzz targets under clang's libFuzzer, FUZZ_SECONDS (60) each, in parallel.
fuzz: deps
	@JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-fuzz

clean:
	rm -rf build build-asan build-fuzz
