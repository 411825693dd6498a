/*
 * Builds, searches and shrinks a linear-probing table of child pointers. A lookup walks from a
 * hash's home slot to a match or the first empty slot, so growing and erasing must leave no gap
 * between a member and its home. The functions leave count to the caller.
 */
#include "db/hashed_children.h"

#include <new>


namespace db {

// Every probe lands on a random slot, so a big table sits on huge pages.
SlotArray TryNewSlots(std::size_t capacity) {
  const std::size_t bytes = capacity * sizeof(HashSlot);
  void* memory = AllocateLarge(bytes);
  if (memory == nullptr) return SlotArray();
  // An all-zero slot decodes to a null node, which is what marks it empty.
  std::memset(memory, 0, bytes);
  return SlotArray(static_cast<HashSlot*>(memory), FreeSlots{capacity});
}

SlotArray NewSlots(std::size_t capacity) {
  SlotArray slots = TryNewSlots(capacity);
  if (!slots) throw std::bad_alloc();
  return slots;
}

void Rehash(HashedChildren* table, std::size_t capacity) {
  if (!TryRehash(table, capacity)) throw std::bad_alloc();
}

bool TryRehash(HashedChildren* table, std::size_t capacity) {
  // Allocating before the table is touched is what leaves it unchanged on failure.
  SlotArray fresh = TryNewSlots(capacity);
  if (!fresh) return false;
  SlotArray old_slots = std::move(table->slots);
  const std::size_t old_capacity = table->capacity;
  table->capacity = capacity;
  table->slots = std::move(fresh);
  for (std::size_t i = 0; i < old_capacity; ++i) {
    segmentNode* node = old_slots[i].node();
    if (node != nullptr) HashPlace(table, old_slots[i].hash(), node);
  }
  return true;
}

std::size_t HashProbe(const HashedChildren* table, uint32_t hash, std::string_view segment) {
  std::size_t i = HomeSlot(hash, table->capacity);
  for (;;) {
    const HashSlot& slot = table->slots[i];
    const segmentNode* node = slot.node();
    // Ends only at a match or an empty slot, so the table must never be completely full.
    if (node == nullptr || (slot.hash() == hash && SameSegment(node, segment))) return i;
    if (++i == table->capacity) i = 0;
  }
}

void HashErase(HashedChildren* table, const segmentNode* child) {
  const std::size_t capacity = table->capacity;
  // Reads the child's segment, so the node must still be alive here.
  std::size_t hole = HomeSlot(SlotHash(child->segment()), capacity);
  while (table->slots[hole].node() != child) {
    if (++hole == capacity) hole = 0;
  }
  std::size_t j = hole;
  for (;;) {
    if (++j == capacity) j = 0;
    if (table->slots[j].node() == nullptr) break;
    const std::size_t home = HomeSlot(table->slots[j].hash(), capacity);
    // The member at j may fill the hole unless its home lies cyclically in
    // (hole, j], where its probe would no longer pass the hole.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    // With capacity 64, hole 62 and j wrapped to 0, a member with home 63 stays but one with home
    // 62 moves.
    if (stays) continue;
    table->slots[hole] = table->slots[j];
    hole = j;
  }
  table->slots[hole] = HashSlot{};
}

void HashChildren(const HashedChildren* table, std::vector<segmentNode*>* out) {
  // Slots follow hashes, so the children come out in no segment order.
  for (std::size_t i = 0; i < table->capacity; ++i) {
    segmentNode* node = table->slots[i].node();
    if (node != nullptr) out->push_back(node);
  }
}

}  // namespace db
