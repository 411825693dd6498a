// quillon: the interactive console of the Quillon database.
#include <string_view>
#include <vector>

#include "example/cli/maintenance_command.h"
#include "example/cli/monitor.h"
#include "example/cli/one_shot.h"
#include "example/cli/options.h"
#include "example/cli/output.h"
#include "example/cli/repair_command.h"

// The order of the checks decides when several options are given: help wins over version, then
// repair, a maintenance operation and a script, with the console as the last resort. A parse error
// comes before them all and gives status 2.
int main(int argc, char** argv) {
  // Skips the program name; with argc 0 the range is empty.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const cli::ParsedOptions parsed = cli::ParseOptions(args);
  if (!parsed.error.empty()) {
    cli::WriteErr("quillon: " + parsed.error + "\n" + cli::UsageText());
    return 2;
  }
  if (parsed.options.help) {
    cli::WriteOut(cli::OptionsHelpText());
    return 0;
  }
  if (parsed.options.version) {
    cli::WriteOut(cli::VersionText());
    return 0;
  }
  if (parsed.options.repair) return cli::RunRepair(parsed.options);
  if (parsed.options.maintenance != cli::Maintenance::kNone) {
    return cli::RunMaintenance(parsed.options);
  }
  if (!parsed.options.script.empty()) return cli::RunOneShot(parsed.options);
  return cli::RunMonitor(parsed.options);
}
