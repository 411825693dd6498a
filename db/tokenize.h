// Splitting a value into the tokens the value index lists it under.
//
// The functions keep no state and may be called from any thread.
#ifndef QUILLON_DB_TOKENIZE_H_
#define QUILLON_DB_TOKENIZE_H_

#include <string_view>
#include <vector>

namespace db {

// The tokens of value in order, duplicates included: maximal runs of
// [A-Za-z0-9] after UTF-8 decoding (every other code point, U+FFFD and all
// non-ASCII characters included, separates tokens). The views point into
// value.
std::vector<std::string_view> tokenize(std::string_view value);

// True for "a"-"z", "A"-"Z" and "0"-"9".
inline bool IsTokenChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Token characters are ASCII, while every byte of a multi-byte UTF-8
// sequence, and every invalid byte (which decodes alone to U+FFFD), is 0x80
// or above. The tokens of the decoded text are therefore exactly the maximal
// runs of ASCII letter and digit bytes, and finding them needs no decoding.
inline bool IsTokenByte(char c) { return IsTokenChar(static_cast<unsigned char>(c)); }

// Calls fn(token) for each token of value, in order, as tokenize lists them.
template <typename Fn>
void ForEachToken(std::string_view value, Fn&& fn) {
  const char* p = value.data();
  const char* const end = p + value.size();
  while (p < end) {
    while (p < end && !IsTokenByte(*p)) ++p;
    const char* const start = p;
    while (p < end && IsTokenByte(*p)) ++p;
    if (p > start) fn(std::string_view(start, static_cast<std::size_t>(p - start)));
  }
}

}  // namespace db

#endif  // QUILLON_DB_TOKENIZE_H_
