#include "db/child_table.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace db {

using child_table_internal::Form;

namespace {

// Up to this many children a node keeps a plain sorted array; one more
// turns it into the hashed form, which turns back at kSmallShrink children.
// The gap keeps a node that hovers around one size from converting on every
// change.
constexpr std::size_t kSmallMax = 32;
constexpr std::size_t kSmallShrink = 16;
// Child pointers per block of the ordered list. Big enough that the list of
// blocks of a million children is short, small enough that an insert's
// memmove stays within a few cache lines' worth of work.
constexpr std::size_t kBlockCapacity = 512;
constexpr std::size_t kMinHashCapacity = 64;
// Tables with at least this many children are sorted by several threads
// when their deferred order is built; below it starting threads costs more
// than it saves.
constexpr std::size_t kParallelSortMin = 1 << 16;
constexpr unsigned kMaxSortThreads = 8;

// What a general-purpose allocator takes for a request of n bytes: a word of
// bookkeeping, rounded up to 16 bytes, 32 at least. Only for estimates.
std::size_t ChunkBytes(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~15); }

bool SegmentLess(const segmentNode* node, std::string_view segment) {
  return node->segment() < segment;
}

}  // namespace

// A sorted array of up to kSmallMax child pointers, stored right after this
// header in the same block.
struct SmallChildren {
  uint32_t count;
  uint32_t capacity;

  segmentNode** items() { return reinterpret_cast<segmentNode**>(this + 1); }
  segmentNode* const* items() const { return reinterpret_cast<segmentNode* const*>(this + 1); }
};

struct ChildBlock {
  std::size_t count = 0;
  segmentNode* items[kBlockCapacity];
};

// One slot of the hash table: a child and the top 24 bits of its
// segment's hash (a SlotHash). The hash is kept so that a probe rejects
// other children, and a rehash or an erase places children, without reading
// their nodes (each read would be a cache miss). A slot is 9 unaligned
// bytes: the pointer's low 48 bits and the hash's low 16 in one 64-bit
// word, the hash's high 8 in the last byte. Every node address fits in 48
// bits (NewNode sees to it). A null pointer marks an empty slot.
static_assert(sizeof(uintptr_t) <= 8, "node addresses must fit a 64-bit word");
constexpr int kPointerBits = 48;
constexpr uint64_t kPointerMask = (uint64_t{1} << kPointerBits) - 1;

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

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

struct FreeSlots {
  void operator()(HashSlot* slots) const { std::free(slots); }
};
using SlotArray = std::unique_ptr<HashSlot[], FreeSlots>;

// capacity empty slots. An array of many megabytes is aligned to, and on
// Linux asks for, huge pages: every probe lands on a random slot, and with
// small pages nearly every probe of a big table would also miss the TLB.
SlotArray NewSlots(std::size_t capacity) {
  const std::size_t bytes = capacity * sizeof(HashSlot);
  void* memory = nullptr;
  if (bytes >= 2 * kHugePageBytes) {
    if (posix_memalign(&memory, kHugePageBytes, bytes) != 0) memory = nullptr;
#ifdef MADV_HUGEPAGE
    if (memory != nullptr) {
      madvise(memory, bytes / kHugePageBytes * kHugePageBytes, MADV_HUGEPAGE);
    }
#endif
  } else {
    memory = std::malloc(bytes);
  }
  if (memory == nullptr) throw std::bad_alloc();
  std::memset(memory, 0, bytes);
  return SlotArray(static_cast<HashSlot*>(memory));
}

// The form for many children: a hash table (linear probing, no tombstones)
// for lookups, and the children in ascending segment order in a list of
// blocks, none of them empty. While ordered is false (see OrderDeferredTables)
// there are no blocks, and the table is linked into the arena's list of
// unordered tables.
struct LargeChildren {
  std::size_t count = 0;
  std::size_t capacity = 0;
  SlotArray slots;
  std::vector<ChildBlock*> blocks;
  bool ordered = true;
  LargeChildren* prev_unordered = nullptr;
  LargeChildren* next_unordered = nullptr;

  ~LargeChildren() { DropBlocks(); }

  void DropBlocks() {
    for (ChildBlock* block : blocks) delete block;
    blocks.clear();
    blocks.shrink_to_fit();
  }

  std::size_t Footprint() const {
    return ChunkBytes(sizeof(LargeChildren)) + ChunkBytes(capacity * sizeof(HashSlot)) +
           (blocks.capacity() == 0 ? 0 : ChunkBytes(blocks.capacity() * sizeof(ChildBlock*))) +
           blocks.size() * ChunkBytes(sizeof(ChildBlock));
  }
};

namespace {

// ---- Nodes and the small array ----

SmallChildren* NewSmall(std::size_t capacity, NodeArena* arena) {
  const std::size_t bytes = sizeof(SmallChildren) + capacity * sizeof(segmentNode*);
  auto* small = new (arena->Allocate(bytes)) SmallChildren;
  small->count = 0;
  small->capacity = static_cast<uint32_t>(capacity);
  return small;
}

void FreeSmall(SmallChildren* small, NodeArena* arena) {
  arena->Release(small, sizeof(SmallChildren) + small->capacity * sizeof(segmentNode*));
}

// A copy of small with room for capacity children.
SmallChildren* ResizeSmall(SmallChildren* small, std::size_t capacity,
                           NodeArena* arena) {
  SmallChildren* resized = NewSmall(capacity, arena);
  resized->count = small->count;
  std::memcpy(resized->items(), small->items(), small->count * sizeof(segmentNode*));
  FreeSmall(small, arena);
  return resized;
}

std::size_t SmallPosition(const SmallChildren* small, std::string_view segment) {
  return std::lower_bound(small->items(), small->items() + small->count, segment, SegmentLess) -
         small->items();
}

// ---- Hash part of the large form ----

__extension__ using Uint128 = unsigned __int128;

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

uint64_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// The high and low halves of a 64 x 64-bit product folded together: every
// output bit depends on every bit of both inputs.
uint64_t Mix(uint64_t a, uint64_t b) {
  const Uint128 product = static_cast<Uint128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

constexpr uint64_t kSeed0 = 0xa0761d6478bd642fULL;
constexpr uint64_t kSeed1 = 0xe7037ed1a0b428dbULL;
constexpr uint64_t kSeed2 = 0x8ebc6af09c88c6e3ULL;

// Slot where a hash's probe sequence starts: the hash's high bits scaled to
// the capacity, so capacities need not be powers of two (the table grows by
// half and stays fuller on average), and homes ascend with the hash, which
// lets a rehash that reads the old table in order write the new one nearly
// in order too.
std::size_t HomeSlot(uint32_t hash, std::size_t capacity) {
  return static_cast<std::size_t>((static_cast<uint64_t>(hash) * capacity) >> 24);
}

// What a slot keeps of a segment's hash: its top 24 bits. They still tell
// more than 16 million homes apart, so tables far larger than any real node
// spread evenly.
uint32_t SlotHash(std::string_view segment) { return SegmentHash(segment) >> 8; }

// Places child in the first empty slot of its probe run; the table must
// have room and must not hold child's segment.
void HashPlace(LargeChildren* large, uint32_t hash, segmentNode* child) {
  std::size_t i = HomeSlot(hash, large->capacity);
  while (large->slots[i].node() != nullptr) {
    if (++i == large->capacity) i = 0;
  }
  large->slots[i].Set(hash, child);
}

void Rehash(LargeChildren* large, std::size_t capacity) {
  SlotArray old_slots = std::move(large->slots);
  const std::size_t old_capacity = large->capacity;
  large->capacity = capacity;
  large->slots = NewSlots(capacity);
  for (std::size_t i = 0; i < old_capacity; ++i) {
    segmentNode* node = old_slots[i].node();
    if (node != nullptr) HashPlace(large, old_slots[i].hash(), node);
  }
}

// The slot holding segment, or else the empty slot that ends its probe run.
std::size_t HashProbe(const LargeChildren* large, uint32_t hash, std::string_view segment) {
  std::size_t i = HomeSlot(hash, large->capacity);
  for (;;) {
    const HashSlot& slot = large->slots[i];
    const segmentNode* node = slot.node();
    if (node == nullptr || (slot.hash() == hash && node->segment() == segment)) return i;
    if (++i == large->capacity) i = 0;
  }
}

segmentNode* HashFind(const LargeChildren* large, std::string_view segment) {
  return large->slots[HashProbe(large, SlotHash(segment), segment)].node();
}

// Grows the table when one more child would pass a load of 7/8: the stored
// hashes keep long probe runs cheap. True when it grew.
bool HashReserveOne(LargeChildren* large) {
  if ((large->count + 1) * 8 <= large->capacity * 7) return false;
  Rehash(large, std::max(kMinHashCapacity, large->capacity + large->capacity / 2));
  return true;
}

// Removes child by shifting later members of its probe run back, so the
// table never holds tombstones.
void HashErase(LargeChildren* large, const segmentNode* child) {
  const std::size_t capacity = large->capacity;
  std::size_t hole = HomeSlot(SlotHash(child->segment()), capacity);
  while (large->slots[hole].node() != child) {
    if (++hole == capacity) hole = 0;
  }
  std::size_t j = hole;
  for (;;) {
    if (++j == capacity) j = 0;
    if (large->slots[j].node() == nullptr) break;
    const std::size_t home = HomeSlot(large->slots[j].hash(), capacity);
    // The member at j may fill the hole unless its home lies cyclically in
    // (hole, j], where its probe would no longer pass the hole.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    large->slots[hole] = large->slots[j];
    hole = j;
  }
  large->slots[hole] = HashSlot{};
}

// Every child of large, in slot order.
void HashChildren(const LargeChildren* large, std::vector<segmentNode*>* out) {
  for (std::size_t i = 0; i < large->capacity; ++i) {
    segmentNode* node = large->slots[i].node();
    if (node != nullptr) out->push_back(node);
  }
}

// ---- Ordered part of the large form ----

struct BlockPosition {
  std::size_t block;
  std::size_t pos;  // May equal the block's count: past its last child.
};

// The position of the first child >= segment within the last block whose
// first child is <= segment (or within the first block).
BlockPosition OrderedLowerBound(const LargeChildren* large, std::string_view segment) {
  std::size_t lo = 0;
  std::size_t hi = large->blocks.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (large->blocks[mid]->items[0]->segment() <= segment) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const std::size_t b = lo == 0 ? 0 : lo - 1;
  const ChildBlock* block = large->blocks[b];
  const std::size_t pos =
      std::lower_bound(block->items, block->items + block->count, segment, SegmentLess) -
      block->items;
  return {b, pos};
}

void InsertInBlock(ChildBlock* block, std::size_t pos, segmentNode* child) {
  std::memmove(block->items + pos + 1, block->items + pos,
               (block->count - pos) * sizeof(segmentNode*));
  block->items[pos] = child;
  ++block->count;
}

void OrderedInsert(LargeChildren* large, segmentNode* child) {
  const BlockPosition at = OrderedLowerBound(large, child->segment());
  ChildBlock* block = large->blocks[at.block];
  if (block->count < kBlockCapacity) {
    InsertInBlock(block, at.pos, child);
    return;
  }
  // A full block first passes one child to a neighbour with room, so that
  // blocks stay nearly full under inserts in any order; only when both
  // neighbours are full is it split.
  ChildBlock* next = at.block + 1 < large->blocks.size() ? large->blocks[at.block + 1] : nullptr;
  ChildBlock* prev = at.block > 0 ? large->blocks[at.block - 1] : nullptr;
  if (next != nullptr && next->count < kBlockCapacity) {
    if (at.pos == block->count) {
      InsertInBlock(next, 0, child);
    } else {
      InsertInBlock(next, 0, block->items[block->count - 1]);
      --block->count;
      InsertInBlock(block, at.pos, child);
    }
    return;
  }
  if (prev != nullptr && prev->count < kBlockCapacity && at.pos > 0) {
    prev->items[prev->count++] = block->items[0];
    std::memmove(block->items, block->items + 1, (block->count - 1) * sizeof(segmentNode*));
    --block->count;
    InsertInBlock(block, at.pos - 1, child);
    return;
  }
  auto* fresh = new ChildBlock;
  large->blocks.insert(large->blocks.begin() + static_cast<std::ptrdiff_t>(at.block) + 1, fresh);
  if (at.pos == block->count) {
    // Appending past a full block, as ascending inserts do: start a new
    // block rather than leave two half-full ones behind.
    InsertInBlock(fresh, 0, child);
    return;
  }
  const std::size_t half = kBlockCapacity / 2;
  std::memcpy(fresh->items, block->items + half, (block->count - half) * sizeof(segmentNode*));
  fresh->count = block->count - half;
  block->count = half;
  if (at.pos <= half) {
    InsertInBlock(block, at.pos, child);
  } else {
    InsertInBlock(fresh, at.pos - half, child);
  }
}

// Appends block b+1 to block b and drops it.
void MergeWithNext(LargeChildren* large, std::size_t b) {
  ChildBlock* block = large->blocks[b];
  ChildBlock* next = large->blocks[b + 1];
  std::memcpy(block->items + block->count, next->items, next->count * sizeof(segmentNode*));
  block->count += next->count;
  delete next;
  large->blocks.erase(large->blocks.begin() + static_cast<std::ptrdiff_t>(b) + 1);
}

void OrderedErase(LargeChildren* large, const segmentNode* child) {
  const BlockPosition at = OrderedLowerBound(large, child->segment());
  ChildBlock* block = large->blocks[at.block];
  assert(at.pos < block->count && block->items[at.pos] == child);
  std::memmove(block->items + at.pos, block->items + at.pos + 1,
               (block->count - at.pos - 1) * sizeof(segmentNode*));
  --block->count;
  const std::size_t b = at.block;
  if (block->count == 0) {
    delete block;
    large->blocks.erase(large->blocks.begin() + static_cast<std::ptrdiff_t>(b));
    return;
  }
  // Merging neighbours that together fill at most half a block keeps blocks
  // from thinning out under deletions.
  if (b + 1 < large->blocks.size() &&
      block->count + large->blocks[b + 1]->count <= kBlockCapacity / 2) {
    MergeWithNext(large, b);
  } else if (b > 0 && large->blocks[b - 1]->count + block->count <= kBlockCapacity / 2) {
    MergeWithNext(large, b - 1);
  }
}

// ---- Deferred order ----

// Drops the ordered part of large, to be rebuilt by OrderDeferredTables.
void DeferOrder(LargeChildren* large, NodeArena* arena) {
  if (!large->ordered) return;
  large->DropBlocks();
  large->ordered = false;
  arena->LinkUnordered(large);
}

// A child with its segment's first 16 bytes as a big-endian number, padded
// with zero bytes. Comparing two such numbers orders two segments exactly
// as their bytes do unless the numbers are equal; only then are the nodes
// read. Sorting these records touches no node, where sorting the child
// pointers would miss the cache on nearly every comparison.
struct SortRecord {
  uint64_t high;
  uint64_t low;
  segmentNode* node;
};

uint64_t BigEndianWord(std::string_view bytes) {
  unsigned char buffer[8] = {0};
  std::memcpy(buffer, bytes.data(), std::min<std::size_t>(bytes.size(), 8));
  uint64_t word = 0;
  for (unsigned char b : buffer) word = (word << 8) | b;
  return word;
}

void FillSortKey(SortRecord* record) {
  const std::string_view segment = record->node->segment();
  record->high = BigEndianWord(segment);
  record->low = segment.size() > 8 ? BigEndianWord(segment.substr(8)) : 0;
}

bool RecordLess(const SortRecord& a, const SortRecord& b) {
  if (a.high != b.high) return a.high < b.high;
  if (a.low != b.low) return a.low < b.low;
  return a.node->segment() < b.node->segment();
}

// Fills the keys of records [begin, end) and sorts them. The nodes are
// fetched ahead of use, so that their cache misses overlap.
void FillAndSort(SortRecord* begin, SortRecord* end) {
  constexpr std::ptrdiff_t kAhead = 16;
  const std::ptrdiff_t n = end - begin;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(begin[i + kAhead].node + 1);
    FillSortKey(begin + i);
  }
  std::sort(begin, end, RecordLess);
}

// Runs task(0) .. task(count - 1), task(0) on this thread and each other
// one on a thread of its own; a task whose thread cannot be started runs
// here instead.
void RunParallel(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> here = {0};
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(task, i);
    } catch (const std::system_error&) {
      here.push_back(i);
    }
  }
  for (std::size_t i : here) task(i);
  for (std::thread& thread : threads) thread.join();
}

// Writes the merge of the sorted runs [begins[r], ends[r]) to the blocks,
// from position out on.
void MergeRunsInto(std::vector<const SortRecord*> begins, const std::vector<const SortRecord*>& ends,
                   std::size_t out, std::vector<ChildBlock*>* blocks) {
  for (;;) {
    std::size_t best = begins.size();
    for (std::size_t r = 0; r < begins.size(); ++r) {
      if (begins[r] != ends[r] && (best == begins.size() || RecordLess(*begins[r], *begins[best]))) {
        best = r;
      }
    }
    if (best == begins.size()) return;
    (*blocks)[out / kBlockCapacity]->items[out % kBlockCapacity] = begins[best]->node;
    ++begins[best];
    ++out;
  }
}

// Gives large, which has no order, its ordered part: its children sorted
// once and packed into full blocks. A large table is sorted by parts
// threads: each gathers the children of one range of slots and sorts them,
// then each merges one range of segments of all those runs into the blocks.
// Segments are distinct, so the order does not depend on the threads.
void BuildOrder(LargeChildren* large, NodeArena* arena) {
  assert(!large->ordered);
  const std::size_t before = large->Footprint();
  const std::size_t n = large->count;
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts =
      n >= kParallelSortMin ? std::min(hardware, kMaxSortThreads) : 1;

  // Runs: the children of slots [slot_bounds[t], slot_bounds[t + 1]) at
  // records [run_bounds[t], run_bounds[t + 1]).
  std::vector<std::size_t> slot_bounds(parts + 1);
  for (std::size_t t = 0; t <= parts; ++t) slot_bounds[t] = large->capacity * t / parts;
  std::vector<std::size_t> run_bounds(parts + 1, 0);
  auto count_run = [&](std::size_t t) {
    std::size_t count = 0;
    for (std::size_t i = slot_bounds[t]; i < slot_bounds[t + 1]; ++i) {
      count += large->slots[i].node() != nullptr;
    }
    run_bounds[t + 1] = count;
  };
  RunParallel(parts, count_run);
  for (std::size_t t = 0; t < parts; ++t) run_bounds[t + 1] += run_bounds[t];
  assert(run_bounds[parts] == n);
  std::unique_ptr<SortRecord[]> records(new SortRecord[n]);
  auto sort_run = [&](std::size_t t) {
    SortRecord* at = records.get() + run_bounds[t];
    for (std::size_t i = slot_bounds[t]; i < slot_bounds[t + 1]; ++i) {
      if (segmentNode* node = large->slots[i].node()) *at++ = {0, 0, node};
    }
    FillAndSort(records.get() + run_bounds[t], at);
  };
  RunParallel(parts, sort_run);

  large->blocks.reserve((n + kBlockCapacity - 1) / kBlockCapacity);
  for (std::size_t at = 0; at < n; at += kBlockCapacity) {
    auto* block = new ChildBlock;
    block->count = std::min(kBlockCapacity, n - at);
    large->blocks.push_back(block);
  }

  // Splitters cut the merged order into parts slices of about equal size:
  // every parts-th of a sample taken at even steps through every run.
  std::vector<SortRecord> samples;
  for (std::size_t t = 0; t < parts; ++t) {
    const std::size_t length = run_bounds[t + 1] - run_bounds[t];
    for (std::size_t j = 1; j < parts && length > 0; ++j) {
      samples.push_back(records[run_bounds[t] + length * j / parts]);
    }
  }
  std::sort(samples.begin(), samples.end(), RecordLess);
  std::vector<SortRecord> splitters;
  for (std::size_t j = 1; j < parts && !samples.empty(); ++j) {
    splitters.push_back(samples[samples.size() * j / parts]);
  }
  const std::size_t slices = splitters.size() + 1;
  // cuts[s][t]: where slice s begins in run t.
  std::vector<std::vector<const SortRecord*>> cuts(slices + 1,
                                                   std::vector<const SortRecord*>(parts));
  for (std::size_t t = 0; t < parts; ++t) {
    const SortRecord* run_begin = records.get() + run_bounds[t];
    const SortRecord* run_end = records.get() + run_bounds[t + 1];
    cuts[0][t] = run_begin;
    cuts[slices][t] = run_end;
    for (std::size_t s = 1; s < slices; ++s) {
      cuts[s][t] = std::lower_bound(run_begin, run_end, splitters[s - 1], RecordLess);
    }
  }
  std::vector<std::size_t> out(slices + 1, 0);
  for (std::size_t s = 0; s < slices; ++s) {
    out[s + 1] = out[s];
    for (std::size_t t = 0; t < parts; ++t) {
      out[s + 1] += static_cast<std::size_t>(cuts[s + 1][t] - cuts[s][t]);
    }
  }
  RunParallel(slices, [&](std::size_t s) {
    MergeRunsInto(cuts[s], cuts[s + 1], out[s], &large->blocks);
  });

  large->ordered = true;
  arena->UnlinkUnordered(large);
  arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()) -
                     static_cast<std::ptrdiff_t>(before));
}

// ---- Conversions between forms ----

void SmallToLarge(segmentNode* parent, NodeArena* arena) {
  SmallChildren* small = parent->children.small;
  auto* large = new LargeChildren;
  large->count = small->count;
  Rehash(large, kMinHashCapacity);
  for (std::size_t i = 0; i < small->count; ++i) {
    segmentNode* child = small->items()[i];
    HashPlace(large, SlotHash(child->segment()), child);
  }
  if (arena->DefersOrder()) {
    large->ordered = false;
    arena->LinkUnordered(large);
  } else {
    auto* block = new ChildBlock;
    block->count = small->count;
    std::memcpy(block->items, small->items(), small->count * sizeof(segmentNode*));
    large->blocks.push_back(block);
  }
  FreeSmall(small, arena);
  arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()));
  parent->children.large = large;
  parent->form = Form::kLarge;
}

void LargeToSmall(segmentNode* parent, NodeArena* arena) {
  LargeChildren* large = parent->children.large;
  SmallChildren* small = NewSmall(kSmallMax, arena);
  if (large->ordered) {
    for (const ChildBlock* block : large->blocks) {
      std::memcpy(small->items() + small->count, block->items,
                  block->count * sizeof(segmentNode*));
      small->count += static_cast<uint32_t>(block->count);
    }
  } else {
    std::vector<segmentNode*> children;
    HashChildren(large, &children);
    std::sort(children.begin(), children.end(), [](const segmentNode* a, const segmentNode* b) {
      return a->segment() < b->segment();
    });
    std::copy(children.begin(), children.end(), small->items());
    small->count = static_cast<uint32_t>(children.size());
    arena->UnlinkUnordered(large);
  }
  arena->AddExternal(-static_cast<std::ptrdiff_t>(large->Footprint()));
  delete large;
  parent->children.small = small;
  parent->form = Form::kSmall;
}

// Adds child, whose hash is hash, to large at slot, the empty slot that
// ends its probe run; keeps the order unless the arena defers it.
void LargeAdd(LargeChildren* large, std::size_t slot, uint32_t hash, segmentNode* child,
              NodeArena* arena) {
  large->slots[slot].Set(hash, child);
  ++large->count;
  if (arena->DefersOrder()) DeferOrder(large, arena);
  if (large->ordered) OrderedInsert(large, child);
}

}  // namespace

void NodeArena::LinkUnordered(LargeChildren* large) {
  large->prev_unordered = nullptr;
  large->next_unordered = unordered_tables_;
  if (unordered_tables_ != nullptr) unordered_tables_->prev_unordered = large;
  unordered_tables_ = large;
}

void NodeArena::UnlinkUnordered(LargeChildren* large) {
  if (large->prev_unordered != nullptr) {
    large->prev_unordered->next_unordered = large->next_unordered;
  } else {
    unordered_tables_ = large->next_unordered;
  }
  if (large->next_unordered != nullptr) large->next_unordered->prev_unordered = large->prev_unordered;
  large->prev_unordered = nullptr;
  large->next_unordered = nullptr;
}

void OrderDeferredTables(NodeArena* arena) {
  while (LargeChildren* large = arena->FirstUnordered()) BuildOrder(large, arena);
}

uint32_t SegmentHash(std::string_view segment) {
  const char* p = segment.data();
  const std::size_t n = segment.size();
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t seed = kSeed0;
  if (n <= 16) {
    // Two loads that overlap cover every byte of a segment of 4 to 16.
    if (n >= 8) {
      a = Load64(p);
      b = Load64(p + n - 8);
    } else if (n >= 4) {
      a = Load32(p);
      b = Load32(p + n - 4);
    } else if (n > 0) {
      a = (static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
          (static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
          static_cast<unsigned char>(p[n - 1]);
    }
  } else {
    std::size_t i = 0;
    for (; i + 16 < n; i += 16) seed = Mix(Load64(p + i) ^ kSeed1, Load64(p + i + 8) ^ seed);
    a = Load64(p + n - 16);
    b = Load64(p + n - 8);
  }
  const uint64_t h = Mix(a ^ kSeed1, b ^ seed ^ n);
  return static_cast<uint32_t>(Mix(h ^ kSeed2, kSeed1) >> 32);
}

NodeArena::NodeArena() : next_slab_bytes_(4096) {
  for (void*& head : free_lists_) head = nullptr;
}

NodeArena::~NodeArena() = default;

void* NodeArena::Allocate(std::size_t bytes) {
  const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
  if (rounded > kMaxPooledBytes) {
    bytes_in_use_ += ChunkBytes(bytes);
    return ::operator new(bytes);
  }
  bytes_in_use_ += rounded;
  void*& head = free_lists_[rounded / kGrain];
  if (head != nullptr) {
    void* block = head;
    std::memcpy(&head, block, sizeof(void*));
    return block;
  }
  if (slab_left_ < rounded) {
    // Slabs double up to 1 MiB, so that small trees stay small. The unused
    // tail of the old slab is given up.
    slabs_.push_back(std::make_unique_for_overwrite<char[]>(next_slab_bytes_));
    slab_cursor_ = slabs_.back().get();
    slab_left_ = next_slab_bytes_;
    next_slab_bytes_ = std::min<std::size_t>(next_slab_bytes_ * 2, 1 << 20);
  }
  void* block = slab_cursor_;
  slab_cursor_ += rounded;
  slab_left_ -= rounded;
  return block;
}

void NodeArena::Release(void* block, std::size_t bytes) {
  const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
  if (rounded > kMaxPooledBytes) {
    bytes_in_use_ -= ChunkBytes(bytes);
    ::operator delete(block);
    return;
  }
  bytes_in_use_ -= rounded;
  // The free list is threaded through the released blocks themselves.
  void*& head = free_lists_[rounded / kGrain];
  std::memcpy(block, &head, sizeof(void*));
  head = block;
}

segmentNode* NewNode(std::string_view segment, NodeArena* arena) {
  const std::size_t bytes = sizeof(segmentNode) + segment.size();
  void* block = arena->Allocate(bytes);
  if ((static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)) & ~kPointerMask) != 0) {
    // Not seen on any 64-bit system in use, whose user addresses are
    // shorter; refused like memory that is not there.
    arena->Release(block, bytes);
    throw std::bad_alloc();
  }
  auto* node = new (block) segmentNode;
  node->segment_size = static_cast<uint32_t>(segment.size());
  if (!segment.empty()) std::memcpy(node + 1, segment.data(), segment.size());
  return node;
}

void FreeNode(segmentNode* node, NodeArena* arena) {
  assert(!node->HasChildren());
  const std::size_t bytes = sizeof(segmentNode) + node->segment_size;
  node->~segmentNode();
  arena->Release(node, bytes);
}

segmentNode* FindChild(const segmentNode* parent, std::string_view segment) {
  switch (parent->form) {
    case Form::kNone:
      return nullptr;
    case Form::kSingle:
      return parent->children.single->segment() == segment ? parent->children.single : nullptr;
    case Form::kSmall: {
      const SmallChildren* small = parent->children.small;
      const std::size_t pos = SmallPosition(small, segment);
      if (pos < small->count && small->items()[pos]->segment() == segment) {
        return small->items()[pos];
      }
      return nullptr;
    }
    case Form::kLarge:
      return HashFind(parent->children.large, segment);
  }
  return nullptr;
}

void AddChild(segmentNode* parent, segmentNode* child, NodeArena* arena) {
  switch (parent->form) {
    case Form::kNone:
      parent->children.single = child;
      parent->form = Form::kSingle;
      return;
    case Form::kSingle: {
      segmentNode* other = parent->children.single;
      SmallChildren* small = NewSmall(2, arena);
      const bool child_first = child->segment() < other->segment();
      small->items()[0] = child_first ? child : other;
      small->items()[1] = child_first ? other : child;
      small->count = 2;
      parent->children.small = small;
      parent->form = Form::kSmall;
      return;
    }
    case Form::kSmall: {
      SmallChildren* small = parent->children.small;
      if (small->count == kSmallMax) {
        SmallToLarge(parent, arena);
        AddChild(parent, child, arena);  // Now the large form: no further nesting.
        return;
      }
      if (small->count == small->capacity) {
        small = ResizeSmall(small, std::min<std::size_t>(kSmallMax, small->capacity * 2),
                            arena);
        parent->children.small = small;
      }
      const std::size_t pos = SmallPosition(small, child->segment());
      std::memmove(small->items() + pos + 1, small->items() + pos,
                   (small->count - pos) * sizeof(segmentNode*));
      small->items()[pos] = child;
      ++small->count;
      return;
    }
    case Form::kLarge: {
      LargeChildren* large = parent->children.large;
      const std::size_t before = large->Footprint();
      HashReserveOne(large);
      const uint32_t hash = SlotHash(child->segment());
      LargeAdd(large, HashProbe(large, hash, child->segment()), hash, child, arena);
      arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()) -
                         static_cast<std::ptrdiff_t>(before));
      return;
    }
  }
}

segmentNode* FindOrAddChild(segmentNode* parent, std::string_view segment, NodeArena* arena,
                            bool* added) {
  if (parent->form != Form::kLarge) {
    segmentNode* child = FindChild(parent, segment);
    *added = child == nullptr;
    if (child == nullptr) {
      child = NewNode(segment, arena);
      AddChild(parent, child, arena);
    }
    return child;
  }
  LargeChildren* large = parent->children.large;
  const uint32_t hash = SlotHash(segment);
  std::size_t slot = HashProbe(large, hash, segment);
  if (segmentNode* child = large->slots[slot].node()) {
    *added = false;
    return child;
  }
  *added = true;
  const std::size_t before = large->Footprint();
  // Only a growth moves the empty slot the probe ended at.
  if (HashReserveOne(large)) slot = HashProbe(large, hash, segment);
  segmentNode* child = NewNode(segment, arena);
  LargeAdd(large, slot, hash, child, arena);
  arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()) -
                     static_cast<std::ptrdiff_t>(before));
  return child;
}

void RemoveChild(segmentNode* parent, const segmentNode* child, NodeArena* arena) {
  switch (parent->form) {
    case Form::kNone:
      assert(false);
      return;
    case Form::kSingle:
      assert(parent->children.single == child);
      parent->children.single = nullptr;
      parent->form = Form::kNone;
      return;
    case Form::kSmall: {
      SmallChildren* small = parent->children.small;
      const std::size_t pos = SmallPosition(small, child->segment());
      assert(pos < small->count && small->items()[pos] == child);
      std::memmove(small->items() + pos, small->items() + pos + 1,
                   (small->count - pos - 1) * sizeof(segmentNode*));
      --small->count;
      if (small->count == 1) {
        segmentNode* last = small->items()[0];
        FreeSmall(small, arena);
        parent->children.single = last;
        parent->form = Form::kSingle;
      } else if (small->capacity > 4 && small->count * 4 <= small->capacity) {
        parent->children.small = ResizeSmall(small, small->capacity / 2, arena);
      }
      return;
    }
    case Form::kLarge: {
      LargeChildren* large = parent->children.large;
      const std::size_t before = large->Footprint();
      HashErase(large, child);
      if (large->ordered) OrderedErase(large, child);
      --large->count;
      if (large->capacity > kMinHashCapacity && large->count * 4 < large->capacity) {
        Rehash(large, std::max(kMinHashCapacity, large->count * 2));
      }
      arena->AddExternal(static_cast<std::ptrdiff_t>(large->Footprint()) -
                         static_cast<std::ptrdiff_t>(before));
      if (large->count <= kSmallShrink) LargeToSmall(parent, arena);
      return;
    }
  }
}

void TakeChildren(segmentNode* parent, std::vector<segmentNode*>* out,
                  NodeArena* arena) {
  switch (parent->form) {
    case Form::kNone:
      return;
    case Form::kSingle:
      out->push_back(parent->children.single);
      break;
    case Form::kSmall: {
      SmallChildren* small = parent->children.small;
      out->insert(out->end(), small->items(), small->items() + small->count);
      FreeSmall(small, arena);
      break;
    }
    case Form::kLarge: {
      LargeChildren* large = parent->children.large;
      HashChildren(large, out);
      if (!large->ordered) arena->UnlinkUnordered(large);
      arena->AddExternal(-static_cast<std::ptrdiff_t>(large->Footprint()));
      delete large;
      break;
    }
  }
  parent->children.single = nullptr;
  parent->form = Form::kNone;
}

ChildCursor ChildCursor::First(const segmentNode* parent) {
  return LowerBound(parent, std::string_view());
}

ChildCursor ChildCursor::LowerBound(const segmentNode* parent, std::string_view segment) {
  ChildCursor cursor;
  switch (parent->form) {
    case Form::kNone:
      break;
    case Form::kSingle:
      cursor.items_ = &parent->children.single;
      cursor.count_ = 1;
      cursor.pos_ = parent->children.single->segment() < segment ? 1 : 0;
      break;
    case Form::kSmall: {
      const SmallChildren* small = parent->children.small;
      cursor.items_ = small->items();
      cursor.count_ = small->count;
      cursor.pos_ = SmallPosition(small, segment);
      break;
    }
    case Form::kLarge: {
      const LargeChildren* large = parent->children.large;
      assert(large->ordered);
      BlockPosition at = OrderedLowerBound(large, segment);
      if (at.pos == large->blocks[at.block]->count && at.block + 1 < large->blocks.size()) {
        at = {at.block + 1, 0};
      }
      cursor.large_ = large;
      cursor.block_ = at.block;
      cursor.items_ = large->blocks[at.block]->items;
      cursor.count_ = large->blocks[at.block]->count;
      cursor.pos_ = at.pos;
      break;
    }
  }
  return cursor;
}

void ChildCursor::Next() {
  ++pos_;
  if (pos_ == count_ && large_ != nullptr && block_ + 1 < large_->blocks.size()) {
    ++block_;
    items_ = large_->blocks[block_]->items;
    count_ = large_->blocks[block_]->count;
    pos_ = 0;
  }
}

}  // namespace db
