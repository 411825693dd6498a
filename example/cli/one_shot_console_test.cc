// The built console's one-shot use (-c, -f, --bail) and --no-seed, run as a
// separate process: exit statuses, standard output and standard error, and
// what reached the database.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "db/types.h"
#include "example/cli/console_run_test_util.h"
#include "example/cli/monitor.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace cli {
namespace {

using db::test::EncodeRecord;
using db::test::ReadFile;
using db::test::WriteFile;
using test::ConsoleRun;
using test::MaskTimes;
using test::NewWorkDir;
using test::RunConsole;

// A work directory whose cli_data holds the keys a=1 and b=2.
std::string WorkWithTwoKeys() {
  // The records are written before any console starts, so a run finds a database that already has
  // keys. Their commit indexes 5 and 6 are fixed, which lets a test compare a printed row exactly,
  // unlike rows stored by add.
  const std::string work = NewWorkDir();
  WriteFile(work + "/cli_data/values.data", EncodeRecord(db::RecordTypePut, "a", "1", 5) +
                                                EncodeRecord(db::RecordTypePut, "b", "2", 6));
  return work;
}

// The <T> is what MaskTimes leaves in place of the elapsed time, so this text only matches output
// that went through MaskTimes.
const char kCountBoxOfTwo[] =
    "+-------+\n| COUNT |\n+-------+\n| 2     |\n+-------+\n1 row in set (<T>)\n";

// The first run shows that an empty database yields a zero count and an empty result, both with
// status 0, and no sample records. The second covers the long option spellings, with the argument
// as its own word and after "=".
TEST(OneShotTest, RunsTheLinesWithoutBannerPromptKeyCountOrSeeding) {
  const std::string work = NewWorkDir();
  const ConsoleRun fresh =
      RunConsole(work, {"--no-color", "-c", "count key like \"*\"", "-c", "key = \"none\""}, "");
  EXPECT_EQ(fresh.status, 0);
  EXPECT_EQ(MaskTimes(fresh.out),
            "+-------+\n| COUNT |\n+-------+\n| 0     |\n+-------+\n1 row in set (<T>)\n"
            "Empty set (<T>)\n");
  EXPECT_EQ(fresh.err, "");
  EXPECT_EQ(ReadFile(work + "/cli_data/values.data"), "") << "an empty database stays empty";

  // The two blanks after k only separate words: the value is the remaining words joined by single
  // blanks, "v w". The text given as standard input must leave no trace in the output, because no
  // script here is "-".
  const ConsoleRun added = RunConsole(
      work, {"--no-color", "--command", "add k  v w", "--command=key like \"k*\""}, "stdin unread");
  EXPECT_EQ(added.status, 0);
  // The commit index of an added record is the wall clock in nanoseconds, a 19-digit number that
  // differs on each run, so it is masked before the comparison.
  EXPECT_EQ(MaskTimes(std::regex_replace(added.out, std::regex("[0-9]{19}"), "<N>")),
            "Query OK, 1 row affected (<T>)\n"
            "+-----+-------+--------------+\n"
            "| KEY | VALUE | COMMIT_INDEX |\n"
            "+-----+-------+--------------+\n"
            "| k   | v w   | <N> |\n"
            "+-----+-------+--------------+\n"
            "1 rows in set (<T>)\n");
}

// Each case runs on a database holding a=1 and b=2.
TEST(OneShotTest, FailingLinesSetTheStatusAndAreEchoedOnStandardError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // times masked
    std::string err;
    // Handed to RunConsole as its last argument. Only the failed write sets it: a value of 200
    // bytes cannot fit in a file held to 100, so the add reports "file too large".
    uint64_t file_size_limit = 0;
  };
  const std::string invalid = "Error executing query: invalid query";
  // The number after -c counts the -c options and not the failures, so a failure in the third one
  // is reported as "-c 3" although the second succeeded. Cases without --no-color expect the red
  // sequences on standard output but never on standard error. The help case compares with
  // HelpText() as built in this process, colours included, so it must not pass --no-color.
  const Case cases[] = {
      {"a query without rows succeeds",
       {"--no-color", "-c", "key = \"x\""},
       0,
       "Empty set (<T>)\n",
       ""},
      {"help succeeds", {"-c", "HELP me"}, 0, HelpText(), ""},
      {"a refused query",
       {"-c", "select"},
       1,
       "\033[31m" + invalid + "\033[0m\n",
       "quillon: -c 1: " + invalid + "\n"},
      {"count without conditions",
       {"--no-color", "-c", "count"},
       1,
       "Usage: count <query_conditions>\n",
       "quillon: -c 1: Usage: count <query_conditions>\n"},
      {"a refused count",
       {"--no-color", "-c", "count LIMIT 2"},
       1,
       "Error: invalid query\n",
       "quillon: -c 1: Error: invalid query\n"},
      {"add without a value",
       {"--no-color", "-c", "add k"},
       1,
       "Usage: add <key> <value>\n",
       "quillon: -c 1: Usage: add <key> <value>\n"},
      {"a failed write",
       {"--no-color", "-c", "add big " + std::string(200, 'v')},
       1,
       "Error adding data: write cli_data/values.data: file too large\n",
       "quillon: -c 1: Error adding data: write cli_data/values.data: file too large\n",
       100},
      {"a failure does not stop the run",
       {"--no-color", "-c", "nothing", "-c", "count key like \"*\"", "-c", "add k"},
       1,
       invalid + "\n" + kCountBoxOfTwo + "Usage: add <key> <value>\n",
       "quillon: -c 1: " + invalid + "\nquillon: -c 3: Usage: add <key> <value>\n"},
      {"--bail stops at the first failure",
       {"--no-color", "--bail", "-c", "count key like \"*\"", "-c", "nothing", "-c", "add c 3"},
       1,
       std::string(kCountBoxOfTwo) + invalid + "\n",
       "quillon: -c 2: " + invalid + "\n"},
      {"exit ends the run silently",
       {"--no-color", "-c", "count key like \"*\"", "-c", "Exit", "-c", "nothing"},
       0,
       kCountBoxOfTwo,
       ""},
      {"blank lines are skipped", {"-c", "  \t "}, 0, "", ""},
      {"JSON errors are objects, plain on standard error",
       {"--json", "-c", "count key like \"*\"", "-c", "nothing", "-c", "count"},
       1,
       "{\"count\":2}\n{\"error\":\"invalid query\"}\n"
       "{\"error\":\"usage: count <query_conditions>\"}\n",
       "quillon: -c 2: invalid query\nquillon: -c 3: usage: count <query_conditions>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps the count of two true whatever an earlier case stored.
    const std::string work = WorkWithTwoKeys();
    const ConsoleRun run = RunConsole(work, c.args, "", c.file_size_limit);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(MaskTimes(run.out), c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// Checks that -c lines, a script file and standard input interleave in the order of their options,
// and that the -c after standard input still runs. A query's row shows which step printed it, so a
// wrong order changes the output.
TEST(OneShotTest, ScriptFilesAndStandardInputRunInTheOrderGiven) {
  const std::string work = WorkWithTwoKeys();
  WriteFile(work + "/s.txt", "add c 3\r\n\n  count key like \"*\"\nnothing\ncount key = \"c\"");
  const ConsoleRun mixed = RunConsole(
      work,
      {"--json", "-c", "key = \"a\"", "-f", "s.txt", "--file=-", "-c", "key like \"?\" LIMIT 1"},
      "key = \"c\"\nadd\n");
  EXPECT_EQ(mixed.status, 1);
  const std::string c_row = "\\{\"key\":\"c\",\"value\":\"3\",\"commit_index\":[0-9]{19}\\}\n";
  // regex_match has to cover the whole output, so an extra line anywhere, such as a banner or a
  // prompt, fails the test. The count of 3 is a, b and the c added by the script's first line.
  EXPECT_TRUE(std::regex_match(
      mixed.out, std::regex("\\{\"key\":\"a\",\"value\":\"1\",\"commit_index\":5\\}\n"
                            "\\{\"affected\":1,\"commit_index\":[0-9]{19}\\}\n"
                            "\\{\"count\":3\\}\n"
                            "\\{\"error\":\"invalid query\"\\}\n"
                            "\\{\"count\":1\\}\n" +
                            c_row +
                            "\\{\"error\":\"usage: add <key> <value>\"\\}\n"
                            "\\{\"key\":\"a\",\"value\":\"1\",\"commit_index\":5\\}\n")))
      << mixed.out;
  // Line numbers start again at 1 for each script: the add without arguments is the second line of
  // standard input.
  EXPECT_EQ(mixed.err,
            "quillon: s.txt:4: invalid query\nquillon: <stdin>:2: usage: add <key> <value>\n");

  const ConsoleRun bailed = RunConsole(work, {"--no-color", "--bail", "-f", "-", "-c", "seed"},
                                       "count key like \"*\"\nadd\ncount key like \"*\"\n");
  EXPECT_EQ(bailed.status, 1);
  EXPECT_EQ(MaskTimes(bailed.out),
            "+-------+\n| COUNT |\n+-------+\n| 3     |\n+-------+\n1 row in set (<T>)\n"
            "Usage: add <key> <value>\n");
  EXPECT_EQ(bailed.err, "quillon: <stdin>:2: Usage: add <key> <value>\n");
}

TEST(OneShotTest, ScriptsThatCannotBeReadFail) {
  struct Case {
    const char* name;
    std::string args_file;  // the -f argument
    std::string out;
    std::string err;
    // Tells whether the run got as far as the engine, and with it whether the "add first 1" before
    // the script was carried out.
    bool database_opened;
  };
  // Longer than the 65535 bytes a LineReader takes for one line.
  const std::string long_line(70000, 'x');
  const Case cases[] = {
      // Files are opened first: nothing runs, not even the open.
      {"a missing file", "missing.txt",
       "Error reading script: open missing.txt: no such file or directory\n",
       "quillon: Error reading script: open missing.txt: no such file or directory\n", false},
      {"a directory", "dir", "Error reading script: read dir: is a directory\n",
       "quillon: dir:1: Error reading script: read dir: is a directory\n", true},
      {"a line too long", "long.txt",
       "Empty set (<T>)\nError reading script: long.txt: line 2 is longer than 65535 bytes\n",
       "quillon: long.txt:2: Error reading script: long.txt: line 2 is longer than 65535 "
       "bytes\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = NewWorkDir();
    std::filesystem::create_directory(work + "/dir");
    WriteFile(work + "/long.txt", "key = \"x\"\n" + long_line + "\nadd k v\n");
    const ConsoleRun run =
        RunConsole(work, {"--no-color", "-c", "add first 1", "-f", c.args_file}, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(MaskTimes(run.out),
              c.database_opened ? "Query OK, 1 row affected (<T>)\n" + c.out : c.out);
    EXPECT_EQ(run.err, c.err);
    // Opening the store is what creates cli_data, so its absence shows that the missing script
    // ended the run before that.
    EXPECT_EQ(std::filesystem::exists(work + "/cli_data"), c.database_opened);
  }
}

TEST(OneShotTest, DatabaseThatCannotBeOpenedFailsOnBothStreams) {
  const std::string work = NewWorkDir();
  // A plain file stands where the data directory should be, so the open fails.
  WriteFile(work + "/file", "");
  const ConsoleRun text = RunConsole(work, {"--data-dir", "file", "-c", "help"}, "");
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "\033[31mError initializing DB: mkdir file: not a directory\033[0m\n");
  EXPECT_EQ(text.err, "quillon: Error initializing DB: mkdir file: not a directory\n");
  // The JSON form carries the bare cause without "Error initializing DB: ", and standard error
  // repeats that same text without the quoting.
  const ConsoleRun json = RunConsole(work, {"--json", "--data-dir=file", "-c", "help"}, "");
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "{\"error\":\"mkdir file: not a directory\"}\n");
  EXPECT_EQ(json.err, "quillon: mkdir file: not a directory\n");
}

TEST(NoSeedTest, InteractiveConsoleLeavesAnEmptyDatabaseEmpty) {
  const std::string work = NewWorkDir();
  const ConsoleRun text = RunConsole(work, {"--no-seed", "--no-color"}, "count key like \"*\"\n");
  EXPECT_EQ(text.status, 0);
  // The hint, the blank line and the prompt must follow each other directly. The count's box comes
  // straight after the prompt because input that is not typed at a terminal is not echoed.
  EXPECT_NE(text.out.find("[!] Database appears empty. Type 'seed' for 1000 sample records.\n"
                          "\nquillon> +-------+"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("| 0     |"), std::string::npos) << text.out;
  // The capital letter matters: it catches the "Seeding" and "Seeded" lines, while the hint itself
  // contains 'seed' in lower case.
  EXPECT_EQ(text.out.find("Seed"), std::string::npos) << text.out;
  // Uses the directory the first console left behind, so a count of 0 also shows that the earlier
  // run stored nothing. In JSON mode the result object is the entire output, without the hint or
  // the prompt.
  const ConsoleRun json = RunConsole(work, {"--json", "--no-seed"}, "count key like \"*\"\n");
  EXPECT_EQ(json.out, "{\"count\":0}\n");
  EXPECT_EQ(ReadFile(work + "/cli_data/values.data"), "");

  // A database with keys starts as it always does.
  const ConsoleRun loaded = RunConsole(WorkWithTwoKeys(), {"--no-seed", "--no-color"}, "");
  // Standard input is empty here, so the console prints its opening lines and leaves at end of
  // input.
  EXPECT_NE(loaded.out.find("[+] Database loaded. Ready for queries.\n"), std::string::npos);
}

}  // namespace
}  // namespace cli
