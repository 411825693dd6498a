/*
 * Checks the UTF-8 helpers against tables of byte strings and against the whole range of code
 * points. Decoding is tested through the whole-string, counting and single-step functions, which
 * must agree on the same input. Encoding is then tested by decoding its output, and the white
 * space tests build their inputs with that encoder. They share one list of white space code
 * points, so an error in it shows up in several tests.
 */
#include "util/utf8.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace db {
namespace {

constexpr char32_t R = kReplacementChar;

TEST(Utf8Test, DecodesShortestFormsAndReplacesEveryOtherByte) {
  struct Case {
    std::string bytes;
    std::u32string want;
  };
  // A hex escape takes in every hex digit that follows, so a byte before a letter from a to f
  // needs a split literal, as in "\xbf\x80" "a". An x is no hex digit and can follow directly.
  const std::vector<Case> cases = {
      {"", U""},
      {"a\x7f", U"a\x7f"},
      {"\xc2\x80\xdf\xbf", U"\u0080\u07ff"},
      {"\xe0\xa0\x80\xef\xbf\xbf", U"\u0800\uffff"},
      {"\xed\x9f\xbf\xee\x80\x80", U"\ud7ff\ue000"},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", U"\U00010000\U0010FFFF"},
      // Overlong forms.
      {"\xc0\x80", {R, R}},
      {"\xc1\xbf", {R, R}},
      {"\xe0\x80\x80", {R, R, R}},
      {"\xe0\x9f\xbf", {R, R, R}},
      {"\xf0\x80\x80\x80", {R, R, R, R}},
      {"\xf0\x8f\xbf\xbf", {R, R, R, R}},
      // Surrogates and code points above U+10FFFF.
      {"\xed\xa0\x80", {R, R, R}},
      {"\xed\xbf\xbf", {R, R, R}},
      {"\xf4\x90\x80\x80", {R, R, R, R}},
      {"\xf5\x80\x80\x80", {R, R, R, R}},
      {"\xff\xfe", {R, R}},
      // Truncated sequences: each byte alone, the next byte decoded afresh.
      {"\xc3", {R}},
      {"\xc3x", {R, U'x'}},
      {"\xe2\x82", {R, R}},
      {"\xe2\x82x", {R, R, U'x'}},
      {"\xf0\x9f\x98", {R, R, R}},
      {"\xf0\x9f\x98\xc3\xa9", {R, R, R, U'\u00e9'}},
      {"\xe2\xc3\xa9", {R, U'\u00e9'}},
      // Lone continuation bytes.
      {"\x80", {R}},
      {"\xbf\x80" "a", {R, R, U'a'}},
      {"\xc3\xa9\xa9", {U'\u00e9', R}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.bytes));
    EXPECT_EQ(DecodeUtf8All(tc.bytes), tc.want);
    EXPECT_EQ(CodePointCount(tc.bytes), tc.want.size());
    // DecodeUtf8 step by step gives the same sequence and covers every byte.
    std::u32string stepped;
    for (std::size_t i = 0; i < tc.bytes.size();) {
      char32_t cp;
      const std::size_t n = DecodeUtf8(tc.bytes, i, &cp);
      // A step of zero bytes would keep i in place and loop forever, so this must stop the test,
      // not just record a failure.
      ASSERT_GE(n, 1u);
      // Catches a truncated sequence whose step runs past the end. For f0 9f 98 c3 a9 the steps
      // are 1, 1, 1 and 2, which add up to the five bytes.
      ASSERT_LE(i + n, tc.bytes.size());
      stepped.push_back(cp);
      i += n;
    }
    EXPECT_EQ(stepped, tc.want);
  }
}

TEST(Utf8Test, AppendUtf8RoundTripsEveryScalarValue) {
  std::string all;
  std::u32string want;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates cannot round-trip: the decoder turns ed a0 80, the three-byte form of U+D800,
    // into three replacement characters.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // All values go into one string, starting with U+0000, so the decoder must go by length and
    // find each boundary between neighbouring encodings.
    AppendUtf8(cp, &all);
    want.push_back(cp);
  }
  EXPECT_EQ(DecodeUtf8All(all), want);
  EXPECT_EQ(CodePointCount(all), want.size());
}

const std::vector<char32_t> kWhiteSpace = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
    0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
    0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

TEST(Utf8Test, WhiteSpaceIsExactlyTheUnicodeProperty) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const bool want = std::find(kWhiteSpace.begin(), kWhiteSpace.end(), cp) != kWhiteSpace.end();
    // An assertion that stops at the first mismatch, since a broken property could otherwise
    // report over a million failures.
    ASSERT_EQ(IsUnicodeWhiteSpace(cp), want) << std::hex << static_cast<uint32_t>(cp);
  }
}

std::string Utf8(char32_t cp) {
  std::string s;
  AppendUtf8(cp, &s);
  return s;
}

TEST(Utf8Test, TrimAndSplitRemoveEveryWhiteSpaceCharacter) {
  for (char32_t cp : kWhiteSpace) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    const std::string ws = Utf8(cp);
    EXPECT_EQ(TrimWhiteSpace(ws + ws + "a" + ws + "b" + ws), "a" + ws + "b");
    EXPECT_EQ(TrimWhiteSpace(ws), "");
    // Doubled, leading and trailing white space must yield no empty words. The joined text is a
    // temporary that lives until the comparison ends.
    EXPECT_EQ(SplitWhiteSpace(ws + "a" + ws + ws + "b" + ws),
              (std::vector<std::string_view>{"a", "b"}));
  }
  // Neighbours that are not white space stay.
  for (char32_t cp : {0x08, 0x0E, 0x1C, 0x1F, 0x84, 0x86, 0x180E, 0x200B, 0x2060, 0xFEFF}) {
    // Several of these differ from white space only in the last byte: U+200B is e2 80 8b, while
    // U+200A is e2 80 8a.
    const std::string s = Utf8(cp);
    EXPECT_EQ(TrimWhiteSpace(" " + s + " "), s) << static_cast<uint32_t>(cp);
  }
}

TEST(Utf8Test, TrimAndSplitTreatInvalidBytesAsText) {
  struct Case {
    std::string text;
    std::string trimmed;
    // The views point at string literals, which outlive the table.
    std::vector<std::string_view> words;
  };
  // Trimming the end must respect character boundaries found from the front: in e3 80 80 80 the
  // first three bytes are U+3000 and go, while the last 80 stands alone and stays.
  const std::vector<Case> cases = {
      {" \xff ", "\xff", {"\xff"}},
      {"\x85 ", "\x85", {"\x85"}},                        // U+0085 without its lead byte
      {" \xc2", "\xc2", {"\xc2"}},                        // U+0085 without its last byte
      {"\xc2\xc2\x85", "\xc2", {"\xc2"}},                 // a lone lead, then U+0085
      {"\xe3\x80\x80\x80", "\x80", {"\x80"}},  // U+3000, then a lone byte
      {"\x80\xe3\x80\x80", "\x80", {"\x80"}},
      {"\xe3\x80 x \xe3\x80", "\xe3\x80 x \xe3\x80", {"\xe3\x80", "x", "\xe3\x80"}},
      {"\xe2\x80\xa8\xe2\x80\xa9", "", {}},               // U+2028 U+2029
      {"\xed\xa0\x80", "\xed\xa0\x80", {"\xed\xa0\x80"}},
      {"\xf0\x9f\x98\x80\xe2\x80\x8a", "\xf0\x9f\x98\x80", {"\xf0\x9f\x98\x80"}},
      {"\x80\x80\x80\x80\x20", "\x80\x80\x80\x80", {"\x80\x80\x80\x80"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.text));
    EXPECT_EQ(TrimWhiteSpace(tc.text), tc.trimmed);
    EXPECT_EQ(SplitWhiteSpace(tc.text), tc.words);
  }
}

}  // namespace
}  // namespace db
