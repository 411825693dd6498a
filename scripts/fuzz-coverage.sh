#!/usr/bin/env bash
# Line coverage reached by the fuzz targets: builds them with clang's source
# coverage in BUILD_DIR, runs each one for SECONDS on a copy of its seed
# corpus (JOBS workers), then replays the grown corpus once to collect the
# profile, and prints llvm-cov's line figures for db/ and example/cli/.
#   scripts/fuzz-coverage.sh [BUILD_DIR] [SECONDS] [JOBS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-build-fuzz-cov}" && cd "${1:-build-fuzz-cov}" && pwd)
seconds=${2:-60}
jobs=${3:-1}
cov_flags="-fprofile-instr-generate -fcoverage-mapping"
CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLON_BUILD_FUZZERS=ON -DQUILLON_BUILD_BENCHMARKS=OFF -DQUILLON_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$cov_flags" -DCMAKE_EXE_LINKER_FLAGS="$cov_flags" >/dev/null
cmake --build "$build" -j "${JOBS:-4}" >/dev/null
cd "$build"
profiles=()
objects=()
for bin in "$build"/fuzz/quillon_*_fuzz; do
  name=$(basename "$bin"); name=${name#quillon_}; name=${name%_fuzz}
  corpus="$build/fuzz/corpus-$name"
  rm -rf "$corpus"; mkdir -p "$corpus"
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$corpus/"
  if [ "$seconds" -gt 0 ]; then
    # The profile of the fuzzing itself is thrown away: the workers write it
    # at exit and overwrite each other's. The corpus is what counts.
    LLVM_PROFILE_FILE=/dev/null "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -jobs="$jobs" -workers="$jobs" -artifact_prefix="$build/fuzz/$name-" "$corpus" \
      >"$build/fuzz/$name-cov.log" 2>&1 || echo "$name: the run ended with a failure; see $build/fuzz/$name-cov.log"
    rm -f fuzz-*.log
  fi
  LLVM_PROFILE_FILE="$build/fuzz/$name.profraw" "$bin" -runs=0 "$corpus" \
    >"$build/fuzz/$name-replay.log" 2>&1
  profiles+=("$build/fuzz/$name.profraw")
  objects+=(-object "$bin")
  echo "$name: $(find "$corpus" -type f | wc -l) inputs"
done
llvm-profdata merge -sparse "${profiles[@]}" -o "$build/fuzz/all.profdata"
llvm-cov report -instr-profile="$build/fuzz/all.profdata" "${objects[@]:1}" \
  "$top/db" "$top/example/cli" |
  awk 'BEGIN {print "file lines missed cover"} /^(db|example|TOTAL)/ {print $1, $8, $9, $10}' | column -t
