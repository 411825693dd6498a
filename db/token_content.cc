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
bool ByBytes(const Named& a, const Named& b) {
  if (a.head != b.head) return a.head < b.head;
  return a.view() < b.view();
}

void SortByBytes(std::vector<Named>* items) { std::sort(items->begin(), items->end(), ByBytes); }

// Sets list[0 .. n) to the ranks of ids, ascending, every rank below
// ranks. A list holding many of the keys is sorted by marking a bitmap of
// the ranks, in one pass.
void RanksInOrder(const uint32_t* ids, uint32_t n, const std::vector<uint32_t>& rank_of,
                  std::size_t ranks, std::vector<uint64_t>* marks, uint32_t* list) {
  const std::size_t words = (ranks + 63) / 64;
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
// one more than the highest id (0 without tokens); with sizes, also the
// number of keys of each token by id.
std::size_t SortTokens(const FullTextIndex& index, std::vector<Named>* tokens,
                       std::vector<uint32_t>* sizes = nullptr) {
  tokens->reserve(index.TokenCount());
  std::size_t ids = 0;
  index.VisitTokens(false, [&](uint32_t id, std::string_view token, uint32_t n, const uint32_t*) {
    tokens->push_back(Named::Of(token, id));
    ids = std::size_t{id} + 1;
    if (sizes != nullptr) {
      sizes->resize(ids, 0);
      (*sizes)[id] = n;
    }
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
    RanksInOrder(ids, n, keys.rank_of, keys.rank_of.size(), &marks,
                 c.postings.data() + list_at[id]);
  });
  return c;
}

struct ContentStream::Shard {
  const FullTextIndex* index = nullptr;
  // rank_of is set as the keys are handed out: a key's place among the
  // keys of every shard.
  SortedKeys keys;
  std::size_t key_at = 0;
  std::vector<Named> tokens;
  std::vector<uint32_t> size_of;  // by token id
  std::size_t token_at = 0;
  // The batch's tokens this shard lists: their ids, their places in the
  // batch, and their key lists' places and sizes in the pool.
  std::vector<uint32_t> ids;
  std::vector<std::size_t> slots;
  std::vector<std::size_t> begins;
  std::vector<uint32_t> sizes;
  std::size_t batch_at = 0;
};

ContentStream::ContentStream(std::vector<const FullTextIndex*> shards) : shards_(shards.size()) {
  for (std::size_t i = 0; i < shards.size(); ++i) shards_[i].index = shards[i];
  RunBeside(
      [&] {
        for (Shard& s : shards_) SortKeys(*s.index, &s.keys);
      },
      [&] {
        for (Shard& s : shards_) (void)SortTokens(*s.index, &s.tokens, &s.size_of);
      });
  for (const Shard& s : shards_) key_count_ += s.keys.keys.size();
}

ContentStream::~ContentStream() = default;

bool ContentStream::NextKey(std::string_view* key, uint32_t* listing) {
  if (keys_done_) return false;
  Shard* least = nullptr;
  for (Shard& s : shards_) {
    if (s.key_at == s.keys.keys.size()) continue;
    if (least == nullptr || ByBytes(s.keys.keys[s.key_at], least->keys.keys[least->key_at])) {
      least = &s;
    }
  }
  if (least == nullptr) {
    // The keys' names and counts are not needed for the tokens.
    for (Shard& s : shards_) {
      std::vector<Named>().swap(s.keys.keys);
      std::vector<uint32_t>().swap(s.keys.listing_of);
    }
    keys_done_ = true;
    return false;
  }
  const Named& k = least->keys.keys[least->key_at++];
  least->keys.rank_of[k.id] = keys_out_++;
  *key = k.view();
  *listing = least->keys.listing_of[k.id];
  return true;
}

void ContentStream::FillBatch() {
  // A batch ends at a number of tokens or of their keys, whichever comes
  // first, so that a run of tokens of many keys each is not held whole.
  constexpr std::size_t kBatchTokens = 4096;
  constexpr std::size_t kBatchKeys = std::size_t{1} << 20;
  batch_.clear();
  batch_at_ = 0;
  pool_.clear();
  for (Shard& s : shards_) {
    s.ids.clear();
    s.slots.clear();
    s.batch_at = 0;
  }
  for (std::size_t keys = 0; batch_.size() < kBatchTokens && keys < kBatchKeys;) {
    const Named* least = nullptr;
    for (const Shard& s : shards_) {
      if (s.token_at == s.tokens.size()) continue;
      if (least == nullptr || ByBytes(s.tokens[s.token_at], *least)) least = &s.tokens[s.token_at];
    }
    if (least == nullptr) break;
    const Named token = *least;
    for (Shard& s : shards_) {
      if (s.token_at == s.tokens.size()) continue;
      const Named& t = s.tokens[s.token_at];
      if (t.head != token.head || t.view() != token.view()) continue;
      s.ids.push_back(t.id);
      s.slots.push_back(batch_.size());
      keys += s.size_of[t.id];
      ++s.token_at;
    }
    batch_.push_back(token.view());
  }
  for (Shard& s : shards_) {
    s.begins.resize(s.ids.size());
    s.sizes.resize(s.ids.size());
    if (s.ids.empty()) continue;
    s.index->KeysOfTokens(
        s.ids.data(), s.ids.size(), [&](std::size_t i, uint32_t n, const uint32_t* key_ids) {
          s.begins[i] = pool_.size();
          s.sizes[i] = n;
          pool_.resize(pool_.size() + n);
          RanksInOrder(key_ids, n, s.keys.rank_of, key_count_, &marks_, pool_.data() + s.begins[i]);
        });
  }
}

bool ContentStream::NextToken(std::string_view* token, const uint32_t** keys, std::size_t* n) {
  std::string_view key;
  uint32_t listing;
  while (NextKey(&key, &listing)) {
  }
  if (batch_at_ == batch_.size()) {
    FillBatch();
    if (batch_.empty()) return false;
  }
  const std::size_t slot = batch_at_++;
  *token = batch_[slot];
  // A token listed by one shard is that shard's list; one listed by
  // several, their lists merged (no key is in two shards).
  std::size_t holders = 0;
  for (Shard& s : shards_) {
    if (s.batch_at == s.slots.size() || s.slots[s.batch_at] != slot) continue;
    const uint32_t* list = pool_.data() + s.begins[s.batch_at];
    const uint32_t size = s.sizes[s.batch_at++];
    if (++holders == 1) {
      *keys = list;
      *n = size;
      continue;
    }
    if (holders == 2) merged_.assign(*keys, *keys + *n);
    const auto mid = static_cast<std::ptrdiff_t>(merged_.size());
    merged_.insert(merged_.end(), list, list + size);
    std::inplace_merge(merged_.begin(), merged_.begin() + mid, merged_.end());
  }
  if (holders > 1) {
    *keys = merged_.data();
    *n = merged_.size();
  }
  return true;
}

void WriteTokens(std::vector<const FullTextIndex*> shards, FrozenTokensWriter* writer) {
  ContentStream content(std::move(shards));
  std::string_view text;
  uint32_t listing;
  while (content.NextKey(&text, &listing)) writer->AddKey(text, listing);
  const uint32_t* keys;
  std::size_t n;
  while (content.NextToken(&text, &keys, &n)) writer->AddToken(text, keys, n);
}

void WriteTokens(const FullTextIndex& index, FrozenTokensWriter* writer) {
  WriteTokens(std::vector<const FullTextIndex*>{&index}, writer);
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
