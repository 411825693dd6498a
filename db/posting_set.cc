#include "db/posting_set.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace db {

namespace {

// The smallest table of a power-of-two size that holds n ids at a load of
// at most a half.
uint32_t TableCapacityFor(uint32_t n, uint32_t min) {
  return std::max(min, std::bit_ceil(2 * n));
}

}  // namespace

void PostingSet::InsertSorted(const uint32_t* ids, uint32_t n) {
  // Ascending ids land at the end of a sorted array and in order in a
  // bitmap, so one Insert each costs little in every layout.
  for (uint32_t i = 0; i < n; ++i) Insert(ids[i]);
}

PostingSet::PostingSet(PostingSet&& other) noexcept
    : size_(other.size_), capacity_(other.capacity_) {
  std::memcpy(&u_, &other.u_, sizeof(u_));
  other.size_ = 0;
  other.capacity_ = 0;
}

PostingSet& PostingSet::operator=(PostingSet&& other) noexcept {
  if (this != &other) {
    Free();
    size_ = other.size_;
    capacity_ = other.capacity_;
    std::memcpy(&u_, &other.u_, sizeof(u_));
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

void PostingSet::Free() {
  if (Bitmap()) {
    delete[] u_.bits;
  } else if (capacity_ != 0) {
    delete[] u_.heap;
  }
}

bool PostingSet::Insert(uint32_t id) {
  if (Bitmap()) return BitmapInsert(id);
  if (Hashed()) return TableInsert(id);
  uint32_t* ids = Sorted();
  uint32_t* pos = std::lower_bound(ids, ids + size_, id);
  if (pos != ids + size_ && *pos == id) return false;
  if (size_ == SortedCapacity()) {
    if (size_ == kMaxSorted) {
      const uint32_t max_id = std::max(id, ids[size_ - 1]);
      if (uint64_t{max_id / 64 + 1} * 64 <= uint64_t{size_ + 1} * kDenseRatio) {
        Reshape(kBitmapFlag | (max_id / 64 + 1));
        return BitmapInsert(id);
      }
      Reshape(kMinTable);
      TableInsertNew(id);
      return true;
    }
    const std::ptrdiff_t at = pos - ids;
    Reshape(capacity_ == 0 ? 2 * kInline : 2 * capacity_);
    ids = Sorted();
    pos = ids + at;
  }
  std::memmove(pos + 1, pos, static_cast<std::size_t>(ids + size_ - pos) * sizeof(uint32_t));
  *pos = id;
  ++size_;
  return true;
}

bool PostingSet::Erase(uint32_t id) {
  if (Bitmap()) return BitmapErase(id);
  if (Hashed()) return TableErase(id);
  uint32_t* ids = Sorted();
  uint32_t* pos = std::lower_bound(ids, ids + size_, id);
  if (pos == ids + size_ || *pos != id) return false;
  std::memmove(pos, pos + 1, static_cast<std::size_t>(ids + size_ - pos - 1) * sizeof(uint32_t));
  --size_;
  if (capacity_ != 0 && size_ <= kInline) Reshape(0);
  return true;
}

bool PostingSet::TableInsert(uint32_t id) {
  const uint32_t mask = capacity_ - 1;
  for (uint32_t i = Home(id); u_.heap[i] != kEmptySlot; i = (i + 1) & mask) {
    if (u_.heap[i] == id) return false;
  }
  // Grow at a load of 3/4, where linear probing is still short; a set
  // that has become dense turns into a bitmap instead.
  if ((size_ + 1) * 4 > capacity_ * 3) {
    const uint32_t max_id = std::max(id, MaxId());
    if (uint64_t{max_id / 64 + 1} * 64 <= uint64_t{size_ + 1} * kDenseRatio) {
      Reshape(kBitmapFlag | (max_id / 64 + 1));
      return BitmapInsert(id);
    }
    Reshape(2 * capacity_);
  }
  TableInsertNew(id);
  return true;
}

bool PostingSet::TableErase(uint32_t id) {
  uint32_t* slots = u_.heap;
  const uint32_t mask = capacity_ - 1;
  uint32_t hole = Home(id);
  while (slots[hole] != id) {
    if (slots[hole] == kEmptySlot) return false;
    hole = (hole + 1) & mask;
  }
  // Backward-shift deletion: pull later ids of the probe run into the hole
  // unless their home slot lies cyclically in (hole, j], so that no lookup
  // ever stops early and no tombstones pile up.
  for (uint32_t j = (hole + 1) & mask; slots[j] != kEmptySlot; j = (j + 1) & mask) {
    const uint32_t home = Home(slots[j]);
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      slots[hole] = slots[j];
      hole = j;
    }
  }
  slots[hole] = kEmptySlot;
  --size_;
  // Shrinking waits for well below the growth points, so that ids going
  // in and out around one size do not relayout the set each time.
  if (size_ <= kMaxSorted / 2) {
    Reshape(kMaxSorted);
  } else if (size_ * 8 < capacity_ && capacity_ > kMinTable) {
    Reshape(capacity_ / 2);
  }
  return true;
}

void PostingSet::TableInsertNew(uint32_t id) {
  const uint32_t mask = capacity_ - 1;
  uint32_t i = Home(id);
  while (u_.heap[i] != kEmptySlot) i = (i + 1) & mask;
  u_.heap[i] = id;
  ++size_;
}

bool PostingSet::BitmapInsert(uint32_t id) {
  const uint32_t w = id / 64;
  if (w >= Words()) {
    // Ids beyond the bitmap: grow it by half at least, so that a replay
    // handing out ascending ids reallocates it only now and then; a set
    // that would become sparse turns back into a table.
    const uint32_t words = std::max(w + 1, Words() + Words() / 2);
    if (uint64_t{words} * 64 > uint64_t{size_ + 1} * kSparseRatio) {
      Reshape(TableCapacityFor(size_ + 1, kMinTable));
      TableInsertNew(id);
      return true;
    }
    uint64_t* bits = new uint64_t[words];
    std::copy(u_.bits, u_.bits + Words(), bits);
    std::fill(bits + Words(), bits + words, 0);
    delete[] u_.bits;
    u_.bits = bits;
    capacity_ = kBitmapFlag | words;
  }
  const uint64_t bit = uint64_t{1} << (id % 64);
  if ((u_.bits[w] & bit) != 0) return false;
  u_.bits[w] |= bit;
  ++size_;
  return true;
}

bool PostingSet::BitmapErase(uint32_t id) {
  const uint32_t w = id / 64;
  const uint64_t bit = uint64_t{1} << (id % 64);
  if (w >= Words() || (u_.bits[w] & bit) == 0) return false;
  u_.bits[w] &= ~bit;
  --size_;
  if (size_ <= kMaxSorted / 2) {
    Reshape(kMaxSorted);
  } else if (uint64_t{size_} * kSparseRatio < uint64_t{Words()} * 64) {
    Reshape(TableCapacityFor(size_, kMinTable));
  }
  return true;
}

uint32_t PostingSet::MaxId() const {
  uint32_t max_id = 0;
  ForEach([&max_id](uint32_t id) { max_id = std::max(max_id, id); });
  return max_id;
}

void PostingSet::Reshape(uint32_t capacity) {
  std::vector<uint32_t> ids;
  ids.reserve(size_);
  ForEach([&ids](uint32_t id) { ids.push_back(id); });
  Free();
  capacity_ = capacity;
  if (capacity == 0) {
    std::copy(ids.begin(), ids.end(), u_.inline_ids);
  } else if (Bitmap()) {
    u_.bits = new uint64_t[Words()]();
    for (uint32_t id : ids) u_.bits[id / 64] |= uint64_t{1} << (id % 64);
  } else if (!Hashed()) {
    std::sort(ids.begin(), ids.end());
    u_.heap = new uint32_t[capacity];
    std::copy(ids.begin(), ids.end(), u_.heap);
  } else {
    u_.heap = new uint32_t[capacity];
    std::fill(u_.heap, u_.heap + capacity, kEmptySlot);
    size_ = 0;
    for (uint32_t id : ids) TableInsertNew(id);
  }
}

std::size_t PostingSet::HeapBytes() const {
  return Bitmap() ? std::size_t{Words()} * sizeof(uint64_t) : capacity_ * sizeof(uint32_t);
}

PostingSet::Layout PostingSet::layout() const {
  if (Bitmap()) return Layout::kBitmap;
  if (Hashed()) return Layout::kHashed;
  return capacity_ == 0 ? Layout::kInline : Layout::kSorted;
}

}  // namespace db
