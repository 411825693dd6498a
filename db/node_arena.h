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
#ifndef QUILLON_DB_NODE_ARENA_H_
#define QUILLON_DB_NODE_ARENA_H_

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <memory>
#include <vector>

namespace db {

struct LargeChildren;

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

  // One spare block of the ordered part of a hashed table (db/child_blocks.h),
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
  // it also carries the deferral of order (see db/child_table.h). While it
  // is on, a hashed table that gains a child drops its ordered part and is
  // listed here until OrderDeferredTables sorts it. LinkUnordered and
  // UnlinkUnordered are defined in child_table.cc, beside LargeChildren,
  // whose links they thread.
  bool DefersOrder() const { return defer_order_; }
  void SetDeferOrder(bool defer) { defer_order_ = defer; }
  bool HasUnorderedTables() const { return unordered_tables_ != nullptr; }
  void LinkUnordered(LargeChildren* large);
  void UnlinkUnordered(LargeChildren* large);
  LargeChildren* FirstUnordered() const { return unordered_tables_; }

  // Every hashed table of the tree, threaded through the tables like the
  // list above (see ForgetAllTables in db/child_table.h): a tree is torn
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

}  // namespace db

#endif  // QUILLON_DB_NODE_ARENA_H_
