/*
 * Checks the parser by handing it argument lists and comparing the resulting options or the exact
 * error text, mostly from tables with one row per command line. Accepted and refused command lines
 * have separate tables, except for the etcd options, whose table mixes both and depends on how the
 * console was built. The engine setting is checked by applying the returned functions to a real
 * EngineConfig. The help text is searched for key phrases and measured line by line.
 */
#include "example/cli/options.h"

#include <string>
#include <vector>

#include "example/cli/replica_store.h"
#include "gtest/gtest.h"

namespace cli {
namespace {

// Each row lists all five expected values, so a row also shows that an option leaves the other
// fields at their defaults. The last row sets both help and version, because the parser records
// both and leaves the choice between them to its caller.
TEST(ParseOptionsTest, AcceptedArguments) {
  struct Case {
    std::vector<std::string_view> args;
    std::string data_dir;
    bool colour, json, help, version;
  };
  const Case cases[] = {
      {{}, "cli_data", true, false, false, false},
      {{"--no-color"}, "cli_data", false, false, false, false},
      {{"--json"}, "cli_data", true, true, false, false},
      {{"--help"}, "cli_data", true, false, true, false},
      {{"-h"}, "cli_data", true, false, true, false},
      {{"--version"}, "cli_data", true, false, false, true},
      {{"--data-dir", "d"}, "d", true, false, false, false},
      {{"--data-dir=d/e"}, "d/e", true, false, false, false},
      // The directory after --data-dir is taken whatever it looks like.
      {{"--data-dir", "--json"}, "--json", true, false, false, false},
      {{"--data-dir", "a", "--data-dir=b"}, "b", true, false, false, false},
      {{"--json", "--no-color", "--data-dir", "x", "--version", "--help"},
       "x",
       false,
       true,
       true,
       true},
  };
  for (const Case& c : cases) {
    // Joins the arguments, as in "--data-dir a --data-dir=b ", so that a failure tells which row
    // it comes from.
    std::string name;
    for (std::string_view a : c.args) name += std::string(a) + " ";
    const ParsedOptions p = ParseOptions(c.args);
    EXPECT_EQ(p.error, "") << name;
    EXPECT_EQ(p.options.data_dir, c.data_dir) << name;
    EXPECT_EQ(p.options.colour, c.colour) << name;
    EXPECT_EQ(p.options.json, c.json) << name;
    EXPECT_EQ(p.options.help, c.help) << name;
    EXPECT_EQ(p.options.version, c.version) << name;
  }
}

// Follows the flag through both steps, from the arguments to Options and from there to the
// engine's configuration, and shows that it may stand beside an operation or a script.
TEST(ParseOptionsTest, IndexCheckpointTurnsTheEngineOptionOn) {
  for (const auto& [args, on] : std::vector<std::pair<std::vector<std::string_view>, bool>>{
           {{}, false},
           {{"--index-checkpoint"}, true},
           {{"--index-checkpoint", "--stats"}, true},
           {{"--json", "-c", "count key like \"*\"", "--index-checkpoint"}, true}}) {
    const ParsedOptions p = ParseOptions(args);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.options.index_checkpoint, on);
    // A fresh configuration for each row, so that a setting made by one row can't carry over to
    // the next. The row without arguments applies no function and therefore checks the engine's
    // default as well.
    db::EngineConfig config;
    for (const db::EngineOption& opt : EngineOptionsFor(p.options)) opt(config);
    EXPECT_EQ(config.IndexCheckpoint, on);
  }
}

// Checks the default first, so that the later true can only come from the option.
TEST(ParseOptionsTest, RepairIsAFlagBesideTheOthers) {
  EXPECT_FALSE(ParseOptions({}).options.repair);
  const ParsedOptions p = ParseOptions({"--repair", "--json", "--data-dir", "d"});
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(p.options.repair);
  EXPECT_TRUE(p.options.json);
  EXPECT_EQ(p.options.data_dir, "d");
  // --repair takes no value, so the attached form matches no option and falls through to the
  // unknown ones.
  EXPECT_EQ(ParseOptions({"--repair=1"}).error, "unknown option '--repair=1'");
}

// Mixes the short, long and attached spellings of both script options, because all of them feed
// one list whose order is the order of execution.
TEST(ParseOptionsTest, ScriptLinesAndFilesKeepTheirOrder) {
  using Kind = ScriptSource::Kind;
  // Ten arguments give five sources: three options take the argument after them, two carry their
  // value after "=", and --bail and --no-seed are plain flags.
  const ParsedOptions p =
      ParseOptions({"-c", "seed", "-f", "a.txt", "--command", "--json",
                    "--command=count key like \"*\"", "--file=-", "--bail", "--no-seed"});
  EXPECT_EQ(p.error, "");
  // Compared as a whole through ScriptSource's defaulted ==, so a wrong kind, text, order or count
  // fails the test.
  const std::vector<ScriptSource> want = {{Kind::kLine, "seed"},
                                          {Kind::kFile, "a.txt"},
                                          // The line after -c is taken whatever it looks like.
                                          {Kind::kLine, "--json"},
                                          {Kind::kLine, "count key like \"*\""},
                                          {Kind::kFile, "-"}};
  EXPECT_EQ(p.options.script, want);
  // The only "--json" in the list was consumed as the line of --command, so the flag must still be
  // off.
  EXPECT_FALSE(p.options.json);
  EXPECT_TRUE(p.options.bail);
  EXPECT_FALSE(p.options.seed);
  // Shows that seeding is on by default, without which the false above would prove nothing about
  // --no-seed.
  EXPECT_TRUE(ParseOptions({}).options.seed);
}

// Covers single operations and the same operation given twice, which is accepted; two different
// ones are refused and belong to UsageErrors.
TEST(ParseOptionsTest, MaintenanceOperations) {
  struct Case {
    std::vector<std::string_view> args;
    Maintenance maintenance;
    std::string path;
  };
  // The last row shows that --restore takes "--stats" as its path, so that word never reaches the
  // check for a second operation.
  const Case cases[] = {
      {{}, Maintenance::kNone, ""},
      {{"--stats", "--json"}, Maintenance::kStats, ""},
      {{"--stats", "--stats"}, Maintenance::kStats, ""},
      {{"--compact", "--data-dir", "d"}, Maintenance::kCompact, ""},
      {{"--backup", "b"}, Maintenance::kBackup, "b"},
      // The same operation again takes its last path.
      {{"--backup", "a", "--backup=b"}, Maintenance::kBackup, "b"},
      {{"--restore=/tmp/x y"}, Maintenance::kRestore, "/tmp/x y"},
      {{"--restore", "--stats"}, Maintenance::kRestore, "--stats"},
  };
  for (const Case& c : cases) {
    const ParsedOptions p = ParseOptions(c.args);
    EXPECT_EQ(p.error, "") << c.path;
    EXPECT_EQ(p.options.maintenance, c.maintenance) << c.path;
    EXPECT_EQ(p.options.maintenance_path, c.path);
    // No row gives --repair, which has its own flag and must stay apart from the maintenance
    // value.
    EXPECT_FALSE(p.options.repair);
  }
}

// Compares only the error text, since the options beside an error hold just what was read before
// it.
TEST(ParseOptionsTest, UsageErrors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
  // The pairs with and without "=" tell a missing value from an empty one: "--data-dir" needs "a
  // directory", "--data-dir=" needs "a non-empty directory". In the conflict rows between two
  // operations the later one is named first; against a script the operation comes first wherever
  // it stands.
  const Case cases[] = {
      {{"--colour"}, "unknown option '--colour'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-"}, "unknown option '-'"},
      {{"--JSON"}, "unknown option '--JSON'"},
      {{"--json=1"}, "unknown option '--json=1'"},
      {{"data"}, "unexpected argument 'data'"},
      {{"--data-dir"}, "option '--data-dir' needs a directory"},
      {{"--data-dir="}, "option '--data-dir' needs a non-empty directory"},
      {{"--data-dir", ""}, "option '--data-dir' needs a non-empty directory"},
      // An error wins over --help wherever it stands.
      {{"--help", "--bogus"}, "unknown option '--bogus'"},
      {{"--bogus", "--help"}, "unknown option '--bogus'"},
      {{"-c"}, "option '-c' needs a line"},
      {{"--command"}, "option '--command' needs a line"},
      {{"--command="}, "option '--command' needs a non-empty line"},
      {{"-c", ""}, "option '-c' needs a non-empty line"},
      {{"-f"}, "option '-f' needs a file name"},
      {{"--file", ""}, "option '--file' needs a non-empty file name"},
      {{"--backup"}, "option '--backup' needs a path"},
      {{"--restore="}, "option '--restore' needs a non-empty path"},
      {{"--stats=1"}, "unknown option '--stats=1'"},
      {{"-cx"}, "unknown option '-cx'"},
      {{"--bail"}, "option '--bail' needs -c or -f"},
      {{"--bail", "--stats"}, "option '--bail' needs -c or -f"},
      // One operation at a time, and none beside a one-shot script.
      {{"--stats", "--compact"}, "option '--compact' cannot be combined with '--stats'"},
      {{"--repair", "--backup", "b"}, "option '--backup' cannot be combined with '--repair'"},
      {{"--restore", "r", "--repair"}, "option '--repair' cannot be combined with '--restore'"},
      {{"--backup=b", "--restore=r"}, "option '--restore' cannot be combined with '--backup'"},
      {{"-c", "x", "--stats"}, "option '--stats' cannot be combined with '-c'"},
      {{"--compact", "--file=s"}, "option '--compact' cannot be combined with '--file'"},
      {{"--repair", "-f", "-"}, "option '--repair' cannot be combined with '-f'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseOptions(c.args).error, c.error) << c.error;
  }
}

// The expected results depend on the build, so the test asks ReplicaSupported instead of assuming
// an answer.
TEST(ParseOptionsTest, EtcdOptions) {
  // Without replica support even a well-formed --etcd is an error, so the table below can't apply
  // and this one message is all there is to check.
  if (!ReplicaSupported()) {
    EXPECT_EQ(ParseOptions({"--etcd", "http://a:2379"}).error,
              "option '--etcd': this console was built without replica support");
    return;
  }
  struct Case {
    std::vector<std::string_view> args;
    std::vector<std::string> endpoints;
    std::string prefix;
    std::string error;
  };
  // Rows with an error leave the endpoints and the prefix empty as fillers, not as expected
  // values. "u" serves as a URL because the parser refuses only empty pieces and does not look at
  // their form.
  const Case cases[] = {
      {{}, {}, "quillon/", ""},
      {{"--etcd", "http://a:2379"}, {"http://a:2379"}, "quillon/", ""},
      {{"--etcd=http://a:1,http://b:2", "--etcd-prefix=p/", "--json", "-c", "x", "--bail"},
       {"http://a:1", "http://b:2"},
       "p/",
       ""},
      // The last --etcd counts whole.
      {{"--etcd", "http://a:1,http://b:2", "--etcd", "http://c:3"}, {"http://c:3"}, "quillon/", ""},
      {{"--etcd-prefix", "p", "--etcd", "u", "--no-seed"}, {"u"}, "p", ""},
      {{"--etcd"}, {}, "", "option '--etcd' needs a URL list"},
      {{"--etcd="}, {}, "", "option '--etcd' needs a non-empty URL list"},
      {{"--etcd", "http://a:1,"}, {}, "", "option '--etcd' has an empty URL in 'http://a:1,'"},
      {{"--etcd", ",u"}, {}, "", "option '--etcd' has an empty URL in ',u'"},
      {{"--etcd", "u", "--etcd-prefix="},
       {},
       "",
       "option '--etcd-prefix' needs a non-empty prefix"},
      {{"--etcd-prefix", "p"}, {}, "", "option '--etcd-prefix' needs --etcd"},
      // The maintenance operations rewrite the log a replica keeps in step.
      {{"--etcd", "u", "--stats"}, {}, "", "option '--stats' cannot be combined with '--etcd'"},
      {{"--compact", "--etcd=u"}, {}, "", "option '--compact' cannot be combined with '--etcd'"},
      {{"--etcd", "u", "--restore", "r"},
       {},
       "",
       "option '--restore' cannot be combined with '--etcd'"},
      {{"--repair", "--etcd", "u"}, {}, "", "option '--repair' cannot be combined with '--etcd'"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (std::string_view a : c.args) name += std::string(a) + " ";
    const ParsedOptions p = ParseOptions(c.args);
    EXPECT_EQ(p.error, c.error) << name;
    if (!c.error.empty()) continue;
    EXPECT_EQ(p.options.etcd_endpoints, c.endpoints) << name;
    EXPECT_EQ(p.options.etcd_prefix, c.prefix) << name;
  }
}

// Guards against an option or a topic dropping out of the help, and against lines too long for a
// terminal of 80 columns.
TEST(OptionsTextTest, HelpCoversOptionsCommandsAndTheLanguage) {
  const std::string help = OptionsHelpText();
  for (const char* piece : {"--data-dir DIR",
                            "--no-color",
                            "--json",
                            "--help",
                            "--version",
                            "--repair",
                            "--no-seed",
                            "--index-checkpoint",
                            "-c, --command LINE",
                            "-f, --file FILE",
                            "--bail",
                            "--etcd URL[,URL...]",
                            "--etcd-prefix P",
                            "--stats",
                            "live bytes",
                            "--compact",
                            "--backup PATH",
                            "--restore PATH",
                            "{\"keys\":1000,\"log_bytes\":",
                            "add <key> <value>",
                            "count <query>",
                            "seed",
                            "exit, quit",
                            "key like \"user:*\"",
                            "CommitIndex >= 100",
                            "LIMIT n",
                            "OFFSET n",
                            "ignored",
                            "walk order",
                            "byte order",
                            "{\"count\":42}",
                            "{\"error\":",
                            "\\ufffd",
                            "~/.quillon_history"}) {
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  }
  // start is the first byte of the current line and lf its line feed, so lf - start is the length
  // without the line feed. The length is in bytes, which equals columns as long as the text is
  // ASCII.
  std::size_t start = 0;
  for (std::size_t lf; (lf = help.find('\n', start)) != std::string::npos; start = lf + 1) {
    EXPECT_LE(lf - start, 79u) << "fits a terminal: " << help.substr(start, lf - start);
  }
  // After the loop start lies just behind the last line feed. Text after that line feed would
  // leave start below the size, and its length would not have been checked above.
  EXPECT_EQ(start, help.size()) << "ends with a line feed";
  // '\033' is the escape character that starts a terminal colour sequence; without one the help
  // prints the same with and without --no-color.
  EXPECT_EQ(help.find('\033'), std::string::npos);
}

}  // namespace
}  // namespace cli
