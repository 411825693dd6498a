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

// Sorts keys in ascending byte order. Each key is ranked by its leading 16
// bytes read as two big-endian numbers, and the ranks are sorted a byte at
// a time from the last (a least-significant-digit radix sort, which passes
// over the bytes that every key shares, such as a common "user:" prefix):
// a star search hands over tens of thousands of keys, which this orders
// several times faster than comparisons would. Keys that share those 16
// bytes are then put in order by a comparison of the whole keys.
void SortKeys(std::vector<std::string_view>* keys) {
  struct Rank {
    uint64_t word[2];  // bytes 0-7 and 8-15, big-endian, zero-padded
    uint32_t at;
  };
  const std::size_t n = keys->size();
  if (n < 2) return;
  const auto prefix = [](std::string_view key, std::size_t from) {
    uint64_t word = 0;
    for (std::size_t i = from; i < from + 8; ++i) {
      word = (word << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    }
    return word;
  };
  std::vector<Rank> ranks(n);
  std::vector<Rank> spare(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view key = (*keys)[i];
    ranks[i] = Rank{{prefix(key, 0), prefix(key, 8)}, static_cast<uint32_t>(i)};
  }
  for (int byte = 15; byte >= 0; --byte) {
    const int w = byte / 8;
    const int shift = 8 * (7 - byte % 8);
    std::size_t counts[256] = {};
    for (const Rank& r : ranks) ++counts[(r.word[w] >> shift) & 0xFF];
    if (counts[(ranks[0].word[w] >> shift) & 0xFF] == n) continue;  // the same in every key
    std::size_t start = 0;
    for (std::size_t& c : counts) {
      const std::size_t here = c;
      c = start;
      start += here;
    }
    for (const Rank& r : ranks) spare[counts[(r.word[w] >> shift) & 0xFF]++] = r;
    ranks.swap(spare);
  }
  std::vector<std::string_view> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = (*keys)[ranks[i].at];
  // Runs of keys with equal leading 16 bytes: the longer ones among them
  // decide by their later bytes.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && ranks[j].word[0] == ranks[i].word[0] && ranks[j].word[1] == ranks[i].word[1]) {
      ++j;
    }
    if (j - i > 1) std::sort(sorted.begin() + i, sorted.begin() + j);
    i = j;
  }
  keys->swap(sorted);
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

FullTextIndex::Prepared::Prepared() = default;

FullTextIndex::Prepared::~Prepared() = default;

std::size_t FullTextIndex::Prepared::Bytes() const {
  if (!calls_) return 0;
  return calls_->calls.capacity() * sizeof(Rep::Call) +
         calls_->tokens.capacity() * sizeof(Rep::Hashed);
}

void FullTextIndex::Prepare(const std::vector<Change>& changes, Prepared* out) {
  if (!out->calls_) out->calls_ = std::make_unique<Prepared::Calls>();
  Prepared::Calls& prepared = *out->calls_;
  prepared.calls.clear();
  prepared.tokens.clear();
  for (const Change& c : changes) {
    Rep::PrepareInto(c.add, c.key, c.value, &prepared.calls, &prepared.tokens);
  }
}

void FullTextIndex::Apply(const Prepared& prepared) {
  std::unique_lock lock(rep_->mu);
  rep_->ApplyPending();
  if (prepared.calls_) rep_->RunCallsOf(prepared.calls_->calls, prepared.calls_->tokens);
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
    std::vector<TokenSets::Ref> sets;
    const auto is_pattern_char = [](char c) { return c == '*' || c == '?' || IsTokenByte(c); };
    if (tokenPattern.find('*') == std::string_view::npos) {
      // One exact token; "?" is then an ordinary character, and the empty
      // pattern names no token.
      const uint32_t id = r.FindToken(tokenPattern, HashBytes(tokenPattern));
      if (id != IdTable::kNone) sets.push_back(r.token_sets.Get(id));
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
            sets.push_back(r.token_sets.Get(id));
          }
        }
      } else {
        r.tokens.ForEachFrom(0, [&](uint32_t id, std::string_view token) {
          if (r.TokenLive(id) && WildcardMatch(token, tokenPattern)) {
            sets.push_back(r.token_sets.Get(id));
          }
        });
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
  std::size_t bytes = sizeof(Rep) + r.tokens.Bytes() + r.token_sets.Bytes() + r.token_ids.Bytes() + r.keys.Bytes() + r.moved_key_bytes.capacity() +
                      r.moved_keys.size() * (sizeof(std::pair<uint32_t, ArenaRef>) + 16) +
                      r.key_refs.Bytes() + r.key_ids.Bytes() +
                      r.free_key_ids.capacity() * sizeof(uint32_t);
  {
    std::lock_guard<std::mutex> trigram_lock(r.trigram_mu);
    bytes += r.trigrams.ApproximateMemoryUsage();
  }
  return bytes;
}

std::unique_ptr<FullTextIndex> NewFullTextIndex() { return std::make_unique<FullTextIndex>(); }

}  // namespace db
