// WildcardMatch, with its search for literal runs, and the greedy scan it
// falls back on, both against a straightforward second implementation of
// the scan, written independently over decoded code points.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.h"
#include "util/wildcard.h"

namespace {

// The reference: decode with the UTF-8 rule, then the scan with one
// backtrack point, spelled out plainly.
bool Reference(const std::u32string& s, const std::u32string& p) {
  std::size_t i = 0, j = 0;
  bool have_star = false;
  std::size_t star = 0, mark = 0;
  while (i < s.size()) {
    if (j < p.size() && (p[j] == U'?' || p[j] == s[i])) {
      i++;
      j++;
      continue;
    }
    if (j < p.size() && p[j] == U'*') {
      have_star = true;
      star = j++;
      mark = i;
      continue;
    }
    if (!have_star) return false;
    j = star + 1;
    i = ++mark;
  }
  for (; j < p.size(); j++) {
    if (p[j] != U'*') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte says where the text ends and the pattern begins.
  if (input.empty()) return 0;
  const std::size_t cut = 1 + static_cast<unsigned char>(input[0]) % input.size();
  const std::string_view text = input.substr(1, cut - 1);
  const std::string_view pattern = input.substr(cut);
  const bool want = Reference(db::DecodeUtf8All(text), db::DecodeUtf8All(pattern));
  if (db::WildcardMatch(text, pattern) != want) std::abort();
  if (db::GreedyWildcardMatch(text, pattern) != want) std::abort();
  return 0;
}
