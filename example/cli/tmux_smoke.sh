#!/bin/sh
# Smoke test of the console on a real terminal: starts quillon inside a
# detached tmux session in a fresh directory, types a query and checks that
# the screen shows its table. Usage: tmux_smoke.sh /path/to/quillon
set -eu

. "$(dirname "$0")/tmux_lib.sh"
tmux_setup smoke "$1"

start_console
wait_for 'Seeded 1000 records in'
wait_for '^quillon>$'
keys 'key like "user:*" LIMIT 3' Enter
wait_for '3 rows in set ('
shown=$(screen)
echo "$shown" | grep -q '^| KEY  *| VALUE  *| COMMIT_INDEX |$'
echo "$shown" | grep -q '^+-*+-*+--------------+$'
echo "$shown" | grep -q '^| user:[0-9]* *| name=User[0-9]*;role=[a-z]*;active=true *| [0-9]* *|$'
keys 'exit' Enter
wait_for 'Bye!'
wait_for 'quillon-exited-0'
echo "tmux smoke test passed"
