#include "example/cli/table.h"

#include <chrono>
#include <string>
#include <vector>

#include "example/cli/output.h"
#include "gtest/gtest.h"

namespace cli {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Escape sequences as they appear in the output.
const std::string Y = "\033[33m";
const std::string G = "\033[32m";
const std::string R = "\033[0m";

std::string Rule(std::size_t k, std::size_t v, std::size_t i = 12) {
  return Y + "+" + std::string(k + 2, '-') + "+" + std::string(v + 2, '-') + "+" +
         std::string(i + 2, '-') + "+" + R + "\n";
}

TEST(FormatTableTest, TwoRowsAsInTheReference) {
  const std::vector<db::QueryResult> rows = {
      {"user:1", "name=User1;role=admin;active=true", 2},
      {"product:20", "title=Item20;price=415;desc=Basic Tool", 21},
  };
  const std::string rule = Y +
                           "+------------+----------------------------------------+"
                           "--------------+" +
                           R + "\n";
  const std::string want =
      rule + "| KEY        | VALUE                                  | COMMIT_INDEX |\n" + rule +
      "| user:1     | name=User1;role=admin;active=true      | 2            |\n"
      "| product:20 | title=Item20;price=415;desc=Basic Tool | 21           |\n" +
      rule + G + "2 rows in set (1.532ms)" + R + "\n";
  EXPECT_EQ(FormatTable(rows, microseconds(1532)), want);
}

TEST(FormatTableTest, OneRowSaysRowsAndNarrowColumnsKeepHeaderWidths) {
  const std::vector<db::QueryResult> rows = {{"k", "v", 7}};
  const std::string want = Rule(3, 5) + "| KEY | VALUE | COMMIT_INDEX |\n" + Rule(3, 5) +
                           "| k   | v     | 7            |\n" + Rule(3, 5) + G +
                           "1 rows in set (850ns)" + R + "\n";
  EXPECT_EQ(FormatTable(rows, nanoseconds(850)), want);
}

TEST(FormatTableTest, LongCommitIndexIsPrintedWhole) {
  const std::vector<db::QueryResult> rows = {{"key", "value", 1734567890123456789ULL},
                                             {"max", "value", 18446744073709551615ULL}};
  const std::string out = FormatTable(rows, nanoseconds(1));
  EXPECT_NE(out.find("| key | value | 1734567890123456789 |\n"), std::string::npos) << out;
  EXPECT_NE(out.find("| max | value | 18446744073709551615 |\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(Rule(3, 5)), 0u) << "the rules keep the 12-wide index column";
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FormatTableTest, CutsAndWidths) {
  const std::string e = "\xC3\xA9";  // one character of two bytes
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::size_t key_width;
    std::size_t value_width;
    std::string row;  // the row line as printed
  };
  const Case cases[] = {
      {"40-char key fits", std::string(40, 'k'), "v", 40, 5,
       "| " + std::string(40, 'k') + " | v     | 1            |\n"},
      {"41-char key is cut", std::string(41, 'k'), "v", 40, 5,
       "| " + std::string(37, 'k') + "... | v     | 1            |\n"},
      {"60-char value fits", "k", std::string(60, 'v'), 3, 60,
       "| k   | " + std::string(60, 'v') + " | 1            |\n"},
      {"61-char value is cut", "k", std::string(61, 'v'), 3, 60,
       "| k   | " + std::string(57, 'v') + "... | 1            |\n"},
      // The key column counts bytes, the fill counts characters: 5 fill blanks.
      {"multi-byte key", Repeat(e, 5), "v", 10, 5,
       "| " + Repeat(e, 5) + "      | v     | 1            |\n"},
      {"multi-byte value", "k", Repeat(e, 7), 3, 7,
       "| k   | " + Repeat(e, 7) + " | 1            |\n"},
      // 21 two-byte characters are 42 bytes: the column is capped at 40 but
      // the key has only 21 characters, so it is shown whole with 19 blanks.
      {"multi-byte key over the byte cap", Repeat(e, 21), "v", 40, 5,
       "| " + Repeat(e, 21) + std::string(19, ' ') + " | v     | 1            |\n"},
      // 41 of them are cut after 37 bytes, inside the 19th character; its
      // stray byte counts as one character of fill.
      {"key cut inside a character", Repeat(e, 41), "v", 40, 5,
       "| " + Repeat(e, 18) + "\xC3..." + std::string(18, ' ') + " | v     | 1            |\n"},
      // 61 of them in a value are cut after 57 bytes, in the 29th character.
      {"value cut inside a character", "k", Repeat(e, 61), 3, 60,
       "| k   | " + Repeat(e, 28) + "\xC3..." + std::string(28, ' ') + " | 1            |\n"},
  };
  for (const Case& c : cases) {
    const std::string out = FormatTable({{c.key, c.value, 1}}, nanoseconds(1));
    const std::string head = Rule(c.key_width, c.value_width) + "| " + std::string("KEY") +
                             std::string(c.key_width - 3, ' ') + " | VALUE" +
                             std::string(c.value_width - 5, ' ') + " | COMMIT_INDEX |\n" +
                             Rule(c.key_width, c.value_width);
    EXPECT_EQ(
        out, head + c.row + Rule(c.key_width, c.value_width) + G + "1 rows in set (1ns)" + R + "\n")
        << c.name;
  }
}

TEST(FormatTableTest, ValueColumnTakesTheWidestCappedValue) {
  // One long value caps the column at 60 while the other rows are filled.
  const std::vector<db::QueryResult> rows = {{"a", std::string(100, 'x'), 1}, {"b", "short", 2}};
  const std::string out = FormatTable(rows, nanoseconds(1));
  EXPECT_NE(out.find("| b   | short" + std::string(55, ' ') + " | 2            |\n"),
            std::string::npos)
      << out;
}

// At a terminal keys and values show their controls escaped, and the
// columns are as wide as the escaped text; elsewhere the bytes go out as
// stored.
TEST(FormatTableTest, ControlsEscapedAtATerminalOnly) {
  struct Case {
    const char* name;
    bool escape;
    std::string key;
    std::string value;
    std::size_t key_width;
    std::size_t value_width;
    std::string row;
  };
  const std::string title = "\x1b]0;pwned\x07";  // 10 bytes, 16 shown escaped
  const Case cases[] = {
      {"raw when not escaping", false, "k", title, 3, 10,
       "| k   | " + title + " | 1            |\n"},
      {"OSC title escaped", true, "k", title, 3, 16,
       "| k   | \\x1b]0;pwned\\x07 | 1            |\n"},
      {"key escaped and measured", true, "a\tb", "v", 6, 5, "| a\\x09b | v     | 1            |\n"},
      // 20 ESC bytes are 80 characters shown: cut to 57 bytes of the escaped
      // text, inside the fifteenth escape.
      {"cut on the escaped text", true, "k", std::string(20, '\x1b'), 3, 60,
       "| k   | " + Repeat("\\x1b", 14) + "\\..." + " | 1            |\n"},
      {"C1 in UTF-8 and an invalid byte", true, "k", "\xc2\x9b\xff", 3, 12,
       "| k   | \\xc2\\x9b\\xff | 1            |\n"},
  };
  for (const Case& c : cases) {
    SetEscapeControls(c.escape);
    const std::string out = FormatTable({{c.key, c.value, 1}}, nanoseconds(1));
    SetEscapeControls(false);
    const std::string rule = Rule(c.key_width, c.value_width);
    const std::string head = rule + "| KEY" + std::string(c.key_width - 3, ' ') + " | VALUE" +
                             std::string(c.value_width - 5, ' ') + " | COMMIT_INDEX |\n" + rule;
    EXPECT_EQ(out, head + c.row + rule + G + "1 rows in set (1ns)" + R + "\n") << c.name;
  }
}

TEST(FormatCountBoxTest, BoxAsInTheReference) {
  const std::string box = Y + "+-------+" + R + "\n";
  EXPECT_EQ(FormatCountBox(42, microseconds(1532)), box + Y + "| COUNT |" + R + "\n" + box +
                                                        "| 42    |\n" + box + G +
                                                        "1 row in set (1.532ms)" + R + "\n");
}

TEST(FormatCountBoxTest, WideCountIsPrintedWhole) {
  const std::string out = FormatCountBox(100000, nanoseconds(1));
  EXPECT_NE(out.find("\n| 100000 |\n"), std::string::npos) << out;
  EXPECT_NE(FormatCountBox(0, nanoseconds(1)).find("\n| 0     |\n"), std::string::npos);
  EXPECT_NE(FormatCountBox(99999, nanoseconds(1)).find("\n| 99999 |\n"), std::string::npos);
}

TEST(FormatSeparatorTest, TwoDashesPerColumnMore) {
  EXPECT_EQ(FormatSeparator(1, 2, 3), Y + "+---+----+-----+" + R + "\n");
}

}  // namespace
}  // namespace cli
