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

namespace db {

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
  uint32_t Home(uint32_t hash) const { return static_cast<uint32_t>(HashInteger(hash) >> shift_); }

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

}  // namespace db

#endif  // QUILLON_DB_ID_TABLE_H_
