#!/bin/sh
# The long crash run: kills the crash writer (and the console, when built)
# many times and checks every acknowledged write after each kill.
#   scripts/run-crash-test.sh [build dir]        (default: build)
# QUILLON_CRASH_KILLS (default here 300), QUILLON_CRASH_CONSOLE_KILLS (30),
# QUILLON_CRASH_SEED repeat a run.
set -eu
build=${1:-build}
console=""
[ -x "$build/example/cli/quillon" ] && console="$build/example/cli/quillon"
QUILLON_CRASH_KILLS=${QUILLON_CRASH_KILLS:-300} \
QUILLON_CRASH_CONSOLE_KILLS=${QUILLON_CRASH_CONSOLE_KILLS:-30} \
  exec "$build/tests/crash/quillon_crash_driver" "$build/tests/crash/quillon_crash_writer" \
  "$build/tests/crash/tmp" $console
