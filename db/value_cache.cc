#include "db/value_cache.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "util/hash.h"

namespace db {
namespace {

// A reader keeps the buffer of a value it evicted from the cache for its
// next miss only up to this size.
constexpr std::size_t kMaxSpareBuffer = 4096;

// This thread's spare buffer: the value it evicted from the cache last,
// into which AddRead copies the next value it caches.
std::string& SpareBuffer() {
  thread_local std::string spare;
  return spare;
}

}  // namespace

ValueCache::ValueCache(std::size_t max_bytes) : budget_(max_bytes) {}

bool ValueCache::Lookup(int64_t off, std::string* value) const {
  const Shard& shard = shardOf(off);
  if (!shard.presence.MayHold(off)) return false;
  std::shared_lock<BiasedSharedMutex> lock(shard.cacheMu);
  const std::string* cached = shard.cache.Find(off);
  if (cached == nullptr) return false;
  *value = *cached;
  return true;
}

void ValueCache::AddWritten(int64_t off, std::string_view value) {
  // The copy is made before the lock is taken, and only while the cache
  // seems to have room for it; the room is taken under the lock.
  std::string copy;
  const bool room =
      entries_.load(std::memory_order_relaxed) < MaxCacheSize && value.size() <= budget_;
  if (room) {
    try {
      copy.assign(value);
    } catch (const std::bad_alloc&) {
      // Caching is optional.
    }
  }
  Shard& shard = shardOf(off);
  std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu);
  // A value cached under this offset was read from bytes this record
  // has overwritten.
  std::size_t freed = 0;
  if (shard.cache.Erase(off, &freed)) {
    shard.presence.Remove(off);
    entries_.fetch_sub(1, std::memory_order_relaxed);
    bytes_.fetch_sub(freed, std::memory_order_relaxed);
  }
  if (room && copy.size() == value.size() && takeEntry()) {
    // No eviction here: a value enters only a cache with room for it.
    if (!chargeBytes(0, copy.capacity())) {
      entries_.fetch_sub(1, std::memory_order_relaxed);
    } else if (shard.cache.Insert(off, &copy)) {
      shard.presence.Add(off);
    } else {
      entries_.fetch_sub(1, std::memory_order_relaxed);
      bytes_.fetch_sub(copy.capacity(), std::memory_order_relaxed);
    }
  }
}

void ValueCache::Erase(int64_t off) {
  Shard& shard = shardOf(off);
  std::size_t freed = 0;
  std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu);
  if (shard.cache.Erase(off, &freed)) {
    shard.presence.Remove(off);
    entries_.fetch_sub(1, std::memory_order_relaxed);
    bytes_.fetch_sub(freed, std::memory_order_relaxed);
  }
  publishHints(shard);
}

void ValueCache::EraseFrom(int64_t off) {
  for (Shard& shard : shards_) {
    std::size_t removed = 0, freed = 0;
    std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu);
    shard.cache.EraseFrom(off, &removed, &freed);
    if (removed != 0) {
      shard.presence.Reset();
      shard.cache.ForEachOffset([&shard](int64_t kept) { shard.presence.Add(kept); });
    }
    publishHints(shard);
    entries_.fetch_sub(removed, std::memory_order_relaxed);
    bytes_.fetch_sub(freed, std::memory_order_relaxed);
  }
}

void ValueCache::Clear() {
  for (Shard& shard : shards_) {
    Table dropped;  // freed after the lock is released
    std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu);
    std::swap(shard.cache, dropped);
    shard.presence.Reset();
    publishHints(shard);
    entries_.fetch_sub(dropped.size(), std::memory_order_relaxed);
    bytes_.fetch_sub(dropped.bytes(), std::memory_order_relaxed);
  }
}

void ValueCache::AddRead(int64_t off, std::string_view value) {
  // The cache's copy is made before the lock is taken, into the buffer of
  // the value this thread last evicted, so that a miss on a full cache
  // allocates nothing and the exclusive section only moves a few slots.
  // A value larger than the whole budget is not copied at all.
  if (value.size() > budget_) return;
  std::string& spare = SpareBuffer();
  try {
    spare.assign(value);
  } catch (const std::bad_alloc&) {
    return;  // caching is optional
  }
  bool elsewhere = false;
  {
    Shard& shard = shardOf(off);
    std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu);
    elsewhere = !addLocked(shard, off, &spare);
  }
  if (elsewhere) addFromOtherShard(off, &spare);
  // A large evicted value is not kept for the life of the thread.
  if (spare.capacity() > kMaxSpareBuffer) std::string().swap(spare);
}

void ValueCache::PrefetchAdd(int64_t off, const BatchInsertion* statement) const {
  if (statement != nullptr && entries_.load(std::memory_order_relaxed) >= MaxCacheSize) return;
  const Shard& shard = shardOf(off);
  __builtin_prefetch(&shard.cacheMu, 1);
  __builtin_prefetch(&shard.cache);
  // Addresses read without the lock are only prefetched, never followed:
  // one the table has since let go of costs a wasted load.
  if (const uintptr_t slots = shard.slotsHint.load(std::memory_order_relaxed); slots != 0) {
    __builtin_prefetch(Table::HomeSlot(slots, shard.maskHint.load(std::memory_order_relaxed), off));
  }
  if (const uintptr_t victim = shard.victimHint.load(std::memory_order_relaxed); victim != 0) {
    __builtin_prefetch(reinterpret_cast<const void*>(victim));
    __builtin_prefetch(reinterpret_cast<const void*>(
        shard.victimSlotHint.load(std::memory_order_relaxed)));
    shard.presence.Prefetch(shard.victimOffsetHint.load(std::memory_order_relaxed));
  }
  // The spare buffer has been in the cache since this thread last evicted
  // it; the lock's atomic instruction would otherwise wait for the copy's
  // stores into it to reach memory.
  const std::string& spare = SpareBuffer();
  __builtin_prefetch(spare.data(), 1);
  if (spare.capacity() >= 64) __builtin_prefetch(spare.data() + 63, 1);
}

bool ValueCache::addLocked(Shard& shard, int64_t off, std::string* spare) {
  Table& cache = shard.cache;
  // The home slot, the victim and the victim's count are far apart in
  // memory; their loads are started together instead of one after another.
  cache.PrefetchInsert(off);
  if (cache.Find(off) != nullptr) {
    // Stored meanwhile by another reader.
  } else if (takeEntry()) {
    if (!chargeBytes(0, spare->capacity())) {
      entries_.fetch_sub(1, std::memory_order_relaxed);
    } else if (cache.Insert(off, spare)) {
      shard.presence.Add(off);
    } else {
      entries_.fetch_sub(1, std::memory_order_relaxed);
      bytes_.fetch_sub(spare->capacity(), std::memory_order_relaxed);
    }
  } else if (cache.size() != 0) {
    // Full: one of this shard's entries goes, counting its bytes as gone.
    shard.presence.Prefetch(cache.VictimOffset());
    if (chargeBytes(cache.VictimBytes(), spare->capacity())) {
      shard.presence.Remove(cache.Replace(off, spare));
      shard.presence.Add(off);
    }
  } else {
    return false;
  }
  publishHints(shard);
  return true;
}

void ValueCache::FindBatch(const int64_t* offsets, std::size_t n, std::string* values,
                           bool* cached) const {
  // Most offsets of a long walk are in no group their shard holds, so the
  // few others take their shard's lock one by one.
  for (std::size_t i = 0; i < n; ++i) {
    const Shard& shard = shardOf(offsets[i]);
    cached[i] = false;
    if (!shard.presence.MayHold(offsets[i])) continue;
    std::shared_lock<BiasedSharedMutex> lock(shard.cacheMu);
    const std::string* hit = shard.cache.Find(offsets[i]);
    if (hit == nullptr) continue;
    cached[i] = true;
    values[i] = *hit;
  }
}

void ValueCache::orderBatch(const int64_t* offsets, std::size_t n, BatchOrder* order) const {
  uint8_t* shard_of = order->shard_of;
  std::size_t* begin = order->begin;
  std::fill(begin, begin + kShards + 1, std::size_t{0});
  for (std::size_t i = 0; i < n; ++i) {
    shard_of[i] = static_cast<uint8_t>(shardIndex(offsets[i]));
    ++begin[shard_of[i] + 1];
  }
  for (std::size_t s = 0; s < kShards; ++s) begin[s + 1] += begin[s];
  std::size_t next[kShards];
  std::copy(begin, begin + kShards, next);
  for (std::size_t i = 0; i < n; ++i) {
    order->order[next[shard_of[i]]++] = static_cast<uint16_t>(i);
  }
}

void ValueCache::AddBatch(const int64_t* offsets, std::size_t n, const std::string* values,
                          const bool* cached, const bool* read, BatchInsertion* statement) {
  auto wanted = [&](std::size_t i) { return !cached[i] && read[i] && values[i].size() <= budget_; };
  if (statement != nullptr && entries_.load(std::memory_order_relaxed) >= MaxCacheSize) {
    // The usual case of a long walk: every insertion would find the cache
    // full, so only the last waits.
    for (std::size_t i = n; i-- > 0;) {
      if (wanted(i)) {
        defer(offsets[i], values[i], statement);
        break;
      }
    }
    return;
  }
  // Insertions as AddRead makes them, the copies made under the shard's
  // lock; those that must evict from another shard come after. Those of a
  // batch insertion that find the cache full neither copy nor lock: only
  // the last of them is kept, once the pass is over.
  BatchOrder order;
  orderBatch(offsets, n, &order);
  const std::size_t* begin = order.begin;
  std::string spare;
  bool elsewhere[kMaxBatch];
  std::size_t any_elsewhere = 0;
  std::size_t deferred = n;  // the last value of the batch insertion to wait, by i
  for (std::size_t s = 0; s < kShards; ++s) {
    if (begin[s] == begin[s + 1]) continue;
    Shard& shard = shards_[s];
    std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu, std::defer_lock);
    for (std::size_t j = begin[s]; j < begin[s + 1]; ++j) {
      const std::size_t i = order.order[j];
      elsewhere[i] = false;
      if (!wanted(i)) continue;
      if (statement != nullptr && entries_.load(std::memory_order_relaxed) >= MaxCacheSize) {
        if (deferred == n || i > deferred) deferred = i;
        continue;
      }
      try {
        spare.assign(values[i]);
      } catch (const std::bad_alloc&) {
        continue;  // caching is optional
      }
      if (!lock.owns_lock()) lock.lock();
      elsewhere[i] = !addLocked(shard, offsets[i], &spare);
      any_elsewhere += elsewhere[i] ? 1 : 0;
    }
  }
  for (std::size_t i = 0; any_elsewhere > 0 && i < n; ++i) {
    if (!elsewhere[i]) continue;
    --any_elsewhere;
    try {
      spare.assign(values[i]);
    } catch (const std::bad_alloc&) {
      continue;
    }
    addFromOtherShard(offsets[i], &spare);
  }
  if (deferred != n) defer(offsets[deferred], values[deferred], statement);
}

void ValueCache::AddRead(int64_t off, std::string_view value, BatchInsertion* statement) {
  if (value.size() > budget_) return;
  if (statement == nullptr || entries_.load(std::memory_order_relaxed) < MaxCacheSize) {
    AddRead(off, value);
  } else {
    defer(off, value, statement);
  }
}

void ValueCache::defer(int64_t off, std::string_view value, BatchInsertion* statement) {
  // The value replaces the one that waited, as it would replace its entry.
  try {
    statement->value_.assign(value);
    statement->offset_ = off;
    statement->pending_ = true;
  } catch (const std::bad_alloc&) {
    statement->pending_ = false;  // caching is optional
  }
}

void ValueCache::FinishBatchInsertion(BatchInsertion* statement) {
  if (!statement->pending_) return;
  statement->pending_ = false;
  AddRead(statement->offset_, statement->value_);
}

bool ValueCache::addFromOtherShard(int64_t off, std::string* value) {
  // The evicted entry's place in the count passes to the new one, so the
  // count never exceeds MaxCacheSize while the two shards are apart.
  const std::size_t own = shardIndex(off);
  const std::size_t first = victimShard_.fetch_add(1, std::memory_order_relaxed);
  bool found = false;
  for (std::size_t i = 0; i < kShards && !found; ++i) {
    const std::size_t at = (first + i) % kShards;
    if (at == own) continue;
    Shard& other = shards_[at];
    std::unique_lock<BiasedSharedMutex> lock(other.cacheMu);
    if (other.cache.size() == 0) continue;
    // The bytes are charged before the eviction, so that a value that does
    // not fit leaves the cache as it was.
    if (!chargeBytes(other.cache.VictimBytes(), value->capacity())) return false;
    other.presence.Remove(other.cache.EvictOne());
    publishHints(other);
    found = true;
  }
  if (!found) return false;
  Shard& shard = shards_[own];
  std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu);
  if (shard.cache.Find(off) == nullptr && shard.cache.Insert(off, value)) {
    shard.presence.Add(off);
    publishHints(shard);
    return true;
  }
  // Stored meanwhile, or no memory for the table: the place and the bytes
  // are given back.
  entries_.fetch_sub(1, std::memory_order_relaxed);
  bytes_.fetch_sub(value->capacity(), std::memory_order_relaxed);
  return false;
}

std::size_t ValueCache::Presence::groupOf(int64_t off) {
  // The bits just below those that pick the shard.
  constexpr std::size_t kMask = (std::size_t{1} << kGroupBits) - 1;
  return (HashInteger(static_cast<uint64_t>(off)) >> (64 - kShardBits - kGroupBits)) & kMask;
}

std::size_t ValueCache::shardIndex(int64_t off) const {
  // The high bits of the hash pick the shard; the tables probe with the low
  // ones, so a shard's entries still spread over all its slots.
  return HashInteger(static_cast<uint64_t>(off)) >> (64 - kShardBits);
}

ValueCache::Shard& ValueCache::shardOf(int64_t off) { return shards_[shardIndex(off)]; }

const ValueCache::Shard& ValueCache::shardOf(int64_t off) const { return shards_[shardIndex(off)]; }

bool ValueCache::takeEntry() {
  std::size_t n = entries_.load(std::memory_order_relaxed);
  do {
    if (n >= MaxCacheSize) return false;
  } while (!entries_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

bool ValueCache::chargeBytes(std::size_t freed, std::size_t charged) {
  // The total is within the budget already; the shared line is not even
  // read, since every miss of a full cache comes here.
  if (freed == charged) return true;
  std::size_t b = bytes_.load(std::memory_order_relaxed);
  do {
    // b never falls below what is charged for the entries in the tables,
    // freed among them.
    if (charged > budget_ - (b - freed)) return false;
  } while (!bytes_.compare_exchange_weak(b, b - freed + charged, std::memory_order_relaxed));
  return true;
}

uint32_t ValueCache::Table::Hash(int64_t off) {
  return static_cast<uint32_t>(HashInteger(static_cast<uint64_t>(off)));
}

std::string* ValueCache::Table::Find(int64_t off) {
  return const_cast<std::string*>(std::as_const(*this).Find(off));
}

const std::string* ValueCache::Table::Find(int64_t off) const {
  if (!slots_) return nullptr;
  const Slot& slot = slots_[probe(off, Hash(off))];
  return slot.entry == 0 ? nullptr : &entries_[slot.entry - 1].value;
}

std::size_t ValueCache::Table::probe(int64_t off, uint32_t hash) const {
  // Some slots are always empty, so the probe ends.
  return Probe::Probe(slots_.get(), mask_ + 1, hash & mask_, [&](const Slot& slot) {
    return slot.hash == hash && entries_[slot.entry - 1].off == off;
  });
}

bool ValueCache::Table::reserveOne() {
  const std::size_t n = entries_.size() + 1;
  if (n > entries_.capacity()) {
    try {
      entries_.reserve(std::min<std::size_t>(MaxCacheSize, std::max<std::size_t>(64, 2 * n)));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (slots_ && 3 * n <= 2 * (mask_ + 1)) return true;
  const std::size_t grown = slots_ ? std::min(2 * (mask_ + 1), kMaxSlots) : kMinSlots;
  if (slots_ && grown == mask_ + 1) return true;  // the largest table holds MaxCacheSize
  std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[grown]());
  if (!slots) return false;
  slots_ = std::move(slots);
  mask_ = grown - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    place(Hash(entries_[i].off), static_cast<uint32_t>(i + 1));
  }
  return true;
}

bool ValueCache::Table::Insert(int64_t off, std::string* value) {
  if (!reserveOne()) return false;
  bytes_ += value->capacity();
  entries_.push_back(Entry{off, std::move(*value)});
  value->clear();
  place(Hash(off), static_cast<uint32_t>(entries_.size()));
  return true;
}

void ValueCache::publishHints(Shard& shard) {
  const Table::Hints hints = shard.cache.PrefetchHints();
  shard.slotsHint.store(hints.slots, std::memory_order_relaxed);
  shard.maskHint.store(hints.mask, std::memory_order_relaxed);
  shard.victimHint.store(hints.victim, std::memory_order_relaxed);
  shard.victimSlotHint.store(hints.victimSlot, std::memory_order_relaxed);
  shard.victimOffsetHint.store(hints.victimOffset, std::memory_order_relaxed);
}

ValueCache::Table::Hints ValueCache::Table::PrefetchHints() const {
  Hints hints;
  if (!slots_) return hints;
  hints.slots = reinterpret_cast<uintptr_t>(slots_.get());
  hints.mask = mask_;
  if (!entries_.empty()) {
    // After a Replace the next victim is the entry beside the one just
    // replaced, so reading its offset here costs no trip to memory.
    const Entry& victim = entries_[victim_ + 1 >= entries_.size() ? 0 : victim_ + 1];
    hints.victim = reinterpret_cast<uintptr_t>(&victim);
    hints.victimSlot = reinterpret_cast<uintptr_t>(HomeSlot(hints.slots, mask_, victim.off));
    hints.victimOffset = victim.off;
  }
  return hints;
}

const void* ValueCache::Table::HomeSlot(uintptr_t slots, std::size_t mask, int64_t off) {
  return reinterpret_cast<const void*>(slots + (Hash(off) & mask) * sizeof(Slot));
}

void ValueCache::Table::PrefetchInsert(int64_t off) const {
  if (!slots_) return;
  __builtin_prefetch(&slots_[Hash(off) & mask_]);
  if (!entries_.empty()) {
    __builtin_prefetch(&entries_[victim_ + 1 >= entries_.size() ? 0 : victim_ + 1]);
  }
}

int64_t ValueCache::Table::VictimOffset() const {
  return entries_[victim_ + 1 >= entries_.size() ? 0 : victim_ + 1].off;
}

std::size_t ValueCache::Table::VictimBytes() const {
  const std::size_t victim = victim_ + 1 >= entries_.size() ? 0 : victim_ + 1;
  return entries_[victim].value.capacity();
}

int64_t ValueCache::Table::EvictOne() {
  std::size_t freed = 0;
  const int64_t off = entries_[victim_ + 1 >= entries_.size() ? 0 : victim_ + 1].off;
  Erase(off, &freed);
  return off;
}

int64_t ValueCache::Table::Replace(int64_t off, std::string* value) {
  // Any entry may go: the cache keeps no order. Taking the entries in
  // turn keeps the victims' memory in sequence.
  const std::size_t victim = victim_ + 1 >= entries_.size() ? 0 : victim_ + 1;
  Entry& entry = entries_[victim];
  victim_ = victim;
  const auto id = static_cast<uint32_t>(victim + 1);
  removeSlot(slotOf(Hash(entry.off), id));
  bytes_ = bytes_ - entry.value.capacity() + value->capacity();
  const int64_t evicted = entry.off;
  entry.off = off;
  entry.value.swap(*value);
  place(Hash(off), id);
  return evicted;
}

bool ValueCache::Table::Erase(int64_t off, std::size_t* freed) {
  *freed = 0;
  if (!slots_) return false;
  const std::size_t i = probe(off, Hash(off));
  if (slots_[i].entry == 0) return false;
  const std::size_t index = slots_[i].entry - 1;
  removeSlot(i);
  *freed = entries_[index].value.capacity();
  bytes_ -= *freed;
  const std::size_t last = entries_.size() - 1;
  if (index != last) {
    // The last entry moves into the gap; its slot follows it.
    const std::size_t moved_slot =
        slotOf(Hash(entries_[last].off), static_cast<uint32_t>(last + 1));
    entries_[index] = std::move(entries_[last]);
    slots_[moved_slot].entry = static_cast<uint32_t>(index + 1);
  }
  entries_.pop_back();
  return true;
}

void ValueCache::Table::EraseFrom(int64_t off, std::size_t* removed, std::size_t* freed) {
  const std::size_t before_size = entries_.size(), before_bytes = bytes_;
  std::erase_if(entries_, [off](const Entry& e) { return e.off >= off; });
  bytes_ = 0;
  for (const Entry& e : entries_) bytes_ += e.value.capacity();
  *removed = before_size - entries_.size();
  *freed = before_bytes - bytes_;
  if (!slots_ || *removed == 0) return;
  std::fill(slots_.get(), slots_.get() + mask_ + 1, Slot{0, 0});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    place(Hash(entries_[i].off), static_cast<uint32_t>(i + 1));
  }
}

std::size_t ValueCache::Table::slotOf(uint32_t hash, uint32_t entry) const {
  return Probe::Probe(slots_.get(), mask_ + 1, hash & mask_,
                      [entry](const Slot& slot) { return slot.entry == entry; });
}

void ValueCache::Table::place(uint32_t hash, uint32_t entry) {
  slots_[Probe::FirstEmpty(slots_.get(), mask_ + 1, hash & mask_)] = Slot{entry, hash};
}

void ValueCache::Table::removeSlot(std::size_t hole) {
  Probe::EraseAt(slots_.get(), mask_ + 1, hole);
}

}  // namespace db
