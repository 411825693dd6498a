# Entry points; each one installs missing system packages first
# (scripts/setup-deps.sh) and builds with CMake and Ninja.
#
#   make run     build the console and start it (data in ./cli_data)
#   make test    build everything and run every test
#   make asan    run the tests built with AddressSanitizer + UBSan
#   make tsan    run the concurrency tests built with ThreadSanitizer
#   make bench   run the benchmarks (Release build)
#   make fuzz    run each fuzz target for FUZZ_SECONDS (clang + libFuzzer)
#   make bench-compare  run the same workloads on Quillon and peer stores and
#                print one table (Release; N records, default 1000000)
#   make bench-durable  durable writes from 1 and 8 threads against LevelDB

BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
N ?= 1000000
# CI builds with warnings as errors.
ifdef CI
WERROR := ON
else
WERROR ?= OFF
endif
CMAKE_FLAGS = -G Ninja -DQUILLON_WERROR=$(WERROR)

.PHONY: run test asan tsan bench bench-compare bench-durable fuzz deps build clean

deps:
	@scripts/setup-deps.sh

build: deps
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	cmake --build build -j $(JOBS)

run: deps
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	cmake --build build -j $(JOBS) --target quillon
	./build/example/cli/quillon

test: build
	cd build && ctest --output-on-failure -j $(JOBS) --timeout 600

asan: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug \
	  -DQUILLON_SANITIZE=address,undefined -DQUILLON_BUILD_BENCHMARKS=OFF >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 900

tsan: deps
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUILLON_SANITIZE=thread -DQUILLON_BUILD_BENCHMARKS=OFF -DQUILLON_BUILD_CLI=OFF >/dev/null
	cmake --build build-tsan -j $(JOBS) --target quillon_db_tests
	./build-tsan/tests/quillon_db_tests --gtest_filter='*Concurren*:*Stress*'

bench: deps
	cmake -S . -B build-release $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build-release -j $(JOBS)
	@for b in build-release/bench/quillon_*_bench; do echo "== $$b"; $$b; done

bench-compare:
	@scripts/setup-deps.sh compare
	cmake -S . -B build-compare $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_COMPARE=ON \
	  -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCHMARKS=OFF -DQUILLON_BUILD_CLI=OFF >/dev/null
	cmake --build build-compare -j $(JOBS) --target quillon_compare
	./build-compare/bench/compare/quillon_compare --n=$(N)

# Durable writes from 1 and 8 threads, Quillon (SyncWrites) against LevelDB
# (sync=true); the temporary directory must be on a real disk.
bench-durable:
	@scripts/setup-deps.sh compare
	cmake -S . -B build-compare $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_COMPARE=ON \
	  -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCHMARKS=OFF -DQUILLON_BUILD_CLI=OFF >/dev/null
	cmake --build build-compare -j $(JOBS) --target quillon_durable_writes_bench
	./build-compare/bench/compare/quillon_durable_writes_bench

fuzz:
	@scripts/setup-deps.sh fuzz
	CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUILLON_BUILD_FUZZERS=ON -DQUILLON_BUILD_BENCHMARKS=OFF -DQUILLON_BUILD_TESTS=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	@scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz build-compare
