/*
 * Runs one repair of the data directory and turns its outcome into a single line on standard
 * output plus an exit status. RunRepair settles the colour flag first, because RepairResultText
 * and the error line both colour through ColourLine, which reads it.
 */
#include "example/cli/repair_command.h"

#include "example/cli/json.h"
#include "example/cli/json_mode.h"
#include "example/cli/output.h"

namespace cli {

std::string RepairResultText(const std::string& dir, const db::RepairStats& stats, bool json) {
  if (json) {
    // The three counts are plain numbers, so they are joined without any JSON escaping; dir
    // appears only in the text form.
    return "{\"recovered\":" + std::to_string(stats.Recovered) +
           ",\"superseded\":" + std::to_string(stats.Superseded) +
           ",\"unreadable_bytes\":" + std::to_string(stats.UnreadableBytes) + "}\n";
  }
  return ColourLine(kGreen, "Repaired " + dir + ": " + std::to_string(stats.Recovered) +
                                " records recovered, " + std::to_string(stats.Superseded) +
                                " superseded, " + std::to_string(stats.UnreadableBytes) +
                                " unreadable bytes");
}

int RunRepair(const Options& options) {
  const bool json = options.json;
  // JSON output turns colours off even when options.colour is set.
  SetColourEnabled(options.colour && !json);
  const db::Result<db::RepairStats> repaired =
      json ? db::Repair(options.data_dir, {ReportAsWarnings()}) : db::Repair(options.data_dir);
  if (!repaired.ok()) {
    // Failures go to standard output too, so a caller reading JSON finds the error object in the
    // same stream as a result.
    WriteOut(json ? JsonText("error", repaired.status().message())
                  : ColourLine(kRed, "Error repairing " + options.data_dir + ": " +
                                         repaired.status().message()));
    return 1;
  }
  WriteOut(RepairResultText(options.data_dir, *repaired, json));
  return 0;
}

}  // namespace cli
