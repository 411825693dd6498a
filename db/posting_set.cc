#include "db/posting_set.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace db {

namespace {

// The bytes of the longest varint of a 32-bit gap.
constexpr std::size_t kMaxGapBytes = 5;

// Writes gap as a varint at out and returns its bytes.
std::size_t PutGap(uint8_t* out, uint32_t gap) {
  std::size_t n = 0;
  while (gap >= 0x80) {
    out[n++] = static_cast<uint8_t>(gap | 0x80);
    gap >>= 7;
  }
  out[n++] = static_cast<uint8_t>(gap);
  return n;
}

// Replaces the count bytes of *bytes at at with the n bytes of with. Room
// is made first, so that a failed allocation changes nothing.
void ReplaceBytes(std::vector<uint8_t>* bytes, std::size_t at, std::size_t count,
                  const uint8_t* with, std::size_t n) {
  const std::size_t size = bytes->size();
  if (n > count) {
    const std::size_t grown = size + (n - count);
    if (grown > bytes->capacity()) bytes->reserve(std::max(grown, 2 * bytes->capacity()));
    bytes->resize(grown);
    std::memmove(bytes->data() + at + n, bytes->data() + at + count, size - at - count);
  } else if (n < count) {
    std::memmove(bytes->data() + at + n, bytes->data() + at + count, size - at - count);
    bytes->resize(size - (count - n));
  }
  if (n != 0) std::memcpy(bytes->data() + at, with, n);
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
  if (word_ != 0 && !Inline()) {
    Block* b = block();
    if (IsPacked(b->capacity)) b->chunks()->~Chunks();
    ::operator delete(b);
  }
  word_ = 0;
}

PostingSet::Block* PostingSet::NewBlock(uint32_t capacity) {
  auto* b = static_cast<Block*>(::operator new(BlockBytes(capacity)));
  b->size = 0;
  b->capacity = capacity;
  if (IsPacked(capacity)) new (b + 1) Chunks();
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
  } else if (Dense(count, max_id)) {
    capacity = kBitmapFlag | (max_id / 64 + 1);
  } else {
    capacity = kPackedTag;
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
  if (IsPacked(capacity)) return PackedInsert(id);
  return SortedInsert(id);
}

bool PostingSet::Erase(uint32_t id) {
  if (word_ == 0) return false;
  if (Inline()) return InlineErase(id);
  const uint32_t capacity = block()->capacity;
  if (IsBitmap(capacity)) return BitmapErase(id);
  if (IsPacked(capacity)) return PackedErase(id);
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
      if (Dense(b->size + 1, max_id)) {
        Reshape(kBitmapFlag | (max_id / 64 + 1));
        return BitmapInsert(id);
      }
      Reshape(kPackedTag);
      return PackedInsert(id);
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

bool PostingSet::PackedInsert(uint32_t id) {
  Block* b = block();
  Chunks& chunks = *b->chunks();
  const uint32_t max_id = std::max(id, chunks.back().last);
  if (Dense(b->size + 1, max_id)) {
    Reshape(kBitmapFlag | (max_id / 64 + 1));
    return BitmapInsert(id);
  }
  // Past every id: appended to the last chunk, as a replay's ascending ids
  // are, unless it is full; a chunk that fills up gives back what its
  // bytes did not use.
  Chunk& last = chunks.back();
  if (id > last.last && last.count < kChunkIds) {
    uint8_t bytes[kMaxGapBytes];
    ReplaceBytes(&last.gaps, last.gaps.size(), 0, bytes, PutGap(bytes, id - last.last));
    last.last = id;
    if (++last.count == kChunkIds) last.gaps.shrink_to_fit();
    ++b->size;
    return true;
  }
  // The last chunk whose first id is at most id, or the first chunk.
  const auto after = std::upper_bound(chunks.begin(), chunks.end(), id,
                                      [](uint32_t v, const Chunk& c) { return v < c.first; });
  const std::size_t c = after == chunks.begin() ? 0 : static_cast<std::size_t>(after - chunks.begin()) - 1;
  Chunk& chunk = chunks[c];
  if (id == chunk.first || id == chunk.last) return false;
  const bool last_chunk = c + 1 == chunks.size();
  if (id > chunk.last && (last_chunk || id < chunks[c + 1].first)) {
    // Past every id of its chunk: appended, as a replay's ascending ids
    // are; a chunk that fills up gives back what its bytes did not use.
    if (chunk.count < kChunkIds) {
      std::vector<uint8_t>& gaps = chunk.gaps;
      uint8_t bytes[kMaxGapBytes];
      ReplaceBytes(&gaps, gaps.size(), 0, bytes, PutGap(bytes, id - chunk.last));
      chunk.last = id;
      if (++chunk.count == kChunkIds) gaps.shrink_to_fit();
    } else {
      chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(c + 1), Chunk{id, id, 1, {}});
    }
    ++b->size;
    return true;
  }
  // Before or inside a chunk with room: the gap that id falls into is
  // written as two.
  if (chunk.count < kChunkIds) {
    std::vector<uint8_t>& gaps = chunk.gaps;
    if (id < chunk.first) {
      uint8_t bytes[kMaxGapBytes];
      ReplaceBytes(&gaps, 0, 0, bytes, PutGap(bytes, chunk.first - id));
      chunk.first = id;
    } else {
      const uint8_t* p = gaps.data();
      uint32_t prev = chunk.first;
      for (;;) {
        const uint8_t* at = p;
        const uint32_t next = prev + ReadGap(&p);
        if (next == id) return false;
        if (next > id) {
          uint8_t bytes[2 * kMaxGapBytes];
          const std::size_t n = PutGap(bytes, id - prev);
          const std::size_t m = PutGap(bytes + n, next - id);
          ReplaceBytes(&gaps, static_cast<std::size_t>(at - gaps.data()),
                       static_cast<std::size_t>(p - at), bytes, n + m);
          break;
        }
        prev = next;
      }
    }
    ++chunk.count;
    ++b->size;
    return true;
  }
  // A full chunk is written again with id, in two halves. The new chunks
  // are made before any change, so that a failed allocation leaves the set
  // as it was.
  uint32_t ids[kChunkIds + 1];
  uint32_t n = 0;
  bool present = false;
  ForEachIdOf(chunk, [&](uint32_t kept) {
    if (n == 0 || ids[n - 1] < id) {
      if (kept == id) present = true;
      if (id < kept) ids[n++] = id;
    }
    ids[n++] = kept;
  });
  if (present) return false;
  if (n == kChunkIds) ids[n++] = id;  // (id is past every id here)
  Chunk low = MakeChunk(ids, n / 2);
  Chunk high = MakeChunk(ids + n / 2, n - n / 2);
  chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(c + 1), std::move(high));
  chunks[c] = std::move(low);
  ++b->size;
  return true;
}

bool PostingSet::PackedErase(uint32_t id) {
  Block* b = block();
  Chunks& chunks = *b->chunks();
  const auto after = std::upper_bound(chunks.begin(), chunks.end(), id,
                                      [](uint32_t v, const Chunk& c) { return v < c.first; });
  if (after == chunks.begin()) return false;
  const std::size_t c = static_cast<std::size_t>(after - chunks.begin()) - 1;
  Chunk& chunk = chunks[c];
  if (id > chunk.last) return false;
  // The id's gap and the next one are written as one (never longer than
  // the two), so that an erase allocates nothing.
  std::vector<uint8_t>& gaps = chunk.gaps;
  std::size_t left = 0;  // the ids left in chunk c, 0 when it went
  if (chunk.count == 1) {
    if (id != chunk.first) return false;
    chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
  } else if (id == chunk.first) {
    const uint8_t* p = gaps.data();
    chunk.first += ReadGap(&p);
    ReplaceBytes(&gaps, 0, static_cast<std::size_t>(p - gaps.data()), nullptr, 0);
    left = --chunk.count;
  } else {
    const uint8_t* p = gaps.data();
    const uint8_t* const end = gaps.data() + gaps.size();
    uint32_t prev = chunk.first;
    for (;;) {
      const uint8_t* at = p;
      const uint32_t gap = ReadGap(&p);
      if (prev + gap > id) return false;
      if (prev + gap < id) {
        prev += gap;
        continue;
      }
      uint8_t bytes[kMaxGapBytes];
      std::size_t n = 0;
      if (p == end) {
        chunk.last = prev;
      } else {
        n = PutGap(bytes, gap + ReadGap(&p));
      }
      ReplaceBytes(&gaps, static_cast<std::size_t>(at - gaps.data()),
                   static_cast<std::size_t>(p - at), bytes, n);
      break;
    }
    left = --chunk.count;
  }
  --b->size;
  if (b->size <= kMaxSorted / 2) {
    Reshape(kMaxSorted);
    return true;
  }
  // Chunks that erases have thinned are joined with the next one, so that
  // their headers stay few next to their ids. Joining is only for size:
  // when memory runs out for it, the chunks stay as they are.
  if (left != 0 && left < kChunkIds / 4 && c + 1 < chunks.size() &&
      left + chunks[c + 1].count <= kChunkIds) {
    try {
      uint32_t joined[kChunkIds];
      uint32_t m = 0;
      ForEachIdOf(chunks[c], [&](uint32_t kept) { joined[m++] = kept; });
      ForEachIdOf(chunks[c + 1], [&](uint32_t kept) { joined[m++] = kept; });
      Chunk both = MakeChunk(joined, m);
      chunks[c] = std::move(both);
      chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c + 1));
    } catch (const std::bad_alloc&) {
    }
  }
  return true;
}

PostingSet::Chunk PostingSet::MakeChunk(const uint32_t* ids, uint32_t n) {
  Chunk chunk{ids[0], ids[n - 1], n, {}};
  chunk.gaps.reserve(n - 1);
  uint8_t bytes[kMaxGapBytes];
  for (uint32_t i = 1; i < n; ++i) {
    const std::size_t size = PutGap(bytes, ids[i] - ids[i - 1]);
    chunk.gaps.insert(chunk.gaps.end(), bytes, bytes + size);
  }
  return chunk;
}

bool PostingSet::BitmapInsert(uint32_t id) {
  Block* b = block();
  const uint32_t w = id / 64;
  const uint32_t words = b->capacity & ~kBitmapFlag;
  if (w >= words) {
    // Ids beyond the bitmap: grow it by half at least, so that a replay
    // handing out ascending ids reallocates it only now and then; a set
    // that would become sparse turns back into chunks of gaps.
    const uint32_t grown = std::max(w + 1, words + words / 2);
    if (uint64_t{grown} * 64 > uint64_t{b->size + 1} * kSparseRatio) {
      Reshape(kPackedTag);
      return PackedInsert(id);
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
    Reshape(kPackedTag);
  }
  return true;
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
  } else if (IsPacked(capacity)) {
    try {
      Chunks& chunks = *b->chunks();
      chunks.reserve((ids.size() + kChunkIds - 1) / kChunkIds);
      for (std::size_t at = 0; at < ids.size(); at += kChunkIds) {
        const auto n = static_cast<uint32_t>(std::min<std::size_t>(kChunkIds, ids.size() - at));
        chunks.push_back(MakeChunk(ids.data() + at, n));
      }
    } catch (...) {
      b->chunks()->~Chunks();
      ::operator delete(b);
      throw;
    }
    b->size = static_cast<uint32_t>(ids.size());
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
  Rebuild(ids, capacity);
}

std::size_t PostingSet::HeapBytes() const {
  if (word_ == 0 || Inline()) return 0;
  const Block* b = block();
  std::size_t bytes = BlockBytes(b->capacity);
  if (IsPacked(b->capacity)) {
    bytes += b->chunks()->capacity() * sizeof(Chunk);
    for (const Chunk& chunk : *b->chunks()) bytes += chunk.gaps.capacity();
  }
  return bytes;
}

PostingSet::Layout PostingSet::layout() const {
  if (word_ == 0 || Inline()) return Layout::kInline;
  const uint32_t capacity = block()->capacity;
  if (IsBitmap(capacity)) return Layout::kBitmap;
  return IsPacked(capacity) ? Layout::kPacked : Layout::kSorted;
}

}  // namespace db
