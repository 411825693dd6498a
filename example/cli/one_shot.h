// quillon -c LINE / -f FILE: console lines given on the command line or in
// script files, run one after another on one engine, for scripts and
// shells. Each line is carried out as the console would (RunLine in
// monitor.h), in text or JSON form, but the run prints no banner, no
// prompt, no key-count line and no Bye line, and never seeds an empty
// database.
//
// Lines come from the -c and -f options in the order they stand; a -c
// argument is one line, a file ("-": standard input) is read line by line
// as the console reads a pipe, and blank lines are skipped. exit and quit
// end the whole run.
//
// A failing line (see RunLine) prints its red line or error object on
// standard output as usual, and also one plain line on standard error,
// without colour or JSON quoting, naming where the line came from:
//   quillon: -c 2: Error executing query: invalid query
//   quillon: queries.txt:7: Usage: add <key> <value>
//   quillon: <stdin>:1: invalid query                       (with --json)
// With --bail the run ends after the first failing line. A script that
// cannot be read fails too: files are opened before the engine, and one
// that cannot be opened ends the run before any line runs; a read error
// or a line longer than the console takes ends that script where it stops.
#ifndef QUILLON_EXAMPLE_CLI_ONE_SHOT_H_
#define QUILLON_EXAMPLE_CLI_ONE_SHOT_H_

#include "example/cli/options.h"

namespace cli {

// Runs options.script on options.data_dir; gives the exit status: 0 when
// every line succeeded, 1 when one failed, a script could not be read or
// the engine could not be opened.
int RunOneShot(const Options& options);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_ONE_SHOT_H_
