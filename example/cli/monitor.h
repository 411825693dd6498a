// The Quillon CLI Monitor: a line-oriented console around one engine on the
// data directory cli_data (or the one --data-dir names), or around a replica
// of an etcd cluster's prefix kept there (--etcd; see replica_store.h). It
// prints a banner, fills an empty database with sample records, then reads
// one command per line from standard input:
//   add <key> <value>   store a record (commit index: wall-clock ns, or
//                       etcd's revision of the write)
//   count <conditions>  print the number of rows a statement yields
//   seed                store 1000 more sample records
//   help                list the commands
//   exit, quit          leave
// Any other line runs as a query statement whose rows print as a table.
// Everything goes to standard output, unbuffered. At a terminal, lines are
// read through a LineEditor (editing, history, completion), else through a
// LineReader; the output is the same either way. --no-color drops the
// colour sequences, and --json prints JSON objects instead (json_mode.h).
#ifndef QUILLON_EXAMPLE_CLI_MONITOR_H_
#define QUILLON_EXAMPLE_CLI_MONITOR_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine.h"
#include "db/status.h"
#include "example/cli/console_store.h"
#include "example/cli/options.h"

namespace cli {

// Runs the whole console on standard input and output and returns the
// process's exit status: 1 when the engine cannot be opened, else 0 however
// the command loop ended (exit, quit, end of input, a read error or an
// over-long line). The engine is closed when the loop ends. options.help
// and options.version are not looked at here. An empty database is seeded
// unless options.seed is off; a replica is seeded through etcd, and only
// when it caught up with etcd at the open.
int RunMonitor(const Options& options = Options());

// What opening the console's store came to.
struct OpenedStore {
  std::unique_ptr<ConsoleStore> store;  // null when the open failed
  // A replica that could not catch up with etcd (its warning was printed):
  // it answers from its local data, which may be behind.
  bool behind = false;
};

// Sets up colours and escaping for options and opens options.data_dir as
// the console does (in JSON mode with the replay report as warning
// objects): as an engine, or with options.etcd_endpoints as a replica that
// is caught up with etcd before this returns. When the open fails, prints
// the error line (red "Error initializing DB: ..." or a JSON error object),
// sets *error to its text and gives a null store.
OpenedStore OpenConsoleStore(const Options& options, std::string* error);

// What one console line came to.
struct LineOutcome {
  bool leave = false;  // exit or quit: no further line is read
  std::string error;   // what the failure printed (no colour, no JSON); empty on success
};

// Carries out one trimmed, non-empty console line, printing its text or
// JSON output. A line fails when its command prints an error: a usage
// error of add or count, a failed write of add or seed, a query or count
// that the engine refuses. A query without rows, help, exit and quit
// succeed. Prints no Bye line for exit and quit; the caller decides.
LineOutcome RunLine(ConsoleStore& store, std::string_view line, bool json);

// The banner: the name in ASCII art, the welcome line and a hint.
std::string WelcomeText();
// The list of commands and example statements.
std::string HelpText();

// The command word of a line's first word: its Unicode simple lower case.
std::string CommandWord(std::string_view first_word);

void printWelcome();
void printHelp();

// What storing one record by "add" came to.
struct AddOutcome {
  bool usage_error = false;  // fewer than 3 words: nothing was stored
  db::Status status;         // the write's result
  uint64_t commit_index = 0;
  std::chrono::nanoseconds elapsed{0};  // the write alone
};

// Stores parts[1] under the value parts[2..] joined by single blanks, with
// the commit index the store chooses (see ConsoleStore::Add); parts holds
// the words of the line, the command word first. Prints nothing.
AddOutcome AddRecord(ConsoleStore& store, const std::vector<std::string_view>& parts);

// AddRecord, then its usage, error or "Query OK" line; gives the text of
// the red line, or the empty text when the record was stored.
std::string handleAdd(ConsoleStore& store, const std::vector<std::string_view>& parts);

// Stores kSeedCount sample records "<prefix>:<i>" (ConsoleStore::Seed) and
// times it; a failed write does not stop it. Prints nothing.
SeedOutcome SeedRecords(ConsoleStore& store);

// SeedRecords between the "Seeding" and "Seeded" lines; gives the text of
// the red line printed when writes failed, else the empty text.
std::string seedData(ConsoleStore& store);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_MONITOR_H_
