# Shared by the terminal tests, sourced after `set -eu`: a private tmux
# server holding one detached session that runs the console in a fresh
# directory, and waits on what its screen shows.

# Sets quillon (the absolute path of $2), work (a fresh directory, removed
# on exit with the server), socket and session, both named after $1.
tmux_setup() {
  quillon=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
  work=$(mktemp -d)
  socket="quillon-$1-$$"
  session=$1
  trap tmux_cleanup EXIT
}

tmux_cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$work"
}

# tmux on the private server.
tm() { tmux -L "$socket" "$@"; }

fail() {
  echo "FAILED: $1" >&2
  tm capture-pane -p -t "$session" >&2 || true
  exit 1
}

screen() { tm capture-pane -p -t "$session"; }

keys() { tm send-keys -t "$session" "$@"; }

# Starts the console in the session, in $work, with the environment
# assignments in $1 (already quoted for the shell). When it ends, the pane
# shows quillon-exited-<status>. The server stays up when its last session
# is killed, so that the next start does not race its shutdown.
start_console() {
  tm -f /dev/null new-session -d -s "$session" -x 120 -y 50 -c "$work" \
    "${1:-}'$quillon'; echo quillon-exited-\$?; sleep 30" \; set-option -s exit-empty off
}

# Runs the command in $@ until it succeeds, for up to 10 seconds; returns 1
# when it never did.
poll() {
  i=0
  while [ $i -lt 100 ]; do
    if "$@"; then return 0; fi
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# The last line of the pane that is not empty: the line being edited.
edited_line() { screen | grep -v '^$' | tail -n 1; }

shows() { screen | grep -q -- "$1"; }
line_is() { [ "$(edited_line)" = "$1" ]; }
count_is() { [ "$(screen | grep -c -- "$1")" -eq "$2" ]; }

# Waits until the pane shows text matching $1.
wait_for() { poll shows "$1" || fail "timed out waiting for: $1"; }

# Waits until the line being edited is exactly $1.
wait_line() { poll line_is "$1" || fail "expected the line: $1, have: $(edited_line)"; }

# Waits until $2 lines of the pane match $1.
wait_count() { poll count_is "$1" "$2" || fail "expected $2 lines matching: $1"; }
