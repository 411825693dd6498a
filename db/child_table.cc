#include "db/child_table.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace db {

using child_table_internal::Form;

namespace {

// Up to this many children a node keeps a plain sorted array; one more
// turns it into the hashed form, which turns back at kSmallShrink children.
// The gap keeps a node that hovers around one size from converting on every
// change.
constexpr std::size_t kSmallMax = 32;
constexpr std::size_t kSmallShrink = 16;
// Child pointers per block of the ordered list. Big enough that the list of
// blocks of a million children is short, small enough that an insert's
// memmove stays within a few cache lines' worth of work.
constexpr std::size_t kBlockCapacity = 512;
constexpr std::size_t kMinHashCapacity = 64;

// What a general-purpose allocator takes for a request of n bytes: a word of
// bookkeeping, rounded up to 16 bytes, 32 at least. Only for estimates.
std::size_t ChunkBytes(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~15); }

bool SegmentLess(const segmentNode* node, std::string_view segment) {
  return node->segment() < segment;
}

}  // namespace

// A sorted array of up to kSmallMax child pointers, stored right after this
// header in the same block.
struct SmallChildren {
  uint32_t count;
  uint32_t capacity;

  segmentNode** items() { return reinterpret_cast<segmentNode**>(this + 1); }
  segmentNode* const* items() const { return reinterpret_cast<segmentNode* const*>(this + 1); }
};

struct ChildBlock {
  std::size_t count = 0;
  segmentNode* items[kBlockCapacity];
};

// The form for many children: a hash table (linear probing, one tag byte
// per slot, 0 for an empty slot, so most mismatches are rejected without
// touching the node) for lookups, and the children in ascending segment
// order in a list of blocks, none of them empty.
struct LargeChildren {
  std::size_t count = 0;
  std::size_t capacity = 0;
  std::unique_ptr<uint8_t[]> tags;
  std::unique_ptr<segmentNode*[]> slots;
  std::vector<ChildBlock*> blocks;

  ~LargeChildren() {
    for (ChildBlock* block : blocks) delete block;
  }

  std::size_t Footprint() const {
    return ChunkBytes(sizeof(LargeChildren)) + ChunkBytes(capacity * sizeof(uint8_t)) +
           ChunkBytes(capacity * sizeof(segmentNode*)) +
           ChunkBytes(blocks.capacity() * sizeof(ChildBlock*)) +
           blocks.size() * ChunkBytes(sizeof(ChildBlock));
  }
};

namespace {

// ---- Nodes and the small array ----

SmallChildren* NewSmall(std::size_t capacity, NodeArena* arena) {
  const std::size_t bytes = sizeof(SmallChildren) + capacity * sizeof(segmentNode*);
  auto* small = new (arena->Allocate(bytes)) SmallChildren;
  small->count = 0;
  small->capacity = static_cast<uint32_t>(capacity);
  return small;
}

void FreeSmall(SmallChildren* small, NodeArena* arena) {
  arena->Release(small, sizeof(SmallChildren) + small->capacity * sizeof(segmentNode*));
}

// A copy of small with room for capacity children.
SmallChildren* ResizeSmall(SmallChildren* small, std::size_t capacity,
                           NodeArena* arena) {
  SmallChildren* resized = NewSmall(capacity, arena);
  resized->count = small->count;
  std::memcpy(resized->items(), small->items(), small->count * sizeof(segmentNode*));
  FreeSmall(small, arena);
  return resized;
}

std::size_t SmallPosition(const SmallChildren* small, std::string_view segment) {
  return std::lower_bound(small->items(), small->items() + small->count, segment, SegmentLess) -
         small->items();
}

// ---- Hash part of the large form ----

__extension__ using Uint128 = unsigned __int128;

uint64_t HashSegment(std::string_view segment) {
  uint64_t h = std::hash<std::string_view>{}(segment);
  // A finaliser, so that the slot (high bits) and the tag (low bits) both
  // depend on every input bit whatever the library's hash is like.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Slot where a hash's probe sequence starts; capacities need not be powers
// of two, so the table grows by half and stays fuller on average.
std::size_t HomeSlot(uint64_t hash, std::size_t capacity) {
  return static_cast<std::size_t>((static_cast<Uint128>(hash) * capacity) >> 64);
}

uint8_t Tag(uint64_t hash) { return static_cast<uint8_t>(0x80 | (hash & 0x7f)); }

void HashPlace(LargeChildren* large, segmentNode* child) {
  const uint64_t hash = HashSegment(child->segment());
  std::size_t i = HomeSlot(hash, large->capacity);
  while (large->tags[i] != 0) {
    if (++i == large->capacity) i = 0;
  }
  large->tags[i] = Tag(hash);
  large->slots[i] = child;
}

void Rehash(LargeChildren* large, std::size_t capacity) {
  std::unique_ptr<uint8_t[]> old_tags = std::move(large->tags);
  std::unique_ptr<segmentNode*[]> old_slots = std::move(large->slots);
  const std::size_t old_capacity = large->capacity;
  large->capacity = capacity;
  large->tags = std::make_unique<uint8_t[]>(capacity);  // Zeroed: all slots empty.
  large->slots = std::make_unique<segmentNode*[]>(capacity);
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (old_tags[i] != 0) HashPlace(large, old_slots[i]);
  }
}

segmentNode* HashFind(const LargeChildren* large, std::string_view segment) {
  const uint64_t hash = HashSegment(segment);
  const uint8_t tag = Tag(hash);
  std::size_t i = HomeSlot(hash, large->capacity);
  for (;;) {
    const uint8_t t = large->tags[i];
    if (t == 0) return nullptr;
    if (t == tag && large->slots[i]->segment() == segment) return large->slots[i];
    if (++i == large->capacity) i = 0;
  }
}

void HashInsert(LargeChildren* large, segmentNode* child) {
  // Grow at a load of 7/8: the tags keep long probe runs cheap.
  if ((large->count + 1) * 8 > large->capacity * 7) {
    Rehash(large, std::max(kMinHashCapacity, large->capacity + large->capacity / 2));
  }
  HashPlace(large, child);
}

// Removes child by shifting later members of its probe run back, so the
// table never holds tombstones.
void HashErase(LargeChildren* large, const segmentNode* child) {
  const std::size_t capacity = large->capacity;
  std::size_t hole = HomeSlot(HashSegment(child->segment()), capacity);
  while (large->slots[hole] != child || large->tags[hole] == 0) {
    if (++hole == capacity) hole = 0;
  }
  std::size_t j = hole;
  for (;;) {
    if (++j == capacity) j = 0;
    if (large->tags[j] == 0) break;
    const std::size_t home = HomeSlot(HashSegment(large->slots[j]->segment()), capacity);
    // The member at j may fill the hole unless its home lies cyclically in
    // (hole, j], where its probe would no longer pass the hole.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    large->tags[hole] = large->tags[j];
    large->slots[hole] = large->slots[j];
    hole = j;
  }
  large->tags[hole] = 0;
  large->slots[hole] = nullptr;
}

// ---- Ordered part of the large form ----

struct BlockPosition {
  std::size_t block;
  std::size_t pos;  // May equal the block's count: past its last child.
};

// The position of the first child >= segment within the last block whose
// first child is <= segment (or within the first block).
BlockPosition OrderedLowerBound(const LargeChildren* large, std::string_view segment) {
  std::size_t lo = 0;
  std::size_t hi = large->blocks.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (large->blocks[mid]->items[0]->segment() <= segment) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const std::size_t b = lo == 0 ? 0 : lo - 1;
  const ChildBlock* block = large->blocks[b];
  const std::size_t pos =
      std::lower_bound(block->items, block->items + block->count, segment, SegmentLess) -
      block->items;
  return {b, pos};
}

void InsertInBlock(ChildBlock* block, std::size_t pos, segmentNode* child) {
  std::memmove(block->items + pos + 1, block->items + pos,
               (block->count - pos) * sizeof(segmentNode*));
  block->items[pos] = child;
  ++block->count;
}

void OrderedInsert(LargeChildren* large, segmentNode* child) {
  const BlockPosition at = OrderedLowerBound(large, child->segment());
  ChildBlock* block = large->blocks[at.block];
  if (block->count < kBlockCapacity) {
    InsertInBlock(block, at.pos, child);
    return;
  }
  // A full block first passes one child to a neighbour with room, so that
  // blocks stay nearly full under inserts in any order; only when both
  // neighbours are full is it split.
  ChildBlock* next = at.block + 1 < large->blocks.size() ? large->blocks[at.block + 1] : nullptr;
  ChildBlock* prev = at.block > 0 ? large->blocks[at.block - 1] : nullptr;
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
    return;
  }
  auto* fresh = new ChildBlock;
  large->blocks.insert(large->blocks.begin() + static_cast<std::ptrdiff_t>(at.block) + 1, fresh);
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
  if (at.pos <= half) {
    InsertInBlock(block, at.pos, child);
  } else {
    InsertInBlock(fresh, at.pos - half, child);
  }
}

// Appends block b+1 to block b and drops it.
void MergeWithNext(LargeChildren* large, std::size_t b) {
  ChildBlock* block = large->blocks[b];
  ChildBlock* next = large->blocks[b + 1];
  std::memcpy(block->items + block->count, next->items, next->count * sizeof(segmentNode*));
  block->count += next->count;
  delete next;
  large->blocks.erase(large->blocks.begin() + static_cast<std::ptrdiff_t>(b) + 1);
}

void OrderedErase(LargeChildren* large, const segmentNode* child) {
  const BlockPosition at = OrderedLowerBound(large, child->segment());
  ChildBlock* block = large->blocks[at.block];
  assert(at.pos < block->count && block->items[at.pos] == child);
  std::memmove(block->items + at.pos, block->items + at.pos + 1,
               (block->count - at.pos - 1) * sizeof(segmentNode*));
  --block->count;
  const std::size_t b = at.block;
  if (block->count == 0) {
    delete block;
    large->blocks.erase(large->blocks.begin() + static_cast<std::ptrdiff_t>(b));
    return;
  }
  // Merging neighbours that together fill at most half a block keeps blocks
  // from thinning out under deletions.
  if (b + 1 < large->blocks.size() &&
      block->count + large->blocks[b + 1]->count <= kBlockCapacity / 2) {
    MergeWithNext(large, b);
  } else if (b > 0 && large->blocks[b - 1]->count + block->count <= kBlockCapacity / 2) {
    MergeWithNext(large, b - 1);
  }
}

// ---- Conversions between forms ----

void SmallToLarge(segmentNode* parent, NodeArena* arena) {
  SmallChildren* small = parent->children.small;
  auto* large = new LargeChildren;
  auto* block = new ChildBlock;
  block->count = small->count;
  std::memcpy(block->items, small->items(), small->count * sizeof(segmentNode*));
  large->blocks.push_back(block);
  large->count = small->count;
  Rehash(large, kMinHashCapacity);
  for (std::size_t i = 0; i < block->count; ++i) HashPlace(large, block->items[i]);
  FreeSmall(small, arena);
  arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()));
  parent->children.large = large;
  parent->form = Form::kLarge;
}

void LargeToSmall(segmentNode* parent, NodeArena* arena) {
  LargeChildren* large = parent->children.large;
  SmallChildren* small = NewSmall(kSmallMax, arena);
  for (const ChildBlock* block : large->blocks) {
    std::memcpy(small->items() + small->count, block->items,
                block->count * sizeof(segmentNode*));
    small->count += static_cast<uint32_t>(block->count);
  }
  arena->AddExternal(-static_cast<std::ptrdiff_t>(large->Footprint()));
  delete large;
  parent->children.small = small;
  parent->form = Form::kSmall;
}

}  // namespace

NodeArena::NodeArena() : next_slab_bytes_(4096) {
  for (void*& head : free_lists_) head = nullptr;
}

NodeArena::~NodeArena() = default;

void* NodeArena::Allocate(std::size_t bytes) {
  const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
  if (rounded > kMaxPooledBytes) {
    bytes_in_use_ += ChunkBytes(bytes);
    return ::operator new(bytes);
  }
  bytes_in_use_ += rounded;
  void*& head = free_lists_[rounded / kGrain];
  if (head != nullptr) {
    void* block = head;
    std::memcpy(&head, block, sizeof(void*));
    return block;
  }
  if (slab_left_ < rounded) {
    // Slabs double up to 1 MiB, so that small trees stay small. The unused
    // tail of the old slab is given up.
    slabs_.push_back(std::make_unique<char[]>(next_slab_bytes_));
    slab_cursor_ = slabs_.back().get();
    slab_left_ = next_slab_bytes_;
    next_slab_bytes_ = std::min<std::size_t>(next_slab_bytes_ * 2, 1 << 20);
  }
  void* block = slab_cursor_;
  slab_cursor_ += rounded;
  slab_left_ -= rounded;
  return block;
}

void NodeArena::Release(void* block, std::size_t bytes) {
  const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
  if (rounded > kMaxPooledBytes) {
    bytes_in_use_ -= ChunkBytes(bytes);
    ::operator delete(block);
    return;
  }
  bytes_in_use_ -= rounded;
  // The free list is threaded through the released blocks themselves.
  void*& head = free_lists_[rounded / kGrain];
  std::memcpy(block, &head, sizeof(void*));
  head = block;
}

segmentNode* NewNode(std::string_view segment, NodeArena* arena) {
  const std::size_t bytes = sizeof(segmentNode) + segment.size();
  auto* node = new (arena->Allocate(bytes)) segmentNode;
  node->segment_size = static_cast<uint32_t>(segment.size());
  if (!segment.empty()) std::memcpy(node + 1, segment.data(), segment.size());
  return node;
}

void FreeNode(segmentNode* node, NodeArena* arena) {
  assert(!node->HasChildren());
  const std::size_t bytes = sizeof(segmentNode) + node->segment_size;
  node->~segmentNode();
  arena->Release(node, bytes);
}

segmentNode* FindChild(const segmentNode* parent, std::string_view segment) {
  switch (parent->form) {
    case Form::kNone:
      return nullptr;
    case Form::kSingle:
      return parent->children.single->segment() == segment ? parent->children.single : nullptr;
    case Form::kSmall: {
      const SmallChildren* small = parent->children.small;
      const std::size_t pos = SmallPosition(small, segment);
      if (pos < small->count && small->items()[pos]->segment() == segment) {
        return small->items()[pos];
      }
      return nullptr;
    }
    case Form::kLarge:
      return HashFind(parent->children.large, segment);
  }
  return nullptr;
}

void AddChild(segmentNode* parent, segmentNode* child, NodeArena* arena) {
  switch (parent->form) {
    case Form::kNone:
      parent->children.single = child;
      parent->form = Form::kSingle;
      return;
    case Form::kSingle: {
      segmentNode* other = parent->children.single;
      SmallChildren* small = NewSmall(2, arena);
      const bool child_first = child->segment() < other->segment();
      small->items()[0] = child_first ? child : other;
      small->items()[1] = child_first ? other : child;
      small->count = 2;
      parent->children.small = small;
      parent->form = Form::kSmall;
      return;
    }
    case Form::kSmall: {
      SmallChildren* small = parent->children.small;
      if (small->count == kSmallMax) {
        SmallToLarge(parent, arena);
        AddChild(parent, child, arena);  // Now the large form: no further nesting.
        return;
      }
      if (small->count == small->capacity) {
        small = ResizeSmall(small, std::min<std::size_t>(kSmallMax, small->capacity * 2),
                            arena);
        parent->children.small = small;
      }
      const std::size_t pos = SmallPosition(small, child->segment());
      std::memmove(small->items() + pos + 1, small->items() + pos,
                   (small->count - pos) * sizeof(segmentNode*));
      small->items()[pos] = child;
      ++small->count;
      return;
    }
    case Form::kLarge: {
      LargeChildren* large = parent->children.large;
      const std::size_t before = large->Footprint();
      HashInsert(large, child);
      OrderedInsert(large, child);
      ++large->count;
      arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()) -
                         static_cast<std::ptrdiff_t>(before));
      return;
    }
  }
}

void RemoveChild(segmentNode* parent, const segmentNode* child, NodeArena* arena) {
  switch (parent->form) {
    case Form::kNone:
      assert(false);
      return;
    case Form::kSingle:
      assert(parent->children.single == child);
      parent->children.single = nullptr;
      parent->form = Form::kNone;
      return;
    case Form::kSmall: {
      SmallChildren* small = parent->children.small;
      const std::size_t pos = SmallPosition(small, child->segment());
      assert(pos < small->count && small->items()[pos] == child);
      std::memmove(small->items() + pos, small->items() + pos + 1,
                   (small->count - pos - 1) * sizeof(segmentNode*));
      --small->count;
      if (small->count == 1) {
        segmentNode* last = small->items()[0];
        FreeSmall(small, arena);
        parent->children.single = last;
        parent->form = Form::kSingle;
      } else if (small->capacity > 4 && small->count * 4 <= small->capacity) {
        parent->children.small = ResizeSmall(small, small->capacity / 2, arena);
      }
      return;
    }
    case Form::kLarge: {
      LargeChildren* large = parent->children.large;
      const std::size_t before = large->Footprint();
      HashErase(large, child);
      OrderedErase(large, child);
      --large->count;
      if (large->capacity > kMinHashCapacity && large->count * 4 < large->capacity) {
        Rehash(large, std::max(kMinHashCapacity, large->count * 2));
      }
      arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()) -
                         static_cast<std::ptrdiff_t>(before));
      if (large->count <= kSmallShrink) LargeToSmall(parent, arena);
      return;
    }
  }
}

void TakeChildren(segmentNode* parent, std::vector<segmentNode*>* out,
                  NodeArena* arena) {
  switch (parent->form) {
    case Form::kNone:
      return;
    case Form::kSingle:
      out->push_back(parent->children.single);
      break;
    case Form::kSmall: {
      SmallChildren* small = parent->children.small;
      out->insert(out->end(), small->items(), small->items() + small->count);
      FreeSmall(small, arena);
      break;
    }
    case Form::kLarge: {
      LargeChildren* large = parent->children.large;
      for (const ChildBlock* block : large->blocks) {
        out->insert(out->end(), block->items, block->items + block->count);
      }
      arena->AddExternal(-static_cast<std::ptrdiff_t>(large->Footprint()));
      delete large;
      break;
    }
  }
  parent->children.single = nullptr;
  parent->form = Form::kNone;
}

ChildCursor ChildCursor::First(const segmentNode* parent) {
  return LowerBound(parent, std::string_view());
}

ChildCursor ChildCursor::LowerBound(const segmentNode* parent, std::string_view segment) {
  ChildCursor cursor;
  switch (parent->form) {
    case Form::kNone:
      break;
    case Form::kSingle:
      cursor.items_ = &parent->children.single;
      cursor.count_ = 1;
      cursor.pos_ = parent->children.single->segment() < segment ? 1 : 0;
      break;
    case Form::kSmall: {
      const SmallChildren* small = parent->children.small;
      cursor.items_ = small->items();
      cursor.count_ = small->count;
      cursor.pos_ = SmallPosition(small, segment);
      break;
    }
    case Form::kLarge: {
      const LargeChildren* large = parent->children.large;
      BlockPosition at = OrderedLowerBound(large, segment);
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
