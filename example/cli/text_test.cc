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

TEST(EscapeControlsTest, ControlsAndInvalidBytesShowAsHexBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text is kept", "name=User1;role=admin", "name=User1;role=admin"},
      {"empty", "", ""},
      {"ESC of a colour", "\x1b[31mred", "\\x1b[31mred"},
      {"OSC window title", "\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"clear screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"CR, LF and tab", "a\rb\nc\td", "a\\x0db\\x0ac\\x09d"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"unit separator and DEL", "\x1f\x7f", "\\x1f\\x7f"},
      {"blank and tilde are printable", " ~", " ~"},
      {"C1 CSI in UTF-8",
       "\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},
      {"C1 NEL and APC", "\xc2\x85\xc2\x9f", "\\xc2\\x85\\xc2\\x9f"},
      {"no-break space after the C1 range", "\xc2\xa0", "\xc2\xa0"},
      {"multi-byte characters", "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"lone 8-bit CSI byte",
       "\x9b"
       "2J",
       "\\x9b2J"},
      {"invalid bytes", "a\xff\xc0\xafz", "a\\xff\\xc0\\xafz"},
      {"cut-off sequence", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"a real U+FFFD is kept", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"backslash is kept", "C:\\x1b", "C:\\x1b"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.text), c.shown) << c.name;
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
