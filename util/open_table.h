// OpenTable: the probing of the engine's open-addressing hash tables.
//
// Linear probing without tombstones over a slot array its user owns: a
// lookup runs from a home slot to the first slot it accepts or the first
// empty one, an insert takes the first empty slot of its run, an erase
// shifts later members of the run back into the hole, and a growth moves
// every member into a fresh array. The users keep their own slot layouts
// (a 5-byte id with a hash byte, a 9-byte pointer with 24 hash bits, a bare
// 4-byte id), their own homes, loads and allocation; this file holds only
// the probe logic they share, so that it is written, and proven, once.
//
// Traits describes the slots:
//   using Slot = ...;                        // copied by assignment
//   static constexpr bool kPowerOfTwo;       // capacities are powers of two
//   bool IsEmpty(const Slot&) const;
//   void Clear(Slot*) const;                 // makes a slot empty
//   std::size_t Home(const Slot&, std::size_t capacity) const;  // of a full slot
// Clear and Home are asked for only by EraseAt and MoveAll (a table that
// never erases nor grows may leave them out), so a table whose slots do not
// hold enough of the hash may reach elsewhere for it (Traits may carry
// state). With kPowerOfTwo the probe wraps with a mask, otherwise by a
// comparison with the capacity, so that any capacity serves.
//
// Nothing here allocates or locks; every function is safe to call from any
// number of threads on arrays that none of them changes.
#ifndef QUILLON_UTIL_OPEN_TABLE_H_
#define QUILLON_UTIL_OPEN_TABLE_H_

#include <cstddef>

namespace db {

template <typename Traits>
struct OpenTable {
  using Slot = typename Traits::Slot;

  // The slot after i, wrapping past the end of the array.
  static std::size_t Next(std::size_t i, std::size_t capacity) {
    if constexpr (Traits::kPowerOfTwo) {
      return (i + 1) & (capacity - 1);
    } else {
      return i + 1 == capacity ? 0 : i + 1;
    }
  }

  // The first slot from home on that is empty or that is(slot) accepts,
  // tried in that order; the array must hold an empty slot or an accepted
  // one.
  template <typename Is>
  static std::size_t Probe(const Slot* slots, std::size_t capacity, std::size_t home, Is&& is,
                           const Traits& traits = Traits()) {
    for (std::size_t i = home;; i = Next(i, capacity)) {
      if (traits.IsEmpty(slots[i]) || is(slots[i])) return i;
    }
  }

  // The first empty slot from home on, where an insert of a key absent
  // from the table and homed there goes; the array must have one.
  static std::size_t FirstEmpty(const Slot* slots, std::size_t capacity, std::size_t home,
                                const Traits& traits = Traits()) {
    std::size_t i = home;
    while (!traits.IsEmpty(slots[i])) i = Next(i, capacity);
    return i;
  }

  // Empties the full slot hole. Each later member of its probe run moves
  // back into the hole unless its home lies cyclically in (hole, j], where
  // its own probe would no longer pass the hole; so no lookup stops early
  // and no tombstones pile up.
  static void EraseAt(Slot* slots, std::size_t capacity, std::size_t hole,
                      const Traits& traits = Traits()) {
    for (std::size_t j = Next(hole, capacity); !traits.IsEmpty(slots[j]); j = Next(j, capacity)) {
      const std::size_t home = traits.Home(slots[j], capacity);
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays) {
        slots[hole] = slots[j];
        hole = j;
      }
    }
    traits.Clear(&slots[hole]);
  }

  // Places every full slot of from, in array order, in to, whose slots are
  // all empty and which has room for them: the growth (or shrinking) of a
  // table.
  static void MoveAll(const Slot* from, std::size_t from_capacity, Slot* to,
                      std::size_t to_capacity, const Traits& traits = Traits()) {
    for (std::size_t i = 0; i < from_capacity; ++i) {
      if (traits.IsEmpty(from[i])) continue;
      to[FirstEmpty(to, to_capacity, traits.Home(from[i], to_capacity), traits)] = from[i];
    }
  }
};

}  // namespace db

#endif  // QUILLON_UTIL_OPEN_TABLE_H_
