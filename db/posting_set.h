// PostingSet: the set of 32-bit key ids listed under one value token.
//
// Most tokens name a single key (a record number), a few name a large share
// of all keys ("name", "true"), so the layout follows the size and density:
// up to two ids inline in the set's one word, up to kMaxSorted in a sorted
// array, beyond that the gaps between the ascending ids as varints (a byte
// for most) in chunks of up to kChunkIds, and, once the ids are dense (at
// least one in kDenseRatio of the ids below the largest), a bitmap. The
// key dictionary hands out small
// dense ids, so the tokens that most keys share end up as bitmaps, and
// inserts of ascending ids (a replay of the log) append to the last chunk
// or touch the bitmap in order. An insert or erase elsewhere reads into one
// chunk (at most kChunkIds ids) and moves the bytes after its place there,
// or moves the ids of a sorted array.
//
// The set itself is one 64-bit word, since the token dictionary holds many
// of them: the inline ids, or a pointer to a heap block that starts with
// the size and the layout.
//
// Thread-safety: none; the owner's lock covers it. Const methods may run
// concurrently with each other.
#ifndef QUILLON_DB_POSTING_SET_H_
#define QUILLON_DB_POSTING_SET_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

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

  // Calls fn(id) for every id, ascending.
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
    } else if (IsPacked(b->capacity)) {
      for (const Chunk& chunk : *b->chunks()) ForEachIdOf(chunk, fn);
    } else {
      const uint32_t* ids = b->ids();
      for (uint32_t i = 0; i < b->size; ++i) fn(ids[i]);
    }
  }

  // ForEach, under the name of callers that need the ascending order.
  template <typename Fn>
  void ForEachAscending(Fn&& fn) const {
    ForEach(fn);
  }

  std::size_t HeapBytes() const;

  // The layout in use, for tests.
  enum class Layout { kInline, kSorted, kPacked, kBitmap };
  Layout layout() const;

 private:
  static constexpr uint32_t kInlineMax = 2;
  static constexpr uint32_t kMaxSorted = 64;
  static constexpr uint32_t kChunkIds = 128;
  // A set turns into a bitmap when the bitmap would take at most 8 bytes
  // an id (one id in 64 of the range): more than the gaps of such ids
  // take, but a bitmap is read and changed in place, and a write that
  // touches a token of many keys stays as cheap as before. A bitmap turns
  // back into chunks of gaps well below that, so that ids going in and out
  // around one density do not relayout the set each time.
  static constexpr uint32_t kDenseRatio = 64;
  static constexpr uint32_t kSparseRatio = 512;
  static constexpr uint32_t kBitmapFlag = 0x80000000u;
  static constexpr uint32_t kPackedTag = 0x40000000u;

  // One chunk of the packed layout: its first and last ids and the gaps
  // between its ids, first to last, as varints (7 bits a byte, low first).
  struct Chunk {
    uint32_t first;
    uint32_t last;
    uint32_t count;
    std::vector<uint8_t> gaps;
  };
  using Chunks = std::vector<Chunk>;

  static uint32_t ReadGap(const uint8_t** p) {
    uint32_t gap = 0;
    int shift = 0;
    uint8_t byte;
    do {
      byte = *(*p)++;
      gap |= static_cast<uint32_t>(byte & 0x7f) << shift;
      shift += 7;
    } while ((byte & 0x80) != 0);
    return gap;
  }

  // The heap block of the sorted, packed and bitmap layouts: the header,
  // then the ids, the chunks' vector or the bitmap's words. The layout is
  // told by capacity: up to kMaxSorted a sorted array; kPackedTag the
  // chunks; kBitmapFlag | words a bitmap of that many 64-bit words.
  struct Block {
    uint32_t size;
    uint32_t capacity;
    uint32_t* ids() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* ids() const { return reinterpret_cast<const uint32_t*>(this + 1); }
    uint64_t* bits() { return reinterpret_cast<uint64_t*>(this + 1); }
    const uint64_t* bits() const { return reinterpret_cast<const uint64_t*>(this + 1); }
    Chunks* chunks() { return std::launder(reinterpret_cast<Chunks*>(this + 1)); }
    const Chunks* chunks() const { return std::launder(reinterpret_cast<const Chunks*>(this + 1)); }
  };
  static_assert(sizeof(Block) == 8);
  static_assert(alignof(Chunks) <= 8);
  static bool IsBitmap(uint32_t capacity) { return (capacity & kBitmapFlag) != 0; }
  static bool IsPacked(uint32_t capacity) { return capacity == kPackedTag; }
  static std::size_t BlockBytes(uint32_t capacity) {
    if (IsPacked(capacity)) return sizeof(Block) + sizeof(Chunks);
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

  // Whether n ids up to max_id call for a bitmap.
  static bool Dense(uint64_t n, uint32_t max_id) {
    return uint64_t{max_id / 64 + 1} * 64 <= n * kDenseRatio;
  }

  bool InlineInsert(uint32_t id);
  bool InlineErase(uint32_t id);
  bool SortedInsert(uint32_t id);
  bool SortedErase(uint32_t id);
  bool PackedInsert(uint32_t id);
  bool PackedErase(uint32_t id);
  bool BitmapInsert(uint32_t id);
  bool BitmapErase(uint32_t id);
  // Calls fn(id) for every id of chunk, ascending.
  template <typename Fn>
  static void ForEachIdOf(const Chunk& chunk, Fn&& fn) {
    uint32_t id = chunk.first;
    fn(id);
    const uint8_t* p = chunk.gaps.data();
    for (uint32_t i = 1; i < chunk.count; ++i) {
      id += ReadGap(&p);
      fn(id);
    }
  }
  // A chunk of the n ascending ids (n above 0). Throws std::bad_alloc.
  static Chunk MakeChunk(const uint32_t* ids, uint32_t n);

  // Replaces the set with ids (ascending) in the layout that capacity
  // names, 0 for inline (which falls back to a sorted array for an id too
  // large to be inline).
  void Rebuild(const std::vector<uint32_t>& ids, uint32_t capacity);
  // Moves every id into the layout that capacity names.
  void Reshape(uint32_t capacity);
  void Free();

  uint64_t word_ = 0;
};
static_assert(sizeof(PostingSet) == 8);

}  // namespace db

#endif  // QUILLON_DB_POSTING_SET_H_
