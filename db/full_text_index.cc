#include "db/full_text_index.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "db/posting_set.h"
#include "db/trigram_index.h"
#include "db/wildcard.h"

namespace db {

namespace {

// Token characters are ASCII, while every byte of a multi-byte UTF-8
// sequence, and every invalid byte (which decodes alone to U+FFFD), is 0x80
// or above. The tokens of the decoded text are therefore exactly the maximal
// runs of ASCII letter and digit bytes, and finding them needs no decoding.
inline bool IsTokenByte(char c) { return IsTokenChar(static_cast<unsigned char>(c)); }

template <typename Fn>
void ForEachToken(std::string_view value, Fn&& fn) {
  const char* p = value.data();
  const char* const end = p + value.size();
  while (p < end) {
    while (p < end && !IsTokenByte(*p)) ++p;
    const char* const start = p;
    while (p < end && IsTokenByte(*p)) ++p;
    if (p > start) fn(std::string_view(start, static_cast<std::size_t>(p - start)));
  }
}

// A fast hash of a short byte string: eight bytes at a time, each folded in
// by a multiply and a shift. Tokens and keys are mostly under 16 bytes, where
// this costs a few multiplies.
uint32_t HashBytes(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  uint64_t h = 0x243F6A8885A308D3ull ^ (uint64_t{n} * 0x9E3779B97F4A7C15ull);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (n > 0) {
    uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = (h ^ word) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
  }
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 32);
}

// An open-addressing table (linear probing) from byte strings to the 32-bit
// ids of a dictionary. It holds only (id, hash) pairs; the bytes stay with
// the dictionary, which the callers' Equal reaches by id. The hash in the
// slot settles almost every mismatch without touching the bytes, and lets
// the table grow and erase without them.
class IdTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The id whose bytes equal(id) accepts among those of hash, or kNone.
  template <typename Equal>
  uint32_t Find(uint32_t hash, Equal&& equal) const {
    if (slots_.empty()) return kNone;
    const uint32_t mask = Mask();
    for (uint32_t i = Home(hash);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.id == kNone) return kNone;
      if (slot.hash == hash && equal(slot.id)) return slot.id;
    }
  }

  // Adds an id that is not in the table.
  void InsertNew(uint32_t id, uint32_t hash) {
    // Grow at a load of 7/10, where linear probing is still short.
    if ((size_ + 1) * 10 > slots_.size() * 7) Grow();
    Place(Slot{id, hash});
    ++size_;
  }

  // Takes out id, which is in the table under hash.
  void Erase(uint32_t id, uint32_t hash) {
    const uint32_t mask = Mask();
    uint32_t hole = Home(hash);
    while (slots_[hole].id != id) hole = (hole + 1) & mask;
    // Backward-shift deletion, so that no lookup stops early and no
    // tombstones pile up.
    for (uint32_t j = (hole + 1) & mask; slots_[j].id != kNone; j = (j + 1) & mask) {
      const uint32_t home = Home(slots_[j].hash);
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole].id = kNone;
    --size_;
  }

  // Renames every id to remap[id]; the slots stay where they are, since
  // their places depend on the hashes alone.
  void Remap(const std::vector<uint32_t>& remap) {
    for (Slot& slot : slots_) {
      if (slot.id != kNone) slot.id = remap[slot.id];
    }
  }

  // Starts loading the slot where a lookup of hash begins, so that the
  // lookups of one value's key and tokens wait for memory together.
  void Prefetch(uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Home(hash)]);
  }

  std::size_t size() const { return size_; }
  std::size_t Bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    uint32_t id;
    uint32_t hash;
  };

  uint32_t Mask() const { return static_cast<uint32_t>(slots_.size()) - 1; }
  uint32_t Home(uint32_t hash) const {
    return static_cast<uint32_t>((uint64_t{hash} * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void Place(Slot slot) {
    const uint32_t mask = Mask();
    uint32_t i = Home(slot.hash);
    while (slots_[i].id != kNone) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t capacity = std::max<std::size_t>(16, 2 * old.size());
    slots_.assign(capacity, Slot{kNone, 0});
    shift_ = 64 - std::countr_zero(capacity);
    for (const Slot& slot : old) {
      if (slot.id != kNone) Place(slot);
    }
  }

  std::vector<Slot> slots_;
  int shift_ = 64;
  std::size_t size_ = 0;
};

// Sorts keys in ascending byte order. Each key is first ranked by its
// leading 16 bytes read as two big-endian numbers, which decides most
// comparisons with two integer compares; only keys that share those bytes
// are compared whole.
void SortKeys(std::vector<std::string>* keys) {
  struct Rank {
    uint64_t high;
    uint64_t low;
    uint32_t at;
  };
  const auto prefix = [](const std::string& key, std::size_t from) {
    uint64_t word = 0;
    for (std::size_t i = from; i < from + 8; ++i) {
      word = (word << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    }
    return word;
  };
  std::vector<Rank> ranks;
  ranks.reserve(keys->size());
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const std::string& key = (*keys)[i];
    ranks.push_back({prefix(key, 0), prefix(key, 8), static_cast<uint32_t>(i)});
  }
  std::sort(ranks.begin(), ranks.end(), [keys](const Rank& a, const Rank& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return (*keys)[a.at] < (*keys)[b.at];
  });
  std::vector<std::string> sorted;
  sorted.reserve(keys->size());
  for (const Rank& rank : ranks) sorted.push_back(std::move((*keys)[rank.at]));
  keys->swap(sorted);
}

}  // namespace

std::vector<std::string_view> tokenize(std::string_view value) {
  std::vector<std::string_view> tokens;
  ForEachToken(value, [&tokens](std::string_view token) { tokens.push_back(token); });
  return tokens;
}

// The token map `index` is a token dictionary: each token's bytes stand once
// in an arena, its id names its entry (bytes and set of keys) and its place
// in the trigram lists, and a flat table finds the id from the bytes. Keys
// are interned the same way in a key dictionary, with a count of the token
// sets that hold them, so a key listed under many tokens costs one copy of
// its bytes, not one per token, and a set holds 32-bit key ids.
struct FullTextIndex::Rep {
  struct TokenEntry {
    uint64_t offset;  // in token_bytes
    uint32_t size;    // 0 once the token has left (a token is never empty)
    PostingSet keys;
  };
  struct KeyEntry {
    uint64_t offset;  // in key_bytes
    uint32_t size;
    uint32_t refs;  // number of posting sets holding the id; 0 for a free id
  };

  // Dead token ids kept before the dictionary is renumbered: enough that
  // renumbering is rare, and never more than the live tokens, so the cost is
  // amortised over the removals that made them. The key arena is compacted
  // on the same terms, counted in bytes.
  static constexpr std::size_t kMinDeadTokens = 1024;
  static constexpr std::size_t kMinDeadKeyBytes = 64 * 1024;

  mutable std::shared_mutex mu;

  std::string token_bytes;
  std::vector<TokenEntry> tokens;  // by token id
  IdTable token_ids;
  std::size_t dead_tokens = 0;

  std::string key_bytes;
  std::vector<KeyEntry> keys;  // by key id
  IdTable key_ids;
  std::vector<uint32_t> free_key_ids;
  std::size_t dead_key_bytes = 0;

  // The trigram lists cover the token ids below trigram_upto. Add leaves
  // them behind, and the first star search after it brings them up to date
  // in one batch: a search holds mu only shared, so it does so under
  // trigram_mu, and publishes the new mark with a release store that the
  // next searches read with acquire. While mu is held shared no token is
  // added, so once the mark has reached tokens.size() it stays there until
  // the readers are gone. Renumbering (under mu exclusive) moves the mark
  // with the ids.
  mutable std::mutex trigram_mu;
  mutable std::atomic<std::size_t> trigram_upto{0};
  mutable TrigramIndex trigrams;

  std::string_view Token(uint32_t id) const {
    const TokenEntry& e = tokens[id];
    return std::string_view(token_bytes.data() + e.offset, e.size);
  }
  std::string_view Key(uint32_t id) const {
    const KeyEntry& e = keys[id];
    return std::string_view(key_bytes.data() + e.offset, e.size);
  }

  uint32_t FindToken(std::string_view token, uint32_t hash) const {
    return token_ids.Find(hash, [&](uint32_t id) { return Token(id) == token; });
  }
  uint32_t FindKey(std::string_view key, uint32_t hash) const {
    return key_ids.Find(hash, [&](uint32_t id) { return Key(id) == key; });
  }

  uint32_t InternKey(std::string_view key, uint32_t hash) {
    uint32_t id = FindKey(key, hash);
    if (id != IdTable::kNone) return id;
    if (free_key_ids.empty()) {
      id = static_cast<uint32_t>(keys.size());
      keys.emplace_back();
    } else {
      id = free_key_ids.back();
      free_key_ids.pop_back();
    }
    keys[id] = KeyEntry{key_bytes.size(), static_cast<uint32_t>(key.size()), 0};
    key_bytes.append(key);
    key_ids.InsertNew(id, hash);
    return id;
  }

  void ReleaseKey(uint32_t id, uint32_t hash) {
    key_ids.Erase(id, hash);
    dead_key_bytes += keys[id].size;
    keys[id].size = 0;
    free_key_ids.push_back(id);
    if (dead_key_bytes >= kMinDeadKeyBytes && 2 * dead_key_bytes > key_bytes.size()) {
      CompactKeys();
    }
  }

  // Copies the live keys into a new arena, in id order.
  void CompactKeys() {
    std::string bytes;
    bytes.reserve(key_bytes.size() - dead_key_bytes);
    for (KeyEntry& e : keys) {
      const uint64_t offset = bytes.size();
      bytes.append(key_bytes, e.offset, e.size);
      e.offset = offset;
    }
    key_bytes.swap(bytes);
    dead_key_bytes = 0;
  }

  uint32_t NewToken(std::string_view token, uint32_t hash) {
    const auto id = static_cast<uint32_t>(tokens.size());
    tokens.push_back(TokenEntry{token_bytes.size(), static_cast<uint32_t>(token.size()), {}});
    token_bytes.append(token);
    token_ids.InsertNew(id, hash);
    return id;
  }

  void DropToken(uint32_t id, uint32_t hash) {
    token_ids.Erase(id, hash);
    tokens[id].size = 0;
    tokens[id].keys = PostingSet();
    ++dead_tokens;
    if (dead_tokens >= kMinDeadTokens && dead_tokens > token_ids.size()) RenumberTokens();
  }

  // Gives the live tokens the ids 0, 1, ... in their old order, which keeps
  // the trigram lists sorted, and packs their bytes into a new arena.
  void RenumberTokens() {
    std::vector<uint32_t> remap(tokens.size(), TrigramIndex::kDropped);
    std::vector<TokenEntry> live;
    live.reserve(token_ids.size());
    std::string bytes;
    std::size_t upto = 0;
    const std::size_t old_upto = trigram_upto.load(std::memory_order_relaxed);
    for (std::size_t old_id = 0; old_id < tokens.size(); ++old_id) {
      TokenEntry& e = tokens[old_id];
      if (e.size == 0) continue;
      remap[old_id] = static_cast<uint32_t>(live.size());
      if (old_id < old_upto) ++upto;
      live.push_back(TokenEntry{bytes.size(), e.size, std::move(e.keys)});
      bytes.append(token_bytes, e.offset, e.size);
    }
    trigrams.Renumber(remap);
    token_ids.Remap(remap);
    tokens = std::move(live);
    token_bytes.swap(bytes);
    dead_tokens = 0;
    trigram_upto.store(upto, std::memory_order_relaxed);
  }

  // Brings the trigram lists up to the last token (see trigram_upto).
  void CatchUpTrigrams() const {
    if (trigram_upto.load(std::memory_order_acquire) == tokens.size()) return;
    std::lock_guard<std::mutex> lock(trigram_mu);
    std::size_t upto = trigram_upto.load(std::memory_order_relaxed);
    for (; upto < tokens.size(); ++upto) {
      const auto id = static_cast<uint32_t>(upto);
      if (tokens[id].size != 0) trigrams.Add(id, Token(id));
    }
    trigram_upto.store(upto, std::memory_order_release);
  }

  // The keys of the given posting sets, each once, unordered.
  void CollectKeys(const std::vector<const PostingSet*>& sets,
                   std::vector<std::string>* out) const {
    if (sets.size() == 1) {
      out->reserve(sets[0]->size());
      sets[0]->ForEach([&](uint32_t id) { out->emplace_back(Key(id)); });
      return;
    }
    std::size_t total = 0;
    for (const PostingSet* set : sets) total += set->size();
    if (total == 0) return;
    // Few ids: sort them. Many: mark them in a bitmap over all key ids.
    if (total * 64 < keys.size()) {
      std::vector<uint32_t> ids;
      ids.reserve(total);
      for (const PostingSet* set : sets) set->ForEach([&](uint32_t id) { ids.push_back(id); });
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      out->reserve(ids.size());
      for (uint32_t id : ids) out->emplace_back(Key(id));
      return;
    }
    std::vector<uint64_t> seen((keys.size() + 63) / 64);
    std::size_t distinct = 0;
    for (const PostingSet* set : sets) {
      set->ForEach([&](uint32_t id) {
        uint64_t& word = seen[id / 64];
        const uint64_t bit = uint64_t{1} << (id % 64);
        distinct += (word & bit) == 0;
        word |= bit;
      });
    }
    out->reserve(distinct);
    for (std::size_t w = 0; w < seen.size(); ++w) {
      for (uint64_t word = seen[w]; word != 0; word &= word - 1) {
        out->emplace_back(Key(static_cast<uint32_t>(w * 64 + std::countr_zero(word))));
      }
    }
  }

  void AllKeys(std::vector<std::string>* out) const {
    out->reserve(key_ids.size());
    for (uint32_t id = 0; id < keys.size(); ++id) {
      if (keys[id].refs != 0) out->emplace_back(Key(id));
    }
  }
};

FullTextIndex::FullTextIndex() : rep_(std::make_unique<Rep>()) {}

FullTextIndex::~FullTextIndex() = default;

void FullTextIndex::Add(std::string_view key, std::string_view value) {
  // The tokens and their hashes are found before the lock is taken, and the
  // table slots they lead to are prefetched all at once: in a dictionary of
  // a million tokens each lookup of a new token or key is a cache miss, and
  // this way they overlap instead of coming one after the other.
  struct Hashed {
    std::string_view token;
    uint32_t hash;
  };
  constexpr std::size_t kMaxStacked = 16;
  Hashed stacked[kMaxStacked];
  std::vector<Hashed> spilled;
  std::size_t count = 0;
  ForEachToken(value, [&](std::string_view token) {
    const Hashed h{token, HashBytes(token)};
    if (count < kMaxStacked) {
      stacked[count] = h;
    } else {
      if (count == kMaxStacked) spilled.assign(stacked, stacked + kMaxStacked);
      spilled.push_back(h);
    }
    ++count;
  });
  if (count == 0) return;
  const Hashed* hashed = count <= kMaxStacked ? stacked : spilled.data();
  const uint32_t key_hash = HashBytes(key);

  std::unique_lock lock(rep_->mu);
  Rep& r = *rep_;
  r.key_ids.Prefetch(key_hash);
  for (std::size_t i = 0; i < count; ++i) r.token_ids.Prefetch(hashed[i].hash);
  const uint32_t key_id = r.InternKey(key, key_hash);
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t id = r.FindToken(hashed[i].token, hashed[i].hash);
    if (id == IdTable::kNone) id = r.NewToken(hashed[i].token, hashed[i].hash);
    if (r.tokens[id].keys.Insert(key_id)) ++r.keys[key_id].refs;
  }
}

void FullTextIndex::Remove(std::string_view key, std::string_view value) {
  std::unique_lock lock(rep_->mu);
  Rep& r = *rep_;
  const uint32_t key_hash = HashBytes(key);
  const uint32_t key_id = r.FindKey(key, key_hash);
  if (key_id == IdTable::kNone) return;  // in no token's set
  ForEachToken(value, [&](std::string_view token) {
    const uint32_t hash = HashBytes(token);
    const uint32_t id = r.FindToken(token, hash);
    if (id == IdTable::kNone || !r.tokens[id].keys.Erase(key_id)) return;
    --r.keys[key_id].refs;
    if (r.tokens[id].keys.size() == 0) r.DropToken(id, hash);
  });
  if (r.keys[key_id].refs == 0) r.ReleaseKey(key_id, key_hash);
}

bool FullTextIndex::Search(std::string_view tokenPattern, std::vector<std::string>* keys) const {
  keys->clear();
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
    r.AllKeys(keys);
  } else if (std::all_of(tokenPattern.begin(), tokenPattern.end(), is_pattern_char)) {
    // (Any other character, a non-ASCII or invalid byte included, is a
    // literal that no token character equals: then nothing matches.)
    r.CatchUpTrigrams();
    std::vector<uint32_t> candidates;
    if (r.trigrams.Candidates(tokenPattern, &candidates)) {
      for (uint32_t id : candidates) {
        if (r.tokens[id].size != 0 && WildcardMatch(r.Token(id), tokenPattern)) {
          sets.push_back(&r.tokens[id].keys);
        }
      }
    } else {
      for (uint32_t id = 0; id < r.tokens.size(); ++id) {
        if (r.tokens[id].size != 0 && WildcardMatch(r.Token(id), tokenPattern)) {
          sets.push_back(&r.tokens[id].keys);
        }
      }
    }
  }
  if (!sets.empty()) r.CollectKeys(sets, keys);
  SortKeys(keys);
  return !keys->empty();
}

std::size_t FullTextIndex::TokenCount() const {
  std::shared_lock lock(rep_->mu);
  return rep_->token_ids.size();
}

std::size_t FullTextIndex::ApproximateMemoryUsage() const {
  std::shared_lock lock(rep_->mu);
  const Rep& r = *rep_;
  std::size_t bytes = sizeof(Rep) + r.token_bytes.capacity() +
                      r.tokens.capacity() * sizeof(Rep::TokenEntry) + r.token_ids.Bytes() +
                      r.key_bytes.capacity() + r.keys.capacity() * sizeof(Rep::KeyEntry) +
                      r.key_ids.Bytes() + r.free_key_ids.capacity() * sizeof(uint32_t);
  {
    std::lock_guard<std::mutex> trigram_lock(r.trigram_mu);
    bytes += r.trigrams.ApproximateMemoryUsage();
  }
  for (const Rep::TokenEntry& e : r.tokens) bytes += e.keys.HeapBytes();
  return bytes;
}

std::unique_ptr<FullTextIndex> NewFullTextIndex() { return std::make_unique<FullTextIndex>(); }

}  // namespace db
