#!/bin/sh
# Line editing on a real terminal: runs quillon inside a detached tmux
# session with HOME set to a fresh directory, then edits a line in its
# middle, recalls a query with the up arrow and runs it again, completes
# words with Tab, checks the history file, also across a restart, pastes
# lines at and over the length limit, and types beyond ASCII.
# Usage: tmux_editing.sh /path/to/quillon
set -eu

. "$(dirname "$0")/tmux_lib.sh"
tmux_setup editing "$1"
home="$work/home"
mkdir "$home"

start() {
  start_console "HOME='$home' INPUTRC=/dev/null "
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
tm kill-session -t "$session"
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
tm kill-session -t "$session"
start
tm load-buffer "$work/65535"
tm paste-buffer -t "$session"
keys Enter
wait_for 'Error executing query: invalid query'
tm load-buffer "$work/65536"
tm paste-buffer -t "$session"
keys Enter
wait_for 'quillon-exited-0'
if screen | grep -q 'Bye!'; then fail "an over-long line printed the Bye line"; fi
[ "$(tail -n 1 "$history")" = "$(cat "$work/65535")" ] || fail "the 65535-byte line is not in the history"
[ "$(wc -l <"$history")" -eq 4 ] || fail "the over-long line went into the history"

# In a UTF-8 environment, characters beyond ASCII are kept as typed, and
# completion after them still finds that the word is not the line's first
# (the editor counts its positions in characters, not bytes).
tm kill-session -t "$session"
start_console "HOME='$home' INPUTRC=/dev/null LC_ALL=C.UTF-8 "
wait_line 'quillon>'
keys 'é = "x" co' Tab
wait_line 'quillon> é = "x" CommitIndex'
keys C-u C-d
wait_for 'quillon-exited-0'
echo "tmux editing test passed"
