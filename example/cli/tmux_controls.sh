#!/bin/sh
# A stored value that holds terminal escape sequences (a window title, a
# clear screen) shown on a real terminal: the console must print them
# escaped, so the pane keeps its title and its text, and the table stays
# aligned. Usage: tmux_controls.sh /path/to/quillon
set -eu

. "$(dirname "$0")/tmux_lib.sh"
tmux_setup controls "$1"

# Stored through a pipe first, which also seeds the database; the console
# then starts on a loaded database.
(cd "$work" && printf 'add k \033]0;pwned\007\033[2J\302\233Hend\nexit\n' | "$quillon" >/dev/null)

start_console
wait_for 'Database loaded'
wait_for '^quillon>$'
keys 'key = "k"' Enter
wait_for '1 rows in set ('
shown=$(screen)
row='| k   | \x1b]0;pwned\x07\x1b[2J\xc2\x9bHend | '
echo "$shown" | grep -qF -- "$row" || fail "the value is not shown escaped"
echo "$shown" | grep -q 'Welcome to Quillon CLI Monitor.' || fail "the screen was cleared"
title=$(tm display-message -p -t "$session" '#{pane_title}')
[ "$title" != pwned ] || fail "the pane was retitled"
# The key and value columns end at the same place on every line of the
# table (the commit index, 19 digits, is wider than its column).
ends=$(echo "$shown" | grep -e '^+-' -e '^| ' |
  awk -F '[|+]' '{ print length($1) + length($2) + length($3) }' | sort -u)
[ "$(echo "$ends" | wc -l)" -eq 1 ] || fail "the value column ends in different places: $ends"
keys 'exit' Enter
wait_for 'quillon-exited-0'
echo "tmux controls test passed"
