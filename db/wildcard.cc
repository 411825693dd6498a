#include "db/wildcard.h"

#include <string>

#include "db/utf8.h"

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

}  // namespace

bool WildcardMatch(std::string_view str, std::string_view pattern) {
  // ASCII text decodes to itself byte for byte, so the common case needs no
  // decoding at all.
  if (IsAscii(str) && IsAscii(pattern)) return GreedyMatch(str, pattern);
  return GreedyMatch(DecodeUtf8All(str), DecodeUtf8All(pattern));
}

}  // namespace db
