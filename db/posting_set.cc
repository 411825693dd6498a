#include "db/posting_set.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace db {

namespace {

// The smallest table of a power-of-two size that holds n ids at a load of
// at most a half.
uint32_t TableCapacityFor(uint32_t n, uint32_t min) {
  return std::max(min, std::bit_ceil(2 * n));
}

}  // namespace

PostingSet& PostingSet::operator=(PostingSet&& other) noexcept {
  if (this != &other) {
    Free();
    word_ = other.word_;
    other.word_ = 0;
  }
  return *this;
}

void PostingSet::Free() {
  if (word_ != 0 && !Inline()) ::operator delete(block());
  word_ = 0;
}

PostingSet::Block* PostingSet::NewBlock(uint32_t capacity) {
  auto* b = static_cast<Block*>(::operator new(BlockBytes(capacity)));
  b->size = 0;
  b->capacity = capacity;
  return b;
}

PostingSet PostingSet::FromSorted(const uint32_t* ids, std::size_t n) {
  PostingSet set;
  if (n == 0) return set;
  const auto count = static_cast<uint32_t>(n);
  const uint32_t max_id = ids[n - 1];
  uint32_t capacity;
  if (count <= kInlineMax) {
    capacity = 0;
  } else if (count <= kMaxSorted) {
    capacity = std::max(2 * kInlineMax, std::bit_ceil(count));
  } else if (uint64_t{max_id / 64 + 1} * 64 <= uint64_t{count} * kDenseRatio) {
    capacity = kBitmapFlag | (max_id / 64 + 1);
  } else {
    capacity = TableCapacityFor(count, kMinTable);
  }
  set.Rebuild(std::vector<uint32_t>(ids, ids + n), capacity);
  return set;
}

bool PostingSet::Insert(uint32_t id) {
  if (word_ == 0) {
    if (id < kInlineLimit) {
      word_ = InlineWord(id, id);
    } else {
      Rebuild({id}, 2 * kInlineMax);
    }
    return true;
  }
  if (Inline()) return InlineInsert(id);
  const uint32_t capacity = block()->capacity;
  if (IsBitmap(capacity)) return BitmapInsert(id);
  if (IsHashed(capacity)) return TableInsert(id);
  return SortedInsert(id);
}

bool PostingSet::Erase(uint32_t id) {
  if (word_ == 0) return false;
  if (Inline()) return InlineErase(id);
  const uint32_t capacity = block()->capacity;
  if (IsBitmap(capacity)) return BitmapErase(id);
  if (IsHashed(capacity)) return TableErase(id);
  return SortedErase(id);
}

bool PostingSet::InlineInsert(uint32_t id) {
  const uint32_t low = InlineLow();
  const uint32_t high = InlineHigh();
  if (id == low || id == high) return false;
  if (low == high) {
    // The lower of the two is at most low, so it fits inline.
    word_ = InlineWord(std::min(low, id), std::max(low, id));
    return true;
  }
  std::vector<uint32_t> ids = {low, high, id};
  std::sort(ids.begin(), ids.end());
  Rebuild(ids, 2 * kInlineMax);
  return true;
}

bool PostingSet::InlineErase(uint32_t id) {
  const uint32_t low = InlineLow();
  const uint32_t high = InlineHigh();
  if (id != low && id != high) return false;
  if (low == high) {
    word_ = 0;
    return true;
  }
  const uint32_t kept = id == low ? high : low;
  if (kept < kInlineLimit) {
    word_ = InlineWord(kept, kept);
  } else {
    Rebuild({kept}, 2 * kInlineMax);
  }
  return true;
}

bool PostingSet::SortedInsert(uint32_t id) {
  Block* b = block();
  uint32_t* ids = b->ids();
  uint32_t* pos = std::lower_bound(ids, ids + b->size, id);
  if (pos != ids + b->size && *pos == id) return false;
  if (b->size == b->capacity) {
    if (b->size == kMaxSorted) {
      const uint32_t max_id = std::max(id, ids[b->size - 1]);
      if (uint64_t{max_id / 64 + 1} * 64 <= uint64_t{b->size + 1} * kDenseRatio) {
        Reshape(kBitmapFlag | (max_id / 64 + 1));
        return BitmapInsert(id);
      }
      Reshape(kMinTable);
      TableInsertNew(block(), id);
      return true;
    }
    const std::ptrdiff_t at = pos - ids;
    Reshape(2 * b->capacity);
    b = block();
    ids = b->ids();
    pos = ids + at;
  }
  std::memmove(pos + 1, pos, static_cast<std::size_t>(ids + b->size - pos) * sizeof(uint32_t));
  *pos = id;
  ++b->size;
  return true;
}

bool PostingSet::SortedErase(uint32_t id) {
  Block* b = block();
  uint32_t* ids = b->ids();
  uint32_t* pos = std::lower_bound(ids, ids + b->size, id);
  if (pos == ids + b->size || *pos != id) return false;
  std::memmove(pos, pos + 1, static_cast<std::size_t>(ids + b->size - pos - 1) * sizeof(uint32_t));
  --b->size;
  // Back inline once that holds the rest; an id too large to be inline
  // keeps the array.
  if (b->size <= kInlineMax && (b->size == 0 || ids[0] < kInlineLimit)) Reshape(0);
  return true;
}

bool PostingSet::TableInsert(uint32_t id) {
  Block* b = block();
  const uint32_t* slots = b->ids();
  const std::size_t at = Table::Probe(slots, b->capacity, Home(id, b->capacity),
                                      [id](uint32_t slot) { return slot == id; });
  if (slots[at] == id) return false;
  // Grow at a load of 3/4, where linear probing is still short; a set
  // that has become dense turns into a bitmap instead.
  if ((b->size + 1) * 4 > b->capacity * 3) {
    const uint32_t max_id = std::max(id, MaxId());
    if (uint64_t{max_id / 64 + 1} * 64 <= uint64_t{b->size + 1} * kDenseRatio) {
      Reshape(kBitmapFlag | (max_id / 64 + 1));
      return BitmapInsert(id);
    }
    Reshape(2 * b->capacity);
  }
  TableInsertNew(block(), id);
  return true;
}

bool PostingSet::TableErase(uint32_t id) {
  Block* b = block();
  uint32_t* slots = b->ids();
  const uint32_t capacity = b->capacity;
  const std::size_t hole =
      Table::Probe(slots, capacity, Home(id, capacity), [id](uint32_t slot) { return slot == id; });
  if (slots[hole] != id) return false;
  Table::EraseAt(slots, capacity, hole);
  --b->size;
  // Shrinking waits for well below the growth points, so that ids going
  // in and out around one size do not relayout the set each time.
  if (b->size <= kMaxSorted / 2) {
    Reshape(kMaxSorted);
  } else if (b->size * 8 < capacity && capacity > kMinTable) {
    Reshape(capacity / 2);
  }
  return true;
}

void PostingSet::TableInsertNew(Block* b, uint32_t id) {
  uint32_t* slots = b->ids();
  slots[Table::FirstEmpty(slots, b->capacity, Home(id, b->capacity))] = id;
  ++b->size;
}

bool PostingSet::BitmapInsert(uint32_t id) {
  Block* b = block();
  const uint32_t w = id / 64;
  const uint32_t words = b->capacity & ~kBitmapFlag;
  if (w >= words) {
    // Ids beyond the bitmap: grow it by half at least, so that a replay
    // handing out ascending ids reallocates it only now and then; a set
    // that would become sparse turns back into a table.
    const uint32_t grown = std::max(w + 1, words + words / 2);
    if (uint64_t{grown} * 64 > uint64_t{b->size + 1} * kSparseRatio) {
      Reshape(TableCapacityFor(b->size + 1, kMinTable));
      TableInsertNew(block(), id);
      return true;
    }
    Block* bigger = NewBlock(kBitmapFlag | grown);
    bigger->size = b->size;
    std::copy(b->bits(), b->bits() + words, bigger->bits());
    std::fill(bigger->bits() + words, bigger->bits() + grown, 0);
    ::operator delete(b);
    word_ = reinterpret_cast<uintptr_t>(bigger);
    b = bigger;
  }
  uint64_t& word = b->bits()[w];
  const uint64_t bit = uint64_t{1} << (id % 64);
  if ((word & bit) != 0) return false;
  word |= bit;
  ++b->size;
  return true;
}

bool PostingSet::BitmapErase(uint32_t id) {
  Block* b = block();
  const uint32_t w = id / 64;
  const uint32_t words = b->capacity & ~kBitmapFlag;
  const uint64_t bit = uint64_t{1} << (id % 64);
  if (w >= words || (b->bits()[w] & bit) == 0) return false;
  b->bits()[w] &= ~bit;
  --b->size;
  if (b->size <= kMaxSorted / 2) {
    Reshape(kMaxSorted);
  } else if (uint64_t{b->size} * kSparseRatio < uint64_t{words} * 64) {
    Reshape(TableCapacityFor(b->size, kMinTable));
  }
  return true;
}

uint32_t PostingSet::MaxId() const {
  uint32_t max_id = 0;
  ForEach([&max_id](uint32_t id) { max_id = std::max(max_id, id); });
  return max_id;
}

void PostingSet::Rebuild(const std::vector<uint32_t>& ids, uint32_t capacity) {
  if (capacity == 0) {
    if (ids.empty()) {
      Free();
      return;
    }
    if (ids.size() <= kInlineMax && ids.front() < kInlineLimit) {
      Free();
      word_ = InlineWord(ids.front(), ids.back());
      return;
    }
    capacity = 2 * kInlineMax;
  }
  // The new block is made before the old one goes, so that a failed
  // allocation leaves the set as it was.
  Block* b = NewBlock(capacity);
  if (IsBitmap(capacity)) {
    uint64_t* bits = b->bits();
    std::fill(bits, bits + (capacity & ~kBitmapFlag), 0);
    for (uint32_t id : ids) bits[id / 64] |= uint64_t{1} << (id % 64);
    b->size = static_cast<uint32_t>(ids.size());
  } else if (IsHashed(capacity)) {
    std::fill(b->ids(), b->ids() + capacity, kEmptySlot);
    for (uint32_t id : ids) TableInsertNew(b, id);
  } else {
    std::copy(ids.begin(), ids.end(), b->ids());
    b->size = static_cast<uint32_t>(ids.size());
  }
  Free();
  word_ = reinterpret_cast<uintptr_t>(b);
}

void PostingSet::Reshape(uint32_t capacity) {
  std::vector<uint32_t> ids;
  ids.reserve(size());
  ForEach([&ids](uint32_t id) { ids.push_back(id); });
  if (!IsBitmap(capacity) && !IsHashed(capacity) && layout() == Layout::kHashed) {
    std::sort(ids.begin(), ids.end());
  }
  Rebuild(ids, capacity);
}

std::size_t PostingSet::HeapBytes() const {
  return word_ == 0 || Inline() ? 0 : BlockBytes(block()->capacity);
}

PostingSet::Layout PostingSet::layout() const {
  if (word_ == 0 || Inline()) return Layout::kInline;
  const uint32_t capacity = block()->capacity;
  if (IsBitmap(capacity)) return Layout::kBitmap;
  return IsHashed(capacity) ? Layout::kHashed : Layout::kSorted;
}

}  // namespace db
