#include "example/cli/text.h"

#include <utf8proc.h>

#include "util/utf8.h"

namespace cli {

std::string PadRight(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t length = db::CodePointCount(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

std::string CutToWidth(std::string_view text, std::size_t width) {
  if (db::CodePointCount(text) <= width) return std::string(text);
  // More code points than width means more bytes than width, so the cut
  // always falls within the text.
  std::string out(text.substr(0, width - 3));
  out.append("...");
  return out;
}

namespace {

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = db::DecodeUtf8(text, i, &cp);
    // An invalid byte decodes alone to U+FFFD; the character itself, three
    // valid bytes, is kept.
    if (IsControl(cp) || (cp == db::kReplacementChar && n == 1)) {
      for (std::size_t b = i; b < i + n; ++b) {
        const auto byte = static_cast<unsigned char>(text[b]);
        out.append("\\x");
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = db::DecodeUtf8(text, i, &cp);
    if (cp == db::kReplacementChar && n == 1) {
      out.push_back(text[i]);  // a byte that begins no valid sequence
    } else {
      // The simple mapping: one code point for one, never a longer string.
      db::AppendUtf8(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))),
                     &out);
    }
    i += n;
  }
  return out;
}

}  // namespace cli
