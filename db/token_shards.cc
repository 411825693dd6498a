#include "db/token_shards.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/hash.h"

namespace db {

namespace {

// The shard of a key must not follow the bits of HashBytes(key) that a
// shard's own tables place the key by (their slots and tags come from it):
// keys of one shard would then crowd a part of every table. So the hash is
// mixed once more, and the shard is taken from the top of the product.
std::size_t ShardOfHash(uint32_t hash, std::size_t shards) {
  const uint64_t mixed = hash_internal::Mix(uint64_t{hash} ^ hash_internal::kSeed2,
                                            hash_internal::kSeed0);
  return static_cast<std::size_t>((static_cast<hash_internal::Uint128>(mixed) * shards) >> 64);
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
  found->bytes.clear();
  found->keys.clear();
  std::array<FullTextIndex::FoundKeys, kMaxShards> each;
  std::size_t bytes = 0;
  std::size_t keys = 0;
  std::size_t finding = 0;  // shards that found keys
  std::size_t last = 0;
  for (std::size_t s = 0; s < shards_.size(); ++s) {
    if (!shards_[s]->SearchKeys(tokenPattern, sorted, &each[s])) continue;
    bytes += each[s].bytes.size();
    keys += each[s].keys.size();
    ++finding;
    last = s;
  }
  if (finding == 0) return false;
  if (finding == 1) {
    // A short buffer moves by copying its bytes: the views then follow.
    FullTextIndex::FoundKeys& only = each[last];
    const char* const was = only.bytes.data();
    found->bytes = std::move(only.bytes);
    found->keys = std::move(only.keys);
    if (found->bytes.data() != was) {
      for (std::string_view& key : found->keys) {
        key = std::string_view(found->bytes.data() + (key.data() - was), key.size());
      }
    }
    return true;
  }
  // One buffer of every shard's bytes; each shard's views moved over to it.
  found->bytes.reserve(bytes);
  std::array<std::size_t, kMaxShards> offset{};
  for (std::size_t s = 0; s < shards_.size(); ++s) {
    offset[s] = found->bytes.size();
    found->bytes.append(each[s].bytes);
  }
  const char* const base = found->bytes.data();
  auto moved = [&](std::size_t s, std::string_view key) {
    return std::string_view(base + offset[s] + (key.data() - each[s].bytes.data()), key.size());
  };
  found->keys.reserve(keys);
  if (!sorted) {
    for (std::size_t s = 0; s < shards_.size(); ++s) {
      for (std::string_view key : each[s].keys) found->keys.push_back(moved(s, key));
    }
    return true;
  }
  // The shards' lists are ascending and hold different keys: a merge of
  // their heads, each step taking the least.
  std::array<std::size_t, kMaxShards> at{};
  for (;;) {
    std::size_t least = kMaxShards;
    for (std::size_t s = 0; s < shards_.size(); ++s) {
      if (at[s] == each[s].keys.size()) continue;
      if (least == kMaxShards || each[s].keys[at[s]] < each[least].keys[at[least]]) least = s;
    }
    if (least == kMaxShards) break;
    found->keys.push_back(moved(least, each[least].keys[at[least]++]));
  }
  return true;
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

TokenContent TokenShards::Content() const {
  if (shards_.size() == 1) return TokenContent::Of(*shards_[0]);
  std::vector<TokenContent> parts;
  parts.reserve(shards_.size());
  for (const std::unique_ptr<FullTextIndex>& shard : shards_) {
    parts.push_back(TokenContent::Of(*shard));
  }
  return MergeContents(parts);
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

TokenContent MergeContents(const std::vector<TokenContent>& parts) {
  TokenContent merged;
  std::string& storage = *merged.storage;
  std::size_t bytes = 0;
  std::size_t postings = 0;
  for (const TokenContent& part : parts) {
    bytes += part.storage->size();
    postings += part.postings.size();
  }
  storage.reserve(bytes);
  merged.postings.reserve(postings);
  // Keys and tokens as (offset, size) in storage until it stops growing.
  std::vector<std::pair<std::size_t, std::size_t>> key_at;
  std::vector<std::pair<std::size_t, std::size_t>> token_at;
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
  // number[i][k] is part i's key k in the merged list.
  std::vector<std::vector<uint32_t>> number(n);
  for (std::size_t i = 0; i < n; ++i) number[i].resize(parts[i].keys.size());
  for (std::size_t i; (i = least(&TokenContent::keys)) != n;) {
    const std::string_view key = parts[i].keys[at[i]];
    const auto merged_number = static_cast<uint32_t>(key_at.size());
    key_at.emplace_back(storage.size(), key.size());
    storage.append(key);
    for (std::size_t j = 0; j < n; ++j) {
      if (at[j] < parts[j].keys.size() && parts[j].keys[at[j]] == key) {
        number[j][at[j]++] = merged_number;
      }
    }
  }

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
    token_at.emplace_back(storage.size(), token.size());
    storage.append(token);
    merged.posting_ends.push_back(merged.postings.size());
  }

  merged.keys.reserve(key_at.size());
  for (const auto& [offset, size] : key_at) merged.keys.emplace_back(storage.data() + offset, size);
  merged.tokens.reserve(token_at.size());
  for (const auto& [offset, size] : token_at) {
    merged.tokens.emplace_back(storage.data() + offset, size);
  }
  return merged;
}

}  // namespace db
