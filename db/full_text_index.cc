#include "db/full_text_index.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "db/full_text_index_rep.h"
#include "util/hash.h"
#include "util/wildcard.h"

namespace db {

namespace {

// Sorts keys in ascending byte order. Each key is first ranked by its
// leading 16 bytes read as two big-endian numbers, which decides most
// comparisons with two integer compares; only keys that share those bytes
// are compared whole.
void SortKeys(std::vector<std::string_view>* keys) {
  struct Rank {
    uint64_t high;
    uint64_t low;
    std::string_view key;
  };
  const auto prefix = [](std::string_view key, std::size_t from) {
    uint64_t word = 0;
    for (std::size_t i = from; i < from + 8; ++i) {
      word = (word << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    }
    return word;
  };
  std::vector<Rank> ranks;
  ranks.reserve(keys->size());
  for (std::string_view key : *keys) ranks.push_back({prefix(key, 0), prefix(key, 8), key});
  std::sort(ranks.begin(), ranks.end(), [](const Rank& a, const Rank& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return a.key < b.key;
  });
  for (std::size_t i = 0; i < ranks.size(); ++i) (*keys)[i] = ranks[i].key;
}

// The longest run of pattern between its wildcards ("*" and "?").
std::string_view LongestRun(std::string_view pattern) {
  std::string_view longest;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i < pattern.size() && pattern[i] != '*' && pattern[i] != '?') continue;
    if (i - start > longest.size()) longest = pattern.substr(start, i - start);
    start = i + 1;
  }
  return longest;
}

}  // namespace

FullTextIndex::FullTextIndex() : rep_(std::make_unique<Rep>()) {}

FullTextIndex::~FullTextIndex() = default;

void FullTextIndex::Add(std::string_view key, std::string_view value) {
  std::unique_lock lock(rep_->mu);
  rep_->Enqueue(true, key, value);
}

void FullTextIndex::Remove(std::string_view key, std::string_view value) {
  std::unique_lock lock(rep_->mu);
  rep_->Enqueue(false, key, value);
}

void FullTextIndex::Apply(const std::vector<Change>& changes) {
  std::unique_lock lock(rep_->mu);
  Rep& r = *rep_;
  r.ApplyPending();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    r.Prepare(changes[i].add, changes[i].key, changes[i].value);
    if (r.calls.size() >= Rep::kMaxPendingOps || i + 1 == changes.size()) r.RunCalls();
  }
}

void FullTextIndex::ApplyPending() const {
  if (!rep_->has_pending.load(std::memory_order_acquire)) return;
  std::unique_lock lock(rep_->mu);
  rep_->ApplyPending();
}

bool FullTextIndex::Search(std::string_view tokenPattern, std::vector<std::string>* keys) const {
  FoundKeys found;
  SearchKeys(tokenPattern, true, &found);
  keys->assign(found.keys.begin(), found.keys.end());
  return !keys->empty();
}

bool FullTextIndex::SearchKeys(std::string_view tokenPattern, bool sorted,
                               FoundKeys* found) const {
  found->bytes.clear();
  found->keys.clear();
  ApplyPending();
  {
    std::shared_lock lock(rep_->mu);
    const Rep& r = *rep_;
    std::vector<const PostingSet*> sets;
    const auto is_pattern_char = [](char c) { return c == '*' || c == '?' || IsTokenByte(c); };
    if (tokenPattern.find('*') == std::string_view::npos) {
      // One exact token; "?" is then an ordinary character, and the empty
      // pattern names no token.
      const uint32_t id = r.FindToken(tokenPattern, HashBytes(tokenPattern));
      if (id != IdTable::kNone) sets.push_back(&r.tokens[id].keys);
    } else if (tokenPattern.find_first_not_of('*') == std::string_view::npos) {
      // Stars alone match every token, so every interned key.
      r.CopyAllKeys(found);
    } else if (std::all_of(tokenPattern.begin(), tokenPattern.end(), is_pattern_char)) {
      // (Any other character, a non-ASCII or invalid byte included, is a
      // literal that no token character equals: then nothing matches.)
      std::vector<uint32_t> candidates;
      const std::string_view run = LongestRun(tokenPattern);
      bool narrowed;
      if (run.size() >= 3 && !r.ShouldCatchUpTrigrams()) {
        r.ScanTokens(run, &candidates);
        narrowed = true;
      } else {
        r.CatchUpTrigrams();
        narrowed = r.trigrams.Candidates(tokenPattern, &candidates);
      }
      if (narrowed) {
        for (uint32_t id : candidates) {
          if (r.TokenLive(id) && WildcardMatch(r.Token(id), tokenPattern)) {
            sets.push_back(&r.tokens[id].keys);
          }
        }
      } else {
        for (uint32_t id = 0; id < r.tokens.size(); ++id) {
          if (r.TokenLive(id) && WildcardMatch(r.Token(id), tokenPattern)) {
            sets.push_back(&r.tokens[id].keys);
          }
        }
      }
    }
    if (!sets.empty()) r.CopyKeys(sets, found);
  }
  // The keys are this call's own copies, so the sort runs without the lock.
  if (sorted) SortKeys(&found->keys);
  return !found->keys.empty();
}

std::size_t FullTextIndex::TokenCount() const {
  ApplyPending();
  std::shared_lock lock(rep_->mu);
  return rep_->token_ids.size();
}

std::size_t FullTextIndex::ApproximateMemoryUsage() const {
  ApplyPending();
  std::shared_lock lock(rep_->mu);
  const Rep& r = *rep_;
  std::size_t bytes =
      sizeof(Rep) + r.token_bytes.capacity() + r.tokens.capacity() * sizeof(Rep::TokenEntry) +
      r.token_ids.Bytes() + r.key_bytes.capacity() + r.keys.capacity() * sizeof(Rep::KeyEntry) +
      r.key_refs.Bytes() + r.key_ids.Bytes() + r.free_key_ids.capacity() * sizeof(uint32_t);
  {
    std::lock_guard<std::mutex> trigram_lock(r.trigram_mu);
    bytes += r.trigrams.ApproximateMemoryUsage();
  }
  for (const Rep::TokenEntry& e : r.tokens) bytes += e.keys.HeapBytes();
  return bytes;
}

std::unique_ptr<FullTextIndex> NewFullTextIndex() { return std::make_unique<FullTextIndex>(); }

}  // namespace db
