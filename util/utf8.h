// UTF-8 decoding and Unicode white space, with one rule used everywhere text
// is counted or classified (wildcard matching, tokens, console widths).
//
// A valid sequence is the shortest encoding of a code point in
// U+0000..U+10FFFF that is not a surrogate. Any other byte decodes alone to
// U+FFFD and decoding resumes at the very next byte, so every byte string has
// exactly one decoding and invalid input never fails.
#ifndef QUILLON_DB_UTF8_H_
#define QUILLON_DB_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace db {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point starting at text[pos] (pos < text.size()) into *cp
// and returns the number of bytes it takes (1 to 4).
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t* cp);

// Every code point of text, in order.
std::u32string DecodeUtf8All(std::string_view text);

// Number of code points in text by the rule above.
std::size_t CodePointCount(std::string_view text);

// Appends the UTF-8 encoding of cp (a valid scalar value) to out.
void AppendUtf8(char32_t cp, std::string* out);

// True for the characters with the Unicode White_Space property: tab, LF, VT,
// FF, CR, blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool IsUnicodeWhiteSpace(char32_t cp);

// text without the White_Space characters at both ends. Invalid bytes are
// never white space.
std::string_view TrimWhiteSpace(std::string_view text);

// The non-empty runs of text between runs of White_Space characters.
std::vector<std::string_view> SplitWhiteSpace(std::string_view text);

}  // namespace db

#endif  // QUILLON_DB_UTF8_H_
