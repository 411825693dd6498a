#include "db/token_content.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <numeric>
#include <system_error>
#include <thread>
#include <utility>

#include "db/frozen_tokens.h"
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

// A key or token of an index with its number there and its first eight
// bytes as a number that orders as they do, so that most comparisons of a
// sort of millions read no text.
struct Named {
  uint64_t head;
  const char* data;
  uint32_t size;
  uint32_t id;

  static Named Of(std::string_view text, uint32_t id) {
    uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      head = head << 8 | (i < text.size() ? static_cast<uint8_t>(text[i]) : 0u);
    }
    return Named{head, text.data(), static_cast<uint32_t>(text.size()), id};
  }
  std::string_view view() const { return std::string_view(data, size); }
};

// Sorts items by their bytes (distinct in an index). Equal heads mean equal
// first eight bytes, or a shorter text padded with zeros against one whose
// bytes there are zeros: the rest decides either way.
void SortByBytes(std::vector<Named>* items) {
  std::sort(items->begin(), items->end(), [](const Named& a, const Named& b) {
    if (a.head != b.head) return a.head < b.head;
    return a.view() < b.view();
  });
}

// Sets list[0 .. n) to the ranks of ids, ascending. A list holding many of
// the keys is sorted by marking a bitmap of the ranks, in one pass.
void RanksInOrder(const uint32_t* ids, uint32_t n, const std::vector<uint32_t>& rank_of,
                  std::vector<uint64_t>* marks, uint32_t* list) {
  const std::size_t words = (rank_of.size() + 63) / 64;
  if (n < 64 || n < words) {
    for (uint32_t i = 0; i < n; ++i) list[i] = rank_of[ids[i]];
    std::sort(list, list + n);
    return;
  }
  marks->assign(words, 0);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t r = rank_of[ids[i]];
    (*marks)[r / 64] |= uint64_t{1} << (r % 64);
  }
  uint32_t* out = list;
  for (std::size_t w = 0; w < words; ++w) {
    for (uint64_t word = (*marks)[w]; word != 0; word &= word - 1) {
      *out++ = static_cast<uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
    }
  }
}

// Runs beside on a second thread while this one runs here, and gives
// back beside's exception, if any, once both are done.
template <typename Beside, typename Here>
void RunBeside(Beside&& beside, Here&& here) {
  std::exception_ptr failure;
  std::thread helper;
  try {
    helper = std::thread([&] {
      try {
        beside();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    beside();  // no thread to be had: one after the other
  }
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{helper};
  here();
  if (helper.joinable()) helper.join();
  if (failure) std::rethrow_exception(failure);
}

// The keys of an index in ascending order, with, by key id, each one's
// rank among them and the number of tokens listing it.
struct SortedKeys {
  std::vector<Named> keys;
  std::vector<uint32_t> rank_of;
  std::vector<uint32_t> listing_of;
};

void SortKeys(const FullTextIndex& index, SortedKeys* out) {
  // (Counted first, so that the vectors are made once, not grown.)
  std::size_t count = 0;
  uint32_t top = 0;
  index.VisitKeys([&](uint32_t id, std::string_view, uint32_t) {
    ++count;
    top = id;
  });
  out->keys.reserve(count);
  out->listing_of.assign(count == 0 ? 0 : std::size_t{top} + 1, 0);
  index.VisitKeys([&](uint32_t id, std::string_view key, uint32_t n) {
    out->keys.push_back(Named::Of(key, id));
    out->listing_of[id] = n;
  });
  SortByBytes(&out->keys);
  out->rank_of.assign(out->listing_of.size(), UINT32_MAX);
  for (std::size_t r = 0; r < out->keys.size(); ++r) {
    out->rank_of[out->keys[r].id] = static_cast<uint32_t>(r);
  }
}

// The tokens of an index in ascending order, each with its id there, and
// one more than the highest id (0 without tokens).
std::size_t SortTokens(const FullTextIndex& index, std::vector<Named>* tokens) {
  tokens->reserve(index.TokenCount());
  std::size_t ids = 0;
  index.VisitTokens(false, [&](uint32_t id, std::string_view token, uint32_t, const uint32_t*) {
    tokens->push_back(Named::Of(token, id));
    ids = std::size_t{id} + 1;
  });
  SortByBytes(tokens);
  return ids;
}

}  // namespace

TokenContent TokenContent::Of(const FullTextIndex& index) {
  // The keys are sorted beside the tokens; each token's list then has its
  // place in the postings, and a pass over the index in its own order
  // fills them with the keys' ranks.
  SortedKeys keys;
  std::vector<Named> tokens;
  std::size_t token_ids = 0;
  RunBeside([&] { SortKeys(index, &keys); }, [&] { token_ids = SortTokens(index, &tokens); });
  TokenContent c;
  c.keys.reserve(keys.keys.size());
  for (const Named& k : keys.keys) c.keys.push_back(k.view());
  std::vector<Named>().swap(keys.keys);
  std::vector<uint32_t>().swap(keys.listing_of);

  std::vector<uint64_t> list_at(token_ids);
  std::vector<uint32_t> sizes(token_ids, 0);
  index.VisitTokens(
      false, [&](uint32_t id, std::string_view, uint32_t n, const uint32_t*) { sizes[id] = n; });
  c.tokens.reserve(tokens.size());
  c.posting_ends.reserve(tokens.size());
  uint64_t total = 0;
  for (const Named& t : tokens) {
    c.tokens.push_back(t.view());
    list_at[t.id] = total;
    total += sizes[t.id];
    c.posting_ends.push_back(total);
  }
  std::vector<Named>().swap(tokens);
  std::vector<uint32_t>().swap(sizes);
  c.postings.resize(total);
  std::vector<uint64_t> marks;
  index.VisitTokens(true, [&](uint32_t id, std::string_view, uint32_t n, const uint32_t* ids) {
    RanksInOrder(ids, n, keys.rank_of, &marks, c.postings.data() + list_at[id]);
  });
  return c;
}

void WriteTokens(const FullTextIndex& index, FrozenTokensWriter* writer) {
  SortedKeys keys;
  std::vector<Named> tokens;
  RunBeside([&] { SortKeys(index, &keys); }, [&] { (void)SortTokens(index, &tokens); });
  for (const Named& k : keys.keys) writer->AddKey(k.view(), keys.listing_of[k.id]);
  std::vector<Named>().swap(keys.keys);
  std::vector<uint32_t>().swap(keys.listing_of);
  // The tokens' keys asked for a batch of tokens at a time, in the
  // tokens' order.
  constexpr std::size_t kBatch = 4096;
  std::vector<uint32_t> ids;
  std::vector<uint32_t> list;
  std::vector<uint64_t> marks;
  for (std::size_t from = 0; from < tokens.size(); from += kBatch) {
    ids.clear();
    for (std::size_t i = from; i < std::min(tokens.size(), from + kBatch); ++i) {
      ids.push_back(tokens[i].id);
    }
    index.KeysOfTokens(ids.data(), ids.size(),
                       [&](std::size_t i, uint32_t n, const uint32_t* key_ids) {
                         list.resize(n);
                         RanksInOrder(key_ids, n, keys.rank_of, &marks, list.data());
                         writer->AddToken(tokens[from + i].view(), list.data(), n);
                       });
  }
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
