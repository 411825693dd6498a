#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR for SECONDS each, starting from the seed
# corpus in fuzz/corpus/<name>/ (copied, so the repository's corpus stays as
# committed). Fails when any target finds a crash.
set -euo pipefail
build=$(cd "${1:-build-fuzz}" && pwd)
seconds=${2:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
status=0
for bin in "$build"/fuzz/quillon_*_fuzz; do
  name=$(basename "$bin"); name=${name#quillon_}; name=${name%_fuzz}
  work=$(mktemp -d)
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$work/"
  echo "== $name: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/fuzz/$name-" -print_final_stats=1 "$work" 2>"$build/fuzz/$name.log"; then
    echo "$name FAILED; see $build/fuzz/$name.log"; tail -n 40 "$build/fuzz/$name.log"; status=1
  else
    grep -E "stat::number_of_executed_units|cov:" "$build/fuzz/$name.log" | tail -n 2
  fi
  rm -rf "$work"
done
exit $status
