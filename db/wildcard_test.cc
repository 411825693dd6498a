#include "db/wildcard.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace db {
namespace {

struct MatchCase {
  std::string str;
  std::string pattern;
  bool want;
};

TEST(WildcardMatchTest, Table) {
  const std::vector<MatchCase> cases = {
      {"", "", true},
      {"", "***", true},
      {"", "?", false},
      {"a", "", false},
      {"user:42", "user:*", true},
      {"abc", "a?c", true},
      {"abc", "ABC", false},
      {"abc", "*b*", true},
      {"mississippi", "m*iss*ppi", true},
      {"abd", "a*c", false},
      {"h\u00e9llo", "h?llo", true},
      {"h\u00e9llo", "h??llo", false},
      {"a?c", "a?c", true},
      {"*", "*", true},
      {"*a", "*", false},
      {"**", "*", false},
      {"a*b", "*b", true},
      {"a*xb", "a*b", false},
      {"*ab", "*b", false},
      {"*", "*?", false},
      {"x*y*z", "x*z", false},
      // Invalid bytes are one U+FFFD each, so any two of them are equal and
      // "?" takes exactly one.
      {"\xff", "\xfe", true},
      {"a\x80z", "a\xc0z", true},
      {"\xe0\x80", "?", false},
      {"\xe0\x80", "??", true},
      {"\xff", "\xef\xbf\xbd", true},  // the replacement character itself
      {"\U0001F600x", "?x", true},
  };
  for (const MatchCase& tc : cases) {
    EXPECT_EQ(WildcardMatch(tc.str, tc.pattern), tc.want)
        << testing::PrintToString(tc.str) << " ~ " << testing::PrintToString(tc.pattern);
  }
}

// A sequence of characters drawn from a small alphabet, kept both as bytes
// and as the code points those bytes stand for, so the reference below needs
// no decoder of its own.
struct Text {
  std::string bytes;
  std::u32string chars;
};

Text RandomText(std::mt19937& rng, int max_len) {
  struct Letter {
    const char* bytes;
    char32_t cp;
  };
  static const Letter kLetters[] = {
      {"a", U'a'}, {"b", U'b'}, {"*", U'*'}, {"?", U'?'}, {"\u00e9", U'\u00e9'}, {"\xff", 0xFFFD},
  };
  Text t;
  const int n = static_cast<int>(rng() % static_cast<unsigned>(max_len + 1));
  for (int i = 0; i < n; ++i) {
    const Letter& l = kLetters[rng() % std::size(kLetters)];
    t.bytes += l.bytes;
    t.chars += l.cp;
  }
  return t;
}

// The greedy scan with one backtrack point, written out rule by rule.
bool ReferenceGreedy(const std::u32string& s, const std::u32string& p) {
  std::size_t i = 0, j = 0;
  bool have_star = false;
  std::size_t star = 0, match = 0;
  while (i < s.size()) {
    if (j < p.size() && (p[j] == U'?' || p[j] == s[i])) {
      ++i;
      ++j;
    } else if (j < p.size() && p[j] == U'*') {
      have_star = true;
      star = j;
      match = i;
      ++j;
    } else if (have_star) {
      j = star + 1;
      i = ++match;
    } else {
      return false;
    }
  }
  while (j < p.size() && p[j] == U'*') ++j;
  return j == p.size();
}

// Ordinary glob matching by dynamic programming: dp[i][j] is whether the
// first i characters of s match the first j of p.
bool ReferenceGlob(const std::u32string& s, const std::u32string& p) {
  std::vector<std::vector<bool>> dp(s.size() + 1, std::vector<bool>(p.size() + 1, false));
  dp[0][0] = true;
  for (std::size_t j = 1; j <= p.size(); ++j) dp[0][j] = dp[0][j - 1] && p[j - 1] == U'*';
  for (std::size_t i = 1; i <= s.size(); ++i) {
    for (std::size_t j = 1; j <= p.size(); ++j) {
      if (p[j - 1] == U'*') {
        dp[i][j] = dp[i][j - 1] || dp[i - 1][j];
      } else {
        dp[i][j] = dp[i - 1][j - 1] && (p[j - 1] == U'?' || p[j - 1] == s[i - 1]);
      }
    }
  }
  return dp[s.size()][p.size()];
}

TEST(WildcardMatchTest, AgreesWithReferenceOnRandomTexts) {
  std::mt19937 rng(12345);
  int without_star = 0;
  for (int n = 0; n < 30000; ++n) {
    const Text s = RandomText(rng, 8);
    const Text p = RandomText(rng, 6);
    const bool got = WildcardMatch(s.bytes, p.bytes);
    ASSERT_EQ(got, ReferenceGreedy(s.chars, p.chars))
        << testing::PrintToString(s.bytes) << " ~ " << testing::PrintToString(p.bytes);
    // Without a "*" in the text the scan is plain glob matching.
    if (s.chars.find(U'*') == std::u32string::npos) {
      ++without_star;
      ASSERT_EQ(got, ReferenceGlob(s.chars, p.chars))
          << testing::PrintToString(s.bytes) << " ~ " << testing::PrintToString(p.bytes);
    }
  }
  EXPECT_GT(without_star, 1000);
}

}  // namespace
}  // namespace db
