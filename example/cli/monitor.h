// The Quillon CLI Monitor: a line-oriented console around one engine on the
// data directory cli_data. It prints a banner, fills an empty database with
// sample records, then reads one command per line from standard input:
//   add <key> <value>   store a record (commit index: wall-clock ns)
//   count <conditions>  print the number of rows a statement yields
//   seed                store 1000 more sample records
//   help                list the commands
//   exit, quit          leave
// Any other line runs as a query statement whose rows print as a table.
// Everything goes to standard output, unbuffered.
#ifndef QUILLON_EXAMPLE_CLI_MONITOR_H_
#define QUILLON_EXAMPLE_CLI_MONITOR_H_

#include <string>
#include <string_view>
#include <vector>

#include "db/engine.h"

namespace cli {

// Runs the whole console on standard input and output and returns the
// process's exit status: 1 when the engine cannot be opened, else 0 however
// the command loop ended (exit, quit, end of input, a read error or an
// over-long line). The engine is closed when the loop ends.
int RunMonitor();

// The banner: the name in ASCII art, the welcome line and a hint.
std::string WelcomeText();
// The list of commands and example statements.
std::string HelpText();

// The command word of a line's first word: its Unicode simple lower case.
std::string CommandWord(std::string_view first_word);

void printWelcome();
void printHelp();

// Stores parts[1] under the value parts[2..] joined by single blanks, with
// the current wall-clock time in nanoseconds as commit index; parts holds
// the words of the line, the command word first.
void handleAdd(db::Engine& engine, const std::vector<std::string_view>& parts);

// Stores 1000 sample records "<prefix>:<i>" with commit indexes 1 to 1000.
void seedData(db::Engine& engine);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_MONITOR_H_
