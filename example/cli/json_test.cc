/*
 * Compares the JSON builders' output byte for byte with expected text: string escaping in a table
 * of cases, the difference made by escaping controls for a terminal, appending, and whole objects.
 * The table relies on control escaping being off, so the test that turns it on has to turn it off
 * again before it ends.
 */
#include "example/cli/json.h"

#include <string>

#include "example/cli/output.h"
#include "gtest/gtest.h"

namespace cli {
namespace {

TEST(JsonStringTest, EscapesWhatJsonRequiresAndKeepsValidUtf8) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The NUL case passes its length, as a literal alone would end at the zero byte. One case splits
  // its literal before the letter a, because a hex escape takes in every hex digit that follows
  // it.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "user:1", R"("user:1")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"other controls", "\x01\x1f\x1b[31m", R"("\u0001\u001f\u001b[31m")"},
      {"DEL", "\x7f", R"("\u007f")"},
      {"slash and blank stay", "a/b c", R"("a/b c")"},
      {"two, three and four byte characters", "\xC2\xB5 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"\xC2\xB5 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a real U+FFFD is copied", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"C1 control U+0085 is valid text", "\xC2\x85", "\"\xC2\x85\""},
      // Each byte that begins no valid sequence becomes one U+FFFD.
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"byte never in UTF-8", "\xFF", R"("\ufffd")"},
      {"cut sequence at the end", "ok\xE2\x82", R"("ok\ufffd\ufffd")"},
      {"cut sequence before ASCII",
       "\xE2\x82"
       "a",
       R"("\ufffd\ufffda")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"Latin-1 e acute", "caf\xE9", R"("caf\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonString(c.in), c.want) << c.name;
  }
}

// At a terminal the C1 controls are escaped too, still as valid JSON of the
// same text; a pipe gets them as stored (the case above).
TEST(JsonStringTest, EscapesC1ControlsWhenControlsAreEscaped) {
  SetEscapeControls(true);
  // U+00A0 is the first character past the C1 range and is copied, while ESC is escaped under
  // either setting. The literal is split so that \x9b does not take in the 2.
  EXPECT_EQ(JsonString("\xC2\x85 \xC2\x9b"
                       "2J \xC2\xA0\x1b"),
            "\"\\u0085 \\u009b2J \xC2\xA0\\u001b\"");
  SetEscapeControls(false);
  EXPECT_EQ(JsonString("\xC2\x9b"), "\"\xC2\x9b\"");
}

TEST(JsonStringTest, AppendsBehindWhatIsThere) {
  std::string out = "[";
  AppendJsonString("x\n", &out);
  EXPECT_EQ(out, "[\"x\\n\"");
}

TEST(JsonObjectTest, RowsNumbersAndTexts) {
  // The index is 2^64 - 1, the largest uint64_t, which a signed conversion would print as -1.
  EXPECT_EQ(JsonRow({"user:1", "name=\"Ann\"\t;x", 18446744073709551615u}),
            "{\"key\":\"user:1\",\"value\":\"name=\\\"Ann\\\"\\t;x\","
            "\"commit_index\":18446744073709551615}\n");
  // Empty fields still print as empty literals and a zero index as 0; no member is left out.
  EXPECT_EQ(JsonRow({"", "", 0}), "{\"key\":\"\",\"value\":\"\",\"commit_index\":0}\n");
  EXPECT_EQ(JsonNumber("count", 42), "{\"count\":42}\n");
  EXPECT_EQ(JsonText("error", "bad \"x\"\n"), "{\"error\":\"bad \\\"x\\\"\\n\"}\n");
}

}  // namespace
}  // namespace cli
