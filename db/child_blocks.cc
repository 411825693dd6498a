#include "db/child_blocks.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

namespace db {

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

void OrderedInsert(std::vector<ChildBlock*>* blocks, segmentNode* child, void** spare) {
  const BlockPosition at = OrderedLowerBound(*blocks, child->segment());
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
  blocks->insert(blocks->begin() + static_cast<std::ptrdiff_t>(at.block) + 1, fresh);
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

}  // namespace db
