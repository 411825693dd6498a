#include "example/cli/options.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace cli {
namespace {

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

TEST(ParseOptionsTest, RepairIsAFlagBesideTheOthers) {
  EXPECT_FALSE(ParseOptions({}).options.repair);
  const ParsedOptions p = ParseOptions({"--repair", "--json", "--data-dir", "d"});
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(p.options.repair);
  EXPECT_TRUE(p.options.json);
  EXPECT_EQ(p.options.data_dir, "d");
  EXPECT_EQ(ParseOptions({"--repair=1"}).error, "unknown option '--repair=1'");
}

TEST(ParseOptionsTest, UsageErrors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseOptions(c.args).error, c.error) << c.error;
  }
}

TEST(OptionsTextTest, HelpCoversOptionsCommandsAndTheLanguage) {
  const std::string help = OptionsHelpText();
  for (const char* piece : {"--data-dir DIR",
                            "--no-color",
                            "--json",
                            "--help",
                            "--version",
                            "--repair",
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
  std::size_t start = 0;
  for (std::size_t lf; (lf = help.find('\n', start)) != std::string::npos; start = lf + 1) {
    EXPECT_LE(lf - start, 79u) << "fits a terminal: " << help.substr(start, lf - start);
  }
  EXPECT_EQ(start, help.size()) << "ends with a line feed";
  EXPECT_EQ(help.find('\033'), std::string::npos);
}

}  // namespace
}  // namespace cli
