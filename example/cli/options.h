// The console's command-line options. Every option is optional; without any
// the console behaves exactly as it always has.
//
//   --data-dir DIR   the data directory (also --data-dir=DIR); default cli_data
//   --no-color       no colour escape sequences anywhere
//   --json           one JSON object per line instead of text (see json_mode.h)
//   --repair         recover the records hidden by damage in the log, print
//                    what was done, then exit (see repair_command.h)
//   -h, --help       the help text, then exit 0
//   --version        "quillon <version>", then exit 0
//
// Anything else (an unknown option, an argument that is no option, a
// missing or empty directory) is a usage error, which ends the process with
// status 2 after the usage text on standard error.
#ifndef QUILLON_EXAMPLE_CLI_OPTIONS_H_
#define QUILLON_EXAMPLE_CLI_OPTIONS_H_

#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct Options {
  std::string data_dir = "cli_data";
  bool colour = true;
  bool json = false;
  bool repair = false;
  bool help = false;
  bool version = false;
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty unless the arguments are a usage error
};

// Reads args (the arguments after the program name) from left to right. An
// option given twice takes its last value. A usage error anywhere wins over
// --help and --version; main gives --help precedence over --version.
ParsedOptions ParseOptions(const std::vector<std::string_view>& args);

// The one-line synopsis and a pointer to --help, for standard error.
std::string UsageText();

// The --help text: options, commands, the query language, JSON output.
std::string OptionsHelpText();

// "quillon <version>" and a line feed.
std::string VersionText();

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_OPTIONS_H_
