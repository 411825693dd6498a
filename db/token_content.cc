#include "db/token_content.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "db/full_text_index.h"
#include "db/record_format.h"

namespace db {

namespace {

Status Malformed() { return Status::Corruption("malformed token index"); }

// The places 0 .. n-1 ordered by the views they name; false when two are
// equal.
bool SortedOrder(const std::vector<std::string_view>& items, std::vector<uint32_t>* order) {
  order->resize(items.size());
  std::iota(order->begin(), order->end(), 0u);
  std::sort(order->begin(), order->end(),
            [&](uint32_t a, uint32_t b) { return items[a] < items[b]; });
  for (std::size_t i = 1; i < order->size(); ++i) {
    if (items[(*order)[i - 1]] == items[(*order)[i]]) return false;
  }
  return true;
}

}  // namespace

TokenContent TokenContent::Of(const FullTextIndex& index) {
  std::string saved;
  index.SaveTo(&saved);
  Result<TokenContent> content = FromSaved(std::move(saved));
  // An index's own bytes are well formed; an empty content stands in for
  // the impossible.
  return content.ok() ? std::move(content).value() : TokenContent();
}

Result<TokenContent> TokenContent::FromSaved(std::string saved) {
  TokenContent c;
  *c.storage = std::move(saved);
  FixedReader in{*c.storage};
  const auto key_count = static_cast<uint32_t>(in.Fixed(4));
  const uint64_t key_bytes = in.Fixed(8);
  if (!in.ok || key_bytes > in.in.size() - in.at || key_count > key_bytes / 4) return Malformed();
  const std::size_t keys_end = in.at + key_bytes;
  std::vector<std::string_view> listed_keys;
  listed_keys.reserve(key_count);
  for (uint32_t i = 0; i < key_count; ++i) listed_keys.push_back(in.Text(in.Fixed(4)));
  if (!in.ok || in.at != keys_end) return Malformed();

  const auto token_count = static_cast<uint32_t>(in.Fixed(4));
  if (!in.ok || token_count > (in.in.size() - in.at) / 8) return Malformed();
  std::vector<std::string_view> listed_tokens;
  std::vector<const char*> places;  // each token's n and key places
  listed_tokens.reserve(token_count);
  places.reserve(token_count);
  std::vector<bool> referenced(key_count, false);
  for (uint32_t t = 0; t < token_count; ++t) {
    const std::string_view token = in.Text(in.Fixed(4));
    const char* at = in.in.data() + in.at;
    const auto n = static_cast<uint32_t>(in.Fixed(4));
    if (!in.ok || token.empty() || n == 0 || n > (in.in.size() - in.at) / 4) return Malformed();
    for (uint32_t i = 0; i < n; ++i) {
      const auto place = static_cast<uint32_t>(in.Fixed(4));
      if (place >= key_count) return Malformed();
      if (i > 0 && place <= GetFixed(in.in.data() + in.at - 8, 4)) return Malformed();
      referenced[place] = true;
    }
    listed_tokens.push_back(token);
    places.push_back(at);
  }
  if (in.at != in.in.size()) return Malformed();
  if (std::find(referenced.begin(), referenced.end(), false) != referenced.end()) {
    return Malformed();  // every listed key is under a token
  }

  std::vector<uint32_t> key_order;
  std::vector<uint32_t> token_order;
  if (!SortedOrder(listed_keys, &key_order) || !SortedOrder(listed_tokens, &token_order)) {
    return Malformed();
  }
  std::vector<uint32_t> rank_of(key_count);
  c.keys.reserve(key_count);
  for (uint32_t r = 0; r < key_count; ++r) {
    rank_of[key_order[r]] = r;
    c.keys.push_back(listed_keys[key_order[r]]);
  }
  c.tokens.reserve(token_count);
  c.posting_ends.reserve(token_count);
  for (uint32_t t : token_order) {
    c.tokens.push_back(listed_tokens[t]);
    const char* p = places[t];
    const auto n = static_cast<uint32_t>(GetFixed(p, 4));
    const std::size_t from = c.postings.size();
    for (uint32_t i = 0; i < n; ++i) {
      c.postings.push_back(rank_of[GetFixed(p + 4 + 4 * std::size_t{i}, 4)]);
    }
    std::sort(c.postings.begin() + static_cast<std::ptrdiff_t>(from), c.postings.end());
    c.posting_ends.push_back(c.postings.size());
  }
  return c;
}

void TokenContent::SaveTo(std::string* out) const {
  AppendFixed(out, keys.size(), 4);
  std::size_t key_bytes = 0;
  for (std::string_view key : keys) key_bytes += 4 + key.size();
  AppendFixed(out, key_bytes, 8);
  for (std::string_view key : keys) {
    AppendFixed(out, key.size(), 4);
    out->append(key);
  }
  AppendFixed(out, tokens.size(), 4);
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    AppendFixed(out, tokens[t].size(), 4);
    out->append(tokens[t]);
    const std::size_t from = PostingBegin(t);
    AppendFixed(out, posting_ends[t] - from, 4);
    for (std::size_t i = from; i < posting_ends[t]; ++i) AppendFixed(out, postings[i], 4);
  }
}

}  // namespace db
