// The state behind FullTextIndex: the token and key dictionaries, the queue
// of Add and Remove calls not applied yet, and the trigram lists, with the
// work of applying calls and of gathering a search's keys. Included by
// full_text_index.cc and by the loader (full_text_index_loader.cc) only.
//
// Thread-safety: every member is guarded by mu (exclusive to change, shared
// to read) except has_pending, read without it, and the trigram lists, which
// a search brings up to date under trigram_mu while holding mu shared.
#ifndef QUILLON_DB_FULL_TEXT_INDEX_REP_H_
#define QUILLON_DB_FULL_TEXT_INDEX_REP_H_

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/arena_ref.h"
#include "db/full_text_index.h"
#include "db/id_table.h"
#include "db/packed_strings.h"
#include "db/token_sets.h"
#include "db/tokenize.h"
#include "db/trigram_index.h"
#include "util/hash.h"
#include "util/huge_array.h"

namespace db {

// The number of posting sets holding each key id, one byte per id: a value
// has a handful of tokens, so a count of kOver or more is rare and kept
// aside in a map, with kOver in its byte.
class KeyRefCounts {
 public:
  uint32_t Get(uint32_t id) const {
    if (id >= counts_.size()) return 0;
    const uint8_t count = counts_[id];
    return count != kOver ? count : large_.at(id);
  }

  void Increment(uint32_t id) {
    if (id >= counts_.size()) counts_.resize(id + 1, 0);
    uint8_t& count = counts_[id];
    if (count < kOver - 1) {
      ++count;
    } else if (count == kOver - 1) {
      large_[id] = kOver;
      count = kOver;
    } else {
      ++large_.at(id);
    }
  }

  // id's count must be above 0.
  void Decrement(uint32_t id) {
    uint8_t& count = counts_[id];
    if (count != kOver) {
      --count;
      return;
    }
    const auto it = large_.find(id);
    if (--it->second < kOver) {
      count = static_cast<uint8_t>(it->second);
      large_.erase(it);
    }
  }

  // n ids, each with a count of 0.
  void Reset(std::size_t n) {
    counts_.assign(n, 0);
    large_.clear();
  }

  std::size_t size() const { return counts_.size(); }
  std::size_t Bytes() const {
    return counts_.capacity() + large_.size() * (sizeof(std::pair<uint32_t, uint32_t>) + 16);
  }

 private:
  static constexpr uint8_t kOver = UINT8_MAX;
  HugeArray<uint8_t> counts_;
  std::unordered_map<uint32_t, uint32_t> large_;
};

// The token map `index` is a token dictionary: each token's bytes stand once
// in an arena in id order (db/packed_strings.h), its id names its place
// there, its set of keys (db/token_sets.h) and its place in the trigram
// lists, and a flat table finds the id from the bytes. Keys are interned the
// same way in a key dictionary, with a count of the token sets that hold
// them, so a key listed under many tokens costs one copy of its bytes, not
// one per token, and a set holds 32-bit key ids.
struct FullTextIndex::Rep {
  // Dead token ids kept before the dictionary is renumbered: enough that
  // renumbering is rare, and never more than the live tokens, so the cost is
  // amortised over the removals that made them. The key arena is compacted
  // on the same terms, counted in bytes.
  static constexpr std::size_t kMinDeadTokens = 1024;
  static constexpr std::size_t kMinDeadKeyBytes = 64 * 1024;

  Rep() {
    token_ids.SetHashOf(&TokenHashOf, this);
    key_ids.SetHashOf(&KeyHashOf, this);
  }
  Rep(const Rep&) = delete;
  Rep& operator=(const Rep&) = delete;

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

  // By token id: the tokens' bytes, back to back in id order.
  PackedStrings tokens;
  // By token id: the keys whose values hold it. A live token has a key at
  // least, so an empty set marks a token that has left; a key id is free
  // exactly when no set holds it.
  TokenSets token_sets;
  IdTable token_ids;
  std::size_t dead_tokens = 0;

  // By key id: the keys' bytes, back to back in id order. A freed id is
  // taken again by the next new key (mostly the very key freed a moment
  // before, as a changed value takes its old tokens out and adds the new
  // ones); when the sizes differ the new bytes cannot stand in the old
  // place, and stand in moved_key_bytes instead, listed in moved_keys,
  // until CompactKeys puts every key back in order.
  PackedStrings keys;
  std::unordered_map<uint32_t, ArenaRef> moved_keys;
  HugeByteArray moved_key_bytes;
  // By key id: the number of posting sets holding it, 0 for a free id. It
  // grows when a token set first takes a new id, which happens in the same
  // order whether or not the keys were interned ahead.
  KeyRefCounts key_refs;
  IdTable key_ids;
  std::vector<uint32_t> free_key_ids;
  std::size_t dead_key_bytes = 0;

  // The trigram lists cover the token ids below trigram_upto. Add leaves
  // them behind, and a star search brings them up to date in one batch
  // (when ShouldCatchUpTrigrams says so): a search holds mu only shared, so
  // it does so under
  // trigram_mu, and publishes the new mark with a release store that the
  // next searches read with acquire. While mu is held shared no token is
  // added, so once the mark has reached token_sets.size() it stays there until
  // the readers are gone. Renumbering (under mu exclusive) moves the mark
  // with the ids.
  mutable std::mutex trigram_mu;
  mutable std::atomic<std::size_t> trigram_upto{0};
  mutable TrigramIndex trigrams;

  std::string_view Token(uint32_t id) const { return tokens[id]; }
  // The hashes the id tables ask for when they grow or erase.
  static uint32_t TokenHashOf(const void* rep, uint32_t id) {
    return HashBytes(static_cast<const Rep*>(rep)->Token(id));
  }
  static uint32_t KeyHashOf(const void* rep, uint32_t id) {
    return HashBytes(static_cast<const Rep*>(rep)->Key(id));
  }
  bool TokenLive(uint32_t id) const { return !token_sets.empty(id); }
  std::string_view Key(uint32_t id) const {
    if (!moved_keys.empty()) {
      const auto it = moved_keys.find(id);
      if (it != moved_keys.end()) return it->second.View(moved_key_bytes);
    }
    return keys[id];
  }
  uint32_t KeyRefs(uint32_t id) const { return key_refs.Get(id); }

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
      keys.Append(key);
    } else {
      // Bytes written over in place when the size matches, so that
      // rewriting values leaves the arena as it is; appended again each
      // time, they would fill it with dead copies, and the copies of every
      // key that compacting it and growing it back then make (tens of
      // milliseconds with a million keys) would fall on a writer.
      id = free_key_ids.back();
      const std::string_view old = Key(id);
      if (old.size() != key.size()) {
        const ArenaRef at = ArenaRef::Append(&moved_key_bytes, key);
        moved_keys[id] = at;
      } else if (moved_keys.count(id) == 0) {
        keys.Overwrite(id, key);
        dead_key_bytes -= old.size();
      } else {
        // (An arena that never held a byte has no storage to point into.)
        if (!key.empty()) {
          std::memcpy(moved_key_bytes.data() + (old.data() - moved_key_bytes.data()), key.data(),
                      key.size());
        }
        dead_key_bytes -= old.size();
      }
      free_key_ids.pop_back();
    }
    key_ids.InsertNew(id, hash);
    return id;
  }

  void ReleaseKey(uint32_t id, uint32_t hash) {
    key_ids.Erase(id, hash);
    dead_key_bytes += Key(id).size();
    free_key_ids.push_back(id);
    const std::size_t held = keys.bytes() + moved_key_bytes.size();
    if ((dead_key_bytes >= kMinDeadKeyBytes && 2 * dead_key_bytes > held) ||
        (moved_keys.size() >= kMinMovedKeys && moved_keys.size() * kMovedKeyShare > keys.size())) {
      CompactKeys();
    }
  }
  // Keys kept out of order before they are put back: few enough that the
  // map of them stays small next to the dictionary.
  static constexpr std::size_t kMinMovedKeys = 1024;
  static constexpr std::size_t kMovedKeyShare = 16;

  // Copies the live keys into a new arena, in id order. A free id's bytes
  // are left behind; it names the empty string until it is taken again.
  void CompactKeys() {
    PackedStrings packed;
    const std::size_t held = keys.bytes() + moved_key_bytes.size();
    packed.reserve(keys.size(), held > dead_key_bytes ? held - dead_key_bytes : 0);
    for (std::size_t id = 0; id < keys.size(); ++id) {
      const auto key_id = static_cast<uint32_t>(id);
      packed.Append(KeyRefs(key_id) != 0 ? Key(key_id) : std::string_view());
    }
    keys.swap(packed);
    moved_keys.clear();
    moved_key_bytes = HugeByteArray();
    dead_key_bytes = 0;
  }

  uint32_t NewToken(std::string_view token, uint32_t hash) {
    const auto id = static_cast<uint32_t>(token_sets.size());
    token_sets.AddEmpty();
    try {
      tokens.Append(token);
    } catch (...) {
      token_sets.PopBack();
      throw;
    }
    token_ids.InsertNew(id, hash);
    return id;
  }

  void DropToken(uint32_t id, uint32_t hash) {
    token_ids.Erase(id, hash);
    token_sets.Clear(id);
    ++dead_tokens;
    if (dead_tokens >= kMinDeadTokens && dead_tokens > token_ids.size()) RenumberTokens();
  }

  // Gives the live tokens the ids 0, 1, ... in their old order, which keeps
  // the trigram lists sorted, and packs their bytes into a new arena.
  void RenumberTokens() {
    std::vector<uint32_t> remap(token_sets.size(), TrigramIndex::kDropped);
    PackedStrings packed;
    packed.reserve(token_ids.size(), tokens.bytes());
    std::size_t upto = 0;
    const std::size_t old_upto = trigram_upto.load(std::memory_order_relaxed);
    // Every allocation comes first: the sets move over only once the new
    // arena holds every live token.
    for (std::size_t old_id = 0; old_id < token_sets.size(); ++old_id) {
      if (!TokenLive(static_cast<uint32_t>(old_id))) continue;
      remap[old_id] = static_cast<uint32_t>(packed.size());
      if (old_id < old_upto) ++upto;
      packed.Append(Token(static_cast<uint32_t>(old_id)));
    }
    token_sets.DropEmpty();
    trigrams.Renumber(remap);
    token_ids.Remap(remap);
    tokens.swap(packed);
    dead_tokens = 0;
    trigram_upto.store(upto, std::memory_order_relaxed);
  }

  // Brings the trigram lists up to the last token (see trigram_upto).
  void CatchUpTrigrams() const {
    if (trigram_upto.load(std::memory_order_acquire) == token_sets.size()) return;
    std::lock_guard<std::mutex> lock(trigram_mu);
    const std::size_t upto = trigram_upto.load(std::memory_order_relaxed);
    tokens.ForEachFrom(static_cast<uint32_t>(upto), [this](uint32_t id, std::string_view token) {
      if (TokenLive(id)) trigrams.Add(id, token);
    });
    trigram_upto.store(token_sets.size(), std::memory_order_release);
    scanned_token_bytes.store(0, std::memory_order_relaxed);
  }

  // True when a star search should bring the trigram lists up to date
  // first rather than scan the token bytes (ScanTokens). Catching up costs
  // about a hundred scans of the same bytes, so it waits until the lag is
  // small next to the dictionary or the scans made meanwhile have paid for
  // it: a replay of a large log followed by a few star searches never
  // builds the lists, and a long run of searches builds them once.
  bool ShouldCatchUpTrigrams() const {
    const std::size_t lag = token_sets.size() - trigram_upto.load(std::memory_order_acquire);
    if (lag == 0 || lag * kCatchUpLagShare <= token_sets.size()) return true;
    return scanned_token_bytes.load(std::memory_order_relaxed) >=
           kScansPerCatchUp * tokens.bytes();
  }
  static constexpr std::size_t kCatchUpLagShare = 16;
  static constexpr std::size_t kScansPerCatchUp = 64;
  // Bytes of the token arena scanned since the lists were last caught up.
  mutable std::atomic<std::size_t> scanned_token_bytes{0};

  // The ascending ids of the tokens whose bytes hold run (not empty): a
  // search of the whole token arena, where the tokens stand in id order.
  // A hit that crosses from one token into the next names a token that
  // does not hold run; the caller's match of each token drops those, so the
  // ids are a superset.
  void ScanTokens(std::string_view run, std::vector<uint32_t>* ids) const {
    ids->clear();
    scanned_token_bytes.fetch_add(tokens.bytes(), std::memory_order_relaxed);
    const std::string_view bytes = tokens.arena();
    const std::size_t count = token_sets.size();
    uint32_t id = 0;
    // (string_view's find skips to each place of the run's first byte,
    // which is faster here than memmem's general search.)
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t hit = bytes.find(run, at);
      if (hit == std::string_view::npos) break;
      const char* found = bytes.data() + hit;
      // The last token that starts at or before the hit; ids only grow.
      uint32_t lo = id, hi = static_cast<uint32_t>(count);
      while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (Token(mid).data() <= found) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      id = lo;
      const std::string_view token = Token(id);
      if (ids->empty() || ids->back() != id) ids->push_back(id);
      // The rest of this token cannot add it again.
      at = std::max(hit + 1, static_cast<std::size_t>(token.data() + token.size() - bytes.data()));
    }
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
    if (key_id != IdTable::kNone) keys.Prefetch(key_id);
  }
  void PrefetchTokenSlots(const Call& c, const std::vector<Hashed>& batch_tokens) const {
    for (uint32_t t = 0; t < c.token_count; ++t) {
      token_ids.Prefetch(batch_tokens[c.first_token + t].hash);
    }
  }
  void PrefetchTokenEntries(const Call& c, const std::vector<Hashed>& batch_tokens) const {
    for (uint32_t t = 0; t < c.token_count; ++t) {
      const uint32_t id = token_ids.GuessId(batch_tokens[c.first_token + t].hash);
      if (id != IdTable::kNone) {
        tokens.Prefetch(id);
        token_sets.Prefetch(id);
      }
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
      if (token_sets.Insert(id, key_id)) {
        key_refs.Increment(key_id);
      }
    }
  }

  void RemoveNow(std::string_view key, uint32_t key_hash, const Hashed* hashed, uint32_t count) {
    const uint32_t key_id = FindKey(key, key_hash);
    if (key_id == IdTable::kNone) return;  // in no token's set
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t id = FindToken(hashed[i].token, hashed[i].hash);
      if (id == IdTable::kNone || !token_sets.Erase(id, key_id)) continue;
      key_refs.Decrement(key_id);
      if (!TokenLive(id)) DropToken(id, hashed[i].hash);
    }
    if (KeyRefs(key_id) == 0) ReleaseKey(key_id, key_hash);
  }

  // Calls fn(id) for each key id of the given posting sets, once each, in
  // no particular order.
  template <typename Fn>
  void ForEachKeyIdOf(const std::vector<TokenSets::Ref>& sets, Fn fn) const {
    if (sets.size() == 1) {
      sets[0].ForEach(fn);
      return;
    }
    std::size_t total = 0;
    for (const TokenSets::Ref& set : sets) total += set.size();
    if (total == 0) return;
    // Few ids: sort them. Many: mark them in a bitmap over all key ids.
    if (total * 64 < keys.size()) {
      std::vector<uint32_t> ids;
      ids.reserve(total);
      for (const TokenSets::Ref& set : sets) set.ForEach([&](uint32_t id) { ids.push_back(id); });
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      for (uint32_t id : ids) fn(id);
      return;
    }
    std::vector<uint64_t> seen((keys.size() + 63) / 64);
    for (const TokenSets::Ref& set : sets) {
      set.ForEach([&](uint32_t id) { seen[id / 64] |= uint64_t{1} << (id % 64); });
    }
    for (std::size_t w = 0; w < seen.size(); ++w) {
      for (uint64_t word = seen[w]; word != 0; word &= word - 1) {
        fn(static_cast<uint32_t>(w * 64 + std::countr_zero(word)));
      }
    }
  }

  // Copies the keys of the given posting sets, each once, unordered, into
  // *found (empty before). The bytes are appended first and the views made
  // once the buffer has stopped moving.
  void CopyKeys(const std::vector<TokenSets::Ref>& sets, FullTextIndex::FoundKeys* found) const {
    std::vector<uint32_t> sizes;
    if (sets.size() == 1) sizes.reserve(sets[0].size());
    ForEachKeyIdOf(sets, [&](uint32_t id) { AppendKey(id, found, &sizes); });
    MakeViews(sizes, found);
  }

  void CopyAllKeys(FullTextIndex::FoundKeys* found) const {
    std::vector<uint32_t> sizes;
    sizes.reserve(key_ids.size());
    for (uint32_t id = 0; id < keys.size(); ++id) {
      if (KeyRefs(id) != 0) AppendKey(id, found, &sizes);
    }
    MakeViews(sizes, found);
  }

  void AppendKey(uint32_t id, FullTextIndex::FoundKeys* found, std::vector<uint32_t>* sizes) const {
    const std::string_view key = Key(id);
    found->bytes.append(key);
    sizes->push_back(static_cast<uint32_t>(key.size()));
  }

  static void MakeViews(const std::vector<uint32_t>& sizes, FullTextIndex::FoundKeys* found) {
    found->keys.reserve(sizes.size());
    const char* at = found->bytes.data();
    for (uint32_t size : sizes) {
      found->keys.emplace_back(at, size);
      at += size;
    }
  }
};

// The calls of a Prepared batch, as Rep::PrepareInto makes them.
struct FullTextIndex::Prepared::Calls {
  std::vector<Rep::Call> calls;
  std::vector<Rep::Hashed> tokens;
};

}  // namespace db

#endif  // QUILLON_DB_FULL_TEXT_INDEX_REP_H_
