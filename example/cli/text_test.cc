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
      {"\xC3\xA9\xC3\xA9", 4, "\xC3\xA9\xC3\xA9  "},  // two 2-byte characters
      {"\xE2\x82\xAC", 2, "\xE2\x82\xAC "},           // one 3-byte character
      {"\xF0\x9F\x98\x80", 3, "\xF0\x9F\x98\x80  "},  // one 4-byte character
      {"a\xFF!", 5, "a\xFF!  "},                      // an invalid byte counts once
      {"\xC3", 2, "\xC3 "},                           // a cut-off sequence too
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
      // clang-format off
      {"HELP", "help"},
      {"Exit", "exit"},
      {"SEED", "seed"},
      {"cOuNt", "count"},
      {"EX\xC4\xB0T", "exit"},  // U+0130 lowers to a plain i
      {"ÄDD", "ädd"},           // U+00C4 to U+00E4
      {"STRAẞE", "straße"},     // U+1E9E to U+00DF
      {"STRASSE", "strasse"},
      {"Σ", "σ"},               // capital sigma to the plain small sigma
      {"\xE2\x84\xAA", "k"},     // U+212A KELVIN SIGN to a plain k
      {"\xE2\x84\xAB", "å"},     // U+212B ANGSTROM SIGN to U+00E5
      {"\xC5\xBF", "\xC5\xBF"},   // U+017F long s is already small
      {"\xC7\x85", "\xC7\x86"},   // titlecase U+01C5 to U+01C6
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 to U+10428, four bytes
      {"\xE1\x8F\xB5", "\xE1\x8F\xBD"},  // Cherokee U+13F5 to U+13FD
      {"\xE1\xB2\x90", "\xE1\x83\x90"},  // Georgian U+1C90 to U+10D0
      {"A\xFF!", "a\xFF!"},     // invalid bytes stay as they are
      {"\xED\xA0\x80X", "\xED\xA0\x80x"},  // so do the bytes of an encoded surrogate
      {"\xC0\xC1", "\xC0\xC1"},   // and of an over-long encoding
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // an encoded U+FFFD is a code point like any other
      // clang-format on
      {"quit", "quit"},
  };
  for (const Case& c : cases) EXPECT_EQ(LowerCase(c.word), c.lower) << c.word;
}

}  // namespace
}  // namespace cli
