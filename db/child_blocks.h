// The ordered part of a node's table of many children: its children in
// ascending byte order of their segments, in a list of blocks of up to
// kBlockCapacity pointers, none of them empty. Walks and seeks read it;
// the hash part (db/hashed_children.h) serves lookups.
//
// The list owns its blocks (FreeBlocks releases them), not the nodes they
// point to. Nothing here locks: any number of threads may read at once while
// none changes the list; changes need the tree's writer lock.
#ifndef QUILLON_DB_CHILD_BLOCKS_H_
#define QUILLON_DB_CHILD_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "db/child_table.h"

namespace db {

// Child pointers per block. Big enough that the list of blocks of a million
// children is short (and a search among blocks reads only their kept keys,
// not nodes), small enough that an insert's memmove stays a few hundred
// bytes.
constexpr std::size_t kBlockCapacity = 256;

// A segment's first 16 bytes as two big-endian numbers, padded with zero
// bytes. When the keys of two segments differ, they order the segments as
// their bytes do; only equal keys leave the order to the bytes themselves
// (segments that share 16 bytes, or differ only in trailing zero bytes).
// Comparing keys needs no call and, for a key kept aside, no node.
struct SegmentKey {
  uint64_t high;
  uint64_t low;

  friend bool operator==(const SegmentKey&, const SegmentKey&) = default;
  bool operator<(const SegmentKey& other) const {
    return high != other.high ? high < other.high : low < other.low;
  }
};

inline SegmentKey KeyOf(std::string_view segment) {
  const char* p = segment.data();
  const std::size_t n = segment.size();
  auto load64 = [](const char* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof(v));
    return __builtin_bswap64(v);
  };
  auto load32 = [](const char* at) {
    uint32_t v;
    std::memcpy(&v, at, sizeof(v));
    return static_cast<uint64_t>(__builtin_bswap32(v));
  };
  // Loads that overlap at the end cover a short tail; the bytes they repeat
  // are shifted out.
  if (n >= 16) return {load64(p), load64(p + 8)};
  if (n >= 8) {
    const uint64_t low = n == 8 ? 0 : load64(p + n - 8) << (8 * (16 - n));
    return {load64(p), low};
  }
  if (n >= 4) {
    const uint64_t tail = (load32(p + n - 4) << (8 * (8 - n))) & 0xffffffffu;
    return {(load32(p) << 32) | tail, 0};
  }
  uint64_t high = 0;
  for (std::size_t i = 0; i < n; ++i) {
    high |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (56 - 8 * i);
  }
  return {high, 0};
}

struct ChildBlock {
  std::size_t count = 0;
  // KeyOf the first child's segment, so that a search among blocks reads
  // no node. Whoever fills a block sets it (RefreshFirstKey); the functions
  // below keep it.
  SegmentKey first_key{0, 0};
  segmentNode* items[kBlockCapacity];
};

inline void RefreshFirstKey(ChildBlock* block) {
  if (block->count > 0) block->first_key = KeyOf(block->items[0]->segment());
}

inline bool SegmentLess(const segmentNode* node, std::string_view segment) {
  return node->segment() < segment;
}

// Whether node's segment is less than segment, whose KeyOf is key.
inline bool SegmentLessKeyed(const segmentNode* node, const SegmentKey& key,
                             std::string_view segment) {
  const SegmentKey node_key = KeyOf(node->segment());
  if (node_key != key) return node_key < key;
  return node->segment() < segment;
}

struct BlockPosition {
  std::size_t block;
  std::size_t pos;  // May equal the block's count: past its last child.
};

// The position of the first child >= segment within the last block whose
// first child is <= segment (or within the first block). blocks must not be
// empty.
BlockPosition OrderedLowerBound(const std::vector<ChildBlock*>& blocks, std::string_view segment);

// Puts child, whose segment none of the list has, in its place. blocks must
// not be empty.
void OrderedInsert(std::vector<ChildBlock*>* blocks, segmentNode* child);

// Takes child, which must be in the list, out of it.
void OrderedErase(std::vector<ChildBlock*>* blocks, const segmentNode* child);

// Releases every block and the list's own storage.
void FreeBlocks(std::vector<ChildBlock*>* blocks);

}  // namespace db

#endif  // QUILLON_DB_CHILD_BLOCKS_H_
