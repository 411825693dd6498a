#include "db/full_text_index.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <new>
#include <string>

#include <shared_mutex>
#include <vector>

#include "db/posting_set.h"
#include "db/trigram_index.h"
#include "util/hash.h"
#include "util/huge_pages.h"
#include "util/wildcard.h"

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

// The dictionaries' tables and entry arrays reach tens of megabytes and are
// read at random places: they sit on huge pages.
template <typename T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;
using HugeBytes = std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>>;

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

  // The id of the first slot of hash's probe run that carries hash, or
  // kNone: a guess, unchecked against the bytes, good for prefetching the
  // entry a lookup will read next.
  uint32_t GuessId(uint32_t hash) const {
    if (slots_.empty()) return kNone;
    const uint32_t mask = Mask();
    for (uint32_t i = Home(hash);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.id == kNone || slot.hash == hash) return slot.id;
    }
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
    return static_cast<uint32_t>(HashInteger(hash) >> shift_);
  }

  void Place(Slot slot) {
    const uint32_t mask = Mask();
    uint32_t i = Home(slot.hash);
    while (slots_[i].id != kNone) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void Grow() {
    HugeVector<Slot> old = std::move(slots_);
    const std::size_t capacity = std::max<std::size_t>(16, 2 * old.size());
    slots_.assign(capacity, Slot{kNone, 0});
    shift_ = 64 - std::countr_zero(capacity);
    for (const Slot& slot : old) {
      if (slot.id != kNone) Place(slot);
    }
  }

  HugeVector<Slot> slots_;
  int shift_ = 64;
  std::size_t size_ = 0;
};

// a == b, for the short tokens and keys of the dictionaries without a call:
// up to 16 bytes are compared as two 8-byte words (overlapping when
// shorter), as HashBytes reads them.
inline bool SameBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const auto load8 = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  const auto load4 = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
    return ((load8(a.data()) ^ load8(b.data())) |
            (load8(a.data() + n - 8) ^ load8(b.data() + n - 8))) == 0;
  }
  if (n >= 4) {
    return ((load4(a.data()) ^ load4(b.data())) |
            (load4(a.data() + n - 4) ^ load4(b.data() + n - 4))) == 0;
  }
  if (n == 0) return true;
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

// Where one string stands in an arena of strings, in 8 bytes with a 4-byte
// alignment: a 48-bit offset and a 16-bit size. A string of kLongSize bytes
// or more has kLongSize as its size here and its real size in the 8 bytes
// before its own in the arena. The dictionaries hold one per token and per
// key, a million of each, so the entries stay small.
class ArenaRef {
 public:
  ArenaRef() = default;

  // Appends s to arena and returns where it stands.
  static ArenaRef Append(HugeBytes* arena, std::string_view s) {
    const uint64_t offset = arena->size();
    if (s.size() >= kLongSize) {
      const uint64_t size = s.size();
      arena->append(reinterpret_cast<const char*>(&size), sizeof(size));
    }
    arena->append(s);
    return ArenaRef(offset, std::min<std::size_t>(s.size(), kLongSize));
  }

  std::string_view View(const HugeBytes& arena) const {
    const uint64_t offset = Offset();
    const uint32_t size = hi_ >> 16;
    if (size < kLongSize) return std::string_view(arena.data() + offset, size);
    uint64_t long_size;
    std::memcpy(&long_size, arena.data() + offset, sizeof(long_size));
    return std::string_view(arena.data() + offset + sizeof(long_size), long_size);
  }

  // The bytes it takes in the arena, the long size included.
  std::size_t StoredBytes(const HugeBytes& arena) const {
    const std::size_t size = View(arena).size();
    return size >= kLongSize ? size + sizeof(uint64_t) : size;
  }

 private:
  static constexpr uint32_t kLongSize = 0xFFFF;

  ArenaRef(uint64_t offset, uint32_t size)
      : lo_(static_cast<uint32_t>(offset)),
        hi_(static_cast<uint32_t>(offset >> 32) | (size << 16)) {}
  uint64_t Offset() const { return lo_ | (uint64_t{hi_ & 0xFFFF} << 32); }

  uint32_t lo_ = 0;
  uint32_t hi_ = 0;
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
  // A live token has a key at least, so an empty set marks a token that
  // has left; a key id is free exactly when no set holds it.
  struct TokenEntry {
    ArenaRef at;  // in token_bytes
    PostingSet keys;
  };
  // A key's count of the posting sets holding it is kept apart from its
  // entry (in key_refs), so that a bulk load can intern the keys of a batch
  // on one thread while another fills the token sets of the batch before.
  struct KeyEntry {
    ArenaRef at;  // in key_bytes
  };
  static_assert(sizeof(TokenEntry) == 24 && sizeof(KeyEntry) == 8);

  // Dead token ids kept before the dictionary is renumbered: enough that
  // renumbering is rare, and never more than the live tokens, so the cost is
  // amortised over the removals that made them. The key arena is compacted
  // on the same terms, counted in bytes.
  static constexpr std::size_t kMinDeadTokens = 1024;
  static constexpr std::size_t kMinDeadKeyBytes = 64 * 1024;

  mutable std::shared_mutex mu;

  // Add and Remove calls not applied yet, in call order, with copies of
  // their keys and values (see Add). has_pending is set under mu and read
  // without it, so that a search can tell cheaply that it must apply them
  // first.
  struct PendingOp {
    bool add;
    std::size_t key_at, key_len, value_at, value_len;
  };
  static constexpr std::size_t kMaxPendingOps = 256;
  static constexpr std::size_t kMaxPendingBytes = 32 * 1024;
  std::string pending_bytes;
  std::vector<PendingOp> pending;
  std::atomic<bool> has_pending{false};

  // Scratch of ApplyPending, kept to save its allocations.
  struct Hashed {
    std::string_view token;
    uint32_t hash;
  };
  struct Call {
    bool add;
    std::string_view key;
    uint32_t key_hash;
    uint32_t first_token;  // in call_tokens
    uint32_t token_count;
    uint32_t key_id = IdTable::kNone;  // set by InternKeys, for a bulk load
  };
  std::vector<Call> calls;
  std::vector<Hashed> call_tokens;

  HugeBytes token_bytes;
  HugeVector<TokenEntry> tokens;  // by token id
  IdTable token_ids;
  std::size_t dead_tokens = 0;

  HugeBytes key_bytes;
  HugeVector<KeyEntry> keys;  // by key id
  // By key id: the number of posting sets holding it, 0 for a free id. It
  // grows when a token set first takes a new id, which happens in the same
  // order whether or not the keys were interned ahead.
  HugeVector<uint32_t> key_refs;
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

  std::string_view Token(uint32_t id) const { return tokens[id].at.View(token_bytes); }
  bool TokenLive(uint32_t id) const { return tokens[id].keys.size() != 0; }
  std::string_view Key(uint32_t id) const { return keys[id].at.View(key_bytes); }
  uint32_t KeyRefs(uint32_t id) const { return id < key_refs.size() ? key_refs[id] : 0; }

  uint32_t FindToken(std::string_view token, uint32_t hash) const {
    return token_ids.Find(hash, [&](uint32_t id) { return SameBytes(Token(id), token); });
  }
  uint32_t FindKey(std::string_view key, uint32_t hash) const {
    return key_ids.Find(hash, [&](uint32_t id) { return SameBytes(Key(id), key); });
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
    keys[id] = KeyEntry{ArenaRef::Append(&key_bytes, key)};
    key_ids.InsertNew(id, hash);
    return id;
  }

  void ReleaseKey(uint32_t id, uint32_t hash) {
    key_ids.Erase(id, hash);
    dead_key_bytes += keys[id].at.StoredBytes(key_bytes);
    free_key_ids.push_back(id);
    if (dead_key_bytes >= kMinDeadKeyBytes && 2 * dead_key_bytes > key_bytes.size()) {
      CompactKeys();
    }
  }

  // Copies the live keys into a new arena, in id order.
  void CompactKeys() {
    HugeBytes bytes;
    bytes.reserve(key_bytes.size() - dead_key_bytes);
    for (std::size_t id = 0; id < keys.size(); ++id) {
      KeyEntry& e = keys[id];
      if (id < key_refs.size() && key_refs[id] != 0) e.at = ArenaRef::Append(&bytes, e.at.View(key_bytes));
    }
    key_bytes.swap(bytes);
    dead_key_bytes = 0;
  }

  uint32_t NewToken(std::string_view token, uint32_t hash) {
    const auto id = static_cast<uint32_t>(tokens.size());
    tokens.push_back(TokenEntry{ArenaRef::Append(&token_bytes, token), {}});
    token_ids.InsertNew(id, hash);
    return id;
  }

  void DropToken(uint32_t id, uint32_t hash) {
    token_ids.Erase(id, hash);
    tokens[id].keys = PostingSet();
    ++dead_tokens;
    if (dead_tokens >= kMinDeadTokens && dead_tokens > token_ids.size()) RenumberTokens();
  }

  // Gives the live tokens the ids 0, 1, ... in their old order, which keeps
  // the trigram lists sorted, and packs their bytes into a new arena.
  void RenumberTokens() {
    std::vector<uint32_t> remap(tokens.size(), TrigramIndex::kDropped);
    HugeVector<TokenEntry> live;
    live.reserve(token_ids.size());
    HugeBytes bytes;
    std::size_t upto = 0;
    const std::size_t old_upto = trigram_upto.load(std::memory_order_relaxed);
    for (std::size_t old_id = 0; old_id < tokens.size(); ++old_id) {
      TokenEntry& e = tokens[old_id];
      if (e.keys.size() == 0) continue;
      remap[old_id] = static_cast<uint32_t>(live.size());
      if (old_id < old_upto) ++upto;
      live.push_back(TokenEntry{ArenaRef::Append(&bytes, e.at.View(token_bytes)), std::move(e.keys)});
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
      if (TokenLive(id)) trigrams.Add(id, Token(id));
    }
    trigram_upto.store(upto, std::memory_order_release);
  }

  // Queues one Add (add) or Remove call; applies the queue once it is full.
  void Enqueue(bool add, std::string_view key, std::string_view value) {
    if (key.size() + value.size() > kMaxPendingBytes) {
      // Too big to be worth a copy: applied at once, after the calls before.
      ApplyPending();
      Prepare(add, key, value);
      RunCalls();
      return;
    }
    if (pending_bytes.size() + key.size() + value.size() > kMaxPendingBytes) ApplyPending();
    const std::size_t key_at = pending_bytes.size();
    pending_bytes.append(key);
    pending_bytes.append(value);
    pending.push_back(PendingOp{add, key_at, key.size(), key_at + key.size(), value.size()});
    has_pending.store(true, std::memory_order_release);
    if (pending.size() >= kMaxPendingOps) ApplyPending();
  }

  void ApplyPending() {
    if (pending.empty()) return;
    const std::string_view bytes = pending_bytes;
    for (const PendingOp& op : pending) {
      Prepare(op.add, bytes.substr(op.key_at, op.key_len), bytes.substr(op.value_at, op.value_len));
    }
    RunCalls();
    pending.clear();
    pending_bytes.clear();
    has_pending.store(false, std::memory_order_release);
  }

  // Tokenizes and hashes one call into calls; a call without tokens changes
  // nothing and is left out.
  void Prepare(bool add, std::string_view key, std::string_view value) {
    PrepareInto(add, key, value, &calls, &call_tokens);
  }

  static void PrepareInto(bool add, std::string_view key, std::string_view value,
                          std::vector<Call>* to, std::vector<Hashed>* to_tokens) {
    const auto first = static_cast<uint32_t>(to_tokens->size());
    ForEachToken(value, [to_tokens](std::string_view token) {
      to_tokens->push_back(Hashed{token, HashBytes(token)});
    });
    const auto count = static_cast<uint32_t>(to_tokens->size() - first);
    if (count != 0) to->push_back(Call{add, key, HashBytes(key), first, count});
  }

  // In a dictionary of a million tokens and keys each lookup of a new or
  // rare one is a cache miss. The loops below walk their calls with the
  // table slots of a call kSlotsAhead places on already requested, and the
  // entries those slots name requested for one kEntriesAhead places on, so
  // that those misses overlap instead of coming one after the other.
  static constexpr std::size_t kSlotsAhead = 12;
  static constexpr std::size_t kEntriesAhead = 4;

  void PrefetchKeySlot(const Call& c) const { key_ids.Prefetch(c.key_hash); }
  void PrefetchKeyEntry(const Call& c) const {
    const uint32_t key_id = key_ids.GuessId(c.key_hash);
    if (key_id != IdTable::kNone) __builtin_prefetch(&keys[key_id]);
  }
  void PrefetchTokenSlots(const Call& c, const std::vector<Hashed>& batch_tokens) const {
    for (uint32_t t = 0; t < c.token_count; ++t) {
      token_ids.Prefetch(batch_tokens[c.first_token + t].hash);
    }
  }
  void PrefetchTokenEntries(const Call& c, const std::vector<Hashed>& batch_tokens) const {
    for (uint32_t t = 0; t < c.token_count; ++t) {
      const uint32_t id = token_ids.GuessId(batch_tokens[c.first_token + t].hash);
      if (id != IdTable::kNone) __builtin_prefetch(&tokens[id]);
    }
  }

  // The two halves of applying Add calls, for a bulk load that runs them on
  // different threads. With Adds alone the halves commute across calls:
  // interning a key reads and writes only the key dictionary (ids are freed
  // by Removes alone), filling token sets only the token dictionary and
  // key_refs. So interning every key of a batch, then filling the token sets
  // of every call, ends in the state that applying the calls in turn gives.
  void InternKeys(std::vector<Call>* batch) {
    const std::size_t n = batch->size();
    Call* c = batch->data();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kSlotsAhead < n) PrefetchKeySlot(c[i + kSlotsAhead]);
      if (i + kEntriesAhead < n) PrefetchKeyEntry(c[i + kEntriesAhead]);
      c[i].key_id = InternKey(c[i].key, c[i].key_hash);
    }
  }

  void FillTokenSets(const std::vector<Call>& batch, const std::vector<Hashed>& batch_tokens) {
    const std::size_t n = batch.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kSlotsAhead < n) PrefetchTokenSlots(batch[i + kSlotsAhead], batch_tokens);
      if (i + kEntriesAhead < n) PrefetchTokenEntries(batch[i + kEntriesAhead], batch_tokens);
      const Call& c = batch[i];
      AddTokens(c.key_id, batch_tokens.data() + c.first_token, c.token_count);
    }
  }

  // Applies the prepared calls in order and forgets them.
  void RunCalls() {
    RunCallsOf(calls, call_tokens);
    calls.clear();
    call_tokens.clear();
  }

  void RunCallsOf(const std::vector<Call>& batch, const std::vector<Hashed>& batch_tokens) {
    const std::size_t n = batch.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kSlotsAhead < n) {
        PrefetchKeySlot(batch[i + kSlotsAhead]);
        PrefetchTokenSlots(batch[i + kSlotsAhead], batch_tokens);
      }
      if (i + kEntriesAhead < n) {
        PrefetchKeyEntry(batch[i + kEntriesAhead]);
        PrefetchTokenEntries(batch[i + kEntriesAhead], batch_tokens);
      }
      const Call& c = batch[i];
      const Hashed* hashed = batch_tokens.data() + c.first_token;
      if (c.add) {
        AddNow(c.key, c.key_hash, hashed, c.token_count);
      } else {
        RemoveNow(c.key, c.key_hash, hashed, c.token_count);
      }
    }
  }

  void AddNow(std::string_view key, uint32_t key_hash, const Hashed* hashed, uint32_t count) {
    AddTokens(InternKey(key, key_hash), hashed, count);
  }

  void AddTokens(uint32_t key_id, const Hashed* hashed, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t id = FindToken(hashed[i].token, hashed[i].hash);
      if (id == IdTable::kNone) id = NewToken(hashed[i].token, hashed[i].hash);
      if (tokens[id].keys.Insert(key_id)) {
        if (key_id >= key_refs.size()) key_refs.resize(key_id + 1, 0);
        ++key_refs[key_id];
      }
    }
  }

  void RemoveNow(std::string_view key, uint32_t key_hash, const Hashed* hashed, uint32_t count) {
    const uint32_t key_id = FindKey(key, key_hash);
    if (key_id == IdTable::kNone) return;  // in no token's set
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t id = FindToken(hashed[i].token, hashed[i].hash);
      if (id == IdTable::kNone || !tokens[id].keys.Erase(key_id)) continue;
      --key_refs[key_id];
      if (tokens[id].keys.size() == 0) DropToken(id, hashed[i].hash);
    }
    if (KeyRefs(key_id) == 0) ReleaseKey(key_id, key_hash);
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
      if (KeyRefs(id) != 0) out->emplace_back(Key(id));
    }
  }
};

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
  keys->clear();
  ApplyPending();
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
  if (!sets.empty()) r.CollectKeys(sets, keys);
  SortKeys(keys);
  return !keys->empty();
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
  std::size_t bytes = sizeof(Rep) + r.token_bytes.capacity() +
                      r.tokens.capacity() * sizeof(Rep::TokenEntry) + r.token_ids.Bytes() +
                      r.key_bytes.capacity() + r.keys.capacity() * sizeof(Rep::KeyEntry) +
                      r.key_refs.capacity() * sizeof(uint32_t) +
                      r.key_ids.Bytes() + r.free_key_ids.capacity() * sizeof(uint32_t);
  {
    std::lock_guard<std::mutex> trigram_lock(r.trigram_mu);
    bytes += r.trigrams.ApproximateMemoryUsage();
  }
  for (const Rep::TokenEntry& e : r.tokens) bytes += e.keys.HeapBytes();
  return bytes;
}

// The loader's state. The calling thread tokenizes each batch and, for a
// batch of Adds alone, interns its keys; the worker fills the token sets. A
// batch holding a Remove is applied whole by the worker (a Remove may free a
// key id that a later Add takes again), and the keys of the batches after it
// are interned only once it is done.
struct FullTextIndex::Loader::State {
  struct Batch {
    std::vector<Rep::Call> calls;
    std::vector<Rep::Hashed> tokens;
    bool whole = false;  // applied call by call on the worker
    std::function<void()> release;
  };
  static constexpr std::size_t kMaxQueued = 4;

  explicit State(Rep* r) : rep(r), lock(r->mu) {
    rep->ApplyPending();
    worker = std::thread([this] { Work(); });
  }

  void Apply(const std::vector<Change>& changes, std::function<void()> release) {
    std::unique_ptr<Batch> batch;
    {
      std::lock_guard<std::mutex> guard(mu);
      if (!spare.empty()) {
        batch = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (!batch) batch = std::make_unique<Batch>();
    batch->calls.clear();
    batch->tokens.clear();
    bool removes = false;
    for (const Change& c : changes) {
      Rep::PrepareInto(c.add, c.key, c.value, &batch->calls, &batch->tokens);
      removes |= !c.add;
    }
    if (batch->calls.empty()) {
      std::lock_guard<std::mutex> guard(mu);
      spare.push_back(std::move(batch));
      release();
      return;
    }
    batch->whole = removes;
    batch->release = std::move(release);
    if (!removes) {
      {
        std::unique_lock<std::mutex> guard(mu);
        changed.wait(guard, [this] { return done >= whole_upto; });
      }
      rep->InternKeys(&batch->calls);
    }
    std::unique_lock<std::mutex> guard(mu);
    changed.wait(guard, [this] { return queue.size() < kMaxQueued; });
    queue.push_back(std::move(batch));
    ++pushed;
    if (removes) whole_upto = pushed;
    changed.notify_all();
  }

  void Finish() {
    if (!worker.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(mu);
      finishing = true;
    }
    changed.notify_all();
    worker.join();
    lock.unlock();
  }

  void Work() {
    for (;;) {
      std::unique_ptr<Batch> batch;
      {
        std::unique_lock<std::mutex> guard(mu);
        changed.wait(guard, [this] { return finishing || !queue.empty(); });
        if (queue.empty()) return;
        batch = std::move(queue.front());
        queue.pop_front();
      }
      changed.notify_all();
      if (batch->whole) {
        rep->RunCallsOf(batch->calls, batch->tokens);
      } else {
        rep->FillTokenSets(batch->calls, batch->tokens);
      }
      std::function<void()> release = std::move(batch->release);
      release();
      std::lock_guard<std::mutex> guard(mu);
      spare.push_back(std::move(batch));
      ++done;
      changed.notify_all();
    }
  }

  Rep* const rep;
  std::unique_lock<std::shared_mutex> lock;  // on rep->mu, the loader's whole life
  std::mutex mu;  // guards the members below
  std::condition_variable changed;
  std::deque<std::unique_ptr<Batch>> queue;
  std::vector<std::unique_ptr<Batch>> spare;
  std::size_t pushed = 0;      // batches queued so far
  std::size_t done = 0;        // batches the worker has applied
  std::size_t whole_upto = 0;  // keys wait until done reaches it
  bool finishing = false;
  std::thread worker;
};

FullTextIndex::Loader::Loader(FullTextIndex* index)
    : state_(std::make_unique<State>(index->rep_.get())) {}

FullTextIndex::Loader::~Loader() { Finish(); }

void FullTextIndex::Loader::Apply(const std::vector<Change>& changes,
                                  std::function<void()> release) {
  state_->Apply(changes, std::move(release));
}

void FullTextIndex::Loader::Finish() { state_->Finish(); }

std::unique_ptr<FullTextIndex> NewFullTextIndex() { return std::make_unique<FullTextIndex>(); }

}  // namespace db
