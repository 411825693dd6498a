// PostingSet: the set of 32-bit key ids listed under one value token.
//
// Most tokens name a single key (a record number), a few name a large share
// of all keys ("name", "true"), so the layout follows the size and density:
// up to two ids inline, up to kMaxSorted in a sorted array, beyond that an
// open-addressing hash table with linear probing, and, once the ids are
// dense (at least one in kDenseRatio of the ids below the largest), a
// bitmap. The key dictionary hands out small dense ids, so the tokens that
// most keys share end up as bitmaps: an eighth of a byte per possible id,
// and inserts of ascending ids (a replay of the log) touch memory in order.
// Insert and Erase are O(1) in every layout but the sorted array (at most
// kMaxSorted ids moved).
//
// Thread-safety: none; the owner's lock covers it. Const methods may run
// concurrently with each other.
#ifndef QUILLON_DB_POSTING_SET_H_
#define QUILLON_DB_POSTING_SET_H_

#include <bit>
#include <cstddef>
#include <cstdint>

#include "util/hash.h"

namespace db {

class PostingSet {
 public:
  PostingSet() : u_{} {}
  PostingSet(PostingSet&& other) noexcept;
  PostingSet& operator=(PostingSet&& other) noexcept;
  PostingSet(const PostingSet&) = delete;
  PostingSet& operator=(const PostingSet&) = delete;
  ~PostingSet() { Free(); }

  uint32_t size() const { return size_; }

  // False when id was already there.
  bool Insert(uint32_t id);

  // False when id was not there.
  bool Erase(uint32_t id);
  // Inserts n ids given in strictly ascending order, none of them there
  // yet, as a load of a saved set does.
  void InsertSorted(const uint32_t* ids, uint32_t n);

  // Calls fn(id) for every id: ascending, except in the hash table layout.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    if (Bitmap()) {
      const uint32_t words = Words();
      for (uint32_t w = 0; w < words; ++w) {
        for (uint64_t word = u_.bits[w]; word != 0; word &= word - 1) {
          fn(w * 64 + static_cast<uint32_t>(std::countr_zero(word)));
        }
      }
    } else if (Hashed()) {
      for (uint32_t i = 0; i < capacity_; ++i) {
        if (u_.heap[i] != kEmptySlot) fn(u_.heap[i]);
      }
    } else {
      const uint32_t* ids = capacity_ == 0 ? u_.inline_ids : u_.heap;
      for (uint32_t i = 0; i < size_; ++i) fn(ids[i]);
    }
  }

  std::size_t HeapBytes() const;

  // The layout in use, for tests.
  enum class Layout { kInline, kSorted, kHashed, kBitmap };
  Layout layout() const;

 private:
  static constexpr uint32_t kInline = 2;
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

  // The layout is told by capacity_: 0 inline; up to kMaxSorted a sorted
  // heap array; kBitmapFlag | words a bitmap of that many 64-bit words;
  // otherwise a hash table whose size is a power of two.
  bool Bitmap() const { return (capacity_ & kBitmapFlag) != 0; }
  uint32_t Words() const { return capacity_ & ~kBitmapFlag; }
  bool Hashed() const { return !Bitmap() && capacity_ > kMaxSorted; }
  uint32_t SortedCapacity() const { return capacity_ == 0 ? kInline : capacity_; }
  uint32_t* Sorted() { return capacity_ == 0 ? u_.inline_ids : u_.heap; }

  // The top bits of HashInteger, so that the dense, sequential ids that
  // the key dictionary hands out spread evenly.
  uint32_t Home(uint32_t id) const {
    return static_cast<uint32_t>(HashInteger(id) >>
                                 (64 - std::countr_zero(capacity_)));
  }

  bool TableInsert(uint32_t id);
  bool TableErase(uint32_t id);
  // Puts an id known to be absent into the table, which has room.
  void TableInsertNew(uint32_t id);
  bool BitmapInsert(uint32_t id);
  bool BitmapErase(uint32_t id);
  uint32_t MaxId() const;

  // Moves every id into the layout that capacity names.
  void Reshape(uint32_t capacity);
  void Free();

  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  union {
    uint32_t inline_ids[kInline];
    uint32_t* heap;
    uint64_t* bits;
  } u_;
};

}  // namespace db

#endif  // QUILLON_DB_POSTING_SET_H_
