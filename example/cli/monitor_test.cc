/*
 * Pins the console's fixed texts byte for byte: the help, the banner and the lower-casing of
 * command words, all computed in this process without a store. Lines cuts a text into its lines,
 * and StripEscapes removes the colour sequences so that the column checks measure what a terminal
 * shows. A change of wording or spacing in the help has to be made here too.
 */
#include "example/cli/monitor.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace cli {
namespace {

// Text after the last line feed is not returned but fails the expectation on start. An empty text
// gives no lines and passes.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  EXPECT_EQ(start, text.size()) << "text must end with a line feed";
  return lines;
}

// line without its colour sequences (ESC [ digits m).
std::string StripEscapes(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\033') {
      // Moves i onto the closing 'm', which the loop's ++i then steps over. A sequence that never
      // closes drops the rest of the line.
      i = line.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    out.push_back(line[i]);
  }
  return out;
}

TEST(HelpTextTest, TwentyLinesWithColouredWords) {
  const std::string Y = "\033[33m", G = "\033[32m", R = "\033[0m";
  const std::string want =
      "\n" + Y + "Commands:" + R + "\n" + "  " + G + "help" + R +
      "                     Show this help\n" + "  " + G + "seed" + R +
      "                     Insert 1000 random records\n" + "  " + G + "add <key> <value>" + R +
      "        Add a new record\n" + "  " + G + "count <query>" + R +
      "            Count records matching query\n" + "  " + G + "<query>" + R +
      "                  Execute a Quillon query\n" + "  " + G + "exit / quit" + R +
      "              Exit the CLI\n" + "\n" + Y + "Query Examples:" + R + "\n" +
      "  key like \"user:*\"                    Find all users\n"
      "  key = \"user:10\"                      Find specific user\n"
      "  value like \"*admin*\"                 Find full-text matches (admin role)\n"
      "  value like \"*ERROR*\"                 Find error logs\n"
      "  key like \"product:*\" LIMIT 5         List 5 products\n"
      "  key like \"log:*\" OFFSET 10 LIMIT 5   Pagination example\n"
      "  \n" +
      Y + "Count Examples:" + R + "\n" +
      "  count key like \"user:*\"              Count total users\n"
      "  count value like \"*admin*\"           Count admins\n";
  EXPECT_EQ(HelpText(), want);
}

TEST(HelpTextTest, DescriptionsStartInTheirColumns) {
  const std::vector<std::string> lines = Lines(HelpText());
  ASSERT_EQ(lines.size(), 20u);
  // Line numbers count from 1; columns too.
  auto description_column = [](const std::string& line) {
    // The search starts at 2 to pass the indent and wants three blanks, so the single blanks
    // inside "add <key> <value>" do not match. That command ends at index 19, 8 blanks follow, and
    // the description starts at index 27, column 28.
    const std::size_t gap = line.find("   ", 2);
    return line.find_first_not_of(' ', gap) + 1;
  };
  for (int n : {3, 4, 5, 6, 7, 8}) {
    EXPECT_EQ(description_column(StripEscapes(lines[n - 1])), 28u) << "line " << n;
  }
  for (int n : {11, 12, 13, 14, 15, 16, 19, 20}) {
    EXPECT_EQ(description_column(StripEscapes(lines[n - 1])), 40u) << "line " << n;
  }
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[16], "  ");
}

TEST(WelcomeTextTest, ArtLinesShareOneWidthThenWelcome) {
  const std::string text = WelcomeText();
  ASSERT_EQ(text.rfind("\033[36m\n", 0), 0u) << "opens in cyan with an empty line";
  // The 6 bytes cut off are the five of the cyan sequence and its line feed. Nothing resets the
  // colour before the end of the welcome line, whose reset ends both cyan and bold.
  const std::vector<std::string> lines = Lines(text.substr(6));
  ASSERT_EQ(lines.size(), 8u);
  const std::size_t width = lines[0].size();
  EXPECT_GE(width, 30u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i].size(), width) << "art line " << i;
    EXPECT_NE(lines[i].back(), '\t');
    for (char c : lines[i]) EXPECT_NE(std::string(" /\\_()|,.'`-").find(c), std::string::npos);
  }
  EXPECT_EQ(lines[5], std::string(width, ' '));
  EXPECT_EQ(lines[6], "\033[1mWelcome to Quillon CLI Monitor.\033[0m");
  EXPECT_EQ(lines[7], "Type 'help' for commands.");
}

TEST(CommandWordTest, LowersForCaseInsensitiveMatching) {
  EXPECT_EQ(CommandWord("EX\xC4\xB0T"), "exit");
  EXPECT_EQ(CommandWord("Quit"), "quit");
  EXPECT_EQ(CommandWord("COUNTX"), "countx");
}

}  // namespace
}  // namespace cli
