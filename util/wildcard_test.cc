#include "util/wildcard.h"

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

// WildcardMatch answers a pattern with "*" and without "?" by a search for
// its literal runs (a text without "*") or by its longest common prefixes
// with the text (a text with "*"); everywhere it must answer as the scan
// does.
TEST(WildcardMatchTest, FastFormsAgreeWithScanOnRandomTexts) {
  // Few letters, so that runs repeat and overlap; "\xef\xbf\xbd" is U+FFFD,
  // which every invalid byte stands for.
  static const char* const kLetters[] = {"a", "a", "b", "\u00e9", "\xff", "\x80", "\xef\xbf\xbd",
                                         "*", "?"};
  auto random_text = [](std::mt19937& rng, int max_len, bool stars, bool queries) {
    std::string t;
    const int n = static_cast<int>(rng() % static_cast<unsigned>(max_len + 1));
    for (int i = 0; i < n; ++i) {
      const char* l = kLetters[rng() % std::size(kLetters)];
      if ((!stars && l[0] == '*') || (!queries && l[0] == '?')) continue;
      t += l;
    }
    return t;
  };
  std::mt19937 rng(2024);
  int searched = 0;
  int star_texts = 0;
  for (int n = 0; n < 60000; ++n) {
    // Inputs for each of the three forms.
    const bool star_text = rng() % 3 == 0;
    const bool query_pattern = rng() % 8 == 0;
    const std::string s = random_text(rng, 12, star_text, false);
    std::string p = random_text(rng, 8, true, query_pattern);
    if (rng() % 2 == 0) p.insert(rng() % (p.size() + 1), "*");
    if (p.find('?') == std::string::npos && p.find('*') != std::string::npos &&
        s.find('*') == std::string::npos) {
      ++searched;
    }
    if (p.find('?') == std::string::npos && s.find('*') != std::string::npos) ++star_texts;
    ASSERT_EQ(WildcardMatch(s, p), GreedyWildcardMatch(s, p))
        << testing::PrintToString(s) << " ~ " << testing::PrintToString(p);
  }
  EXPECT_GT(searched, 15000);
  EXPECT_GT(star_texts, 5000);
  // Long texts of two letters (and stars in some) and runs long enough to
  // outlast the direct comparisons, so that the search's border table
  // decides, and stars of text and pattern meet often.
  for (int n = 0; n < 6000; ++n) {
    const bool stars = n % 2 == 1;
    auto ab = [&rng, stars](std::size_t len) {
      std::string t;
      for (std::size_t i = 0; i < len; ++i) {
        const unsigned r = rng() % 8;
        t += r < 2 ? 'b' : (stars && r == 2 ? '*' : 'a');
      }
      return t;
    };
    const std::string s = ab(rng() % 300);
    std::string p = "*";
    for (int runs = 1 + static_cast<int>(rng() % 3); runs > 0; --runs) p += ab(rng() % 40) + "*";
    if (rng() % 2 == 0) p.pop_back();
    ASSERT_EQ(WildcardMatch(s, p), GreedyWildcardMatch(s, p)) << s << " ~ " << p;
  }
}

std::string Times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Inputs built to find the faults a literal search makes: runs whose
// borders overlap, runs longer than the search's inline table, head and
// tail that would overlap in a short text, runs that only fit in the
// leftmost place, stars of the text that meet stars of the pattern, and
// sizes at which the scan is slow.
TEST(WildcardMatchTest, FastFormsAgreeWithScanOnAdversarialTexts) {
  const std::string e = "\u00e9";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aba", "ab*ba"},
      {"abba", "ab*ba"},
      {"abab", "ab*ab"},
      {"aaa", "aa*aa"},
      {"aaaa", "aa*aa"},
      {"aabaab", "*aab*aab"},
      {"aabaabaab", "*aabaab*"},
      {"abaabaabb", "*abaabb*"},
      {"xaaaaab", "x*aaab"},
      {"aaab" + e + "b", "*ab" + e + "*"},
      {"a\xff"
       "b",
       "*\xef\xbf\xbd*"},
      {"\xef\xbf\xbd", "*\x80"},
      {"\xc3", "*\xc3\xa9*"},
      {Times("ab", 50) + "c", "*" + Times("ab", 40) + "c"},
      {Times("a", 200), "*" + Times("a", 99) + "b*"},
      {Times("a", 200) + "b", "*" + Times("a", 99) + "b*"},
      {Times("a", 100) + "b" + Times("a", 100), "*" + Times("a", 70) + "*" + Times("a", 40)},
      {Times("ab", 100), "*" + Times("ab", 70) + "*" + Times("ab", 31)},
      {Times("ab", 100), "*" + Times("ab", 70) + "*" + Times("ab", 30)},
      {Times(e + "a", 3000), "*" + Times(e + "a", 120) + "*a" + e + "*" + Times("a" + e, 50) + "*"},
      {Times("a", 20000), "*" + Times("a", 300) + "b"},
      {Times("a", 20000), "*" + Times("a", 300) + "*" + Times("a", 300) + "*b*"},
      {"*", "*"},
      {"*a", "*"},
      {"*a", "*a"},
      {"x*a", "*a"},
      {"a*xb", "a*b"},
      {"ab*c", "ab*c*"},
      {"ab*", "*b*"},
      {"a*b*c", "*a*b*"},
      {"a*b*c", "*b*c"},
      {"*" + e + "*", "*" + e + "*"},
      {"a**b", "*a**b"},
      {Times("a*", 3000), "*" + Times("a*", 200) + "b"},
      {Times("a*", 3000) + "b", "*" + Times("a*", 200) + "b"},
      {Times("a*", 3000), "*" + Times("a*", 200) + "a"},
      {Times("ab*", 2000), "*" + Times("ab*", 100) + "*" + Times("ab*", 50) + "c*"},
      {Times("aa*a", 2000), Times("aa*", 50) + "*" + Times("aa*a", 30)},
  };
  for (const auto& [s, p] : cases) {
    EXPECT_EQ(WildcardMatch(s, p), GreedyWildcardMatch(s, p))
        << testing::PrintToString(s.substr(0, 40)) << " ~ "
        << testing::PrintToString(p.substr(0, 40));
  }
}

// The size at which the scan took seconds: a 4,000-character pattern
// against 1 MiB, with and without a star in the text. The fast forms
// answer at once.
TEST(WildcardMatchTest, LongPatternAgainstLargeValue) {
  const std::string value(1 << 20, 'a');
  const std::string run = "*" + std::string(3998, 'a');
  EXPECT_FALSE(WildcardMatch(value, run + "b*"));
  EXPECT_TRUE(WildcardMatch(value + "b", run + "b"));
  EXPECT_TRUE(WildcardMatch(value, std::string(1999, 'a') + "*" + std::string(2000, 'a')));
  EXPECT_FALSE(WildcardMatch(value + "*", run + "b*"));
  EXPECT_TRUE(WildcardMatch("x*" + value + "b", run + "b"));
  // The text's leading star takes the pattern's one to one, which leaves
  // no star to backtrack to.
  EXPECT_FALSE(WildcardMatch("*" + value + "b", run + "b"));
  EXPECT_TRUE(WildcardMatch(Times("a*", 1 << 19), "*" + Times("a*", 2000)));
  EXPECT_FALSE(WildcardMatch(Times("a*", 1 << 19), "*" + Times("a*", 2000) + "b"));
}

}  // namespace
}  // namespace db
