#!/bin/sh
# Smoke test of the console on a real terminal: starts quillon inside a
# detached tmux session in a fresh directory, types a query and checks that
# the screen shows its table. Usage: tmux_smoke.sh /path/to/quillon
set -eu

quillon=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
socket="quillon-smoke-$$"
session=smoke

cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until the pane shows text matching $1, for up to 10 seconds.
wait_for() {
  i=0
  while [ $i -lt 100 ]; do
    if tmux -L "$socket" capture-pane -p -t "$session" | grep -q -- "$1"; then return 0; fi
    sleep 0.1
    i=$((i + 1))
  done
  echo "timed out waiting for: $1" >&2
  tmux -L "$socket" capture-pane -p -t "$session" >&2
  return 1
}

tmux -L "$socket" -f /dev/null new-session -d -s "$session" -x 120 -y 50 -c "$work" \
  "'$quillon'; echo quillon-exited-\$?; sleep 30"
wait_for 'Seeded 1000 records in'
wait_for '^quillon>$'
tmux -L "$socket" send-keys -t "$session" 'key like "user:*" LIMIT 3' Enter
wait_for '3 rows in set ('
screen=$(tmux -L "$socket" capture-pane -p -t "$session")
echo "$screen" | grep -q '^| KEY  *| VALUE  *| COMMIT_INDEX |$'
echo "$screen" | grep -q '^+-*+-*+--------------+$'
echo "$screen" | grep -q '^| user:[0-9]* *| name=User[0-9]*;role=[a-z]*;active=true *| [0-9]* *|$'
tmux -L "$socket" send-keys -t "$session" 'exit' Enter
wait_for 'Bye!'
wait_for 'quillon-exited-0'
echo "tmux smoke test passed"
