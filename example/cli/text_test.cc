#include "example/cli/text.h"

#include "gtest/gtest.h"

namespace cli {
namespace {

TEST(PadRightTest, FillCountsCodePointsNotBytes) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string padded;
  };
  const Case cases[] = {
      {"abc", 5, "abc  "},
      {"abc", 3, "abc"},
      {"abcdef", 3, "abcdef"},  // wider text is kept whole
      {"", 2, "  "},
      {"\xC3\xA9\xC3\xA9", 4, "\xC3\xA9\xC3\xA9  "},         // two 2-byte characters
      {"\xE2\x82\xAC", 2, "\xE2\x82\xAC "},                   // one 3-byte character
      {"\xF0\x9F\x98\x80", 3, "\xF0\x9F\x98\x80  "},         // one 4-byte character
      {"a\xFF" "b", 5, "a\xFF" "b  "},                         // an invalid byte counts once
      {"\xC3", 2, "\xC3 "},                                   // a cut-off sequence too
  };
  for (const Case& c : cases) EXPECT_EQ(PadRight(c.text, c.width), c.padded) << c.text;
}

TEST(CutToWidthTest, CutsByBytesOnlyWhenTooManyCodePoints) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string shown;
  };
  const Case cases[] = {
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "ab..."},
      // Six 2-byte characters fit a width of 6 although they are 12 bytes.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6,
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      // Seven of them do not: the first 3 bytes are kept, ending inside the
      // second character.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6, "\xC3\xA9\xC3..."},
      {"abcd", 3, "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(CutToWidth(c.text, c.width), c.shown) << c.text;
}

TEST(LowerCaseTest, UsesSimpleUnicodeMapping) {
  struct Case {
    std::string word;
    std::string lower;
  };
  const Case cases[] = {
      {"HELP", "help"},
      {"Exit", "exit"},
      {"SEED", "seed"},
      {"cOuNt", "count"},
      {"EX\xC4\xB0T", "exit"},                // U+0130 lowers to a plain i
      {"\xC3\x84" "DD", "\xC3\xA4" "dd"},     // U+00C4 to U+00E4
      {"STRA\xC3\x9F" "E", "stra\xC3\x9F" "e"},  // no full mapping: sharp s stays one
      {"\xCE\xA3", "\xCF\x83"},               // capital sigma to the plain small sigma
      {"A\xFF" "B", "a\xFF" "b"},             // invalid bytes stay as they are
      {"quit", "quit"},
  };
  for (const Case& c : cases) EXPECT_EQ(LowerCase(c.word), c.lower) << c.word;
}

}  // namespace
}  // namespace cli
