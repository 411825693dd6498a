/*
 * Turns the console's arguments into an Options value in one pass from left to right, and supplies
 * the texts that describe them. ParseOptions walks the arguments by index and lends that index to
 * OptionValue, which moves it on when an option takes the next argument as its value. The first
 * error ends the pass and comes back beside the options read so far, so a caller has to look at
 * the error before it uses the options. Rules between options are checked after the pass, which
 * makes them independent of the order typed. EngineOptionsFor then translates the parsed result
 * for the engine.
 */
#include "example/cli/options.h"

#include "example/cli/replica_store.h"

#ifndef QUILLON_VERSION
#error "QUILLON_VERSION must be defined by the build"
#endif

namespace cli {

namespace {

// Compared with whole arguments and quoted in messages, so the dashes belong to the name;
// OptionValue also tells long spellings from short ones by them.
constexpr std::string_view kDataDirOption = "--data-dir";

// The value of an option that takes one: "NAME VALUE", or "--NAME=VALUE"
// for a long name. Gives false when arg is not the option; else sets
// *value, or *error when the value is missing or empty (what names what
// the value is, for the message).
bool OptionValue(const std::vector<std::string_view>& args, std::size_t* i,
                 std::string_view short_name, std::string_view long_name, std::string_view what,
                 std::string_view* value, std::string* error) {
  // Holds the option as typed, because *i may move on below while the message about an empty value
  // still needs the spelling.
  const std::string_view arg = args[*i];
  std::string_view given;
  // The empty short_name of a long-only option must not match. Without that test an empty argument
  // would count as --backup, the first such option tried, and would take the argument after it as
  // a path. As it is, "" falls through to the "unexpected argument" error.
  if (arg == long_name || (!short_name.empty() && arg == short_name)) {
    // With --data-dir as the only argument, *i is 0 and 0 + 1 equals the size, so the message
    // reads "option '--data-dir' needs a directory".
    if (*i + 1 == args.size()) {
      *error = "option '" + std::string(arg) + "' needs " + std::string(what);
      // True says only that arg is this option, not that it has a value. Were this false, the
      // caller would try the other options and end with "unknown option" instead of the message
      // just set.
      return true;
    }
    // Takes the next argument whatever it looks like and leaves *i on it, so the caller's ++i
    // steps past it. For "--data-dir --json" *i goes from 0 to 1, the directory is "--json" and
    // the JSON flag stays off.
    given = args[++*i];
  } else if (arg.size() > long_name.size() && arg.starts_with(long_name) &&
             arg[long_name.size()] == '=') {
    // Only the '=' right after the name separates, so "--data-dir=a=b" gives "a=b". The test for
    // that character also keeps "--etcd-prefix=p" from passing as --etcd, since a '-' stands
    // there. Short names have no attached form: "-cx" matches nothing.
    given = arg.substr(long_name.size() + 1);
  } else if (arg == std::string(long_name) + "=") {
    given = "";
  } else {
    // Nothing has been changed on this path, neither *i nor *value nor *error, so the caller can
    // try the next name on the same argument.
    return false;
  }
  // An empty value would fail only later, as a puzzling error, or do
  // nothing at all; refuse it as the usage error it is.
  if (given.empty()) {
    // Names the option without its "=", so "--data-dir=" and "--data-dir" followed by "" give the
    // same message. The article in front of what is cut off at its first blank: "a URL list"
    // becomes "needs a non-empty URL list".
    const std::string_view name = arg.starts_with("--") ? long_name : short_name;
    *error = "option '" + std::string(name) + "' needs a non-empty " +
             std::string(what.substr(what.find(' ') + 1));
    return true;
  }
  *value = given;
  // *value is a view into the argument's own characters, so the caller copies it into a
  // std::string to keep it.
  return true;
}

}  // namespace

// Each argument goes through one chain of tests, and an error returns at once with the options set
// up to that point. What is stored in the result is copied out of args, so the result doesn't
// depend on the lifetime of the argument strings.
ParsedOptions ParseOptions(const std::vector<std::string_view>& args) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  // The first option of a one-shot script and the operation option seen so
  // far, as typed, for the messages of options that exclude one another.
  std::string script_option;
  std::string operation_option;
  // The prefix has a non-empty default, so its value can't tell whether the option was typed. Even
  // "--etcd-prefix quillon/" without --etcd has to be refused.
  bool etcd_prefix_given = false;
  // Claims the single place for an operation. The same name may claim it again, a different one
  // sets the error and gives false, upon which the caller must return. For "--stats --compact" the
  // message names --compact first, then --stats, the one that held the place.
  const auto operation = [&](std::string_view name) {
    if (!operation_option.empty() && operation_option != name) {
      parsed.error =
          "option '" + std::string(name) + "' cannot be combined with '" + operation_option + "'";
      return false;
    }
    operation_option = std::string(name);
    return true;
  };
  // An index rather than a range loop, because OptionValue has to step over the argument it
  // consumes.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::string_view value;
    if (arg == "--help" || arg == "-h") {
      // Only noted here: the loop goes on, so "--help --bogus" still ends in the error about
      // --bogus.
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "--no-color") {
      o.colour = false;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--no-seed") {
      o.seed = false;
    } else if (arg == "--index-checkpoint") {
      o.index_checkpoint = true;
    } else if (arg == "--bail") {
      o.bail = true;
    } else if (arg == "--repair") {
      // --repair has its own flag outside Maintenance but competes for the same place, so repair
      // and a maintenance value are not both set in a result without an error.
      if (!operation(arg)) return parsed;
      o.repair = true;
    } else if (arg == "--stats" || arg == "--compact") {
      // Both options match only as whole words, so arg is already the bare name that operation
      // compares.
      if (!operation(arg)) return parsed;
      o.maintenance = arg == "--stats" ? Maintenance::kStats : Maintenance::kCompact;
    } else if (OptionValue(args, &i, "", "--backup", "a path", &value, &parsed.error) ||
               OptionValue(args, &i, "", "--restore", "a path", &value, &parsed.error)) {
      // A match may still have failed for want of a value. This test has to come before value is
      // used, since value is then still empty.
      if (!parsed.error.empty()) return parsed;
      // OptionValue has accepted only the bare name or the name with "=", so the prefix is enough
      // to tell the two apart. The || above stops at the first match, so one argument can't
      // consume two values.
      const bool backup = arg.starts_with("--backup");
      // Passes the bare name, not arg: in "--backup a --backup=b" the spellings differ, and
      // comparing them as typed would refuse the option as a conflict with itself.
      if (!operation(backup ? "--backup" : "--restore")) return parsed;
      o.maintenance = backup ? Maintenance::kBackup : Maintenance::kRestore;
      // A repeated operation overwrites the path, so the last one counts.
      o.maintenance_path = std::string(value);
    } else if (OptionValue(args, &i, "-c", "--command", "a line", &value, &parsed.error) ||
               OptionValue(args, &i, "-f", "--file", "a file name", &value, &parsed.error)) {
      if (!parsed.error.empty()) return parsed;
      // Keeps the first script option for the conflict message, without its value: "--file=s"
      // becomes "--file". For "-c" no '=' is found and substr returns the whole argument.
      if (script_option.empty()) script_option = std::string(arg.substr(0, arg.find('=')));
      // Whatever is not -c or --command here must be -f or --file, as no other option reaches this
      // branch.
      const bool line = arg == "-c" || arg.starts_with("--command");
      // Script sources pile up instead of replacing one another, and -c and -f share one list so
      // that their order among each other survives.
      o.script.push_back(
          {line ? ScriptSource::Kind::kLine : ScriptSource::Kind::kFile, std::string(value)});
    } else if (OptionValue(args, &i, "", "--etcd", "a URL list", &value, &parsed.error)) {
      if (!parsed.error.empty()) return parsed;
      // Comes after the test for a missing value, so a bare "--etcd" is reported as lacking its
      // URL list in every build.
      if (!ReplicaSupported()) {
        parsed.error = "option '--etcd': this console was built without replica support";
        return parsed;
      }
      // A later --etcd replaces the whole list; without this its URLs would be added to those of
      // the earlier one.
      o.etcd_endpoints.clear();
      // Has no end condition of its own: it stops at the piece after the last comma or returns on
      // an empty piece.
      for (std::size_t from = 0;;) {
        const std::size_t comma = value.find(',', from);
        // Without a further comma, comma is npos and the count is huge, which substr cuts to the
        // end of the text. In "a,b" the first piece is substr(0, 1), from becomes 2, and the
        // second piece is the rest, "b".
        const std::string_view url = value.substr(from, comma - from);
        if (url.empty()) {
          parsed.error = "option '--etcd' has an empty URL in '" + std::string(value) + "'";
          return parsed;
        }
        o.etcd_endpoints.emplace_back(url);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
    } else if (OptionValue(args, &i, "", "--etcd-prefix", "a prefix", &value, &parsed.error)) {
      if (!parsed.error.empty()) return parsed;
      o.etcd_prefix = std::string(value);
      etcd_prefix_given = true;
    } else if (OptionValue(args, &i, "", kDataDirOption, "a directory", &value, &parsed.error)) {
      if (!parsed.error.empty()) return parsed;
      o.data_dir = std::string(value);
    } else if (arg.starts_with("-")) {
      // Has to stand after every known option, since they all begin with "-" too. Flags given a
      // value, such as "--json=1", end here because flags match only as whole words; so does a
      // lone "-".
      parsed.error = "unknown option '" + std::string(arg) + "'";
      return parsed;
    } else {
      parsed.error = "unexpected argument '" + std::string(arg) + "'";
      return parsed;
    }
  }
  // These checks wait for the end of the loop so that "-c x --stats" and "--stats -c x" give the
  // same message. Only the first rule that fails is reported: "--bail --stats" has no script to
  // clash with, passes the first three tests and fails the one for --bail.
  if (!operation_option.empty() && !script_option.empty()) {
    parsed.error =
        "option '" + operation_option + "' cannot be combined with '" + script_option + "'";
  } else if (!operation_option.empty() && !o.etcd_endpoints.empty()) {
    parsed.error = "option '" + operation_option + "' cannot be combined with '--etcd'";
  } else if (etcd_prefix_given && o.etcd_endpoints.empty()) {
    parsed.error = "option '--etcd-prefix' needs --etcd";
  } else if (o.bail && o.script.empty()) {
    parsed.error = "option '--bail' needs -c or -f";
  }
  return parsed;
}

// The synopsis also opens OptionsHelpText, so a change to the options has to be made in both
// texts.
std::string UsageText() {
  return "Usage: quillon [--data-dir DIR] [--no-color] [--json] [--no-seed]\n"
         "               [--index-checkpoint]\n"
         "       quillon [--data-dir DIR] [--no-color] [--json] [--bail]\n"
         "               (-c LINE | -f FILE)...\n"
         "       quillon --etcd URL[,URL...] [--etcd-prefix P] [any option above]\n"
         "       quillon --stats | --compact | --backup PATH | --restore PATH | --repair\n"
         "               [--data-dir DIR] [--no-color] [--json] [--index-checkpoint]\n"
         "       quillon --help | --version\n"
         "Try 'quillon --help' for more information.\n";
}

// The std::string on the left makes each + append text; two string literals could not be joined
// with +.
std::string VersionText() { return std::string("quillon ") + QUILLON_VERSION + "\n"; }

// Gives functions that each change one setting of an EngineConfig passed to them. Settings that no
// option asks for are left alone, so the engine's own defaults stand.
std::vector<db::EngineOption> EngineOptionsFor(const Options& options) {
  std::vector<db::EngineOption> engine_options;
  if (options.index_checkpoint) {
    // Captures nothing, so the function stays valid after options is gone.
    engine_options.push_back([](db::EngineConfig& c) { c.IndexCheckpoint = true; });
  }
  return engine_options;
}

std::string OptionsHelpText() {
  // A raw string: quotes and backslashes stand for themselves, so \n in the JSON section prints as
  // a backslash and an n. The text must not contain a closing parenthesis directly followed by a
  // double quote, which would end it early. It starts right after the opening parenthesis to avoid
  // a blank first line. The tests hold each line to 79 bytes and want a line feed at the end.
  return R"(Usage: quillon [--data-dir DIR] [--no-color] [--json] [--no-seed]
               [--index-checkpoint]
       quillon [--data-dir DIR] [--no-color] [--json] [--bail]
               (-c LINE | -f FILE)...
       quillon --etcd URL[,URL...] [--etcd-prefix P] [any option above]
       quillon --stats | --compact | --backup PATH | --restore PATH | --repair
               [--data-dir DIR] [--no-color] [--json] [--index-checkpoint]
       quillon --help | --version

The Quillon CLI Monitor: a console around one Quillon database. It opens the
data directory (./cli_data unless --data-dir names another; created with its
parents when missing), fills an empty database with 1000 sample records
(unless --no-seed), and reads one command per line from standard input
until exit, quit or the end of input. At a terminal, lines can be edited,
earlier lines come back with the up and down arrows (kept in
~/.quillon_history), and Tab completes command words at the start of a line
and query words anywhere.

Options:
  --data-dir DIR   open the database in DIR (also --data-dir=DIR)
  --no-color       print no colour escape sequences
  --json           print one JSON object per line, for scripts (see below)
  --no-seed        leave an empty database empty (no sample records)
  --index-checkpoint
                   keep a checkpoint of the indexes beside the log
                   (values.data.index, written at exit and as the log grows),
                   so that the next open re-indexes only the records written
                   after it; answers are the same without it
  -c, --command LINE
                   run LINE as one console line, then exit; repeatable
                   (also --command=LINE); see One-shot use below
  -f, --file FILE  run the lines of FILE (- for standard input), then exit;
                   repeatable (also --file=FILE)
  --bail           with -c or -f: stop at the first line that fails
  --etcd URL[,URL...]
                   run as a replica of an etcd cluster (the client URLs of
                   its members; also --etcd=URLS): see Replica below
  --etcd-prefix P  with --etcd: the etcd key prefix that holds the database
                   (default quillon/; also --etcd-prefix=P)
  --stats          print the number of keys, the bytes of the log, the live
                   bytes (what --compact would keep), the last commit index
                   and whether the value index is on, then exit
  --compact        rewrite the log with the live records only, then exit
  --backup PATH    write a snapshot of the database to PATH, which must not
                   exist yet, then exit
  --restore PATH   replace the contents of the database with the snapshot
                   at PATH (written by --backup), then exit
  --repair         recover the records that damage in the log hides (see
                   below), print what was recovered and exit
  -h, --help       print this help and exit
  --version        print the version and exit

Commands (the command word in any letter case):
  add <key> <value>   store value under key; the value is the remaining
                      words joined by single blanks, the commit index the
                      current time in nanoseconds
  count <query>       print how many rows the query gives
  seed                store 1000 more sample records (commit indexes 1-1000)
  help                list the commands
  exit, quit          leave (the end of input leaves too)
  <query>             any other line runs as a query and prints its rows

Queries:
  A query is free text in which only conditions, LIMIT and OFFSET count;
  every other word (SELECT, WHERE, AND, OR, commas...) is ignored, and all
  conditions must hold. A query without a condition is refused with
  "invalid query". A condition is a field, an operator and an operand:

    key = "user:10"          the row of that one key; LIMIT and OFFSET
                             do not apply
    key like "user:*"        keys that match a pattern
    value = "v"              values equal to v, byte for byte
    value like "*admin*"     values that match a pattern
    CommitIndex >= 100       commit index compared with a number, by one
                             of =  <  <=  >  >=

  Field names and operators are case-sensitive. An operand is quoted
  ("...", any bytes but a double quote, no escapes) or a number (digits:
  key = 42 looks for the key "42"). In a pattern * stands for any run of
  characters and ? for exactly one; matching is case-sensitive and has no
  escapes. Combinations that test nothing are ignored: key with < <= > >=,
  value with < <= > >=, CommitIndex with like; a quoted CommitIndex operand
  counts as 0.

  LIMIT n keeps at most n rows and OFFSET n skips the first n rows (any
  letter case, after a blank). The first of each counts; numbers too large
  count as the largest one.

  Row order: the rows follow the key tree's walk order. Keys are split into
  segments at each "."; a key comes before the keys beneath it (a, then
  a.b), and siblings come in byte order of their segments. For keys without
  "." this is plain byte order: user:1, user:10, user:100, user:2. A query
  whose value like pattern is ASCII letters and digits between optional
  stars ("*admin*") is narrowed by the value index, and its rows come in
  byte order of the whole key.

Examples:
  key like "user:*" LIMIT 5
  key like "log:*" OFFSET 10 LIMIT 5
  SELECT * WHERE value like "*ERROR*" AND CommitIndex > 500
  key like "config:?" value like "*enabled=true*"
  count key like "product:*"

One-shot use (-c, -f):
  Each -c LINE is one console line and each -f FILE a script of them, run
  in the order given, then the console exits: no banner, no prompt, no
  key-count line, and an empty database is not seeded. Blank lines are
  skipped; exit or quit ends the run. A line fails when its command prints
  an error: a query or count the engine refuses ("invalid query"), add or
  count without their words, a failed write of add or seed, a script that
  cannot be read. A query without rows, help, exit and quit succeed. A
  failing line prints its error line as usual and one plain line, without
  colour, on standard error, saying where the line came from:
    quillon: -c 2: Error executing query: invalid query
    quillon: queries.txt:7: Usage: add <key> <value>
  --bail stops at the first failing line. Examples:
    quillon -c 'add user:1 name=Ann' -c 'key = "user:1"'
    quillon --json --data-dir /tmp/db -f queries.txt --bail

Replica (--etcd):
  The data directory becomes a replica of the writes an etcd cluster holds
  under the prefix: etcd key quillon/K is the record K, and etcd's revision
  of a write is its commit index on every replica. At the start the console
  catches up with etcd, so the key-count line, the seeding of an empty
  database and the first query see every write etcd acknowledged before.
  add writes through etcd and prints "Query OK" once the write is applied
  here; seed writes through etcd too (its commit indexes are revisions);
  queries and count answer from the local data. When etcd cannot be
  reached, the console warns, answers from the local data (which may be
  behind) and does not seed; add and seed then fail. It combines with
  --data-dir, --json, -c, -f, --bail and --no-seed, not with --stats,
  --compact, --backup, --restore or --repair, which rewrite the local log
  (run them on the directory without --etcd, with no replica running):
    quillon --etcd http://10.0.0.1:2379,http://10.0.0.2:2379 --data-dir r1

Maintenance (--stats, --compact, --backup, --restore):
  Each runs once on the data directory, prints one line and exits:
    cli_data: 1000 keys, 63000 log bytes, 52000 live bytes, last commit
      index 1000, value index on                        (on one line)
    Compacted cli_data: 1000 keys, 63000 -> 52000 bytes
    Backed up cli_data to /tmp/b: 1000 keys, 52035 bytes
    Restored cli_data from /tmp/b: 1000 keys, 52000 bytes
  A failure prints a red line such as "Error compacting cli_data: ...".
  --restore takes only a whole snapshot written by --backup (it ends in a
  marker); anything else is refused and the database left as it is.

Repair (--repair):
  Opening a log stops at its first damaged record, and the first write
  after that sets the rest aside in values.data.unreplayed-<offset>. Repair
  reads the rest again, skips damaged bytes up to the next intact record,
  and stores the records it finds again in their original order, except
  those of keys written since, which keep their newer records. It never
  removes the unreplayed files, and running it again adds nothing. It prints
    Repaired cli_data: 989 records recovered, 1 superseded, 53 unreadable bytes
  The console does not fill an empty database with sample records when its
  log is damaged; it suggests --repair instead.

JSON output (--json):
  No banner, no prompt and no tables; every line is one JSON object:
    a row          {"key":"user:1","value":"name=User1","commit_index":2}
    count          {"count":42}
    add            {"affected":1,"commit_index":1718000000000000000}
    seed           {"seeded":1000}
    help           {"help":"<the command list>"}
    an error       {"error":"invalid query"}
    log damage     {"warning":"CRC Mismatch at 22"}
    --repair       {"recovered":989,"superseded":1,"unreadable_bytes":53}
    --stats        {"keys":1000,"log_bytes":63000,"live_bytes":52000,
                    "last_commit_index":1000,"value_index":true}
    --compact      {"keys":1000,"bytes_before":63000,"bytes_after":52000}
    --backup       {"keys":1000,"path":"/tmp/b","bytes":52035}
    --restore      {"keys":1000,"path":"/tmp/b","bytes":52000}
  A query prints one line per row and nothing else (no rows: no line);
  exit and quit print nothing. A new database is seeded as in text mode,
  which shows as {"seeded":1000} first (not with --no-seed, -c or -f).
  Strings are escaped as JSON requires, with control characters as \n, \t,
  ... or \u00XX; a byte that is not part of valid UTF-8 becomes \ufffd, one
  per byte. Commit indexes are unsigned 64-bit integers, printed exactly.

Exit status: 0 when the command loop ends, when every -c and -f line
succeeded, or when a maintenance operation or a repair succeeded; 1 when
the database cannot be opened, a -c or -f line failed, or the operation
failed; 2 for a usage error.
)";
}

}  // namespace cli
