// IdList: an ascending list of distinct 32-bit ids (a token's key numbers,
// a trigram's token numbers) in the value index's read-only layout
// (db/frozen_tokens.h), read in place.
//
// A list is a varint (count << 1 | is_bitmap). A bitmap list follows it
// with the first id (varint) and one bit per id from there, low bit first.
// Any other list follows it with the number of skips (varint), the skips
// (u32 first id of a block, u32 offset of the block past the skips, for
// blocks 1 and on) and blocks of kIdListBlockIds ids, each the gaps
// between its ids as varints (block 0 starts with its first id; a later
// block's first id stands in its skip). The writer takes whichever form is
// smaller: dense lists are bitmaps, sparse ones gaps, and a skip lets one
// ask decode one block.
//
// Thread-safety: PutIdList keeps no state; an IdCursor is one thread's.
#ifndef QUILLON_DB_ID_LIST_H_
#define QUILLON_DB_ID_LIST_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/record_format.h"
#include "db/varint.h"

namespace db {

constexpr uint32_t kIdListBlockIds = 128;
constexpr std::size_t kIdListSkipBytes = 8;  // first id, block offset

// Appends the IdList of ids[0 .. n) (ascending, distinct, n above 0).
void PutIdList(const uint32_t* ids, std::size_t n, std::string* out);

// Reads one IdList in place. Every read stays inside the list's bytes;
// ids of a damaged list may come out of order or out of range, which the
// callers that index with them check.
class IdCursor {
 public:
  explicit IdCursor(std::string_view list) {
    const char* p = list.data();
    const char* const end = p + list.size();
    uint32_t head;
    if (!GetVarint(&p, end, &head)) return;
    count_ = head >> 1;
    bitmap_ = (head & 1) != 0;
    if (bitmap_) {
      if (!GetVarint(&p, end, &first_)) count_ = 0;
      data_ = p;
      end_ = end;
      return;
    }
    uint32_t skips;
    if (!GetVarint(&p, end, &skips) ||
        skips > static_cast<std::size_t>(end - p) / kIdListSkipBytes) {
      count_ = 0;
      return;
    }
    skip_count_ = skips;
    skips_ = p;
    data_ = p + std::size_t{skips} * kIdListSkipBytes;
    end_ = end;
  }

  uint32_t count() const { return count_; }

  // Appends the ids to *out, in list order.
  void AppendAll(std::vector<uint32_t>* out) const {
    if (count_ == 0) return;
    // (A damaged count is bounded by what the list's bytes can hold.)
    out->reserve(out->size() +
                 std::min<std::size_t>(count_, 8 * static_cast<std::size_t>(end_ - data_) + 1));
    if (bitmap_) {
      for (const char* p = data_; p < end_; ++p) {
        const uint32_t base = first_ + 8 * static_cast<uint32_t>(p - data_);
        for (unsigned bits = static_cast<uint8_t>(*p); bits != 0; bits &= bits - 1) {
          out->push_back(base + static_cast<uint32_t>(std::countr_zero(bits)));
        }
      }
      return;
    }
    for (uint32_t b = 0; b <= skip_count_; ++b) DecodeBlock(b, out);
  }

  // True when the list holds id, for one ask: the block id would be in is
  // walked until it passes id, with nothing kept.
  bool HoldsOnce(uint32_t id) const {
    if (count_ == 0) return false;
    if (bitmap_) return BitmapHolds(id);
    std::vector<uint32_t>* none = nullptr;
    return DecodeBlock(BlockOf(id), none, id);
  }

  // True when the list holds id. Cheapest when the ids asked for ascend:
  // a block once decoded serves the asks that fall in it.
  bool Holds(uint32_t id) {
    if (count_ == 0) return false;
    if (bitmap_) return BitmapHolds(id);
    const uint32_t lo = BlockOf(id);
    if (lo != block_) {
      block_ = lo;
      block_ids_.clear();
      DecodeBlock(lo, &block_ids_);
    }
    return std::binary_search(block_ids_.begin(), block_ids_.end(), id);
  }

  // Keeps, in order, the ids of *ids (ascending) that the list holds. A
  // list not much longer than the ids is decoded and merged with them;
  // a longer one is asked for each id (a bitmap answers at once, a skip
  // list decodes the blocks the ids fall in).
  void Intersect(std::vector<uint32_t>* ids) {
    if (!bitmap_ && count_ <= kMergeRatio * ids->size()) {
      std::vector<uint32_t> all;
      AppendAll(&all);
      const auto end =
          std::set_intersection(ids->begin(), ids->end(), all.begin(), all.end(), ids->begin());
      ids->erase(end, ids->end());
      return;
    }
    ids->erase(std::remove_if(ids->begin(), ids->end(), [&](uint32_t id) { return !Holds(id); }),
               ids->end());
  }

 private:
  static constexpr std::size_t kMergeRatio = 16;

  uint32_t SkipFirst(uint32_t s) const {
    return static_cast<uint32_t>(GetFixed(skips_ + std::size_t{s} * kIdListSkipBytes, 4));
  }

  bool BitmapHolds(uint32_t id) const {
    if (id < first_) return false;
    const uint64_t bit = id - first_;
    if (bit / 8 >= static_cast<uint64_t>(end_ - data_)) return false;
    return ((static_cast<uint8_t>(data_[bit / 8]) >> (bit % 8)) & 1) != 0;
  }

  // The last block whose first id is at most id: skips hold the first ids
  // of blocks 1 and on.
  uint32_t BlockOf(uint32_t id) const {
    uint32_t lo = 0, hi = skip_count_;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo + 1) / 2;
      if (SkipFirst(mid - 1) <= id) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return lo;
  }

  // Appends block b's ids to *out; or, with out null, walks them until
  // one reaches wanted and says whether it is wanted.
  bool DecodeBlock(uint32_t b, std::vector<uint32_t>* out, uint32_t wanted = 0) const {
    const char* p = data_;
    uint32_t id = 0;
    uint32_t left;
    if (b > 0) {
      const uint64_t offset = GetFixed(skips_ + std::size_t{b - 1} * kIdListSkipBytes + 4, 4);
      if (offset > static_cast<uint64_t>(end_ - data_)) return false;
      p += offset;
      id = SkipFirst(b - 1);
    } else if (!GetVarint(&p, end_, &id)) {
      return false;
    }
    const uint64_t before = uint64_t{b} * kIdListBlockIds + 1;
    left = kIdListBlockIds - 1;
    if (b == skip_count_) left = count_ > before ? static_cast<uint32_t>(count_ - before) : 0;
    left = std::min(left, kIdListBlockIds - 1);
    if (out == nullptr) {
      for (uint32_t gap; id < wanted && left > 0 && GetVarint(&p, end_, &gap); --left) id += gap;
      return id == wanted;
    }
    out->push_back(id);
    for (uint32_t gap; left > 0 && GetVarint(&p, end_, &gap); --left) {
      id += gap;
      out->push_back(id);
    }
    return true;
  }

  uint32_t count_ = 0;
  bool bitmap_ = false;
  uint32_t first_ = 0;  // of a bitmap
  uint32_t skip_count_ = 0;
  const char* skips_ = nullptr;
  const char* data_ = nullptr;
  const char* end_ = nullptr;
  uint32_t block_ = UINT32_MAX;  // decoded into block_ids_
  std::vector<uint32_t> block_ids_;
};

}  // namespace db

#endif  // QUILLON_DB_ID_LIST_H_
