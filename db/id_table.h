// IdTable: the table that finds a dictionary's 32-bit ids from their bytes,
// and the byte comparison its callers test candidates with.
//
// Nothing here locks: the owner's lock guards the table.
#ifndef QUILLON_DB_ID_TABLE_H_
#define QUILLON_DB_ID_TABLE_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "util/hash.h"
#include "util/huge_pages.h"
#include "util/open_table.h"

namespace db {

// An open-addressing table (linear probing) from byte strings to the 32-bit
// ids of a dictionary. It holds only ids, each with a few bits of its hash;
// the bytes stay with the dictionary, which the callers' Equal reaches by
// id. A slot is 4 bytes: the id in its low bits, and as many bits of the
// hash as the ids leave free above it (7 in a table of 16 million slots,
// whose ids stay below 2^25), which settle all but about one in a hundred
// mismatches without touching the bytes. With tens of millions of tokens
// and keys the two tables of the value index stay small; the price is that
// a growth and an erase, which need the hashes of other ids, ask the
// dictionary for them (SetHashOf): a growth hashes the live ids again in id
// order, reading the dictionary's bytes from front to back. An id too large
// for the bits the table keeps for ids makes it place its ids again with
// more id bits and fewer hash bits.
//
// A home is the hash scaled to the capacity, so a capacity need not be a
// power of two: a bulk load that can tell how many ids it will end with
// sizes the table for them once (Reserve), instead of doubling it into a
// table up to twice too large. Growing alone, it doubles past a load of 4/5.
class IdTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The hash (HashBytes of its bytes, as the callers give it) of an id the
  // table holds, from the dictionary the table serves. Must be set before
  // the first insert; the dictionary must outlive the table's use.
  using HashOf = uint32_t (*)(const void* dictionary, uint32_t id);
  void SetHashOf(HashOf hash_of, const void* dictionary) {
    hash_of_ = hash_of;
    dictionary_ = dictionary;
  }

  // The id whose bytes equal(id) accepts among those of hash, or kNone.
  template <typename Equal>
  uint32_t Find(uint32_t hash, Equal&& equal) const {
    if (slots_.empty()) return kNone;
    const uint64_t mixed = HashInteger(hash);
    const uint32_t tag = Tag(mixed);
    return IdOf(slots_[Probe::Probe(slots_.data(), slots_.size(), Home(mixed),
                                    [this, tag, &equal](uint32_t slot) {
                                      return TagOf(slot) == tag && equal(IdOf(slot));
                                    })]);
  }

  // Adds an id (below kNone) that is not in the table.
  void InsertNew(uint32_t id, uint32_t hash) {
    // Grow past a load of 4/5, where the hash bits in the slots still keep
    // linear probing short.
    if ((size_ + 1) * 5 > slots_.size() * 4) {
      Rebuild(std::max<std::size_t>(16, 2 * slots_.size()), id);
    } else if (id >= id_mask_) {
      Rebuild(slots_.size(), id);
    }
    Place(id, HashInteger(hash));
    ++size_;
  }

  // Takes out id, which is in the table under hash.
  void Erase(uint32_t id, uint32_t hash) {
    const std::size_t hole =
        Probe::Probe(slots_.data(), slots_.size(), Home(HashInteger(hash)),
                     [this, id](uint32_t slot) { return IdOf(slot) == id; });
    // The ids shifted back into the hole are homed by their hashes, which
    // only the dictionary knows.
    Probe::EraseAt(slots_.data(), slots_.size(), hole, SlotTraits{this});
    --size_;
  }

  // Renames every id to remap[id], which must be no larger; the slots stay
  // where they are, since their places depend on the hashes alone.
  void Remap(const std::vector<uint32_t>& remap) {
    for (uint32_t& slot : slots_) {
      if (slot != kEmptySlot) slot = (slot & ~id_mask_) | remap[IdOf(slot)];
    }
  }

  // Room for n ids at a load of 3/4 at most, so that reaching n grows the
  // table no more. Throws std::bad_alloc when memory runs out, changing
  // nothing.
  void Reserve(std::size_t n) {
    const std::size_t capacity = n + n / 3 + 1;
    if (capacity > slots_.size() && capacity < UINT32_MAX) Rebuild(capacity, 0);
  }

  // Starts loading the slot where a lookup of hash begins, so that the
  // lookups of one value's key and tokens wait for memory together.
  void Prefetch(uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Home(HashInteger(hash))]);
  }

  // The id of the first slot of hash's probe run that carries hash's bits,
  // or kNone: a guess, unchecked against the bytes, good for prefetching
  // the entry a lookup will read next.
  uint32_t GuessId(uint32_t hash) const {
    if (slots_.empty()) return kNone;
    const uint64_t mixed = HashInteger(hash);
    const uint32_t tag = Tag(mixed);
    return IdOf(slots_[Probe::Probe(slots_.data(), slots_.size(), Home(mixed),
                                    [this, tag](uint32_t slot) { return TagOf(slot) == tag; })]);
  }

  std::size_t size() const { return size_; }
  std::size_t Bytes() const { return slots_.capacity() * sizeof(uint32_t); }

 private:
  // All ones: no id's slot, since an id never fills every id bit.
  static constexpr uint32_t kEmptySlot = UINT32_MAX;

  // How the probing reads the slots. The home of an id in the table needs
  // its whole hash, which the slot does not keep: it is asked of the
  // dictionary.
  struct SlotTraits {
    using Slot = uint32_t;
    static constexpr bool kPowerOfTwo = false;
    const IdTable* table = nullptr;
    bool IsEmpty(uint32_t slot) const { return slot == kEmptySlot; }
    void Clear(uint32_t* slot) const { *slot = kEmptySlot; }
    std::size_t Home(uint32_t slot, std::size_t) const {
      return table->Home(HashInteger(table->hash_of_(table->dictionary_, table->IdOf(slot))));
    }
  };
  using Probe = OpenTable<SlotTraits>;
  // The home slot comes from the top 32 bits of the mixed hash scaled to
  // the capacity, the bits kept in the slot from its bottom ones, so that
  // they still tell apart the ids that share a home. An empty slot's id
  // bits are all ones, which no id is, so its tag never matters.
  uint32_t Home(uint64_t mixed) const {
    return static_cast<uint32_t>(((mixed >> 32) * slots_.size()) >> 32);
  }
  uint32_t Tag(uint64_t mixed) const { return static_cast<uint32_t>(mixed) & tag_mask_; }
  uint32_t TagOf(uint32_t slot) const {
    return static_cast<uint32_t>(uint64_t{slot} >> id_bits_);
  }
  uint32_t IdOf(uint32_t slot) const { return slot == kEmptySlot ? kNone : slot & id_mask_; }

  void Place(uint32_t id, uint64_t mixed) {
    slots_[Probe::FirstEmpty(slots_.data(), slots_.size(), Home(mixed))] =
        static_cast<uint32_t>(uint64_t{Tag(mixed)} << id_bits_) | id;
  }

  // Places the ids again in a table of capacity slots (below 2^32) whose id
  // bits hold every id there and new_id as well.
  void Rebuild(std::size_t capacity, uint32_t new_id) {
    // The ids in the table, marked in a bitmap and placed again in id
    // order, so that hashing them reads the dictionary from front to back
    // (moving them in slot order would read it at random).
    // The bitmap covers the ids from the lowest one on.
    uint32_t min_id = UINT32_MAX;
    uint32_t max_live = 0;
    for (uint32_t slot : slots_) {
      if (slot == kEmptySlot) continue;
      min_id = std::min(min_id, IdOf(slot));
      max_live = std::max(max_live, IdOf(slot));
    }
    const uint32_t max_id = std::max(max_live, new_id);
    std::vector<uint64_t> live(size_ == 0 ? 0 : (max_live - min_id) / 64 + 1);
    for (uint32_t slot : slots_) {
      if (slot == kEmptySlot) continue;
      const uint32_t at = IdOf(slot) - min_id;
      live[at / 64] |= uint64_t{1} << (at % 64);
    }
    HugeVector<uint32_t> grown(capacity, kEmptySlot);
    slots_.swap(grown);
    grown = HugeVector<uint32_t>();
    const int capacity_bits = std::bit_width(capacity - 1);
    // Ids stay below twice the live ones (the dictionaries renumber or
    // reuse the rest), so one bit more than the capacity's serves them
    // until the next growth; the id's bits must not all be ones.
    id_bits_ = std::min(32, std::max<int>(capacity_bits + 1, std::bit_width(uint64_t{max_id} + 1)));
    id_mask_ = static_cast<uint32_t>((uint64_t{1} << id_bits_) - 1);
    tag_mask_ = id_bits_ == 32 ? 0 : static_cast<uint32_t>((uint64_t{1} << (32 - id_bits_)) - 1);
    // Their new slots are all over the table: each is requested kAhead ids
    // before it is written, so that those misses overlap.
    constexpr std::size_t kAhead = 16;
    uint32_t ids[kAhead];
    uint64_t mixes[kAhead];
    std::size_t queued = 0;
    for (std::size_t w = 0; w < live.size(); ++w) {
      for (uint64_t word = live[w]; word != 0; word &= word - 1) {
        const auto id = static_cast<uint32_t>(min_id + w * 64 + std::countr_zero(word));
        const uint64_t mixed = HashInteger(hash_of_(dictionary_, id));
        __builtin_prefetch(&slots_[Home(mixed)], 1);
        const std::size_t at = queued++ % kAhead;
        if (queued > kAhead) Place(ids[at], mixes[at]);
        ids[at] = id;
        mixes[at] = mixed;
      }
    }
    for (std::size_t i = queued > kAhead ? queued - kAhead : 0; i < queued; ++i) {
      Place(ids[i % kAhead], mixes[i % kAhead]);
    }
  }

  HugeVector<uint32_t> slots_;
  int id_bits_ = 32;
  uint32_t id_mask_ = 0;  // below every id: the first insert rebuilds
  uint32_t tag_mask_ = 0;
  std::size_t size_ = 0;
  HashOf hash_of_ = nullptr;
  const void* dictionary_ = nullptr;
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

}  // namespace db

#endif  // QUILLON_DB_ID_TABLE_H_
