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

#include "db/segment_node.h"

namespace db {

// Child pointers per block. Big enough that the list of blocks of a million
// children is short (and a search among blocks reads only their kept keys,
// not nodes), small enough that an insert's memmove stays a few hundred
// bytes.
constexpr std::size_t kBlockCapacity = 256;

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
// not be empty. A block the insert needs is taken from *spare when that is
// not null (and *spare set to null), else allocated; with a spare and room
// in the vector for one more block, the insert allocates nothing.
void OrderedInsert(std::vector<ChildBlock*>* blocks, segmentNode* child, void** spare);

// Takes child, which must be in the list, out of it.
void OrderedErase(std::vector<ChildBlock*>* blocks, const segmentNode* child);

// Releases every block and the list's own storage.
void FreeBlocks(std::vector<ChildBlock*>* blocks);

}  // namespace db

#endif  // QUILLON_DB_CHILD_BLOCKS_H_
