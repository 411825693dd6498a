// The hash part of a node's table of many children: an open-addressing hash
// table (linear probing, no tombstones) from segment to child node.
//
// Flat keys all hang under the root, so this table must serve millions of
// siblings with one probe per lookup. A slot packs the child pointer with
// the top 24 bits of its segment's hash, so that a probe rejects other
// children, and a rehash or an erase places children, without reading their
// nodes (each read would be a cache miss).
//
// The table owns its slot array, not the nodes it points to. Nothing here
// locks: any number of threads may look up at once while none changes the
// table; changes need the tree's writer lock.
#ifndef QUILLON_DB_HASHED_CHILDREN_H_
#define QUILLON_DB_HASHED_CHILDREN_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "db/segment_node.h"
#include "util/hash.h"
#include "util/huge_pages.h"

namespace db {

// One slot of the hash table: a child and the top 24 bits of its
// segment's hash (a SlotHash). A slot is 9 unaligned bytes: the pointer's
// low kPointerBits bits and the hash's low 16 in one 64-bit word, the hash's
// high 8 in the last byte. A null pointer marks an empty slot.

struct HashSlot {
  unsigned char bytes[9];

  uint64_t word() const {
    uint64_t w;
    std::memcpy(&w, bytes, sizeof(w));
    return w;
  }
  segmentNode* node() const {
    return reinterpret_cast<segmentNode*>(static_cast<uintptr_t>(word() & kPointerMask));
  }
  uint32_t hash() const {
    return static_cast<uint32_t>(word() >> kPointerBits) | (uint32_t{bytes[8]} << 16);
  }
  void Set(uint32_t h, segmentNode* node) {
    const uint64_t w = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node)) |
                       (static_cast<uint64_t>(h & 0xffff) << kPointerBits);
    std::memcpy(bytes, &w, sizeof(w));
    bytes[8] = static_cast<unsigned char>(h >> 16);
  }
};
static_assert(sizeof(HashSlot) == 9);

constexpr std::size_t kMinHashCapacity = 64;

// Frees a slot array of the capacity it was made with.
struct FreeSlots {
  std::size_t capacity = 0;
  void operator()(HashSlot* slots) const { FreeLarge(slots, capacity * sizeof(HashSlot)); }
};
using SlotArray = std::unique_ptr<HashSlot[], FreeSlots>;

// capacity empty slots; an empty array when memory runs out.
SlotArray TryNewSlots(std::size_t capacity);
// TryNewSlots that throws std::bad_alloc when memory runs out.
SlotArray NewSlots(std::size_t capacity);

// What a slot keeps of a segment's hash (HashBytes): its top 24 bits. They still tell
// more than 16 million homes apart, so tables far larger than any real node
// spread evenly.
inline uint32_t SlotHash(std::string_view segment) { return HashBytes(segment) >> 8; }

// Slot where a hash's probe sequence starts: the hash's high bits scaled to
// the capacity, so capacities need not be powers of two (the table grows by
// half and stays fuller on average), and homes ascend with the hash, which
// lets a rehash that reads the old table in order write the new one nearly
// in order too.
inline std::size_t HomeSlot(uint32_t hash, std::size_t capacity) {
  return static_cast<std::size_t>((static_cast<uint64_t>(hash) * capacity) >> 24);
}

// The children of one node by segment. count is the number of full slots;
// the owner keeps it when it fills or empties a slot itself.
struct HashedChildren {
  std::size_t count = 0;
  std::size_t capacity = 0;
  SlotArray slots;
};

// Places child in the first empty slot of its probe run; the table must
// have room and must not hold child's segment. count is left as it is.
inline void HashPlace(HashedChildren* table, uint32_t hash, segmentNode* child) {
  std::size_t i = HomeSlot(hash, table->capacity);
  while (table->slots[i].node() != nullptr) {
    if (++i == table->capacity) i = 0;
  }
  table->slots[i].Set(hash, child);
}

// Moves every child into a fresh array of capacity slots, which must be
// more than count. TryRehash gives false, changing nothing, when memory runs
// out; Rehash throws std::bad_alloc then, also changing nothing.
bool TryRehash(HashedChildren* table, std::size_t capacity);
void Rehash(HashedChildren* table, std::size_t capacity);

// The capacity HashReserveOne grows table to.
inline std::size_t GrownCapacity(const HashedChildren& table) {
  return std::max(kMinHashCapacity, table.capacity + table.capacity / 2);
}
// Whether one more child would pass the load HashReserveOne allows.
inline bool NeedsGrowth(const HashedChildren& table) {
  return (table.count + 1) * 8 > table.capacity * 7;
}

// The slot holding segment, or else the empty slot that ends its probe run.
std::size_t HashProbe(const HashedChildren* table, uint32_t hash, std::string_view segment);

// The child whose segment is exactly segment, or nullptr.
inline segmentNode* HashFind(const HashedChildren* table, std::string_view segment) {
  return table->slots[HashProbe(table, SlotHash(segment), segment)].node();
}

// Grows the table when one more child would pass a load of 7/8: the stored
// hashes keep long probe runs cheap. True when it grew, which moves slots.
inline bool HashReserveOne(HashedChildren* table) {
  if (!NeedsGrowth(*table)) return false;
  Rehash(table, GrownCapacity(*table));
  return true;
}

// Empties the slot of child, which must be in the table, by shifting later
// members of its probe run back, so the table never holds tombstones. count
// is left as it is.
void HashErase(HashedChildren* table, const segmentNode* child);

// Appends every child to *out, in slot order.
void HashChildren(const HashedChildren* table, std::vector<segmentNode*>* out);

}  // namespace db

#endif  // QUILLON_DB_HASHED_CHILDREN_H_
