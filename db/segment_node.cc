#include "db/segment_node.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "util/huge_pages.h"

namespace db {

// ==== The table of children ====

using segment_node_internal::Form;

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
  OrderedFingers fingers;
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
// ends its probe run; keeps the order unless the arena defers it. The
// ordered insert, which may throw std::bad_alloc, comes first: a child
// that lookups find through the hash is always in the order walks follow.
void LargeAdd(LargeChildren* large, std::size_t slot, uint32_t hash, segmentNode* child,
              NodeArena* arena) {
  if (arena->DefersOrder()) DeferOrder(large, arena);
  if (large->ordered) {
    OrderedInsert(&large->blocks, child, &arena->spare_child_block, &large->fingers);
  }
  large->hash.slots[slot].Set(hash, child);
  ++large->hash.count;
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
  const std::size_t at =
      ChildProbe::Probe(table.slots.get(), table.capacity, HomeSlot(hash, table.capacity),
                        [hash](const HashSlot& slot) { return slot.hash() == hash; });
  if (const segmentNode* node = table.slots[at].node()) __builtin_prefetch(node);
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

std::size_t ChildCursor::Spread(const ChildCursor* end, std::size_t n,
                                std::vector<const segmentNode*>* picks) const {
  if (large_ == nullptr) {
    const std::size_t to = std::max(pos_, end != nullptr ? std::min(end->pos_, count_) : count_);
    const std::size_t children = to - pos_;
    const std::size_t k = std::min(n, children > 0 ? children - 1 : 0);
    for (std::size_t i = 1; i <= k; ++i) picks->push_back(items_[pos_ + i * children / (k + 1)]);
    return children;
  }
  // The run's whole blocks, this one's start and end's block included.
  const std::size_t blocks = large_->blocks.size();
  const std::size_t last = end != nullptr && end->pos_ < end->count_ ? end->block_ : blocks;
  if (last <= block_) return end->pos_ > pos_ ? end->pos_ - pos_ : 0;
  const std::size_t run = last - block_;
  const std::size_t k = std::min(n, run - 1);
  for (std::size_t i = 1; i <= k; ++i) {
    picks->push_back(large_->blocks[block_ + i * run / (k + 1)]->items[0]);
  }
  return run * (large_->hash.count / blocks);
}

// ==== Node arena ====

namespace {

// The largest slab, one huge page: nodes are read at random by lookups, so
// a big tree's slabs sit on huge pages.
constexpr std::size_t kMaxSlabBytes = kHugePageBytes;

bool FitsArenaBits(const void* block) {
  return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)) >>
          NodeArena::kArenaAddressBits) == 0;
}

// A slab, or nullptr when memory runs out or its address does not fit.
char* NewSlab(std::size_t bytes) {
  void* memory = AllocateLarge(bytes);
  if (memory != nullptr && !FitsArenaBits(static_cast<char*>(memory) + bytes - 1)) {
    FreeLarge(memory, bytes);
    memory = nullptr;
  }
  return static_cast<char*>(memory);
}

}  // namespace

void NodeArena::FreeSlab::operator()(char* slab) const { FreeLarge(slab, bytes); }

// The first touch of each page of a new slab is the kernel's to fault in and
// clear, a cost that a large tree's writer would otherwise pay every few
// tens of thousands of nodes, all at once. This thread keeps one slab of
// kMaxSlabBytes ready, touched, for the next Take; at most that one slab is
// held beyond the arena's own.
class NodeArena::SlabAhead {
 public:
  // Throws std::system_error (or std::bad_alloc) when the thread cannot be
  // started.
  SlabAhead() : thread_([this] { Run(); }) {}

  ~SlabAhead() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
    if (ready_ != nullptr) FreeLarge(ready_, kMaxSlabBytes);
  }

  // A slab of kMaxSlabBytes, or nullptr when none is ready (the caller then
  // makes its own); the next one is made ready either way.
  char* Take() noexcept {
    char* slab;
    {
      std::lock_guard<std::mutex> lock(mu_);
      slab = ready_;
      ready_ = nullptr;
      wanted_ = true;
    }
    changed_.notify_one();
    return slab;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || wanted_; });
      if (stopping_) return;
      wanted_ = false;
      lock.unlock();
      char* slab = NewSlab(kMaxSlabBytes);
      if (slab != nullptr) {
        // A mapped slab reads as zeros already; writing them makes the
        // kernel back each page now.
        for (std::size_t at = 0; at < kMaxSlabBytes; at += 4096) {
          static_cast<volatile char*>(slab)[at] = 0;
        }
      }
      lock.lock();
      ready_ = slab;  // nullptr when memory ran out: the writer makes its own
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  char* ready_ = nullptr;  // guarded by mu_, as are the flags
  bool wanted_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the members above exist
};

NodeArena::NodeArena() : next_slab_bytes_(4096) {
  for (void*& head : free_lists_) head = nullptr;
}

NodeArena::~NodeArena() {
  ahead_.reset();
  KeepReserved();
  DropSpares();
  ::operator delete(spare_child_block);
  while (large_blocks_ != nullptr) {
    LargeBlock* next = large_blocks_->next;
    ::operator delete(large_blocks_);
    large_blocks_ = next;
  }
}

void* NodeArena::Allocate(std::size_t bytes) {
  void* block = TryAllocate(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* NodeArena::TryAllocate(std::size_t bytes) {
  const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
  if (rounded > kMaxPooledBytes) {
    LargeBlock* large = nullptr;
    for (SpareBlock** at = &spare_large_; *at != nullptr; at = &(*at)->next) {
      if ((*at)->bytes == bytes) {
        large = reinterpret_cast<LargeBlock*>(*at);
        *at = (*at)->next;
        break;
      }
    }
    if (large == nullptr) {
      large = static_cast<LargeBlock*>(::operator new(bytes + sizeof(LargeBlock), std::nothrow));
      if (large == nullptr) return nullptr;
      if (!FitsArenaBits(reinterpret_cast<char*>(large) + sizeof(LargeBlock) + bytes - 1)) {
        ::operator delete(large);
        return nullptr;
      }
    }
    bytes_in_use_ += AllocatorChunkBytes(bytes + sizeof(LargeBlock));
    large->prev = nullptr;
    large->next = large_blocks_;
    if (large_blocks_ != nullptr) large_blocks_->prev = large;
    large_blocks_ = large;
    return large + 1;
  }
  void*& head = free_lists_[rounded / kGrain];
  if (head != nullptr) {
    bytes_in_use_ += rounded;
    void* block = head;
    std::memcpy(&head, block, sizeof(void*));
    return block;
  }
  if (slab_left_ < rounded) {
    // Slabs double up to kMaxSlabBytes, so that small trees stay small. The
    // unused tail of the old slab is given up.
    if (slabs_.size() == slabs_.capacity()) {
      try {
        slabs_.reserve(std::max<std::size_t>(16, 2 * slabs_.size()));
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    char* slab = nullptr;
    if (next_slab_bytes_ == kMaxSlabBytes) {
      if (!ahead_) {
        try {
          ahead_ = std::make_unique<SlabAhead>();
        } catch (...) {  // std::system_error, or std::bad_alloc: no thread then
        }
      }
      if (ahead_) slab = ahead_->Take();
    }
    if (slab == nullptr) slab = NewSlab(next_slab_bytes_);
    if (slab == nullptr) return nullptr;
    slabs_.emplace_back(slab, FreeSlab{next_slab_bytes_});
    slab_cursor_ = slabs_.back().get();
    slab_left_ = next_slab_bytes_;
    next_slab_bytes_ = std::min(next_slab_bytes_ * 2, kMaxSlabBytes);
  }
  bytes_in_use_ += rounded;
  void* block = slab_cursor_;
  slab_cursor_ += rounded;
  slab_left_ -= rounded;
  return block;
}

bool NodeArena::Reserve(std::size_t bytes) {
  void* block = TryAllocate(bytes);
  if (block == nullptr) return false;
  auto* taken = static_cast<SpareBlock*>(block);
  taken->next = reserving_;
  taken->bytes = bytes;
  reserving_ = taken;
  return true;
}

void NodeArena::KeepReserved() {
  while (reserving_ != nullptr) {
    SpareBlock* block = reserving_;
    reserving_ = block->next;
    const std::size_t bytes = block->bytes;
    const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
    if (rounded <= kMaxPooledBytes) {
      Release(block, bytes);
      continue;
    }
    // Out of the list of blocks in use, onto the spares, under its header.
    LargeBlock* large = reinterpret_cast<LargeBlock*>(block) - 1;
    if (large->prev != nullptr) {
      large->prev->next = large->next;
    } else {
      large_blocks_ = large->next;
    }
    if (large->next != nullptr) large->next->prev = large->prev;
    bytes_in_use_ -= AllocatorChunkBytes(bytes + sizeof(LargeBlock));
    auto* spare = reinterpret_cast<SpareBlock*>(large);
    spare->next = spare_large_;
    spare->bytes = bytes;
    spare_large_ = spare;
  }
}

void NodeArena::DropSpares() {
  while (spare_large_ != nullptr) {
    SpareBlock* next = spare_large_->next;
    ::operator delete(spare_large_);
    spare_large_ = next;
  }
}

void NodeArena::Release(void* block, std::size_t bytes) {
  const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
  if (rounded > kMaxPooledBytes) {
    bytes_in_use_ -= AllocatorChunkBytes(bytes + sizeof(LargeBlock));
    LargeBlock* large = static_cast<LargeBlock*>(block) - 1;
    if (large->prev != nullptr) {
      large->prev->next = large->next;
    } else {
      large_blocks_ = large->next;
    }
    if (large->next != nullptr) large->next->prev = large->prev;
    ::operator delete(large);
    return;
  }
  bytes_in_use_ -= rounded;
  // The free list is threaded through the released blocks themselves.
  void*& head = free_lists_[rounded / kGrain];
  std::memcpy(block, &head, sizeof(void*));
  head = block;
}

// ==== Hashed children ====

// Every probe lands on a random slot, so a big table sits on huge pages.
SlotArray TryNewSlots(std::size_t capacity) {
  const std::size_t bytes = capacity * sizeof(HashSlot);
  void* memory = AllocateLarge(bytes);
  if (memory == nullptr) return SlotArray();
  // An array of kHugePageBytes or more is mapped, and starts zeroed:
  // clearing it again would be one more pass over megabytes at each growth.
  if (bytes < kHugePageBytes) std::memset(memory, 0, bytes);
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
  SlotArray fresh = TryNewSlots(capacity);
  if (!fresh) return false;
  // Homes ascend with the hash, so reading the old array in order writes
  // the new one nearly in order too.
  ChildProbe::MoveAll(table->slots.get(), table->capacity, fresh.get(), capacity);
  table->capacity = capacity;
  table->slots = std::move(fresh);
  return true;
}

std::size_t HashProbe(const HashedChildren* table, uint32_t hash, std::string_view segment) {
  return ChildProbe::Probe(table->slots.get(), table->capacity, HomeSlot(hash, table->capacity),
                           [hash, segment](const HashSlot& slot) {
                             return slot.hash() == hash && SameSegment(slot.node(), segment);
                           });
}

void HashErase(HashedChildren* table, const segmentNode* child) {
  const std::size_t capacity = table->capacity;
  const std::size_t hole = ChildProbe::Probe(
      table->slots.get(), capacity, HomeSlot(SlotHash(child->segment()), capacity),
      [child](const HashSlot& slot) { return slot.node() == child; });
  ChildProbe::EraseAt(table->slots.get(), capacity, hole);
}

void HashChildren(const HashedChildren* table, std::vector<segmentNode*>* out) {
  for (std::size_t i = 0; i < table->capacity; ++i) {
    segmentNode* node = table->slots[i].node();
    if (node != nullptr) out->push_back(node);
  }
}

// ==== Ordered child blocks ====

namespace {

void InsertInBlock(ChildBlock* block, std::size_t pos, segmentNode* child) {
  std::memmove(block->items + pos + 1, block->items + pos,
               (block->count - pos) * sizeof(segmentNode*));
  block->items[pos] = child;
  ++block->count;
  if (pos == 0) RefreshFirstKey(block);
}

// The position of the first child >= segment (whose KeyOf is key) in block.
std::size_t LowerBoundInBlock(const ChildBlock* block, const SegmentKey& key,
                              std::string_view segment) {
  std::size_t lo = 0;
  std::size_t count = block->count;
  while (count > 0) {
    const std::size_t half = count / 2;
    if (SegmentLessKeyed(block->items[lo + half], key, segment)) {
      lo += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return lo;
}

// Appends block b+1 to block b and drops it.
void MergeWithNext(std::vector<ChildBlock*>* blocks, std::size_t b) {
  ChildBlock* block = (*blocks)[b];
  ChildBlock* next = (*blocks)[b + 1];
  std::memcpy(block->items + block->count, next->items, next->count * sizeof(segmentNode*));
  block->count += next->count;
  delete next;
  blocks->erase(blocks->begin() + static_cast<std::ptrdiff_t>(b) + 1);
}

}  // namespace

BlockPosition OrderedLowerBound(const std::vector<ChildBlock*>& blocks, std::string_view segment) {
  const SegmentKey key = KeyOf(segment);
  std::size_t lo = 0;
  std::size_t hi = blocks.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const ChildBlock* block = blocks[mid];
    // Whether the block's first child is <= segment; its kept key settles
    // that without the node unless the keys are equal.
    const bool at_or_before = block->first_key != key ? block->first_key < key
                                                      : block->items[0]->segment() <= segment;
    if (at_or_before) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const std::size_t b = lo == 0 ? 0 : lo - 1;
  return {b, LowerBoundInBlock(blocks[b], key, segment)};
}

namespace {

// Whether block's first child is <= segment, whose KeyOf is key; its kept
// key settles that without the node unless the keys are equal.
bool FirstAtOrBefore(const ChildBlock* block, const SegmentKey& key, std::string_view segment) {
  return block->first_key != key ? block->first_key < key
                                 : block->items[0]->segment() <= segment;
}

// The place OrderedLowerBound gives segment, found next to a finger: the
// block of a finger is segment's when its first child is <= segment and
// the next block's is not (the one block OrderedLowerBound picks), and
// within it, the finger's position is the lower bound when the child
// before it is less than segment and the one at it is not. *hit is the
// finger used. False when no finger's block is segment's.
bool PlaceByFinger(const std::vector<ChildBlock*>& blocks, const OrderedFingers& fingers,
                   const SegmentKey& key, std::string_view segment, BlockPosition* at,
                   std::size_t* hit) {
  for (std::size_t f = 0; f < OrderedFingers::kCount; ++f) {
    const BlockPosition finger = fingers.at[f];
    if (finger.block >= blocks.size()) continue;
    const ChildBlock* block = blocks[finger.block];
    if (finger.block > 0 && !FirstAtOrBefore(block, key, segment)) continue;
    if (finger.block + 1 < blocks.size() &&
        FirstAtOrBefore(blocks[finger.block + 1], key, segment)) {
      continue;
    }
    std::size_t pos = std::min(finger.pos, block->count);
    const bool after_previous = pos == 0 || SegmentLessKeyed(block->items[pos - 1], key, segment);
    const bool before_current =
        pos == block->count || !SegmentLessKeyed(block->items[pos], key, segment);
    if (!after_previous || !before_current) pos = LowerBoundInBlock(block, key, segment);
    *at = {finger.block, pos};
    *hit = f;
    return true;
  }
  return false;
}

}  // namespace

void OrderedInsert(std::vector<ChildBlock*>* blocks, segmentNode* child, void** spare,
                   OrderedFingers* fingers) {
  BlockPosition at;
  std::size_t finger = 0;
  if (fingers == nullptr) {
    at = OrderedLowerBound(*blocks, child->segment());
  } else {
    const std::string_view segment = child->segment();
    const SegmentKey key = KeyOf(segment);
    if (!PlaceByFinger(*blocks, *fingers, key, segment, &at, &finger)) {
      at = OrderedLowerBound(*blocks, segment);
      finger = fingers->next;
      fingers->next = (fingers->next + 1) % OrderedFingers::kCount;
    }
    // The next key of an ascending run goes just past this one. Should
    // the insert below move child elsewhere, the check above finds out.
    fingers->at[finger] = {at.block, at.pos + 1};
  }
  ChildBlock* block = (*blocks)[at.block];
  if (block->count < kBlockCapacity) {
    InsertInBlock(block, at.pos, child);
    return;
  }
  // A full block first passes one child to a neighbour with room, so that
  // blocks stay nearly full under inserts in any order; only when both
  // neighbours are full is it split.
  ChildBlock* next = at.block + 1 < blocks->size() ? (*blocks)[at.block + 1] : nullptr;
  ChildBlock* prev = at.block > 0 ? (*blocks)[at.block - 1] : nullptr;
  if (next != nullptr && next->count < kBlockCapacity) {
    if (at.pos == block->count) {
      InsertInBlock(next, 0, child);
    } else {
      InsertInBlock(next, 0, block->items[block->count - 1]);
      --block->count;
      InsertInBlock(block, at.pos, child);
    }
    return;
  }
  if (prev != nullptr && prev->count < kBlockCapacity && at.pos > 0) {
    prev->items[prev->count++] = block->items[0];
    std::memmove(block->items, block->items + 1, (block->count - 1) * sizeof(segmentNode*));
    --block->count;
    InsertInBlock(block, at.pos - 1, child);
    RefreshFirstKey(block);
    return;
  }
  ChildBlock* fresh;
  if (*spare != nullptr) {
    fresh = new (*spare) ChildBlock;
    *spare = nullptr;
  } else {
    fresh = new ChildBlock;
  }
  try {
    blocks->insert(blocks->begin() + static_cast<std::ptrdiff_t>(at.block) + 1, fresh);
  } catch (const std::bad_alloc&) {
    delete fresh;
    throw;
  }
  if (at.pos == block->count) {
    // Appending past a full block, as ascending inserts do: start a new
    // block rather than leave two half-full ones behind.
    InsertInBlock(fresh, 0, child);
    return;
  }
  const std::size_t half = kBlockCapacity / 2;
  std::memcpy(fresh->items, block->items + half, (block->count - half) * sizeof(segmentNode*));
  fresh->count = block->count - half;
  block->count = half;
  RefreshFirstKey(fresh);
  if (at.pos <= half) {
    InsertInBlock(block, at.pos, child);
  } else {
    InsertInBlock(fresh, at.pos - half, child);
  }
}

void OrderedErase(std::vector<ChildBlock*>* blocks, const segmentNode* child) {
  const BlockPosition at = OrderedLowerBound(*blocks, child->segment());
  ChildBlock* block = (*blocks)[at.block];
  assert(at.pos < block->count && block->items[at.pos] == child);
  std::memmove(block->items + at.pos, block->items + at.pos + 1,
               (block->count - at.pos - 1) * sizeof(segmentNode*));
  --block->count;
  if (at.pos == 0) RefreshFirstKey(block);
  const std::size_t b = at.block;
  if (block->count == 0) {
    delete block;
    blocks->erase(blocks->begin() + static_cast<std::ptrdiff_t>(b));
    return;
  }
  // Merging neighbours that together fill at most half a block keeps blocks
  // from thinning out under deletions.
  if (b + 1 < blocks->size() && block->count + (*blocks)[b + 1]->count <= kBlockCapacity / 2) {
    MergeWithNext(blocks, b);
  } else if (b > 0 && (*blocks)[b - 1]->count + block->count <= kBlockCapacity / 2) {
    MergeWithNext(blocks, b - 1);
  }
}

void FreeBlocks(std::vector<ChildBlock*>* blocks) {
  for (ChildBlock* block : *blocks) delete block;
  blocks->clear();
  blocks->shrink_to_fit();
}

// ==== Sorting a deferred table ====

namespace {

// Tables with at least this many children are sorted by several threads;
// below it starting threads costs more than it saves.
constexpr std::size_t kParallelSortMin = 1 << 16;
constexpr unsigned kMaxSortThreads = 8;

// A child with its segment's first 16 bytes as a big-endian number, padded
// with zero bytes. Comparing two such numbers orders two segments exactly
// as their bytes do unless the numbers are equal; only then are the nodes
// read. Sorting these records touches no node, where sorting the child
// pointers would miss the cache on nearly every comparison.
struct SortRecord {
  uint64_t high;
  uint64_t low;
  segmentNode* node;
};

uint64_t BigEndianWord(std::string_view bytes) {
  unsigned char buffer[8] = {0};
  std::memcpy(buffer, bytes.data(), std::min<std::size_t>(bytes.size(), 8));
  uint64_t word = 0;
  for (unsigned char b : buffer) word = (word << 8) | b;
  return word;
}

void FillSortKey(SortRecord* record) {
  const std::string_view segment = record->node->segment();
  record->high = BigEndianWord(segment);
  record->low = segment.size() > 8 ? BigEndianWord(segment.substr(8)) : 0;
}

bool RecordLess(const SortRecord& a, const SortRecord& b) {
  if (a.high != b.high) return a.high < b.high;
  if (a.low != b.low) return a.low < b.low;
  return a.node->segment() < b.node->segment();
}

// Fills the keys of records [begin, end) and sorts them. The nodes are
// fetched ahead of use, so that their cache misses overlap.
void FillAndSort(SortRecord* begin, SortRecord* end) {
  constexpr std::ptrdiff_t kAhead = 16;
  const std::ptrdiff_t n = end - begin;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(begin[i + kAhead].node + 1);
    FillSortKey(begin + i);
  }
  std::sort(begin, end, RecordLess);
}

// Runs task(0) .. task(count - 1), task(0) on this thread and each other
// one on a thread of its own; a task whose thread cannot be started runs
// here instead.
void RunParallel(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> here = {0};
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(task, i);
    } catch (const std::system_error&) {
      here.push_back(i);
    }
  }
  for (std::size_t i : here) task(i);
  for (std::thread& thread : threads) thread.join();
}

// The children of a large table are sorted a range of segments (a bucket)
// at a time, each bucket by one thread: records take 24 bytes a child, and
// made for all children at once they would add a third to the tree's memory
// at the end of a bulk load, the peak of an open. kBucketChildren is about
// the size of a bucket, so that the threads' records together stay a few
// megabytes (eight threads with buckets of 2^17 children held 24 MiB above
// the tree at the end of an open of ten million keys); a table of more than
// kMaxBuckets of them gets larger buckets.
constexpr std::size_t kBucketChildren = std::size_t{1} << 15;
constexpr std::size_t kMaxBuckets = 255;
constexpr std::size_t kSamplesPerBucket = 32;

segmentNode*& ItemAt(std::vector<ChildBlock*>* blocks, std::size_t at) {
  return (*blocks)[at / kBlockCapacity]->items[at % kBlockCapacity];
}

// Sorts the children at positions [begin, end) of the blocks, which hold
// them in any order.
void SortBlockRange(std::vector<ChildBlock*>* blocks, std::size_t begin, std::size_t end) {
  const std::size_t n = end - begin;
  if (n == 0) return;
  // A bucket's records take megabytes: mapped apart (see AllocateLarge),
  // they go back to the system at once instead of staying in a thread's
  // heap.
  auto* records = static_cast<SortRecord*>(AllocateLarge(n * sizeof(SortRecord)));
  if (records == nullptr) throw std::bad_alloc();
  for (std::size_t i = 0; i < n; ++i) records[i] = {0, 0, ItemAt(blocks, begin + i)};
  FillAndSort(records, records + n);
  for (std::size_t i = 0; i < n; ++i) ItemAt(blocks, begin + i) = records[i].node;
  FreeLarge(records, n * sizeof(SortRecord));
}

// buckets - 1 records that cut the table's children into buckets of about
// equal size, ascending: those of a sample taken at even steps through the
// slots, which hashing has put in no order of their segments.
std::vector<SortRecord> BucketSplitters(const HashedChildren& table, std::size_t buckets) {
  const std::size_t wanted = buckets * kSamplesPerBucket;
  std::vector<SortRecord> samples;
  samples.reserve(wanted);
  for (std::size_t j = 0; j < wanted; ++j) {
    for (std::size_t i = table.capacity * j / wanted; i < table.capacity; ++i) {
      if (segmentNode* node = table.slots[i].node()) {
        samples.push_back({0, 0, node});
        FillSortKey(&samples.back());
        break;
      }
    }
  }
  std::sort(samples.begin(), samples.end(), RecordLess);
  std::vector<SortRecord> splitters;
  for (std::size_t b = 1; b < buckets && !samples.empty(); ++b) {
    splitters.push_back(samples[samples.size() * b / buckets]);
  }
  return splitters;
}

}  // namespace

// A large table is sorted by parts threads in three steps: each finds the
// bucket (a range of segments, see kBucketChildren) of the children of one
// range of slots; each then writes those children's pointers into the
// blocks, bucket after bucket, at the places that the counts give them;
// and each sorts, one after another, its share of the buckets in place.
// Segments are distinct, so the order does not depend on the threads.
void SortIntoBlocks(const HashedChildren& table, std::vector<ChildBlock*>* blocks) {
  assert(blocks->empty());
  const std::size_t n = table.count;
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts =
      n >= kParallelSortMin ? std::min(hardware, kMaxSortThreads) : 1;
  const std::size_t buckets =
      parts == 1 ? 1 : std::min(kMaxBuckets, (n + kBucketChildren - 1) / kBucketChildren);

  blocks->reserve((n + kBlockCapacity - 1) / kBlockCapacity);
  for (std::size_t at = 0; at < n; at += kBlockCapacity) {
    auto* block = new ChildBlock;
    block->count = std::min(kBlockCapacity, n - at);
    blocks->push_back(block);
  }

  std::vector<std::size_t> slot_bounds(parts + 1);
  for (std::size_t t = 0; t <= parts; ++t) slot_bounds[t] = table.capacity * t / parts;
  const std::vector<SortRecord> splitters =
      buckets > 1 ? BucketSplitters(table, buckets) : std::vector<SortRecord>();
  // By slot: the bucket of its child (when there are buckets).
  std::unique_ptr<uint8_t[]> bucket_of(buckets > 1 ? new uint8_t[table.capacity] : nullptr);
  // counts[t * buckets + b]: the children of bucket b in slot range t.
  std::vector<std::size_t> counts(parts * buckets, 0);
  RunParallel(parts, [&](std::size_t t) {
    constexpr std::size_t kAhead = 16;
    const std::size_t end = slot_bounds[t + 1];
    for (std::size_t i = slot_bounds[t]; i < end; ++i) {
      segmentNode* node = table.slots[i].node();
      if (node == nullptr) continue;
      std::size_t b = 0;
      if (buckets > 1) {
        if (i + kAhead < end) {
          if (const segmentNode* ahead = table.slots[i + kAhead].node()) {
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 1);
          }
        }
        SortRecord record{0, 0, node};
        FillSortKey(&record);
        b = static_cast<std::size_t>(
            std::upper_bound(splitters.begin(), splitters.end(), record, RecordLess) -
            splitters.begin());
        bucket_of[i] = static_cast<uint8_t>(b);
      }
      ++counts[t * buckets + b];
    }
  });

  // Bucket b takes positions [bucket_bounds[b], bucket_bounds[b + 1]), slot
  // range t its part of them from next[t * buckets + b] on.
  std::vector<std::size_t> bucket_bounds(buckets + 1, 0);
  std::vector<std::size_t> next(parts * buckets);
  std::size_t at = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    bucket_bounds[b] = at;
    for (std::size_t t = 0; t < parts; ++t) {
      next[t * buckets + b] = at;
      at += counts[t * buckets + b];
    }
  }
  bucket_bounds[buckets] = at;
  assert(at == n);
  RunParallel(parts, [&](std::size_t t) {
    for (std::size_t i = slot_bounds[t]; i < slot_bounds[t + 1]; ++i) {
      segmentNode* node = table.slots[i].node();
      if (node == nullptr) continue;
      const std::size_t b = buckets > 1 ? bucket_of[i] : 0;
      ItemAt(blocks, next[t * buckets + b]++) = node;
    }
  });
  bucket_of.reset();

  RunParallel(std::min(parts, buckets), [&](std::size_t t) {
    for (std::size_t b = t; b < buckets; b += parts) {
      SortBlockRange(blocks, bucket_bounds[b], bucket_bounds[b + 1]);
    }
  });
  for (ChildBlock* block : *blocks) RefreshFirstKey(block);
}

}  // namespace db
