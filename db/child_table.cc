#include "db/child_table.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>

#include "db/child_blocks.h"
#include "db/child_sort.h"

namespace db {

using child_table_internal::Form;

namespace {

// Up to this many children a node keeps a plain sorted array; one more
// turns it into the hashed form, which turns back at kSmallShrink children.
// The gap keeps a node that hovers around one size from converting on every
// change.
constexpr std::size_t kSmallMax = 32;
constexpr std::size_t kSmallShrink = 16;

}  // namespace

// A sorted array of up to kSmallMax child pointers, stored right after this
// header in the same block.
struct SmallChildren {
  uint32_t count;
  uint32_t capacity;

  segmentNode** items() { return reinterpret_cast<segmentNode**>(this + 1); }
  segmentNode* const* items() const { return reinterpret_cast<segmentNode* const*>(this + 1); }
};

// The form for many children: a hash table for lookups, and the children in
// ascending segment order in a list of blocks, none of them empty. While
// ordered is false (see OrderDeferredTables) there are no blocks, and the
// table is linked into the arena's list of unordered tables.
struct LargeChildren {
  HashedChildren hash;
  std::vector<ChildBlock*> blocks;
  bool ordered = true;
  LargeChildren* prev_unordered = nullptr;
  LargeChildren* next_unordered = nullptr;
  LargeChildren* prev_table = nullptr;
  LargeChildren* next_table = nullptr;

  ~LargeChildren() { FreeBlocks(&blocks); }

  std::size_t Footprint() const {
    return AllocatorChunkBytes(sizeof(LargeChildren)) +
           AllocatorChunkBytes(hash.capacity * sizeof(HashSlot)) +
           (blocks.capacity() == 0 ? 0
                                   : AllocatorChunkBytes(blocks.capacity() * sizeof(ChildBlock*))) +
           blocks.size() * AllocatorChunkBytes(sizeof(ChildBlock));
  }
};

namespace {

// Whether an address fits the pointer bits of a node's word and of a hash
// slot. Always so on the 64-bit systems in use, whose user addresses are
// shorter; memory that does not fit is refused like memory that is not
// there.
bool FitsPointerBits(const void* block) {
  return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)) & ~kPointerMask) == 0;
}
// Nodes and small arrays come from the arena, which hands out only
// addresses that fit.
static_assert(NodeArena::kArenaAddressBits <= kPointerBits);

// ---- Nodes and the small array ----

std::size_t SmallBytes(std::size_t capacity) {
  return sizeof(SmallChildren) + capacity * sizeof(segmentNode*);
}

SmallChildren* InitSmall(void* block, std::size_t capacity) {
  auto* small = new (block) SmallChildren;
  small->count = 0;
  small->capacity = static_cast<uint32_t>(capacity);
  return small;
}

SmallChildren* NewSmall(std::size_t capacity, NodeArena* arena) {
  return InitSmall(arena->Allocate(SmallBytes(capacity)), capacity);
}

// NewSmall, or nullptr when memory runs out.
SmallChildren* TryNewSmall(std::size_t capacity, NodeArena* arena) {
  void* block = arena->TryAllocate(SmallBytes(capacity));
  return block == nullptr ? nullptr : InitSmall(block, capacity);
}

void FreeSmall(SmallChildren* small, NodeArena* arena) {
  arena->Release(small, sizeof(SmallChildren) + small->capacity * sizeof(segmentNode*));
}

// A copy of small with room for capacity children; small itself when memory
// runs out for a smaller one (it serves on, only roomier than needed).
SmallChildren* ResizeSmall(SmallChildren* small, std::size_t capacity,
                           NodeArena* arena) {
  SmallChildren* resized = capacity < small->capacity ? TryNewSmall(capacity, arena)
                                                      : NewSmall(capacity, arena);
  if (resized == nullptr) return small;
  resized->count = small->count;
  std::memcpy(resized->items(), small->items(), small->count * sizeof(segmentNode*));
  FreeSmall(small, arena);
  return resized;
}

std::size_t SmallPosition(const SmallChildren* small, std::string_view segment) {
  const SegmentKey key = KeyOf(segment);
  std::size_t lo = 0;
  std::size_t count = small->count;
  while (count > 0) {
    const std::size_t half = count / 2;
    if (SegmentLessKeyed(small->items()[lo + half], key, segment)) {
      lo += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return lo;
}

// ---- Deferred order ----

// Drops the ordered part of large, to be rebuilt by OrderDeferredTables.
void DeferOrder(LargeChildren* large, NodeArena* arena) {
  if (!large->ordered) return;
  FreeBlocks(&large->blocks);
  large->ordered = false;
  arena->LinkUnordered(large);
}

// Gives large, which has no order, its ordered part: its children sorted
// once and packed into full blocks.
void BuildOrder(LargeChildren* large, NodeArena* arena) {
  assert(!large->ordered);
  const std::size_t before = large->Footprint();
  SortIntoBlocks(large->hash, &large->blocks);
  large->ordered = true;
  arena->UnlinkUnordered(large);
  arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()) -
                     static_cast<std::ptrdiff_t>(before));
}

// ---- Conversions between forms ----

// Turns parent's small array into the hashed form. Everything it needs is
// allocated before anything changes: false, with parent as it was, when
// memory runs out.
bool TrySmallToLarge(segmentNode* parent, NodeArena* arena) {
  SmallChildren* small = parent->small();
  std::unique_ptr<LargeChildren> large_owner(new (std::nothrow) LargeChildren);
  if (!large_owner || !FitsPointerBits(large_owner.get())) return false;
  if (!TryRehash(&large_owner->hash, kMinHashCapacity)) return false;
  std::unique_ptr<ChildBlock> block;
  if (!arena->DefersOrder()) {
    block.reset(new (std::nothrow) ChildBlock);
    if (!block) return false;
    try {
      large_owner->blocks.reserve(2);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  LargeChildren* large = large_owner.release();
  arena->LinkTable(large);
  large->hash.count = small->count;
  for (std::size_t i = 0; i < small->count; ++i) {
    segmentNode* child = small->items()[i];
    HashPlace(&large->hash, SlotHash(child->segment()), child);
  }
  if (arena->DefersOrder()) {
    large->ordered = false;
    arena->LinkUnordered(large);
  } else {
    block->count = small->count;
    std::memcpy(block->items, small->items(), small->count * sizeof(segmentNode*));
    RefreshFirstKey(block.get());
    large->blocks.push_back(block.release());
  }
  FreeSmall(small, arena);
  arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()));
  parent->SetChildren(Form::kLarge, large);
  return true;
}

void SmallToLarge(segmentNode* parent, NodeArena* arena) {
  if (!TrySmallToLarge(parent, arena)) throw std::bad_alloc();
}

// Turns parent's hashed table back into a small array. When memory runs
// out for the array, the table stays: it serves any number of children.
void LargeToSmall(segmentNode* parent, NodeArena* arena) {
  LargeChildren* large = parent->large();
  SmallChildren* small = TryNewSmall(kSmallMax, arena);
  if (small == nullptr) return;
  if (large->ordered) {
    for (const ChildBlock* block : large->blocks) {
      std::memcpy(small->items() + small->count, block->items,
                  block->count * sizeof(segmentNode*));
      small->count += static_cast<uint32_t>(block->count);
    }
  } else {
    std::vector<segmentNode*> children;
    HashChildren(&large->hash, &children);
    std::sort(children.begin(), children.end(), [](const segmentNode* a, const segmentNode* b) {
      return a->segment() < b->segment();
    });
    std::copy(children.begin(), children.end(), small->items());
    small->count = static_cast<uint32_t>(children.size());
    arena->UnlinkUnordered(large);
  }
  arena->AddExternal(-static_cast<std::ptrdiff_t>(large->Footprint()));
  arena->UnlinkTable(large);
  delete large;
  parent->SetChildren(Form::kSmall, small);
}

// Adds child, whose hash is hash, to large at slot, the empty slot that
// ends its probe run; keeps the order unless the arena defers it.
void LargeAdd(LargeChildren* large, std::size_t slot, uint32_t hash, segmentNode* child,
              NodeArena* arena) {
  large->hash.slots[slot].Set(hash, child);
  ++large->hash.count;
  if (arena->DefersOrder()) DeferOrder(large, arena);
  if (large->ordered) OrderedInsert(&large->blocks, child, &arena->spare_child_block);
}

}  // namespace

void NodeArena::LinkUnordered(LargeChildren* large) {
  large->prev_unordered = nullptr;
  large->next_unordered = unordered_tables_;
  if (unordered_tables_ != nullptr) unordered_tables_->prev_unordered = large;
  unordered_tables_ = large;
}

void NodeArena::UnlinkUnordered(LargeChildren* large) {
  if (large->prev_unordered != nullptr) {
    large->prev_unordered->next_unordered = large->next_unordered;
  } else {
    unordered_tables_ = large->next_unordered;
  }
  if (large->next_unordered != nullptr) large->next_unordered->prev_unordered = large->prev_unordered;
  large->prev_unordered = nullptr;
  large->next_unordered = nullptr;
}

void NodeArena::LinkTable(LargeChildren* large) {
  large->prev_table = nullptr;
  large->next_table = tables_;
  if (tables_ != nullptr) tables_->prev_table = large;
  tables_ = large;
}

void NodeArena::UnlinkTable(LargeChildren* large) {
  if (large->prev_table != nullptr) {
    large->prev_table->next_table = large->next_table;
  } else {
    tables_ = large->next_table;
  }
  if (large->next_table != nullptr) large->next_table->prev_table = large->prev_table;
}

void ForgetAllTables(NodeArena* arena) {
  while (LargeChildren* large = arena->FirstTable()) {
    arena->UnlinkTable(large);
    delete large;
  }
  while (LargeChildren* large = arena->FirstUnordered()) arena->UnlinkUnordered(large);
}

void OrderDeferredTables(NodeArena* arena) {
  while (LargeChildren* large = arena->FirstUnordered()) BuildOrder(large, arena);
}


segmentNode* NewNode(std::string_view segment, NodeArena* arena) {
  auto* node = new (arena->Allocate(NodeBytes(segment.size()))) segmentNode;
  char* at = reinterpret_cast<char*>(node + 1);
  std::size_t size_field = segment.size();
  if (segment.size() >= segmentNode::kLongSegment) {
    const auto long_size = static_cast<uint32_t>(segment.size());
    std::memcpy(at, &long_size, sizeof(long_size));
    at += sizeof(long_size);
    size_field = segmentNode::kLongSegment;
  }
  node->bits = static_cast<uint64_t>(size_field) << (kPointerBits + 3);
  if (!segment.empty()) std::memcpy(at, segment.data(), segment.size());
  return node;
}

void FreeNode(segmentNode* node, NodeArena* arena) {
  assert(!node->HasChildren());
  const std::size_t bytes = NodeBytes(node->segment().size());
  node->~segmentNode();
  arena->Release(node, bytes);
}

segmentNode* FindChild(const segmentNode* parent, std::string_view segment) {
  switch (parent->form()) {
    case Form::kNone:
      return nullptr;
    case Form::kSingle:
      return SameSegment(parent->single(), segment) ? parent->single() : nullptr;
    case Form::kSmall: {
      const SmallChildren* small = parent->small();
      const std::size_t pos = SmallPosition(small, segment);
      if (pos < small->count && SameSegment(small->items()[pos], segment)) {
        return small->items()[pos];
      }
      return nullptr;
    }
    case Form::kLarge:
      return HashFind(&parent->large()->hash, segment);
  }
  return nullptr;
}

void PrefetchChild(const segmentNode* parent, std::string_view segment) {
  if (parent->form() != Form::kLarge) return;
  const HashedChildren& hash = parent->large()->hash;
  const HashSlot* slot = &hash.slots[HomeSlot(SlotHash(segment), hash.capacity)];
  // A probe run mostly ends within a few slots, which may lie on the next
  // cache line.
  __builtin_prefetch(slot);
  __builtin_prefetch(reinterpret_cast<const char*>(slot) + 2 * sizeof(HashSlot));
}

void PrefetchChildNode(const segmentNode* parent, std::string_view segment) {
  if (parent->form() != Form::kLarge) return;
  const HashedChildren& table = parent->large()->hash;
  const uint32_t hash = SlotHash(segment);
  for (std::size_t i = HomeSlot(hash, table.capacity);;) {
    const HashSlot& slot = table.slots[i];
    const segmentNode* node = slot.node();
    if (node == nullptr) return;
    if (slot.hash() == hash) {
      __builtin_prefetch(node);
      return;
    }
    if (++i == table.capacity) i = 0;
  }
}

void AddChild(segmentNode* parent, segmentNode* child, NodeArena* arena) {
  switch (parent->form()) {
    case Form::kNone:
      parent->SetChildren(Form::kSingle, child);
      return;
    case Form::kSingle: {
      segmentNode* other = parent->single();
      SmallChildren* small = NewSmall(2, arena);
      const bool child_first = child->segment() < other->segment();
      small->items()[0] = child_first ? child : other;
      small->items()[1] = child_first ? other : child;
      small->count = 2;
      parent->SetChildren(Form::kSmall, small);
      return;
    }
    case Form::kSmall: {
      SmallChildren* small = parent->small();
      if (small->count == kSmallMax) {
        SmallToLarge(parent, arena);
        AddChild(parent, child, arena);  // Now the large form: no further nesting.
        return;
      }
      if (small->count == small->capacity) {
        small = ResizeSmall(small, std::min<std::size_t>(kSmallMax, small->capacity * 2),
                            arena);
        parent->SetChildren(Form::kSmall, small);
      }
      const std::size_t pos = SmallPosition(small, child->segment());
      std::memmove(small->items() + pos + 1, small->items() + pos,
                   (small->count - pos) * sizeof(segmentNode*));
      small->items()[pos] = child;
      ++small->count;
      return;
    }
    case Form::kLarge: {
      LargeChildren* large = parent->large();
      const std::size_t before = large->Footprint();
      HashReserveOne(&large->hash);
      const uint32_t hash = SlotHash(child->segment());
      LargeAdd(large, HashProbe(&large->hash, hash, child->segment()), hash, child, arena);
      arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()) -
                         static_cast<std::ptrdiff_t>(before));
      return;
    }
  }
}

segmentNode* FindOrAddChild(segmentNode* parent, std::string_view segment, NodeArena* arena,
                            bool* added) {
  if (parent->form() != Form::kLarge) {
    segmentNode* child = FindChild(parent, segment);
    *added = child == nullptr;
    if (child == nullptr) {
      child = NewNode(segment, arena);
      AddChild(parent, child, arena);
    }
    return child;
  }
  LargeChildren* large = parent->large();
  const uint32_t hash = SlotHash(segment);
  std::size_t slot = HashProbe(&large->hash, hash, segment);
  if (segmentNode* child = large->hash.slots[slot].node()) {
    *added = false;
    return child;
  }
  *added = true;
  const std::size_t before = large->Footprint();
  // Only a growth moves the empty slot the probe ended at.
  if (HashReserveOne(&large->hash)) slot = HashProbe(&large->hash, hash, segment);
  segmentNode* child = NewNode(segment, arena);
  LargeAdd(large, slot, hash, child, arena);
  arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()) -
                     static_cast<std::ptrdiff_t>(before));
  return child;
}

bool ReserveChild(segmentNode* parent, NodeArena* arena) {
  switch (parent->form()) {
    case Form::kNone:
      return true;
    case Form::kSingle:
      return arena->Reserve(SmallBytes(2));
    case Form::kSmall: {
      const SmallChildren* small = parent->small();
      if (small->count < small->capacity) return true;
      if (small->count < kSmallMax) {
        return arena->Reserve(SmallBytes(std::min<std::size_t>(kSmallMax, small->capacity * 2)));
      }
      // A hashed table of kSmallMax children is as valid as one that grew
      // past them and lost some: convert now.
      if (!TrySmallToLarge(parent, arena)) return false;
      return ReserveChild(parent, arena);
    }
    case Form::kLarge: {
      LargeChildren* large = parent->large();
      const std::size_t before = large->Footprint();
      bool reserved = !NeedsGrowth(large->hash) || TryRehash(&large->hash, GrownCapacity(large->hash));
      if (reserved && large->ordered && !arena->DefersOrder()) {
        if (large->blocks.size() == large->blocks.capacity()) {
          try {
            large->blocks.reserve(2 * large->blocks.size());
          } catch (const std::bad_alloc&) {
            reserved = false;
          }
        }
        if (reserved && arena->spare_child_block == nullptr) {
          arena->spare_child_block = ::operator new(sizeof(ChildBlock), std::nothrow);
          reserved = arena->spare_child_block != nullptr;
        }
      }
      arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()) -
                         static_cast<std::ptrdiff_t>(before));
      return reserved;
    }
  }
  return true;
}

void RemoveChild(segmentNode* parent, const segmentNode* child, NodeArena* arena) {
  switch (parent->form()) {
    case Form::kNone:
      assert(false);
      return;
    case Form::kSingle:
      assert(parent->single() == child);
      parent->SetChildren(Form::kNone, nullptr);
      return;
    case Form::kSmall: {
      SmallChildren* small = parent->small();
      const std::size_t pos = SmallPosition(small, child->segment());
      assert(pos < small->count && small->items()[pos] == child);
      std::memmove(small->items() + pos, small->items() + pos + 1,
                   (small->count - pos - 1) * sizeof(segmentNode*));
      --small->count;
      if (small->count == 1) {
        segmentNode* last = small->items()[0];
        FreeSmall(small, arena);
        parent->SetChildren(Form::kSingle, last);
      } else if (small->capacity > 4 && small->count * 4 <= small->capacity) {
        parent->SetChildren(Form::kSmall, ResizeSmall(small, small->capacity / 2, arena));
      }
      return;
    }
    case Form::kLarge: {
      LargeChildren* large = parent->large();
      const std::size_t before = large->Footprint();
      HashErase(&large->hash, child);
      if (large->ordered) OrderedErase(&large->blocks, child);
      --large->hash.count;
      if (large->hash.capacity > kMinHashCapacity && large->hash.count * 4 < large->hash.capacity) {
        // Shrinking is only thrift: without memory for it the table stays.
        TryRehash(&large->hash, std::max(kMinHashCapacity, large->hash.count * 2));
      }
      arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()) -
                         static_cast<std::ptrdiff_t>(before));
      if (large->hash.count <= kSmallShrink) LargeToSmall(parent, arena);
      return;
    }
  }
}

ChildCursor ChildCursor::First(const segmentNode* parent) {
  return LowerBound(parent, std::string_view());
}

ChildCursor ChildCursor::LowerBound(const segmentNode* parent, std::string_view segment) {
  ChildCursor cursor;
  switch (parent->form()) {
    case Form::kNone:
      break;
    case Form::kSingle:
      cursor.single_ = parent->single();
      cursor.count_ = 1;
      cursor.pos_ = parent->single()->segment() < segment ? 1 : 0;
      break;
    case Form::kSmall: {
      const SmallChildren* small = parent->small();
      cursor.items_ = small->items();
      cursor.count_ = small->count;
      cursor.pos_ = SmallPosition(small, segment);
      break;
    }
    case Form::kLarge: {
      const LargeChildren* large = parent->large();
      assert(large->ordered);
      // Every segment is >= the empty one, which walks ask for at every
      // node with children: no search.
      BlockPosition at = segment.empty() ? BlockPosition{0, 0}
                                         : OrderedLowerBound(large->blocks, segment);
      if (at.pos == large->blocks[at.block]->count && at.block + 1 < large->blocks.size()) {
        at = {at.block + 1, 0};
      }
      cursor.large_ = large;
      cursor.block_ = at.block;
      cursor.items_ = large->blocks[at.block]->items;
      cursor.count_ = large->blocks[at.block]->count;
      cursor.pos_ = at.pos;
      break;
    }
  }
  return cursor;
}

void ChildCursor::Next() {
  ++pos_;
  if (pos_ == count_ && large_ != nullptr && block_ + 1 < large_->blocks.size()) {
    ++block_;
    items_ = large_->blocks[block_]->items;
    count_ = large_->blocks[block_]->count;
    pos_ = 0;
  }
}

}  // namespace db
