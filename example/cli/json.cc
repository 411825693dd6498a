#include "example/cli/json.h"

#include "util/utf8.h"
#include "example/cli/output.h"

namespace cli {

namespace {

// Writes exactly four hex digits, highest first: U+2028 is shifted by 12, 8, 4 and 0 and gives 2,
// 0, 2, 8. A code point above U+FFFF would lose its upper bits; the callers pass none.
void AppendUnicodeEscape(char32_t cp, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(cp >> shift) & 0xF]);
}

// The two-character escape of cp, or null when it has none.
const char* ShortEscape(char32_t cp) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace

void AppendJsonString(std::string_view text, std::string* out) {
  out->push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = db::DecodeUtf8(text, i, &cp);
    if (const char* escape = ShortEscape(cp)) {
      out->append(escape);
    } else if (cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(cp, out);
    } else if (cp >= 0x80 && cp <= 0x9F && EscapingControls()) {
      AppendUnicodeEscape(cp, out);  // a C1 control, which a terminal may act on
    } else if (cp == db::kReplacementChar && n == 1) {
      // A stored U+FFFD is three bytes long, so n tells it apart and it goes to the copy below.
      AppendUnicodeEscape(cp, out);  // a byte that is not valid UTF-8
    } else {
      out->append(text.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(text, &out);
  return out;
}

std::string JsonRow(const db::QueryResult& row) {
  std::string out = "{\"key\":";
  AppendJsonString(row.Key, &out);
  out.append(",\"value\":");
  AppendJsonString(row.Value, &out);
  out.append(",\"commit_index\":");
  out.append(std::to_string(row.CommitIndex));
  out.append("}\n");
  return out;
}

std::string JsonText(std::string_view name, std::string_view text) {
  std::string out = "{";
  AppendJsonString(name, &out);
  out.push_back(':');
  AppendJsonString(text, &out);
  out.append("}\n");
  return out;
}

std::string JsonNumber(std::string_view name, uint64_t n) {
  std::string out = "{";
  AppendJsonString(name, &out);
  out.push_back(':');
  out.append(std::to_string(n));
  out.append("}\n");
  return out;
}

}  // namespace cli
