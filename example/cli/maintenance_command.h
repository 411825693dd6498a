// quillon --stats, --compact, --backup PATH, --restore PATH: one operation
// on the data directory instead of the console, one result line, and the
// exit status 0 on success or 1 on failure. Like --repair
// (repair_command.h), what the engine reports while it opens the log comes
// first (as {"warning":...} objects with --json). Nothing is seeded and
// nothing is read from standard input.
//
//   --stats         cli_data: 1000 keys, 45678 log bytes, 40000 live bytes,
//                   last commit index 1000, value index on
//                   {"keys":1000,"log_bytes":45678,"live_bytes":40000,
//                    "last_commit_index":1000,"value_index":true}
//   --compact       Compacted cli_data: 1000 keys, 123456 -> 45678 bytes
//                   {"keys":1000,"bytes_before":123456,"bytes_after":45678}
//   --backup PATH   Backed up cli_data to PATH: 1000 keys, 45713 bytes
//                   {"keys":1000,"path":"PATH","bytes":45713}
//   --restore PATH  Restored cli_data from PATH: 1000 keys, 45678 bytes
//                   {"keys":1000,"path":"PATH","bytes":45678}
//
// Live bytes are what a compaction would keep; a backup's bytes are the
// size of its file (the live records and the end marker), a restore's the
// size of the log it leaves. Failures print one red line, "Error compacting
// cli_data: <message>" (and "Error reading statistics of", "Error backing up
// cli_data to PATH", "Error restoring cli_data from PATH"), or
// {"error":"<message>"}; the engine's message includes a failed open.
#ifndef QUILLON_EXAMPLE_CLI_MAINTENANCE_COMMAND_H_
#define QUILLON_EXAMPLE_CLI_MAINTENANCE_COMMAND_H_

#include "example/cli/options.h"

namespace cli {

// Runs options.maintenance on options.data_dir and gives the exit status.
int RunMaintenance(const Options& options);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_MAINTENANCE_COMMAND_H_
