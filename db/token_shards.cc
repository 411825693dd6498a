#include "db/token_shards.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "util/hash.h"

namespace db {

namespace {

// The shard of a key must not follow the bits of HashBytes(key) that a
// shard's own tables place the key by (their slots and tags come from it):
// keys of one shard would then crowd a part of every table. So the hash is
// mixed once more, and the shard is taken from the top of the product.
std::size_t ShardOfHash(uint32_t hash, std::size_t shards) {
  const uint64_t mixed =
      hash_internal::Mix(uint64_t{hash} ^ hash_internal::kSeed2, hash_internal::kSeed0);
  return static_cast<std::size_t>((static_cast<hash_internal::Uint128>(mixed) * shards) >> 64);
}

// Whether key a sorts before key b. Most keys are 8 bytes or longer and
// differ in their first 8, which one comparison of words then decides
// without a call.
inline bool KeyLess(std::string_view a, std::string_view b) {
  if (a.size() >= 8 && b.size() >= 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  return a < b;
}

// key, a view into bytes that stood at from and now stand at to, moved
// over with them. The old place may be freed memory, so only its address
// is used.
inline std::string_view Moved(std::string_view key, uintptr_t from, const char* to) {
  return std::string_view(to + (reinterpret_cast<uintptr_t>(key.data()) - from), key.size());
}

// Merges the ascending list more into the ascending list *keys, which
// holds other keys, in place: from the back, where *keys has grown by
// more's size, so that no key is written over before it is read. A step
// picks its key without a branch: which list gives it is a coin toss for
// keys spread by a hash, which a predicted branch would lose.
void MergeAscendingInto(const std::vector<std::string_view>& more,
                        std::vector<std::string_view>* keys) {
  std::size_t i = keys->size();
  std::size_t j = more.size();
  keys->resize(i + j);
  std::string_view* const out = keys->data();
  while (i > 0 && j > 0) {
    const bool take_more = KeyLess(out[i - 1], more[j - 1]);
    out[i + j - 1] = take_more ? more[j - 1] : out[i - 1];
    j -= take_more ? 1 : 0;
    i -= take_more ? 0 : 1;
  }
  std::copy(more.begin(), more.begin() + static_cast<std::ptrdiff_t>(j), out);
}

// content with storage of its key and token bytes alone. A content read
// from an index keeps the index's saved form as its storage, key places
// and all, as large again as those bytes; a part waiting to be merged needs
// only them.
TokenContent WithoutSavedForm(TokenContent content) {
  std::size_t bytes = 0;
  for (std::string_view key : content.keys) bytes += key.size();
  for (std::string_view token : content.tokens) bytes += token.size();
  auto storage = std::make_unique<std::string>();
  storage->reserve(bytes);
  auto copy = [&storage](std::string_view& text) {
    const std::size_t at = storage->size();
    storage->append(text);
    text = std::string_view(storage->data() + at, text.size());
  };
  for (std::string_view& key : content.keys) copy(key);
  for (std::string_view& token : content.tokens) copy(token);
  content.storage = std::move(storage);
  return content;
}

}  // namespace

TokenShards::TokenShards(std::size_t shards) {
  shards = std::clamp<std::size_t>(shards, 1, kMaxShards);
  shards_.reserve(shards);
  for (std::size_t s = 0; s < shards; ++s) shards_.push_back(std::make_unique<FullTextIndex>());
}

std::size_t TokenShards::ShardOf(std::string_view key) const {
  if (shards_.size() == 1) return 0;
  return ShardOfHash(HashBytes(key), shards_.size());
}

void TokenShards::Add(std::string_view key, std::string_view value) {
  shards_[ShardOf(key)]->Add(key, value);
}

void TokenShards::Remove(std::string_view key, std::string_view value) {
  shards_[ShardOf(key)]->Remove(key, value);
}

void TokenShards::Apply(const std::vector<FullTextIndex::Change>& changes) {
  if (shards_.size() == 1) return shards_[0]->Apply(changes);
  std::vector<std::vector<FullTextIndex::Change>> split(shards_.size());
  for (const FullTextIndex::Change& c : changes) split[ShardOf(c.key)].push_back(c);
  for (std::size_t s = 0; s < shards_.size(); ++s) {
    if (!split[s].empty()) shards_[s]->Apply(split[s]);
  }
}

TokenShards::Loader::Loader(TokenShards* index) : index_(index), loaders_(index->size()) {
  // The shards' batches together hold what one loader's would, so that the
  // batches in flight add no more to the replay's peak memory.
  const std::size_t batch_bytes = FullTextIndex::kLoadBatchBytes / loaders_.size();
  for (std::size_t s = 0; s < loaders_.size(); ++s) {
    loaders_[s].emplace(&index->shard(s), batch_bytes);
  }
}

void TokenShards::Loader::Add(std::string_view key, std::string_view value) {
  loaders_[index_->ShardOf(key)]->Add(key, value);
}

void TokenShards::Loader::Remove(std::string_view key, std::string_view value) {
  loaders_[index_->ShardOf(key)]->Remove(key, value);
}

void TokenShards::Loader::Expect(double share) {
  for (std::optional<FullTextIndex::Loader>& loader : loaders_) loader->Expect(share);
}

void TokenShards::Loader::Finish() {
  for (std::optional<FullTextIndex::Loader>& loader : loaders_) loader->Finish();
}

bool TokenShards::Search(std::string_view tokenPattern, std::vector<std::string>* keys) const {
  if (shards_.size() == 1) return shards_[0]->Search(tokenPattern, keys);
  FullTextIndex::FoundKeys found;
  SearchKeys(tokenPattern, true, &found);
  keys->assign(found.keys.begin(), found.keys.end());
  return !keys->empty();
}

bool TokenShards::SearchKeys(std::string_view tokenPattern, bool sorted,
                             FullTextIndex::FoundKeys* found) const {
  if (shards_.size() == 1) return shards_[0]->SearchKeys(tokenPattern, sorted, found);
  // The first shard searches into found itself, after the others: found
  // is first made room for their keys and about as many again as each of
  // them found, which its search keeps (it clears found, keeping the
  // room), so that its buffers are mostly made once. The others' bytes are
  // then appended to found's, and their views moved over.
  std::array<FullTextIndex::FoundKeys, kMaxShards> each;
  std::size_t bytes = 0;
  std::size_t keys = 0;
  for (std::size_t s = 1; s < shards_.size(); ++s) {
    shards_[s]->SearchKeys(tokenPattern, sorted, &each[s]);
    bytes += each[s].bytes.size();
    keys += each[s].keys.size();
  }
  if (keys != 0) {
    const std::size_t others = shards_.size() - 1;
    found->bytes.clear();
    found->keys.clear();
    found->bytes.reserve(bytes + (bytes / others) * 9 / 8);
    found->keys.reserve(keys + (keys / others) * 9 / 8);
  }
  shards_[0]->SearchKeys(tokenPattern, sorted, found);
  bytes += found->bytes.size();
  if (bytes > found->bytes.capacity()) {
    const auto was = reinterpret_cast<uintptr_t>(found->bytes.data());
    found->bytes.reserve(bytes);
    if (reinterpret_cast<uintptr_t>(found->bytes.data()) != was) {
      for (std::string_view& key : found->keys) key = Moved(key, was, found->bytes.data());
    }
  }
  for (std::size_t s = 1; s < shards_.size(); ++s) {
    if (each[s].keys.empty()) continue;
    const char* const at = found->bytes.data() + found->bytes.size();
    found->bytes.append(each[s].bytes);
    const auto from = reinterpret_cast<uintptr_t>(each[s].bytes.data());
    for (std::string_view& key : each[s].keys) key = Moved(key, from, at);
    if (sorted) {
      MergeAscendingInto(each[s].keys, &found->keys);
    } else {
      found->keys.insert(found->keys.end(), each[s].keys.begin(), each[s].keys.end());
    }
  }
  return !found->keys.empty();
}

std::size_t TokenShards::TokenCount() const {
  if (shards_.size() == 1) return shards_[0]->TokenCount();
  std::vector<TokenContent> parts;
  parts.reserve(shards_.size());
  std::vector<std::string_view> tokens;
  for (const std::unique_ptr<FullTextIndex>& shard : shards_) {
    parts.push_back(TokenContent::Of(*shard));
    tokens.insert(tokens.end(), parts.back().tokens.begin(), parts.back().tokens.end());
  }
  std::sort(tokens.begin(), tokens.end());
  return static_cast<std::size_t>(std::unique(tokens.begin(), tokens.end()) - tokens.begin());
}

bool TokenShards::empty() const {
  return std::all_of(
      shards_.begin(), shards_.end(),
      [](const std::unique_ptr<FullTextIndex>& shard) { return shard->TokenCount() == 0; });
}

TokenContent TokenShards::Content() const {
  if (shards_.size() == 1) return TokenContent::Of(*shards_[0]);
  std::vector<TokenContent> parts;
  parts.reserve(shards_.size());
  for (const std::unique_ptr<FullTextIndex>& shard : shards_) {
    parts.push_back(WithoutSavedForm(TokenContent::Of(*shard)));
  }
  return MergeContents(std::move(parts));
}

void TokenShards::SaveTo(std::string* out) const {
  if (shards_.size() == 1) return shards_[0]->SaveTo(out);
  Content().SaveTo(out);
}

std::size_t TokenShards::ApproximateMemoryUsage() const {
  std::size_t bytes = 0;
  for (const std::unique_ptr<FullTextIndex>& shard : shards_) {
    bytes += shard->ApproximateMemoryUsage();
  }
  return bytes;
}

TokenContent MergeContents(std::vector<TokenContent> parts) {
  // Room for everything is made first, so that the storage never moves and
  // the views are made as their bytes are copied.
  TokenContent merged;
  std::string& storage = *merged.storage;
  std::size_t bytes = 0;
  std::size_t keys = 0;
  std::size_t tokens = 0;
  std::size_t postings = 0;
  for (const TokenContent& part : parts) {
    for (std::string_view key : part.keys) bytes += key.size();
    for (std::string_view token : part.tokens) bytes += token.size();
    keys += part.keys.size();
    tokens += part.tokens.size();
    postings += part.postings.size();
  }
  storage.reserve(bytes);
  merged.keys.reserve(keys);
  merged.tokens.reserve(tokens);
  merged.postings.reserve(postings);
  merged.posting_ends.reserve(tokens);
  auto copy = [&storage](std::string_view text) {
    const std::size_t at = storage.size();
    storage.append(text);
    return std::string_view(storage.data() + at, text.size());
  };
  const std::size_t n = parts.size();
  // The least of the parts' heads in list, or n when every list is done.
  std::vector<std::size_t> at(n, 0);
  auto least = [&](auto list) {
    std::size_t best = n;
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<std::string_view>& items = parts[i].*list;
      if (at[i] == items.size()) continue;
      if (best == n || items[at[i]] < (parts[best].*list)[at[best]]) best = i;
    }
    return best;
  };

  // Keys: each part's ascending list merged, a key in several parts once;
  // number[i][k] is part i's key k in the merged list. A part's key views
  // go once its keys are numbered, before the tokens' copies are made.
  std::vector<std::vector<uint32_t>> number(n);
  for (std::size_t i = 0; i < n; ++i) number[i].resize(parts[i].keys.size());
  for (std::size_t i; (i = least(&TokenContent::keys)) != n;) {
    const std::string_view key = parts[i].keys[at[i]];
    const auto merged_number = static_cast<uint32_t>(merged.keys.size());
    merged.keys.push_back(copy(key));
    for (std::size_t j = 0; j < n; ++j) {
      if (at[j] < parts[j].keys.size() && parts[j].keys[at[j]] == key) {
        number[j][at[j]++] = merged_number;
      }
    }
  }
  for (TokenContent& part : parts) std::vector<std::string_view>().swap(part.keys);

  // Tokens: merged likewise, a token in several parts taking the keys of
  // each.
  at.assign(n, 0);
  for (std::size_t i; (i = least(&TokenContent::tokens)) != n;) {
    const std::string_view token = parts[i].tokens[at[i]];
    const std::size_t from = merged.postings.size();
    std::size_t listing = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const TokenContent& part = parts[j];
      if (at[j] == part.tokens.size() || part.tokens[at[j]] != token) continue;
      for (std::size_t p = part.PostingBegin(at[j]); p < part.posting_ends[at[j]]; ++p) {
        merged.postings.push_back(number[j][part.postings[p]]);
      }
      ++at[j];
      ++listing;
    }
    if (listing > 1) {
      const auto begin = merged.postings.begin() + static_cast<std::ptrdiff_t>(from);
      std::sort(begin, merged.postings.end());
      merged.postings.erase(std::unique(begin, merged.postings.end()), merged.postings.end());
    }
    merged.tokens.push_back(copy(token));
    merged.posting_ends.push_back(merged.postings.size());
  }
  return merged;
}

}  // namespace db
