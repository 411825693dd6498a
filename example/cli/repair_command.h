// quillon --repair: runs db::Repair on the data directory and prints what it
// did, as one line, instead of starting the console.
//
//   text    Repaired <dir>: <R> records recovered, <S> superseded, <U> unreadable bytes
//           (green), or "Error repairing <dir>: <message>" (red)
//   --json  {"recovered":R,"superseded":S,"unreadable_bytes":U}, or
//           {"error":"<message>"}
//
// What the engine reports while replaying the damaged log comes first, as at
// any open (as {"warning":...} objects with --json).
#ifndef QUILLON_EXAMPLE_CLI_REPAIR_COMMAND_H_
#define QUILLON_EXAMPLE_CLI_REPAIR_COMMAND_H_

#include <string>

#include "db/engine.h"
#include "example/cli/options.h"

namespace cli {

// The result line of a repair of dir, in text or JSON form.
std::string RepairResultText(const std::string& dir, const db::RepairStats& stats, bool json);

// Repairs options.data_dir; gives the exit status: 0 on success, 1 when the
// repair failed. Reads nothing from standard input.
int RunRepair(const Options& options);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_REPAIR_COMMAND_H_
