#!/bin/sh
# Line editing on a real terminal: runs quillon inside a detached tmux
# session with HOME set to a fresh directory, then edits a line in its
# middle, recalls a query with the up arrow and runs it again, completes
# words with Tab, checks the history file, also across a restart, and
# pastes lines at and over the length limit.
# Usage: tmux_editing.sh /path/to/quillon
set -eu

quillon=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
home="$work/home"
mkdir "$home"
socket="quillon-editing-$$"
session=editing

cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $1" >&2
  tmux -L "$socket" capture-pane -p -t "$session" >&2 || true
  exit 1
}

screen() { tmux -L "$socket" capture-pane -p -t "$session"; }

# The last line of the pane that is not empty: the line being edited.
edited_line() { screen | grep -v '^$' | tail -n 1; }

keys() { tmux -L "$socket" send-keys -t "$session" "$@"; }

# Waits until the pane shows text matching $1, for up to 10 seconds.
wait_for() {
  i=0
  while [ $i -lt 100 ]; do
    if screen | grep -q -- "$1"; then return 0; fi
    sleep 0.1
    i=$((i + 1))
  done
  fail "timed out waiting for: $1"
}

# Waits until the line being edited is exactly $1.
wait_line() {
  i=0
  while [ $i -lt 100 ]; do
    if [ "$(edited_line)" = "$1" ]; then return 0; fi
    sleep 0.1
    i=$((i + 1))
  done
  fail "expected the line: $1, have: $(edited_line)"
}

# Waits until $2 lines of the pane match $1.
wait_count() {
  i=0
  while [ $i -lt 100 ]; do
    if [ "$(screen | grep -c -- "$1")" -eq "$2" ]; then return 0; fi
    sleep 0.1
    i=$((i + 1))
  done
  fail "expected $2 lines matching: $1"
}

start() {
  tmux -L "$socket" -f /dev/null new-session -d -s "$session" -x 120 -y 50 -c "$work" \
    "HOME='$home' INPUTRC=/dev/null '$quillon'; echo quillon-exited-\$?; sleep 30"
  wait_line 'quillon>'
}

start
wait_for 'Seeded 1000 records in'

# Edit in the middle of a line: the prompt's colour sequences must not count
# as screen width, or the redrawn line lands in the wrong column.
keys 'ey like "user:1*" LIMIT 2'
wait_line 'quillon> ey like "user:1*" LIMIT 2'
keys Home k
wait_line 'quillon> key like "user:1*" LIMIT 2'
keys Enter
wait_count 'rows in set (' 1
screen | grep -q '^| user:1[0-9]* *| name=User1[0-9]*;' || fail "the query's rows"

# Recall it with the up arrow and run it again.
keys Up
wait_line 'quillon> key like "user:1*" LIMIT 2'
keys Enter
wait_count 'rows in set (' 2

# Tab completes a command word at the start of the line and query words
# after it.
keys 'cou' Tab
wait_line 'quillon> count'
keys 'key lik' Tab
wait_line 'quillon> count key like'
keys '"log:*" lim' Tab '3' Enter
wait_for '^| 3     |$'
keys 'co' Tab Tab
wait_for '^CommitIndex  *count$'
keys C-u 'exit' Enter
wait_for 'Bye!'
wait_for 'quillon-exited-0'

history="$home/.quillon_history"
[ -f "$history" ] || fail "no history file"
expected='key like "user:1*" LIMIT 2
count key like "log:*" LIMIT 3
exit'
[ "$(cat "$history")" = "$expected" ] || fail "history file: $(cat "$history")"

# A new run reads the history: the up arrow goes back through it.
tmux -L "$socket" kill-session -t "$session"
start
wait_for 'Database loaded'
keys Up
wait_line 'quillon> exit'
keys Up
wait_line 'quillon> count key like "log:*" LIMIT 3'
keys C-u C-d
wait_for 'quillon-exited-0'
[ "$(cat "$history")" = "$expected" ] || fail "history after the second run: $(cat "$history")"

# A pasted line of 65535 bytes runs (as a query without conditions); one of
# 65536 bytes ends the run like the end of input: no Bye line, status 0, and
# it stays out of the history.
printf '%65535s' '' | tr ' ' x >"$work/65535"
printf '%65536s' '' | tr ' ' x >"$work/65536"
tmux -L "$socket" kill-session -t "$session"
start
tmux -L "$socket" load-buffer "$work/65535"
tmux -L "$socket" paste-buffer -t "$session"
keys Enter
wait_for 'Error executing query: invalid query'
tmux -L "$socket" load-buffer "$work/65536"
tmux -L "$socket" paste-buffer -t "$session"
keys Enter
wait_for 'quillon-exited-0'
if screen | grep -q 'Bye!'; then fail "an over-long line printed the Bye line"; fi
[ "$(tail -n 1 "$history")" = "$(cat "$work/65535")" ] || fail "the 65535-byte line is not in the history"
[ "$(wc -l <"$history")" -eq 4 ] || fail "the over-long line went into the history"
echo "tmux editing test passed"
