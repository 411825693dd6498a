#include "util/wildcard.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/utf8.h"

namespace db {

namespace {

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The scan over any random-access sequence of characters.
template <typename Seq>
bool GreedyMatch(const Seq& s, const Seq& p) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(s.size());
  const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(p.size());
  std::ptrdiff_t i = 0, j = 0, starIdx = -1, matchIdx = -1;
  while (i < n) {
    if (j < m && (p[j] == '?' || p[j] == s[i])) {
      ++i;
      ++j;
    } else if (j < m && p[j] == '*') {
      starIdx = j;
      matchIdx = i;
      ++j;
    } else if (starIdx != -1) {
      j = starIdx + 1;
      ++matchIdx;
      i = matchIdx;
    } else {
      return false;
    }
  }
  while (j < m && p[j] == '*') ++j;
  return j == m;
}

// The position of the first c in text[from..], or npos.
template <typename C>
std::size_t FindChar(std::basic_string_view<C> text, std::size_t from, C c) {
  const C* start = text.data() + from;
  const C* end = text.data() + text.size();
  if constexpr (sizeof(C) == 1) {
    const void* hit = std::memchr(start, static_cast<unsigned char>(c), text.size() - from);
    return hit == nullptr ? std::basic_string_view<C>::npos
                          : static_cast<std::size_t>(static_cast<const C*>(hit) - text.data());
  } else {
    const C* hit = std::find(start, end, c);
    return hit == end ? std::basic_string_view<C>::npos
                      : static_cast<std::size_t>(hit - text.data());
  }
}

// The first position at or after from where needle (not empty) occurs
// wholly inside text, or npos. The first few places that begin with the
// needle's first character are compared directly, which settles most short
// needles without a table; after that comparing spent about twice the
// needle's length, Knuth-Morris-Pratt takes over, so the time stays linear
// in the text searched plus the needle whatever the repetitions in either.
// While nothing of the needle is matched, the text is skipped to the next
// occurrence of its first character.
template <typename C>
std::size_t FindLiteral(std::basic_string_view<C> text, std::size_t from,
                        std::basic_string_view<C> needle) {
  constexpr std::size_t npos = std::basic_string_view<C>::npos;
  const std::size_t k = needle.size();
  if (text.size() < from || text.size() - from < k) return npos;
  const std::size_t last_start = text.size() - k;
  std::size_t i = from;
  for (std::size_t budget = 2 * k + 16;;) {
    i = FindChar(text, i, needle[0]);
    if (i == npos || i > last_start) return npos;
    std::size_t q = 1;
    while (q < k && text[i + q] == needle[q]) ++q;
    if (q == k) return i;
    ++i;
    if (q >= budget) break;
    budget -= q;
  }
  // fail[q] is the length of the longest proper border of needle[0..q].
  std::array<uint32_t, 64> small;
  std::vector<uint32_t> large;
  uint32_t* fail = small.data();
  if (k > small.size()) {
    large.resize(k);
    fail = large.data();
  }
  fail[0] = 0;
  for (std::size_t q = 1, b = 0; q < k; ++q) {
    while (b > 0 && needle[q] != needle[b]) b = fail[b - 1];
    if (needle[q] == needle[b]) ++b;
    fail[q] = static_cast<uint32_t>(b);
  }
  std::size_t matched = 0;
  for (; i < text.size(); ++i) {
    if (matched == 0) {
      i = FindChar(text, i, needle[0]);
      if (i == npos) return npos;
    }
    while (matched > 0 && text[i] != needle[matched]) matched = fail[matched - 1];
    if (text[i] == needle[matched]) ++matched;
    if (matched == k) return i + 1 - k;
  }
  return npos;
}

// Glob matching of a pattern made of literal runs and at least one "*",
// none "?", which is the scan's answer for a text without "*". The text before the first star and
// after the last are anchored to the ends of the text; the runs between are found one after the
// other, each at its leftmost place behind the one before, which leaves the most room for those
// still to come.
template <typename C>
bool StarRunsMatch(std::basic_string_view<C> s, std::basic_string_view<C> p) {
  const std::size_t first = p.find(C('*'));
  const std::size_t last = p.rfind(C('*'));
  const std::basic_string_view<C> head = p.substr(0, first);
  const std::basic_string_view<C> tail = p.substr(last + 1);
  if (s.size() < head.size() + tail.size()) return false;
  if (s.substr(0, head.size()) != head) return false;
  if (s.substr(s.size() - tail.size()) != tail) return false;
  const std::basic_string_view<C> middle =
      s.substr(head.size(), s.size() - head.size() - tail.size());
  std::size_t pos = 0;
  for (std::size_t j = first + 1; j < last;) {
    std::size_t run_end = p.find(C('*'), j);
    if (run_end > last) run_end = last;
    if (run_end > j) {
      const std::basic_string_view<C> run = p.substr(j, run_end - j);
      const std::size_t found = FindLiteral(middle, pos, run);
      if (found == std::basic_string_view<C>::npos) return false;
      pos = found + run.size();
    }
    j = run_end + 1;
  }
  return true;
}

// The scan for a pattern without "?" against a text that holds "*", where
// a pattern "*" meets a text "*" one to one. Taken from a star S with the
// text consumed up to t0, the scan tries each place t from t0 on, leftmost
// first, and compares q = p[S+1..] with the text at t up to their longest
// common prefix k. The place is taken when that prefix ends at the text's
// end (the answer is then whether only stars are left of q) or at a "*" of
// q (which faces a text character other than "*" and is the next star);
// else the scan backtracks to t + 1. So each star asks for the first t with
// such a k, and the Z-function of q gives k for every t in one pass over the
// text: the time is linear in the text plus, for each star taken, the rest
// of the pattern.
template <typename C>
bool StarTextMatch(std::basic_string_view<C> s, std::basic_string_view<C> p) {
  const std::size_t n = s.size();
  auto only_stars = [](std::basic_string_view<C> rest) {
    return std::all_of(rest.begin(), rest.end(), [](C c) { return c == C('*'); });
  };
  // Before the first star the pattern is compared from the text's start
  // only: there is no place to backtrack to.
  std::size_t k = 0;
  while (k < n && k < p.size() && p[k] == s[k]) ++k;
  if (k == n) return only_stars(p.substr(k));
  if (k == p.size() || p[k] != C('*')) return false;
  std::size_t star = k;
  std::size_t t0 = k;
  std::vector<uint32_t> z;
  for (;;) {
    const std::basic_string_view<C> q = p.substr(star + 1);
    const std::size_t qn = q.size();
    if (qn == 0) return true;  // a star at the end swallows what is left
    // z[i]: the longest common prefix of q and q[i..].
    z.assign(qn, 0);
    z[0] = static_cast<uint32_t>(qn);
    for (std::size_t i = 1, l = 0, r = 0; i < qn; ++i) {
      std::size_t len = i < r ? std::min<std::size_t>(z[i - l], r - i) : 0;
      while (i + len < qn && q[len] == q[i + len]) ++len;
      z[i] = static_cast<uint32_t>(len);
      if (i + len > r) {
        l = i;
        r = i + len;
      }
    }
    // [l, r): the text window known to equal q[0, r - l).
    bool next_star = false;
    for (std::size_t t = t0, l = t0, r = t0; t <= n; ++t) {
      std::size_t len = t < r ? std::min<std::size_t>(z[t - l], r - t) : 0;
      if (t + len >= r) {
        while (t + len < n && len < qn && q[len] == s[t + len]) ++len;
        l = t;
        r = t + len;
      }
      if (t + len == n) return only_stars(q.substr(len));
      if (len < qn && q[len] == C('*')) {
        star += 1 + len;
        t0 = t + len;
        next_star = true;
        break;
      }
    }
    if (!next_star) return false;  // not reached: t == n always ends the text
  }
}

// Which matcher an input takes: without a star in the pattern the scan is
// linear already, and a "?" is not a literal run, so those keep the scan;
// the rest take the run search, or the star-text form when the text holds
// a "*". '*' and '?' are ASCII, so their bytes never occur inside another
// character's encoding and are looked for before decoding.
enum class Matcher { kScan, kRunSearch, kStarText };

Matcher ChooseMatcher(std::string_view str, std::string_view pattern) {
  if (pattern.find('?') != std::string_view::npos || pattern.find('*') == std::string_view::npos) {
    return Matcher::kScan;
  }
  return std::memchr(str.data(), '*', str.size()) == nullptr ? Matcher::kRunSearch
                                                             : Matcher::kStarText;
}

template <typename C>
bool MatchWith(Matcher matcher, std::basic_string_view<C> s, std::basic_string_view<C> p) {
  switch (matcher) {
    case Matcher::kRunSearch:
      return StarRunsMatch(s, p);
    case Matcher::kStarText:
      return StarTextMatch(s, p);
    case Matcher::kScan:
      break;
  }
  return GreedyMatch(s, p);
}

}  // namespace

bool WildcardMatch(std::string_view str, std::string_view pattern) {
  const Matcher matcher = ChooseMatcher(str, pattern);
  // ASCII text decodes to itself byte for byte, so the common case needs no
  // decoding at all. Elsewhere the decoded code points are compared, since
  // two different invalid bytes both stand for U+FFFD.
  if (IsAscii(str) && IsAscii(pattern)) return MatchWith(matcher, str, pattern);
  const std::u32string s = DecodeUtf8All(str);
  const std::u32string p = DecodeUtf8All(pattern);
  return MatchWith(matcher, std::u32string_view(s), std::u32string_view(p));
}

bool GreedyWildcardMatch(std::string_view str, std::string_view pattern) {
  if (IsAscii(str) && IsAscii(pattern)) return GreedyMatch(str, pattern);
  return GreedyMatch(DecodeUtf8All(str), DecodeUtf8All(pattern));
}

}  // namespace db
