// The console's command-line options. Every option is optional; without any
// the console behaves exactly as it always has.
//
//   --data-dir DIR      the data directory (also --data-dir=DIR); default cli_data
//   --no-color          no colour escape sequences anywhere
//   --json              one JSON object per line instead of text (see json_mode.h)
//   --no-seed           the interactive console leaves an empty database empty
//   --index-checkpoint  keep an index checkpoint beside the log, so that the
//                       next open re-indexes only what was written after it
//                       (db::EngineConfig::IndexCheckpoint)
//   -c, --command LINE  run LINE as a console line and exit (repeatable;
//                       also --command=LINE); see one_shot.h
//   -f, --file FILE     run the lines of FILE ("-": standard input) and exit
//                       (repeatable; also --file=FILE)
//   --bail              with -c or -f: stop at the first line that fails
//   --etcd URL[,URL...] run as a replica of an etcd cluster (replica_store.h)
//                       on the data directory (also --etcd=URLS)
//   --etcd-prefix P     with --etcd: the etcd key prefix of the database;
//                       default "quillon/" (also --etcd-prefix=P)
//   --repair            recover the records hidden by damage in the log, print
//                       what was done, then exit (see repair_command.h)
//   --stats, --compact, --backup PATH, --restore PATH
//                       one maintenance operation, one result line, then exit
//                       (see maintenance_command.h)
//   -h, --help          the help text, then exit 0
//   --version           "quillon <version>", then exit 0
//
// -c and -f may be mixed; their lines run in the order the options stand.
// --repair and the maintenance options exclude one another, -c and -f, and
// --etcd: they rewrite or replace the local log, which a replica keeps in
// step with etcd (they can run on a replica's directory without --etcd).
// Anything else (an unknown option, an argument that is no option, a
// missing or empty directory, file or path, --bail without -c or -f,
// two operations that exclude one another, --etcd with an empty URL,
// --etcd-prefix without --etcd, --etcd in a console built without the
// replica library) is a usage error, which ends
// the process with status 2 after the usage text on standard error.
#ifndef QUILLON_EXAMPLE_CLI_OPTIONS_H_
#define QUILLON_EXAMPLE_CLI_OPTIONS_H_

#include <string>
#include <string_view>
#include <vector>

#include "db/engine.h"

namespace cli {

// One source of one-shot lines: a -c line or a -f file.
struct ScriptSource {
  enum class Kind { kLine, kFile };
  Kind kind = Kind::kLine;
  std::string text;  // the line, or the file's name ("-" for standard input)

  friend bool operator==(const ScriptSource&, const ScriptSource&) = default;
};

// A maintenance operation that runs instead of the console (besides
// --repair): none, or one of these.
enum class Maintenance { kNone, kStats, kCompact, kBackup, kRestore };

struct Options {
  std::string data_dir = "cli_data";
  bool colour = true;
  bool json = false;
  bool seed = true;  // --no-seed turns it off
  bool index_checkpoint = false;
  bool repair = false;
  bool help = false;
  bool version = false;
  // -c and -f in the order given; not empty means one-shot mode.
  std::vector<ScriptSource> script;
  bool bail = false;
  Maintenance maintenance = Maintenance::kNone;
  std::string maintenance_path;  // for kBackup and kRestore
  // --etcd's URLs; not empty means the console runs as a replica.
  std::vector<std::string> etcd_endpoints;
  std::string etcd_prefix = "quillon/";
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

// The engine options that the console's options ask for (none without
// --index-checkpoint).
std::vector<db::EngineOption> EngineOptionsFor(const Options& options);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_OPTIONS_H_
