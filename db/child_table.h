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
// (db/hashed_children.h), its ordered blocks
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
#include <cstring>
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
//
// The header is 24 bytes: the entry and one word that packs, from the low
// bit up, the children pointer (48 bits; which kind it points to is told by
// the form), the form (2 bits), whether the node holds an entry (1 bit) and
// the segment's size (13 bits). A segment of kLongSegment bytes or more
// keeps its size in 4 bytes before its bytes instead. Segments longer than
// 4 GiB - 1 bytes are not supported; keys reach the tree from log records
// whose key length field is far shorter.
struct segmentNode {
  using Form = child_table_internal::Form;
  static constexpr std::size_t kLongSegment = (std::size_t{1} << 13) - 1;

  IndexEntry leaf;
  uint64_t bits = 0;  // Touched only through the members below.

  Form form() const { return static_cast<Form>((bits >> kPointerBits) & 3); }
  bool HasChildren() const { return form() != Form::kNone; }
  bool has_leaf() const { return ((bits >> (kPointerBits + 2)) & 1) != 0; }
  void set_has_leaf(bool on) {
    constexpr uint64_t kBit = uint64_t{1} << (kPointerBits + 2);
    bits = on ? bits | kBit : bits & ~kBit;
  }

  // The children pointer as the form's kind; only the one the form names
  // is meaningful.
  segmentNode* single() const { return reinterpret_cast<segmentNode*>(children()); }
  SmallChildren* small() const { return reinterpret_cast<SmallChildren*>(children()); }
  LargeChildren* large() const { return reinterpret_cast<LargeChildren*>(children()); }
  // Sets the form and its children pointer, whose address must fit in
  // kPointerBits bits, at once.
  void SetChildren(Form form, const void* children) {
    bits = (bits & ~((uint64_t{1} << (kPointerBits + 2)) - 1)) |
           (static_cast<uint64_t>(form) << kPointerBits) |
           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(children));
  }

  std::string_view segment() const {
    const std::size_t size = static_cast<std::size_t>(bits >> (kPointerBits + 3));
    const char* bytes = reinterpret_cast<const char*>(this + 1);
    if (size != kLongSegment) return {bytes, size};
    uint32_t long_size;
    std::memcpy(&long_size, bytes, sizeof(long_size));
    return {bytes + sizeof(long_size), long_size};
  }

 private:
  uintptr_t children() const { return static_cast<uintptr_t>(bits & kPointerMask); }
};
static_assert(sizeof(segmentNode) == 24);

// The block bytes of a node whose segment has segment_size bytes.
inline std::size_t NodeBytes(std::size_t segment_size) {
  return sizeof(segmentNode) + segment_size +
         (segment_size >= segmentNode::kLongSegment ? sizeof(uint32_t) : 0);
}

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

// Whether node's segment is exactly segment. Segments of up to 16 bytes,
// nearly all of them, are compared by their keys, without a call.
inline bool SameSegment(const segmentNode* node, std::string_view segment) {
  const std::string_view own = node->segment();
  if (own.size() != segment.size()) return false;
  if (own.size() <= 16) return KeyOf(own) == KeyOf(segment);
  return std::memcmp(own.data(), segment.data(), own.size()) == 0;
}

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
