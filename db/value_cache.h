// ValueCache: the value log's bounded cache of values, keyed by the offset
// of the record that holds them.
//
// It holds at most MaxCacheSize entries and, charging each entry the
// capacity of its string (the heap bytes it holds; a few bytes of
// bookkeeping per entry are not charged), at most its byte budget. A value
// read from the log enters it, evicting one arbitrary entry when it is
// full; a value just written enters only while it has room, evicting
// nothing. A value enters only when the total with it stays within the
// budget, counting the entry it would evict as gone. Nothing else is
// evicted to make room: a value that does not fit is simply not cached,
// and the cache stays as it was.
//
// The cache is split by offset into shards, each a table with its own lock
// (cacheMu), so that misses on different threads seldom take the same lock;
// hits take a shard's lock shared, which readers on different cores share
// without writing a common cache line. Each shard also counts its entries
// by a few bits of their offsets' hash, so that most lookups of an offset
// not cached take no lock at all. The entry count and the bytes
// charged are kept once for the whole cache, so both limits hold for the
// sum of the shards; they are written only when an entry comes or goes, or
// when an eviction changes the bytes charged.
//
// Thread safety: every method may be called from any number of threads at
// once. A call takes at most one shard's cacheMu at a time, and holds it
// only while it looks up, inserts or removes entries: never during file
// input or output, never while calling out, never together with another
// lock of the cache. The cache takes no lock of its owner's, so an owner
// may call it while holding its own locks.
#ifndef QUILLON_DB_VALUE_CACHE_H_
#define QUILLON_DB_VALUE_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/biased_shared_mutex.h"
#include "db/types.h"
#include "util/open_table.h"

namespace db {

class ValueCache {
 private:
  static constexpr int kShardBits = 7;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;

 public:
  // The most records one FindBatch / AddBatch pair handles.
  static constexpr std::size_t kMaxBatch = 256;

  // A cache of at most MaxCacheSize entries and max_bytes charged.
  explicit ValueCache(std::size_t max_bytes);
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  // Copies the value cached under off into *value; false, leaving *value
  // alone, when there is none.
  bool Lookup(int64_t off, std::string* value) const;

  // Caches a copy of value, read from the record at off, evicting one
  // arbitrary entry when the cache is full, if it fits the budget. Caching
  // is optional: without memory for it nothing changes.
  void AddRead(int64_t off, std::string_view value);

  // For a put record just written at off: drops what was cached under off
  // (read from the bytes the record overwrote) and caches a copy of value
  // while the cache holds fewer than MaxCacheSize entries and the value fits
  // the budget. Evicts nothing.
  void AddWritten(int64_t off, std::string_view value);

  // Drops the value cached under off, if any.
  void Erase(int64_t off);

  // Drops the values of offsets at or above off.
  void EraseFrom(int64_t off);

  // Drops every value.
  void Clear();

  // The number of values cached, and the bytes charged for them.
  std::size_t size() const { return entries_.load(std::memory_order_acquire); }
  std::size_t bytes() const { return bytes_.load(std::memory_order_acquire); }

  // Lookup for n <= kMaxBatch offsets at once: cached[i] tells whether
  // values[i] now holds the value cached under offsets[i].
  void FindBatch(const int64_t* offsets, std::size_t n, std::string* values, bool* cached) const;

  // Batch insertion: the insertions of one statement that reads many
  // records (a long query), with a victim policy of their own. While the
  // cache has room, each value enters as AddRead's would. Once it is full,
  // the victim of each insertion is the entry the same statement inserted
  // before it while full, and only the first such insertion evicts an
  // entry of the cache's own. A walk over a full cache thus replaces its
  // own entries, one after the other, and leaves all but one of the values
  // that were cached before it in place, as point reads rely on; its net
  // effect is one earlier entry evicted and its last value cached.
  //
  // Since each such entry would go again at the statement's next
  // insertion, none of them is stored: the statement keeps the last one
  // (its offset and a copy of its value, taken once per batch) and stores
  // it when its reads are done, by FinishBatchInsertion, as AddRead would
  // (evicting one arbitrary entry, within the budget). This saves a copy
  // and a shard's exclusive lock per record on a full cache, and gives the
  // cache the same contents. Lookups are not affected. A BatchInsertion
  // belongs to one thread; it holds no lock and no entry of the cache.
  class BatchInsertion {
   public:
    BatchInsertion() = default;
    BatchInsertion(const BatchInsertion&) = delete;
    BatchInsertion& operator=(const BatchInsertion&) = delete;

    // Whether a value waits for FinishBatchInsertion.
    bool pending() const { return pending_; }

   private:
    friend class ValueCache;
    bool pending_ = false;  // an insertion waits for FinishBatchInsertion
    int64_t offset_ = 0;    // its record's offset
    std::string value_;     // and its value
  };

  // AddRead for the n <= kMaxBatch values[i] with read[i] and not
  // cached[i], as FindBatch left them for the same offsets: in order of i
  // within each shard, a shard's lock taken once for all of its values,
  // and those that must evict from another shard after. With statement, as
  // its batch insertion: the values that find the cache full wait in
  // *statement, the last of them (by i) replacing the one it held.
  void AddBatch(const int64_t* offsets, std::size_t n, const std::string* values,
                const bool* cached, const bool* read, BatchInsertion* statement = nullptr);

  // AddRead as one insertion of statement's batch insertion: on a full
  // cache the value waits in *statement in place of the one it held.
  // Without statement, AddRead itself.
  void AddRead(int64_t off, std::string_view value, BatchInsertion* statement);

  // Starts loading what an AddRead of off touches (its shard's lock and
  // table, off's home slot, the entry it would evict with that entry's slot
  // and count, and this thread's spare buffer), for a reader that found off
  // uncached and reads its record meanwhile: those loads then overlap the
  // record's instead of following it one after another. Nothing when the
  // insertion would wait in statement (see AddRead above). Takes no lock
  // and changes nothing.
  void PrefetchAdd(int64_t off, const BatchInsertion* statement = nullptr) const;

  // Ends statement's batch insertion: the value waiting in it, if any,
  // enters as AddRead's would. statement may then start another.
  void FinishBatchInsertion(BatchInsertion* statement);

 private:
  // One shard's table: open addressing with linear probing over a
  // power-of-two array of slots, each naming an entry of a dense array. A
  // lookup mostly touches one slot and one entry; any entry can be picked
  // for eviction in O(1) and reused in place, so that a miss on a full
  // cache allocates nothing and moves only a few slots. The slot array
  // doubles as entries come, up to the size that holds MaxCacheSize. It
  // sums its strings' capacities; the limits are the owner's to keep.
  // Not synchronised: the owner guards it with its shard's cacheMu.
  class Table {
   public:
    // Starts loading what storing off touches first: off's home slot and
    // the entry Replace would evict.
    void PrefetchInsert(int64_t off) const;
    // The addresses an insertion loads first, for a reader without the
    // lock: the slot array and its mask, the entry Replace would evict and
    // that entry's home slot, and its offset (0 when there is none).
    struct Hints {
      uintptr_t slots = 0;
      std::size_t mask = 0;
      uintptr_t victim = 0;
      uintptr_t victimSlot = 0;
      int64_t victimOffset = 0;
    };
    Hints PrefetchHints() const;
    // Where off's home slot lies in the slot array at slots with mask.
    static const void* HomeSlot(uintptr_t slots, std::size_t mask, int64_t off);
    // The offset of the entry Replace would evict; the table must not be
    // empty.
    int64_t VictimOffset() const;
    // The value stored under off, or null.
    std::string* Find(int64_t off);
    const std::string* Find(int64_t off) const;
    // Stores *value under off, which must not be stored; *value is left
    // empty. False, changing nothing, when memory for the table runs out.
    bool Insert(int64_t off, std::string* value);
    // The capacity charged for the entry Replace would evict; the table
    // must not be empty.
    std::size_t VictimBytes() const;
    // Removes that entry; the offset it was stored under.
    int64_t EvictOne();
    // With off not stored: replaces that entry by *value under off and
    // hands the evicted value back in *value; the offset it was stored
    // under.
    int64_t Replace(int64_t off, std::string* value);
    // Calls f(off) for each offset stored.
    template <typename F>
    void ForEachOffset(const F& f) const {
      for (const Entry& e : entries_) f(e.off);
    }
    // Removes the entry of off, if any; the capacity it was charged, or 0
    // (and false) when there was none.
    bool Erase(int64_t off, std::size_t* freed);
    // Removes the entries of offsets at or above off; how many went and
    // the capacity they were charged.
    void EraseFrom(int64_t off, std::size_t* removed, std::size_t* freed);
    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }

   private:
    struct Entry {
      int64_t off;
      std::string value;
    };
    struct Slot {
      uint32_t entry;  // index + 1 into entries_; 0 for an empty slot
      uint32_t hash;   // Hash(off) of that entry, so probes rarely touch it
    };
    // Fewer than two thirds of the slots are ever taken, so probe runs stay
    // short; a table holding the whole cache (128 KiB of slots) still fits
    // a core's cache.
    static constexpr std::size_t kMinSlots = 256;
    static constexpr std::size_t kMaxSlots = 16384;
    static_assert(2 * kMaxSlots >= 3 * MaxCacheSize && (kMaxSlots & (kMaxSlots - 1)) == 0);

    // A slot's home is its hash's low bits; the table is a power of two.
    struct SlotTraits {
      using Slot = Table::Slot;
      static constexpr bool kPowerOfTwo = true;
      bool IsEmpty(const Slot& s) const { return s.entry == 0; }
      void Clear(Slot* s) const { *s = Slot{0, 0}; }
      std::size_t Home(const Slot& s, std::size_t capacity) const { return s.hash & (capacity - 1); }
    };
    using Probe = OpenTable<SlotTraits>;

    static uint32_t Hash(int64_t off);
    // Where off's entry stands, or the empty slot where its probe ends.
    std::size_t probe(int64_t off, uint32_t hash) const;
    std::size_t slotOf(uint32_t hash, uint32_t entry) const;
    void place(uint32_t hash, uint32_t entry);
    void removeSlot(std::size_t slot);
    // Makes room for one more entry without a failure after it: the entry
    // array's capacity and, past two thirds full, a slot array twice as long.
    bool reserveOne();

    std::vector<Entry> entries_;
    std::unique_ptr<Slot[]> slots_;  // mask_ + 1 long once the first entry came
    std::size_t mask_ = 0;
    std::size_t victim_ = 0;  // the entry Replace took last
    std::size_t bytes_ = 0;   // sum of the entries' capacities
  };

  // Which offsets a shard may hold, read without its lock: a count of the
  // shard's entries per group of offsets (a few bits of the offset's
  // hash), so that a lookup of an offset whose group holds none costs one
  // load and no lock. Written only under the shard's cacheMu held
  // exclusively, as entries come and go; a lookup that races with an
  // insertion may miss it, as it would had it come first.
  class Presence {
   public:
    bool MayHold(int64_t off) const {
      return counts_[groupOf(off)].load(std::memory_order_relaxed) != 0;
    }
    void Prefetch(int64_t off) const { __builtin_prefetch(&counts_[groupOf(off)], 1); }
    void Add(int64_t off) { bump(off, 1); }
    void Remove(int64_t off) { bump(off, -1); }
    void Reset() {
      for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
    }

   private:
    // 512 groups of 2 bytes per shard, 128 KiB for the cache: with
    // MaxCacheSize entries spread over the shards, one group in seven
    // holds any.
    static constexpr int kGroupBits = 9;
    static_assert(MaxCacheSize < 65536, "a group's count fits 16 bits");
    static std::size_t groupOf(int64_t off);
    void bump(int64_t off, int by) {
      std::atomic<uint16_t>& c = counts_[groupOf(off)];
      c.store(static_cast<uint16_t>(c.load(std::memory_order_relaxed) + by),
              std::memory_order_relaxed);
    }
    std::atomic<uint16_t> counts_[std::size_t{1} << kGroupBits] = {};
  };

  // Lock order: at most one shard's cacheMu at a time.
  struct Shard {
    mutable BiasedSharedMutex cacheMu;  // guards cache and writes to presence
    Table cache;
    // cache's PrefetchHints, published by publishHints under cacheMu held
    // exclusively after the changes of reads (writes leave them as they
    // are), and read without it only to prefetch: a stale hint costs a
    // wasted load and nothing else.
    std::atomic<uintptr_t> slotsHint{0};
    std::atomic<std::size_t> maskHint{0};
    std::atomic<uintptr_t> victimHint{0};
    std::atomic<uintptr_t> victimSlotHint{0};
    std::atomic<int64_t> victimOffsetHint{0};
    Presence presence;  // the offsets cache holds, by group
  };
  static_assert(kShards <= 256, "BatchOrder keeps a shard's number in a byte");

  // The shard order of one batch of offsets, so that AddBatch takes each
  // shard's lock once per pass.
  struct BatchOrder {
    uint8_t shard_of[kMaxBatch];
    uint16_t order[kMaxBatch];  // the batch by shard, each shard's records in order of i
    std::size_t begin[kShards + 1];
  };
  void orderBatch(const int64_t* offsets, std::size_t n, BatchOrder* order) const;

  Shard& shardOf(int64_t off);
  const Shard& shardOf(int64_t off) const;
  std::size_t shardIndex(int64_t off) const;
  // AddRead's work once *spare holds the copy to cache and shard's cacheMu
  // is held exclusively; false when off's shard is empty and the full
  // cache must evict elsewhere (addFromOtherShard, without the lock).
  bool addLocked(Shard& shard, int64_t off, std::string* spare);
  // Publishes shard.cache's PrefetchHints; cacheMu held exclusively.
  static void publishHints(Shard& shard);
  // Makes value, read from the record at off, the one waiting in
  // statement's batch insertion.
  static void defer(int64_t off, std::string_view value, BatchInsertion* statement);
  // Takes one entry of the count; false when MaxCacheSize are held.
  bool takeEntry();
  // Changes the bytes charged from b to b - freed + charged unless that
  // passes the budget; false, changing nothing, then.
  bool chargeBytes(std::size_t freed, std::size_t charged);
  // Stores *value under off in the full cache, evicting one entry of
  // another shard, since off's own shard holds none; false when no victim
  // was found or the value does not fit. Takes no lock on entry.
  bool addFromOtherShard(int64_t off, std::string* value);

  const std::size_t budget_;  // the byte budget, readable without a shard's lock
  Shard shards_[kShards];
  // The entry count and bytes charged, each on a line of its own: once the
  // cache is full the count only changes when an entry goes, and every
  // miss reads it, while the bytes change with most evictions.
  alignas(64) std::atomic<std::size_t> entries_{0};
  std::atomic<std::size_t> victimShard_{0};  // where addFromOtherShard looks first
  alignas(64) std::atomic<std::size_t> bytes_{0};
};

}  // namespace db

#endif  // QUILLON_DB_VALUE_CACHE_H_
