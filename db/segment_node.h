// The nodes of the key index and the table of children each node keeps.
//
// A node is one block: a fixed header followed by its segment's bytes, so a
// key's bytes are held once, spread over the nodes of its path.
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
// This file holds, in order: the node and the key siblings are ordered by,
// the arena that nodes and small arrays come from, the hash part of the
// hashed form, its ordered blocks, the one-off sort of a deferred table,
// and the table itself, which picks the form and keeps the parts in step.
//
// A table owns its arrays, blocks and slots; the nodes it points to are
// owned by the tree, which releases them with FreeNode. Nothing here locks:
// the tree's lock guards every node and table, and the arena is used only
// by writers.
#ifndef QUILLON_DB_SEGMENT_NODE_H_
#define QUILLON_DB_SEGMENT_NODE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "db/types.h"
#include "util/hash.h"
#include "util/huge_pages.h"
#include "util/open_table.h"

namespace db {

// Every node address fits in 48 bits (NewNode sees to it), so that a node's
// word and a hash slot can pack a child pointer beside other fields.
static_assert(sizeof(uintptr_t) <= 8, "node addresses must fit a 64-bit word");
constexpr int kPointerBits = 48;
constexpr uint64_t kPointerMask = (uint64_t{1} << kPointerBits) - 1;

struct SmallChildren;
struct LargeChildren;

namespace segment_node_internal {
enum class Form : uint8_t { kNone, kSingle, kSmall, kLarge };
}  // namespace segment_node_internal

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
  using Form = segment_node_internal::Form;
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

// ==== Node arena ====

// Memory for the nodes and small child arrays of one key index tree.
//
// Nodes and small arrays are cut from slabs without a per-allocation header:
// a general-purpose allocator would round a 24-byte node header plus a
// 12-byte segment up to a 48-byte chunk, where the arena takes 40.
//
// The arena owns its slabs and returns them only when it is destroyed;
// blocks it hands out belong to the caller until they are released, or
// until the arena is destroyed, which returns every block it handed out
// (so a tree may be torn down without releasing its nodes one by one). It
// does not lock: one writer at a time, under the tree's lock, may call it.

// What a general-purpose allocator takes for a request of n bytes: a word of
// bookkeeping, rounded up to 16 bytes, 32 at least. Only for estimates.
inline std::size_t AllocatorChunkBytes(std::size_t n) {
  return std::max<std::size_t>(32, (n + 8 + 15) & ~15);
}

// Blocks up to kMaxPooledBytes are cut from slabs, rounded up to 8 bytes,
// and a released block goes on a free list for its size, to be reused by the
// next request of that size. Larger blocks come from the general allocator.
// Every block's address fits kArenaAddressBits bits, so that the tree can
// pack it beside other fields; memory that does not is refused like memory
// that is not there.
class NodeArena {
 public:
  static constexpr int kArenaAddressBits = 48;

  NodeArena();
  ~NodeArena();
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // A block of bytes, or nullptr when memory runs out.
  void* TryAllocate(std::size_t bytes);
  // TryAllocate that throws std::bad_alloc instead of giving nullptr.
  void* Allocate(std::size_t bytes);
  // bytes must be the size the block was allocated with.
  void Release(void* block, std::size_t bytes);

  // Reservation, for a change that must not fail once begun: Reserve takes
  // one block of bytes (false when memory runs out), KeepReserved then puts
  // every block taken where the next Allocate of its size finds it without
  // asking the allocator, so that as many Allocates of those sizes as were
  // reserved cannot fail. Blocks reserved but not used are kept for later
  // requests (large ones until the next DropSpares or the arena's end).
  // bytes must be at least 16.
  bool Reserve(std::size_t bytes);
  void KeepReserved();
  // Frees the large blocks that reservations left unused.
  void DropSpares();

  // One spare block of the ordered part of a hashed table (a ChildBlock),
  // kept so that an insert that splits a block needs no allocation; owned
  // by the arena, freed with it.
  void* spare_child_block = nullptr;

  // Bytes held for blocks in use, plus whatever the child tables report
  // through AddExternal: the tree's memory without the free lists and the
  // unused tail of the newest slab.
  std::size_t BytesInUse() const { return bytes_in_use_; }
  void AddExternal(std::ptrdiff_t bytes) {
    bytes_in_use_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(bytes_in_use_) + bytes);
  }

  // The arena is the per-tree state every child table function receives, so
  // it also carries the deferral of order (see the top of this file). While it
  // is on, a hashed table that gains a child drops its ordered part and is
  // listed here until OrderDeferredTables sorts it. LinkUnordered and
  // UnlinkUnordered are defined in segment_node.cc, beside LargeChildren,
  // whose links they thread.
  bool DefersOrder() const { return defer_order_; }
  void SetDeferOrder(bool defer) { defer_order_ = defer; }
  bool HasUnorderedTables() const { return unordered_tables_ != nullptr; }
  void LinkUnordered(LargeChildren* large);
  void UnlinkUnordered(LargeChildren* large);
  LargeChildren* FirstUnordered() const { return unordered_tables_; }

  // Every hashed table of the tree, threaded through the tables like the
  // list above (see ForgetAllTables below): a tree is torn
  // down by releasing these and the arena's memory, without reading a node.
  void LinkTable(LargeChildren* large);
  void UnlinkTable(LargeChildren* large);
  LargeChildren* FirstTable() const { return tables_; }

 private:
  static constexpr std::size_t kGrain = 8;
  static constexpr std::size_t kMaxPooledBytes = 512;

  // Frees a slab of the size it was made with.
  struct FreeSlab {
    std::size_t bytes = 0;
    void operator()(char* slab) const;
  };
  std::vector<std::unique_ptr<char[], FreeSlab>> slabs_;
  // Once slabs have reached their largest size, the next one is allocated
  // and its pages faulted in on a thread of the arena's own while the
  // current one fills (segment_node.cc); null before, or when that thread
  // could not be started.
  class SlabAhead;
  std::unique_ptr<SlabAhead> ahead_;
  char* slab_cursor_ = nullptr;
  std::size_t slab_left_ = 0;
  std::size_t next_slab_bytes_;
  void* free_lists_[kMaxPooledBytes / kGrain + 1];
  std::size_t bytes_in_use_ = 0;
  bool defer_order_ = false;
  // Head of the doubly linked list, threaded through the tables, of hashed
  // tables without their ordered part.
  LargeChildren* unordered_tables_ = nullptr;
  LargeChildren* tables_ = nullptr;
  // Blocks too big for the slabs, in a doubly linked list through a header
  // before each, so that the destructor can release them.
  struct LargeBlock {
    LargeBlock* prev;
    LargeBlock* next;
  };
  LargeBlock* large_blocks_ = nullptr;
  // Large blocks set aside by KeepReserved, not in use, each headed by its
  // size; and the blocks of a reservation under way, threaded through
  // their first two words (next, size).
  struct SpareBlock {
    SpareBlock* next;
    std::size_t bytes;
  };
  static_assert(sizeof(SpareBlock) == sizeof(LargeBlock));
  SpareBlock* spare_large_ = nullptr;
  SpareBlock* reserving_ = nullptr;
};

// ==== Hashed children ====

// The hash part of a node's table of many children: an open-addressing hash
// table (linear probing, no tombstones) from segment to child node.
//
// Flat keys all hang under the root, so this table must serve millions of
// siblings with one probe per lookup. A slot packs the child pointer with
// the top 24 bits of its segment's hash, so that a probe rejects other
// children, and a rehash or an erase places children, without reading their
// nodes (each read would be a cache miss).
//
// The table owns its slot array, not the nodes it points to. Nothing here
// locks: any number of threads may look up at once while none changes the
// table; changes need the tree's writer lock.

// One slot of the hash table: a child and the top 24 bits of its
// segment's hash (a SlotHash). A slot is 9 unaligned bytes: the pointer's
// low kPointerBits bits and the hash's low 16 in one 64-bit word, the hash's
// high 8 in the last byte. A null pointer marks an empty slot.

struct HashSlot {
  unsigned char bytes[9];

  uint64_t word() const {
    uint64_t w;
    std::memcpy(&w, bytes, sizeof(w));
    return w;
  }
  segmentNode* node() const {
    return reinterpret_cast<segmentNode*>(static_cast<uintptr_t>(word() & kPointerMask));
  }
  uint32_t hash() const {
    return static_cast<uint32_t>(word() >> kPointerBits) | (uint32_t{bytes[8]} << 16);
  }
  void Set(uint32_t h, segmentNode* node) {
    const uint64_t w = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node)) |
                       (static_cast<uint64_t>(h & 0xffff) << kPointerBits);
    std::memcpy(bytes, &w, sizeof(w));
    bytes[8] = static_cast<unsigned char>(h >> 16);
  }
};
static_assert(sizeof(HashSlot) == 9);

constexpr std::size_t kMinHashCapacity = 64;

// Frees a slot array of the capacity it was made with.
struct FreeSlots {
  std::size_t capacity = 0;
  void operator()(HashSlot* slots) const { FreeLarge(slots, capacity * sizeof(HashSlot)); }
};
using SlotArray = std::unique_ptr<HashSlot[], FreeSlots>;

// capacity empty slots; an empty array when memory runs out.
SlotArray TryNewSlots(std::size_t capacity);
// TryNewSlots that throws std::bad_alloc when memory runs out.
SlotArray NewSlots(std::size_t capacity);

// What a slot keeps of a segment's hash (HashBytes): its top 24 bits. They still tell
// more than 16 million homes apart, so tables far larger than any real node
// spread evenly.
inline uint32_t SlotHash(std::string_view segment) { return HashBytes(segment) >> 8; }

// Slot where a hash's probe sequence starts: the hash's high bits scaled to
// the capacity, so capacities need not be powers of two (the table grows by
// half and stays fuller on average), and homes ascend with the hash, which
// lets a rehash that reads the old table in order write the new one nearly
// in order too.
inline std::size_t HomeSlot(uint32_t hash, std::size_t capacity) {
  return static_cast<std::size_t>((static_cast<uint64_t>(hash) * capacity) >> 24);
}

// How the probing of the table reads its slots: a null pointer is an empty
// slot, and a child's home comes from the hash bits kept beside it, without
// reading its node.
struct HashSlotTraits {
  using Slot = HashSlot;
  static constexpr bool kPowerOfTwo = false;
  bool IsEmpty(const HashSlot& slot) const { return slot.node() == nullptr; }
  void Clear(HashSlot* slot) const { *slot = HashSlot{}; }
  std::size_t Home(const HashSlot& slot, std::size_t capacity) const {
    return HomeSlot(slot.hash(), capacity);
  }
};
using ChildProbe = OpenTable<HashSlotTraits>;

// The children of one node by segment. count is the number of full slots;
// the owner keeps it when it fills or empties a slot itself.
struct HashedChildren {
  std::size_t count = 0;
  std::size_t capacity = 0;
  SlotArray slots;
};

// Places child in the first empty slot of its probe run; the table must
// have room and must not hold child's segment. count is left as it is.
inline void HashPlace(HashedChildren* table, uint32_t hash, segmentNode* child) {
  const std::size_t capacity = table->capacity;
  table->slots[ChildProbe::FirstEmpty(table->slots.get(), capacity, HomeSlot(hash, capacity))].Set(
      hash, child);
}

// Moves every child into a fresh array of capacity slots, which must be
// more than count. TryRehash gives false, changing nothing, when memory runs
// out; Rehash throws std::bad_alloc then, also changing nothing.
bool TryRehash(HashedChildren* table, std::size_t capacity);
void Rehash(HashedChildren* table, std::size_t capacity);

// The capacity HashReserveOne grows table to.
inline std::size_t GrownCapacity(const HashedChildren& table) {
  return std::max(kMinHashCapacity, table.capacity + table.capacity / 2);
}
// Whether one more child would pass the load HashReserveOne allows.
inline bool NeedsGrowth(const HashedChildren& table) {
  return (table.count + 1) * 8 > table.capacity * 7;
}

// The slot holding segment, or else the empty slot that ends its probe run.
std::size_t HashProbe(const HashedChildren* table, uint32_t hash, std::string_view segment);

// The child whose segment is exactly segment, or nullptr.
inline segmentNode* HashFind(const HashedChildren* table, std::string_view segment) {
  return table->slots[HashProbe(table, SlotHash(segment), segment)].node();
}

// Grows the table when one more child would pass a load of 7/8: the stored
// hashes keep long probe runs cheap. True when it grew, which moves slots.
inline bool HashReserveOne(HashedChildren* table) {
  if (!NeedsGrowth(*table)) return false;
  Rehash(table, GrownCapacity(*table));
  return true;
}

// Empties the slot of child, which must be in the table, by shifting later
// members of its probe run back, so the table never holds tombstones. count
// is left as it is.
void HashErase(HashedChildren* table, const segmentNode* child);

// Appends every child to *out, in slot order.
void HashChildren(const HashedChildren* table, std::vector<segmentNode*>* out);

// ==== Ordered child blocks ====

// The ordered part of a node's table of many children: its children in
// ascending byte order of their segments, in a list of blocks of up to
// kBlockCapacity pointers, none of them empty. Walks and seeks read it;
// the hash part (HashedChildren, above) serves lookups.
//
// The list owns its blocks (FreeBlocks releases them), not the nodes they
// point to. Nothing here locks: any number of threads may read at once while
// none changes the list; changes need the tree's writer lock.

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

// Where the last few inserts into one list went: an insert next to one of
// them, as keys written in ascending runs ("log:1041", "log:1042", ...)
// make them, then finds its place with two comparisons instead of a
// search among the blocks and one within a block. Only hints: each is
// checked against the children around it before it is used, so any value
// is safe, and a stale one costs a check of the kept first keys of its
// block and the next.
struct OrderedFingers {
  static constexpr std::size_t kCount = 4;
  BlockPosition at[kCount] = {};
  std::size_t next = 0;  // the one the next miss replaces
};

// Puts child, whose segment none of the list has, in its place. blocks must
// not be empty. A block the insert needs is taken from *spare when that is
// not null (and *spare set to null), else allocated; with a spare and room
// in the vector for one more block, the insert allocates nothing. With
// fingers, the place is looked for next to them first, and one of them is
// left just past child.
void OrderedInsert(std::vector<ChildBlock*>* blocks, segmentNode* child, void** spare,
                   OrderedFingers* fingers = nullptr);

// Takes child, which must be in the list, out of it.
void OrderedErase(std::vector<ChildBlock*>* blocks, const segmentNode* child);

// Releases every block and the list's own storage.
void FreeBlocks(std::vector<ChildBlock*>* blocks);

// ==== Sorting a deferred table ====

// Ordering a hashed table's children in one go, for a table that was filled
// without its ordered part (a rebuild of the tree from the log defers the
// order, since keeping it costs every insert a bisection of cache misses).
//
// The sort reads the nodes, never changes them, and writes only the blocks
// it makes, which the caller owns. A table of very many children is sorted
// by several threads that this call starts and joins; the result is the
// same as with one. The caller must keep every other thread off the table
// and its nodes' segments meanwhile (the tree's writer lock does).

// Fills *blocks, which must be empty, with the children of table in
// ascending byte order of their segments, packed into full blocks (the
// last one may be short).
void SortIntoBlocks(const HashedChildren& table, std::vector<ChildBlock*>* blocks);

// ==== The table of children ====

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

  // For the run of children from this position up to end (a later
  // position of the same parent; null: past the last child): about how
  // many children it holds, and up to n of them, spread evenly over it and
  // in order, appended to *picks. For many children the figure is the
  // blocks of the run times their average fill, and the picks are the
  // first children of blocks, so that it reads a few blocks, not the
  // children.
  std::size_t Spread(const ChildCursor* end, std::size_t n,
                     std::vector<const segmentNode*>* picks) const;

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

#endif  // QUILLON_DB_SEGMENT_NODE_H_
