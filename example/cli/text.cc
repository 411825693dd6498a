#include "example/cli/text.h"

#include <utf8proc.h>

#include "db/utf8.h"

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
