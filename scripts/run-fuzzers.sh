#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR for SECONDS each, starting from the seed
# corpus in fuzz/corpus/<name>/ (copied, so the repository's corpus stays as
# committed), JOBS targets at a time (one core each: a libFuzzer run is a
# single thread). Fails when any target finds a crash.
set -euo pipefail
build=$(cd "${1:-build-fuzz}" && pwd)
seconds=${2:-60}
jobs=${3:-1}
top=$(cd "$(dirname "$0")/.." && pwd)

# Runs one target; its exit status says whether it found a crash.
run_one() {
  local bin=$1 name=$2 work
  work=$(mktemp -d)
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$work/"
  local rc=0
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/fuzz/$name-" -print_final_stats=1 "$work" \
      2>"$build/fuzz/$name.log" || rc=$?
  rm -rf "$work"
  return $rc
}

names=()
pids=()
status=0
# Reports the oldest running target once it ends.
wait_oldest() {
  local name=${names[0]} pid=${pids[0]}
  names=("${names[@]:1}")
  pids=("${pids[@]:1}")
  echo "== $name: ${seconds}s"
  if ! wait "$pid"; then
    echo "$name FAILED; see $build/fuzz/$name.log"; tail -n 40 "$build/fuzz/$name.log"; status=1
  else
    grep -E "stat::number_of_executed_units|cov:" "$build/fuzz/$name.log" | tail -n 2
  fi
}

for bin in "$build"/fuzz/quillon_*_fuzz; do
  name=$(basename "$bin"); name=${name#quillon_}; name=${name%_fuzz}
  [ "${#pids[@]}" -ge "$jobs" ] && wait_oldest
  run_one "$bin" "$name" &
  names+=("$name")
  pids+=("$!")
done
while [ "${#pids[@]}" -gt 0 ]; do wait_oldest; done
exit $status
