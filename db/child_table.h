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
// The pieces live beside this file: the node itself (db/segment_node.h),
// the arena that nodes and small arrays come from (db/node_arena.h), the
// hash part of the hashed form (db/hashed_children.h), its ordered blocks
// (db/child_blocks.h) and the one-off sort of a deferred table
// (db/child_sort.h). Each of those includes only the node, never this file;
// this file picks the form and keeps the parts in step.
//
// A table owns its arrays, blocks and slots; the nodes it points to are
// owned by the tree, which releases them with FreeNode. Nothing here locks:
// the tree's lock guards every node and table, and the arena is used only
// by writers.
#ifndef QUILLON_DB_CHILD_TABLE_H_
#define QUILLON_DB_CHILD_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "db/hashed_children.h"
#include "db/node_arena.h"
#include "db/segment_node.h"

namespace db {

// A node with a copy of segment, no entry and no children. Throws
// std::bad_alloc when memory runs out, unless the arena holds a reserved
// block of its size.
segmentNode* NewNode(std::string_view segment, NodeArena* arena);

// Releases a node that has no children left.
void FreeNode(segmentNode* node, NodeArena* arena);

// The child of parent whose segment is exactly segment, or nullptr.
segmentNode* FindChild(const segmentNode* parent, std::string_view segment);

// Starts bringing into the cache what a lookup of segment among parent's
// children reads first, for a lookup soon after; changes nothing.
void PrefetchChild(const segmentNode* parent, std::string_view segment);

// The next step after PrefetchChild: reads the slots that lookup reads first
// (they should be cached by now) and starts bringing into the cache the
// node of the first slot whose stored hash matches, which a lookup of
// segment then compares. Changes nothing.
void PrefetchChildNode(const segmentNode* parent, std::string_view segment);

// Adds child under parent; no child with the same segment may be there.
// Throws std::bad_alloc when memory runs out, changing nothing, unless
// ReserveChild prepared the parent.
void AddChild(segmentNode* parent, segmentNode* child, NodeArena* arena);

// Prepares parent so that the next AddChild (or FindOrAddChild that adds)
// under it allocates nothing beyond the arena's reserved blocks: grows its
// table now, or reserves in the arena the array it would move to (then
// KeepReserved must follow). False when memory runs out; parent keeps every
// child either way, in a valid form.
bool ReserveChild(segmentNode* parent, NodeArena* arena);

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
// child itself is not released. Never fails: a table that memory does not
// allow to shrink stays as it is.
void RemoveChild(segmentNode* parent, const segmentNode* child, NodeArena* arena);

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
  // A cursor past the end of no children.
  ChildCursor() = default;
  // The first child of parent.
  static ChildCursor First(const segmentNode* parent);
  // The first child of parent whose segment is >= segment in byte order.
  static ChildCursor LowerBound(const segmentNode* parent, std::string_view segment);

  // The child at this position, or nullptr past the last one.
  const segmentNode* Current() const {
    if (pos_ >= count_) return nullptr;
    return items_ != nullptr ? items_[pos_] : single_;
  }
  void Next();

  // Starts bringing into the cache the node a few positions on, so that the
  // node reads of a walk overlap instead of following one another.
  // The child n positions on within the current run of children, or
  // nullptr past its end.
  const segmentNode* Ahead(std::size_t n) const {
    return items_ != nullptr && pos_ + n < count_ ? items_[pos_ + n] : nullptr;
  }

  void PrefetchAhead() const {
    if (items_ != nullptr && pos_ + kPrefetchDistance < count_) {
      const segmentNode* ahead = items_[pos_ + kPrefetchDistance];
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 1);
    }
  }

 private:
  static constexpr std::size_t kPrefetchDistance = 8;

  const LargeChildren* large_ = nullptr;  // Set for the block form only.
  // The only child of the single form, for which items_ is null: the node
  // keeps that pointer packed, not as an array to point into.
  const segmentNode* single_ = nullptr;
  std::size_t block_ = 0;
  segmentNode* const* items_ = nullptr;
  std::size_t count_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace db

#endif  // QUILLON_DB_CHILD_TABLE_H_
