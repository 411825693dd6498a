// The nodes of the key index and the table of children each node keeps.
//
// A node is one heap block: a fixed header followed by its segment's bytes,
// so a key's bytes are held once, spread over the nodes of its path.
//
// Children are kept in ascending byte order of their segments, so a walk
// never sorts and a search among siblings finds where a segment would sit.
// The table takes the smallest form that serves the number of children:
// none, one child pointer kept in the node itself, a small sorted array
// (searched by bisection), or, past kSmallMax children, an open-addressing
// hash table for lookups beside an ordered list of blocks for walks and
// searches. Flat keys all hang under the root, so that last form must serve
// millions of siblings with one hash probe per lookup.
//
// Keeping that order costs an insert a bisection whose every step reads a
// sibling node, mostly a cache miss. A writer that adds many children at
// once (rebuilding the tree from the log) can defer it: while the arena's
// deferral is on, a table of the hashed form keeps only its hash part, and
// OrderDeferredTables later sorts each such table once. Lookups, additions
// and removals work on a table without order; cursors need the order.
//
// The pieces live beside this file: the arena that nodes and small arrays
// come from (db/node_arena.h), the hash part of the hashed form
// (db/hashed_children.h, which also gives SegmentHash), its ordered blocks
// (db/child_blocks.h) and the one-off sort of a deferred table
// (db/child_sort.h). This file picks the form and keeps the parts in step.
//
// A table owns its arrays, blocks and slots; the nodes it points to are
// owned by the tree, which releases them with FreeNode. Nothing here locks:
// the tree's lock guards every node and table, and the arena is used only
// by writers.
#ifndef QUILLON_DB_CHILD_TABLE_H_
#define QUILLON_DB_CHILD_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "db/hashed_children.h"
#include "db/node_arena.h"
#include "db/types.h"

namespace db {

struct SmallChildren;
struct LargeChildren;

namespace child_table_internal {
enum class Form : uint8_t { kNone, kSingle, kSmall, kLarge };
}  // namespace child_table_internal

// One node of the tree. Allocated only by NewNode, released only by
// FreeNode; its segment's bytes follow the header in the same block.
struct segmentNode {
  IndexEntry leaf;
  // The children; which member is live is told by form. Touched only by the
  // functions below.
  union {
    segmentNode* single;
    SmallChildren* small;
    LargeChildren* large;
  } children{nullptr};
  // Segments longer than 4 GiB - 1 bytes are not supported; keys reach the
  // tree from log records whose key length field is far shorter.
  uint32_t segment_size = 0;
  child_table_internal::Form form = child_table_internal::Form::kNone;
  bool has_leaf = false;

  std::string_view segment() const {
    return {reinterpret_cast<const char*>(this + 1), segment_size};
  }
  bool HasChildren() const { return form != child_table_internal::Form::kNone; }
};

// A node with a copy of segment, no entry and no children.
segmentNode* NewNode(std::string_view segment, NodeArena* arena);

// Releases a node that has no children left.
void FreeNode(segmentNode* node, NodeArena* arena);

// The child of parent whose segment is exactly segment, or nullptr.
segmentNode* FindChild(const segmentNode* parent, std::string_view segment);

// Starts bringing into the cache what a lookup of segment among parent's
// children reads first, for a lookup soon after; changes nothing.
void PrefetchChild(const segmentNode* parent, std::string_view segment);

// Adds child under parent; no child with the same segment may be there.
void AddChild(segmentNode* parent, segmentNode* child, NodeArena* arena);

// The child of parent whose segment is exactly segment, made (with no entry
// and no children) and added when there is none; *added tells which. One
// hash probe serves both the lookup and the addition.
segmentNode* FindOrAddChild(segmentNode* parent, std::string_view segment, NodeArena* arena,
                            bool* added);

// Builds the ordered part of every table that lost it while the arena
// deferred order, sorting each table's children once. The deferral itself
// is left as it is. A table of very many children is sorted by several
// threads, into the same order.
void OrderDeferredTables(NodeArena* arena);

// Takes child, which must be a child of parent, out of parent's table. The
// child itself is not released.
void RemoveChild(segmentNode* parent, const segmentNode* child, NodeArena* arena);

// Moves every child of parent to the end of *out (in no particular order)
// and leaves parent without children.
void TakeChildren(segmentNode* parent, std::vector<segmentNode*>* out,
                  NodeArena* arena);

// Releases every hashed table of the tree, leaving every node that pointed
// to one dangling: only for a tree being torn down, whose nodes and small
// arrays then go with the arena. Nodes are trivially destructible, so none
// needs to be visited.
void ForgetAllTables(NodeArena* arena);

// A position among the children of one node, in ascending segment order.
// Valid while the node's table is not changed. The node's table must have
// its order (no table does once OrderDeferredTables has run).
class ChildCursor {
 public:
  // The first child of parent.
  static ChildCursor First(const segmentNode* parent);
  // The first child of parent whose segment is >= segment in byte order.
  static ChildCursor LowerBound(const segmentNode* parent, std::string_view segment);

  // The child at this position, or nullptr past the last one.
  const segmentNode* Current() const { return pos_ < count_ ? items_[pos_] : nullptr; }
  void Next();

 private:
  ChildCursor() = default;

  const LargeChildren* large_ = nullptr;  // Set for the block form only.
  std::size_t block_ = 0;
  segmentNode* const* items_ = nullptr;
  std::size_t count_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace db

#endif  // QUILLON_DB_CHILD_TABLE_H_
