// PostingSet: the set of 32-bit key ids listed under one value token.
//
// Most tokens name a single key (a record number), a few name a large share
// of all keys ("name", "true"), so the layout follows the size and density:
// up to two ids inline in the set's one word, up to kMaxSorted in a sorted
// array, beyond that an open-addressing hash table with linear probing, and,
// once the ids are dense (at least one in kDenseRatio of the ids below the
// largest), a bitmap. The key dictionary hands out small dense ids, so the
// tokens that most keys share end up as bitmaps: an eighth of a byte per
// possible id, and inserts of ascending ids (a replay of the log) touch
// memory in order. Insert and Erase are O(1) in every layout but the sorted
// array (at most kMaxSorted ids moved).
//
// The set itself is one 64-bit word, since the token dictionary holds one
// per token, millions of them, nearly all with a single id: the inline ids,
// or a pointer to a heap block that starts with the size and the layout.
//
// Thread-safety: none; the owner's lock covers it. Const methods may run
// concurrently with each other.
#ifndef QUILLON_DB_POSTING_SET_H_
#define QUILLON_DB_POSTING_SET_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/hash.h"
#include "util/open_table.h"

namespace db {

class PostingSet {
 public:
  PostingSet() = default;
  PostingSet(PostingSet&& other) noexcept : word_(other.word_) { other.word_ = 0; }
  PostingSet& operator=(PostingSet&& other) noexcept;
  PostingSet(const PostingSet&) = delete;
  PostingSet& operator=(const PostingSet&) = delete;
  ~PostingSet() { Free(); }

  // A set built from n ascending, distinct ids, in the layout that n and
  // their density call for. Throws std::bad_alloc when memory runs out.
  static PostingSet FromSorted(const uint32_t* ids, std::size_t n);

  bool empty() const { return word_ == 0; }
  uint32_t size() const {
    if (word_ == 0) return 0;
    if (Inline()) return InlineLow() == InlineHigh() ? 1 : 2;
    return block()->size;
  }

  // False when id was already there. Throws std::bad_alloc when memory
  // runs out, with the set unchanged.
  bool Insert(uint32_t id);

  // False when id was not there.
  bool Erase(uint32_t id);

  // Calls fn(id) for every id: ascending, except in the hash table layout.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    if (word_ == 0) return;
    if (Inline()) {
      fn(InlineLow());
      if (InlineHigh() != InlineLow()) fn(InlineHigh());
      return;
    }
    const Block* b = block();
    if (IsBitmap(b->capacity)) {
      const uint32_t words = b->capacity & ~kBitmapFlag;
      const uint64_t* bits = b->bits();
      for (uint32_t w = 0; w < words; ++w) {
        for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
          fn(w * 64 + static_cast<uint32_t>(std::countr_zero(word)));
        }
      }
    } else if (IsHashed(b->capacity)) {
      const uint32_t* slots = b->ids();
      for (uint32_t i = 0; i < b->capacity; ++i) {
        if (slots[i] != kEmptySlot) fn(slots[i]);
      }
    } else {
      const uint32_t* ids = b->ids();
      for (uint32_t i = 0; i < b->size; ++i) fn(ids[i]);
    }
  }

  // Calls fn(id) for every id in ascending order, in every layout (the
  // hash table's ids are copied and sorted first).
  template <typename Fn>
  void ForEachAscending(Fn&& fn) const {
    if (layout() != Layout::kHashed) {
      ForEach(fn);
      return;
    }
    std::vector<uint32_t> ids;
    ids.reserve(size());
    ForEach([&ids](uint32_t id) { ids.push_back(id); });
    std::sort(ids.begin(), ids.end());
    for (uint32_t id : ids) fn(id);
  }

  std::size_t HeapBytes() const;

  // The layout in use, for tests.
  enum class Layout { kInline, kSorted, kHashed, kBitmap };
  Layout layout() const;

 private:
  static constexpr uint32_t kInlineMax = 2;
  static constexpr uint32_t kMaxSorted = 64;
  static constexpr uint32_t kMinTable = 256;  // a power of two above kMaxSorted
  static constexpr uint32_t kEmptySlot = UINT32_MAX;
  // A hash table turns into a bitmap when the bitmap would be no larger
  // (one id in 64 of the range, 1 bit per possible id against about 32 per
  // id), and a bitmap back into a table well below that, so that ids going
  // in and out around one density do not relayout the set each time.
  static constexpr uint32_t kDenseRatio = 64;
  static constexpr uint32_t kSparseRatio = 512;
  static constexpr uint32_t kBitmapFlag = 0x80000000u;

  // The heap block of the sorted, hashed and bitmap layouts: the header,
  // then the ids or the bitmap's words. The layout is told by capacity: up
  // to kMaxSorted a sorted array; kBitmapFlag | words a bitmap of that many
  // 64-bit words; otherwise a hash table whose size is a power of two.
  struct Block {
    uint32_t size;
    uint32_t capacity;
    uint32_t* ids() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* ids() const { return reinterpret_cast<const uint32_t*>(this + 1); }
    uint64_t* bits() { return reinterpret_cast<uint64_t*>(this + 1); }
    const uint64_t* bits() const { return reinterpret_cast<const uint64_t*>(this + 1); }
  };
  static_assert(sizeof(Block) == 8);
  static bool IsBitmap(uint32_t capacity) { return (capacity & kBitmapFlag) != 0; }
  static bool IsHashed(uint32_t capacity) { return !IsBitmap(capacity) && capacity > kMaxSorted; }
  static std::size_t BlockBytes(uint32_t capacity) {
    return sizeof(Block) + (IsBitmap(capacity) ? std::size_t{capacity & ~kBitmapFlag} * 8
                                               : std::size_t{capacity} * 4);
  }

  // The word: 0 for the empty set; with the low bit set, one or two inline
  // ids, the lower one (below 2^31) in bits 1-31 and the higher in bits
  // 32-63 (both the same id for a set of one); otherwise the block's
  // address, which is 8-aligned.
  static constexpr uint32_t kInlineLimit = 0x80000000u;
  bool Inline() const { return (word_ & 1) != 0; }
  uint32_t InlineLow() const { return static_cast<uint32_t>(word_ >> 1) & (kInlineLimit - 1); }
  uint32_t InlineHigh() const { return static_cast<uint32_t>(word_ >> 32); }
  static uint64_t InlineWord(uint32_t low, uint32_t high) {
    return 1 | (uint64_t{low} << 1) | (uint64_t{high} << 32);
  }
  Block* block() const { return reinterpret_cast<Block*>(static_cast<uintptr_t>(word_)); }
  static Block* NewBlock(uint32_t capacity);

  // The top bits of HashInteger, so that the dense, sequential ids that
  // the key dictionary hands out spread evenly.
  static uint32_t Home(uint32_t id, uint32_t capacity) {
    return static_cast<uint32_t>(HashInteger(id) >> (64 - std::countr_zero(capacity)));
  }
  // The hash table layout's slots: the ids themselves, kEmptySlot for none.
  struct IdSlots {
    using Slot = uint32_t;
    static constexpr bool kPowerOfTwo = true;
    bool IsEmpty(uint32_t slot) const { return slot == kEmptySlot; }
    void Clear(uint32_t* slot) const { *slot = kEmptySlot; }
    std::size_t Home(uint32_t id, std::size_t capacity) const {
      return PostingSet::Home(id, static_cast<uint32_t>(capacity));
    }
  };
  using Table = OpenTable<IdSlots>;

  bool InlineInsert(uint32_t id);
  bool InlineErase(uint32_t id);
  bool SortedInsert(uint32_t id);
  bool SortedErase(uint32_t id);
  bool TableInsert(uint32_t id);
  bool TableErase(uint32_t id);
  // Puts an id known to be absent into the table, which has room.
  static void TableInsertNew(Block* b, uint32_t id);
  bool BitmapInsert(uint32_t id);
  bool BitmapErase(uint32_t id);
  uint32_t MaxId() const;

  // Replaces the set with ids (ascending unless capacity names a hash
  // table or a bitmap) in the layout that capacity names, 0 for inline
  // (which falls back to a sorted array for an id too large to be inline).
  void Rebuild(const std::vector<uint32_t>& ids, uint32_t capacity);
  // Moves every id into the layout that capacity names.
  void Reshape(uint32_t capacity);
  void Free();

  uint64_t word_ = 0;
};
static_assert(sizeof(PostingSet) == 8);

}  // namespace db

#endif  // QUILLON_DB_POSTING_SET_H_
