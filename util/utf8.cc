/*
 * Turns UTF-8 bytes into code points and back, and trims or splits text at white space. DecodeUtf8
 * is the base: the scanning loops advance by the length it returns, which is at least 1, so they
 * end on malformed input too. The functions share no state, and the trimming and splitting results
 * are views into the caller's bytes, valid only as long as those are.
 */
#include "util/utf8.h"

namespace db {

namespace {

inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t* cp) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // Lead bytes C0, C1 and F5..FF never start a shortest-form sequence; the
  // second-byte ranges below exclude overlong forms, surrogates and code
  // points above U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // The length test comes first so that a sequence cut off by the end of text is never read past
    // it; it falls through to the replacement below.
    if (left >= 2 && IsContinuation(s[1])) {
      *cp = (char32_t(b0 & 0x1F) << 6) | (s[1] & 0x3F);
      return 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 A0 80 is U+0800, the first code point needing three bytes; E0 9F BF would be U+07FF,
    // which fits in two. ED 9F BF is U+D7FF, the last before the surrogates.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left >= 3 && s[1] >= lo && s[1] <= hi && IsContinuation(s[2])) {
      *cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
      return 3;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left >= 4 && s[1] >= lo && s[1] <= hi && IsContinuation(s[2]) &&
        IsContinuation(s[3])) {
      *cp = (char32_t(b0 & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
            (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
      return 4;
    }
  }
  *cp = kReplacementChar;
  return 1;
}

std::u32string DecodeUtf8All(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room for all of them.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    i += DecodeUtf8(text, i, &cp);
    out.push_back(cp);
  }
  return out;
}

std::size_t CodePointCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      char32_t cp;
      i += DecodeUtf8(text, i, &cp);
    }
  }
  return n;
}

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The lead byte holds the high bits, each later byte six more: U+00E9 gives C3 (E9 >> 6 is 3)
    // and A9 (low bits 29).
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsUnicodeWhiteSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t n = DecodeUtf8(text, begin, &cp);
    if (!IsUnicodeWhiteSpace(cp)) break;
    begin += n;
  }
  // Walk backwards over whole sequences: find the start of the last code
  // point by stepping over continuation bytes, then decode forward from it.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // No sequence is longer than four bytes, and stopping at begin keeps the walk out of the part
    // already trimmed.
    while (start > begin && end - start < 4 &&
           IsContinuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    char32_t cp;
    std::size_t n = DecodeUtf8(text, start, &cp);
    // For a blank followed by a stray 80, the walk lands on the blank, which decodes to one byte
    // and ends short of end. The 80 then counts as U+FFFD, so trimming stops there.
    if (start + n != end) {  // not one sequence ending at end: a lone byte
      cp = kReplacementChar;
      n = 1;
      start = end - 1;
    }
    if (!IsUnicodeWhiteSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> SplitWhiteSpace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = 0;
  bool in_word = false;
  while (i < text.size()) {
    char32_t cp;
    const std::size_t n = DecodeUtf8(text, i, &cp);
    if (IsUnicodeWhiteSpace(cp)) {
      if (in_word) words.push_back(text.substr(word_start, i - word_start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_start = i;
    }
    i += n;
  }
  // A word that reaches the end of text has no white space after it to close it in the loop.
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace db
