// End-to-end runs of the built quillon console with command-line options:
// each test starts the real program in a fresh directory with a script on
// standard input and reads what it writes to standard output and error.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "example/cli/console_run_test_util.h"
#include "example/cli/monitor.h"
#include "example/cli/options.h"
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

// Removes just the colour form of escape: ESC, "[", digits or semicolons, then "m".
// "\033[31mError\033[0m" becomes "Error", while a cursor movement ending in another letter would
// stay and show up as a difference in the comparison below. The pattern is static, so it is
// compiled once.
std::string StripEscapes(const std::string& text) {
  static const std::regex escapes("\033\\[[0-9;]*m");
  return std::regex_replace(text, escapes, "");
}

TEST(ConsoleOptionsTest, HelpAndVersionPrintAndExitWithoutOpeningTheDatabase) {
  const std::string dir = NewWorkDir();
  const ConsoleRun help = RunConsole(dir, {"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, OptionsHelpText());
  EXPECT_EQ(help.err, "");
  const ConsoleRun version = RunConsole(dir, {"--version"}, "");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("quillon [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
  EXPECT_EQ(version.err, "");
  // A missing cli_data directory is the evidence that both runs ended before opening a database at
  // the default path.
  EXPECT_FALSE(std::filesystem::exists(dir + "/cli_data"));
}

TEST(ConsoleOptionsTest, UsageErrorsGoToStandardErrorWithStatusTwo) {
  // The list covers an unknown option, a bad argument after a valid --help, a stray word, and
  // --data-dir with its value missing or empty. The last case also shows that --json leaves usage
  // errors as plain text.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"--help", "-v"}, {"stray"}, {"--data-dir"}, {"--json", "--data-dir="}};
  for (const std::vector<std::string>& args : cases) {
    const std::string dir = NewWorkDir();
    const ConsoleRun run = RunConsole(dir, args, "exit\n");
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_TRUE(run.err.starts_with("quillon: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n" + UsageText())) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/cli_data")) << args[0];
  }
}

TEST(ConsoleOptionsTest, DataDirIsOpenedInsteadOfCliData) {
  const std::string dir = NewWorkDir();
  WriteFile(dir + "/a/b/values.data", EncodeRecord(db::RecordTypePut, "k", "v", 7));
  // The script has no exit command, so status 0 also covers a session that ends at end of input.
  // The count runs before the add, so it sees just the planted record.
  const ConsoleRun run = RunConsole(dir, {"--data-dir", "a/b"}, "count key like \"*\"\nadd x y\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("[+] Database loaded."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("| 1     |"), std::string::npos) << run.out;
  EXPECT_FALSE(std::filesystem::exists(dir + "/cli_data"));
  EXPECT_GT(ReadFile(dir + "/a/b/values.data").size(), 20u) << "add wrote to a/b";

  // A regular file stands where the directory should be, so creating it fails. This gives status
  // 1, unlike the 2 of a usage error, and the message goes to standard output.
  WriteFile(dir + "/file", "");
  const ConsoleRun failed = RunConsole(dir, {"--data-dir=file"}, "");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "\033[31mError initializing DB: mkdir file: not a directory\033[0m\n");
}

TEST(ConsoleOptionsTest, NoColorPrintsTheSameTextWithoutEscapes) {
  // Every kind of message: banner, seeding, help, table, empty set, count
  // box, usage and error lines, add, prompt and Bye.
  const std::string input =
      "help\nkey like \"user:*\" LIMIT 3\nkey = \"none\"\ncount key like \"log:*\"\ncount\n"
      "add k\nadd k v\nselect\nexit\n";
  const std::string coloured_dir = NewWorkDir();
  const ConsoleRun coloured = RunConsole(coloured_dir, {}, input);
  const std::string plain_dir = NewWorkDir();
  // Both databases get the same records, so that the tables match.
  std::filesystem::create_directories(plain_dir + "/cli_data");
  // Copy before the next coloured run, because the script's "add k v" writes to the log again.
  // Both compared runs then start from the same bytes.
  std::filesystem::copy_file(coloured_dir + "/cli_data/values.data",
                             plain_dir + "/cli_data/values.data");
  const ConsoleRun again = RunConsole(coloured_dir, {}, input);
  const ConsoleRun plain = RunConsole(plain_dir, {"--no-color"}, input);
  EXPECT_EQ(plain.status, 0);
  // Without this check, the comparison below could pass with colour missing from both outputs.
  EXPECT_NE(coloured.out.find('\033'), std::string::npos);
  EXPECT_EQ(plain.out.find('\033'), std::string::npos) << plain.out;
  EXPECT_EQ(MaskTimes(plain.out), MaskTimes(StripEscapes(again.out)));
  EXPECT_EQ(plain.err, "");
}

TEST(ConsoleOptionsTest, JsonReportsReplayDamageAndOpenErrorsAsObjects) {
  const std::string dir = NewWorkDir();
  std::string damaged = EncodeRecord(db::RecordTypePut, "b", "z", 6);
  // The record is 21 bytes: a 19-byte header, one key byte and one value byte. Index 20 is
  // therefore the value, and flipping its low bit turns "z" into "{" under an unchanged checksum.
  damaged[20] ^= 0x01;
  WriteFile(dir + "/cli_data/values.data", EncodeRecord(db::RecordTypePut, "a", "xy", 5) + damaged);
  const ConsoleRun run = RunConsole(dir, {"--json"}, "count key like \"*\"\n");
  EXPECT_EQ(run.status, 0);
  // The intact first record takes 19 + 1 + 2 = 22 bytes, which is the offset the warning names.
  // Replay keeps that record, hence a count of 1.
  EXPECT_EQ(run.out, "{\"warning\":\"CRC Mismatch at 22\"}\n{\"count\":1}\n");

  WriteFile(dir + "/file", "");
  const ConsoleRun failed = RunConsole(dir, {"--json", "--data-dir", "file"}, "");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "{\"error\":\"mkdir file: not a directory\"}\n");
}

}  // namespace
}  // namespace cli
