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
// ids of a dictionary. It holds only ids, each with a byte of its hash; the
// bytes stay with the dictionary, which the callers' Equal reaches by id.
// The byte in the slot settles all but one in 256 mismatches without
// touching the bytes. A slot takes 5 bytes, so with millions of tokens and
// keys the two tables of the value index stay small; the price is that a
// growth and an erase, which need the hashes of other ids, ask the
// dictionary for them (SetHashOf): a growth hashes the live ids again in id
// order, reading the dictionary's bytes from front to back.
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
    const uint8_t tag = Tag(mixed);
    return slots_[Probe::Probe(slots_.data(), slots_.size(), Home(mixed),
                               [tag, &equal](const Slot& slot) {
                                 return slot.tag == tag && equal(slot.id());
                               })]
        .id();
  }

  // Adds an id that is not in the table.
  void InsertNew(uint32_t id, uint32_t hash) {
    // Grow at a load of 7/10, where linear probing is still short.
    if ((size_ + 1) * 10 > slots_.size() * 7) Grow();
    Place(id, HashInteger(hash));
    ++size_;
  }

  // Takes out id, which is in the table under hash.
  void Erase(uint32_t id, uint32_t hash) {
    const std::size_t hole = Probe::Probe(slots_.data(), slots_.size(), Home(HashInteger(hash)),
                                          [id](const Slot& slot) { return slot.id() == id; });
    // The ids shifted back into the hole are homed by their hashes, which
    // only the dictionary knows.
    Probe::EraseAt(slots_.data(), slots_.size(), hole, SlotTraits{this});
    --size_;
  }

  // Renames every id to remap[id]; the slots stay where they are, since
  // their places depend on the hashes alone.
  void Remap(const std::vector<uint32_t>& remap) {
    for (Slot& slot : slots_) {
      const uint32_t id = slot.id();
      if (id != kNone) slot.set_id(remap[id]);
    }
  }

  // Starts loading the slot where a lookup of hash begins, so that the
  // lookups of one value's key and tokens wait for memory together.
  void Prefetch(uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Home(HashInteger(hash))]);
  }

  // The id of the first slot of hash's probe run that carries hash's byte,
  // or kNone: a guess, unchecked against the bytes, good for prefetching
  // the entry a lookup will read next.
  uint32_t GuessId(uint32_t hash) const {
    if (slots_.empty()) return kNone;
    const uint64_t mixed = HashInteger(hash);
    const uint8_t tag = Tag(mixed);
    return slots_[Probe::Probe(slots_.data(), slots_.size(), Home(mixed),
                               [tag](const Slot& slot) { return slot.tag == tag; })]
        .id();
  }

  std::size_t size() const { return size_; }
  std::size_t Bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  // An id, unaligned, and a byte of its hash: 5 bytes.
  struct Slot {
    unsigned char id_bytes[4];
    uint8_t tag;

    uint32_t id() const {
      uint32_t id;
      std::memcpy(&id, id_bytes, sizeof(id));
      return id;
    }
    void set_id(uint32_t id) { std::memcpy(id_bytes, &id, sizeof(id)); }
  };
  static_assert(sizeof(Slot) == 5);

  // How the probing reads the slots. The home of an id in the table needs
  // its whole hash, which the slot does not keep: it is asked of the
  // dictionary.
  struct SlotTraits {
    using Slot = IdTable::Slot;
    static constexpr bool kPowerOfTwo = true;
    const IdTable* table = nullptr;
    bool IsEmpty(const Slot& slot) const { return slot.id() == kNone; }
    void Clear(Slot* slot) const { slot->set_id(kNone); }
    std::size_t Home(const Slot& slot, std::size_t) const {
      return table->Home(HashInteger(table->hash_of_(table->dictionary_, slot.id())));
    }
  };
  using Probe = OpenTable<SlotTraits>;
  // The home slot comes from the top bits of the mixed hash, the byte kept
  // from its bottom ones, so that the byte still tells apart the ids that
  // share a home.
  uint32_t Home(uint64_t mixed) const { return static_cast<uint32_t>(mixed >> shift_); }
  static uint8_t Tag(uint64_t mixed) { return static_cast<uint8_t>(mixed); }

  void Place(uint32_t id, uint64_t mixed) {
    Slot& slot = slots_[Probe::FirstEmpty(slots_.data(), slots_.size(), Home(mixed))];
    slot.set_id(id);
    slot.tag = Tag(mixed);
  }

  void Grow() {
    // The ids in the table, marked in a bitmap and placed again in id
    // order, so that hashing them reads the dictionary from front to back
    // (moving them in slot order would read it at random).
    std::vector<uint64_t> live;
    for (const Slot& slot : slots_) {
      const uint32_t id = slot.id();
      if (id == kNone) continue;
      if (id / 64 >= live.size()) live.resize(std::max<std::size_t>(id / 64 + 1, 2 * live.size()));
      live[id / 64] |= uint64_t{1} << (id % 64);
    }
    const std::size_t capacity = std::max<std::size_t>(16, 2 * slots_.size());
    Slot empty;
    empty.set_id(kNone);
    empty.tag = 0;
    HugeVector<Slot> grown(capacity, empty);
    slots_.swap(grown);
    grown = HugeVector<Slot>();
    shift_ = 64 - std::countr_zero(capacity);
    // Their new slots are all over the table: each is requested kAhead ids
    // before it is written, so that those misses overlap.
    constexpr std::size_t kAhead = 16;
    uint32_t ids[kAhead];
    uint64_t mixes[kAhead];
    std::size_t queued = 0;
    for (std::size_t w = 0; w < live.size(); ++w) {
      for (uint64_t word = live[w]; word != 0; word &= word - 1) {
        const auto id = static_cast<uint32_t>(w * 64 + std::countr_zero(word));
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

  HugeVector<Slot> slots_;
  int shift_ = 64;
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
