// BiasedSharedMutex: a reader-writer lock that lets readers on different
// cores run side by side without sharing a cache line while no writer comes,
// and behaves like the lock it wraps while writers are frequent.
//
// A plain reader-writer lock counts its readers on one cache line, so two
// readers that never wait for each other still move that line between
// their cores at every lock and unlock, and cached reads stop scaling with
// threads. Here, while the lock is read-biased, a reader only counts itself
// in one of kShards padded slots picked per thread. A writer takes the
// wrapped lock, and if the lock was read-biased, turns the bias off and waits
// until every slot is empty; from then on readers use the wrapped lock too.
// Turning the bias off costs a pass over the slots, and the writer makes it
// holding the wrapped lock, so readers that come meanwhile wait for it. So
// after it the bias stays off for a while (kInhibit, longer when the pass
// was slow), and for as long as writers keep coming within each period: a
// stream of writers (such as the cache misses of many readers) pays that
// pass once, and a phase of reads alone gets the bias back once a period
// passes without a writer.
//
// Every wait, in the wrapped lock (db/rw_lock.h) or for a slot to empty,
// spins a short bounded burst and then sleeps in the kernel: a writer that
// waits for a reader walking the whole key index uses no processor
// meanwhile. A writer about to sleep on a slot marks it (kSlotSleeper); the
// reader that empties a marked slot wakes it, and one that finds no mark
// pays nothing more than the decrement.
//
// Meets the Lockable and SharedLockable requirements, so std::unique_lock
// and std::shared_lock work with it. A shared lock must be released on the
// thread that took it. Not recursive for writers; a thread may hold shared
// locks of a few different BiasedSharedMutex objects at once (up to
// kMaxHeldFast taken the fast way; more simply take the wrapped lock).
#ifndef QUILLON_DB_BIASED_SHARED_MUTEX_H_
#define QUILLON_DB_BIASED_SHARED_MUTEX_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "db/rw_lock.h"

namespace db {

class BiasedSharedMutex {
 public:
  static constexpr std::size_t kShards = 32;
  static constexpr std::size_t kMaxHeldFast = 4;
  // The least time the bias stays off after a writer turned it off.
  static constexpr std::chrono::nanoseconds kInhibit = std::chrono::milliseconds(1);

  BiasedSharedMutex() = default;
  BiasedSharedMutex(const BiasedSharedMutex&) = delete;
  BiasedSharedMutex& operator=(const BiasedSharedMutex&) = delete;

  void lock() {
    inner_.lock();
    if (bias_.load(std::memory_order_relaxed)) {
      revokeBias();
    } else if (!writerCame_.load(std::memory_order_relaxed)) {
      // Written only when not set already, so that a stream of writers
      // does not keep taking the line from the readers that look at it.
      writerCame_.store(true, std::memory_order_relaxed);
    }
  }

  // Fails, without waiting, also while readers that came the fast way are
  // inside; the bias then stays as it was.
  bool try_lock() {
    if (!inner_.try_lock()) return false;
    if (!bias_.load(std::memory_order_relaxed)) return true;
    bias_.store(false, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      if ((slot.readers.load(std::memory_order_seq_cst) & ~kSlotSleeper) != 0) {
        bias_.store(true, std::memory_order_release);
        inner_.unlock();
        return false;
      }
    }
    restoreAt_.store(Now() + kInhibit.count(), std::memory_order_relaxed);
    return true;
  }

  void unlock() { inner_.unlock(); }

  void lock_shared() {
    if (tryFastShared()) return;
    inner_.lock_shared();
    maybeRestoreBias();
  }

  bool try_lock_shared() {
    if (tryFastShared()) return true;
    if (!inner_.try_lock_shared()) return false;
    maybeRestoreBias();
    return true;
  }

  void unlock_shared() {
    Held& held = held_;
    for (std::size_t i = 0; i < held.count; ++i) {
      if (held.locks[i] == this) {
        held.locks[i] = held.locks[--held.count];
        leaveSlot(slots_[ThreadSlot()].readers);
        return;
      }
    }
    inner_.unlock_shared();
  }

 private:
  // Set in a slot's count by a writer that sleeps until the slot empties.
  static constexpr uint32_t kSlotSleeper = 1u << 31;

  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};  // and kSlotSleeper
  };
  // The locks this thread holds shared the fast way.
  struct Held {
    const BiasedSharedMutex* locks[kMaxHeldFast];
    std::size_t count = 0;
  };

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Threads get slots in turn, so up to kShards threads never share one.
  static std::size_t ThreadSlot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return slot;
  }

  bool tryFastShared() {
    if (!bias_.load(std::memory_order_acquire)) return false;
    Held& held = held_;
    if (held.count == kMaxHeldFast) return false;
    std::atomic<uint32_t>& readers = slots_[ThreadSlot()].readers;
    // Sequentially consistent on both sides: either the writer's pass
    // below sees this count, or this load sees the bias turned off.
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (bias_.load(std::memory_order_seq_cst)) {
      held.locks[held.count++] = this;
      return true;
    }
    leaveSlot(readers);
    return false;
  }

  // The reader that empties a slot a writer sleeps on wakes the writer.
  static void leaveSlot(std::atomic<uint32_t>& readers) {
    if (readers.fetch_sub(1, std::memory_order_release) == (kSlotSleeper | 1)) {
      readers.fetch_and(~kSlotSleeper, std::memory_order_relaxed);
      wakeSlot(readers);
    }
  }

  // Out of line, so that leaving a slot stays small enough to inline.
  [[gnu::noinline]] static void wakeSlot(std::atomic<uint32_t>& readers) { readers.notify_all(); }

  // Holding inner_ exclusively with the bias off, so readers only leave the
  // slot (or enter and leave at once): spins a burst, then sleeps marked
  // until the reader that empties the slot wakes it.
  [[gnu::noinline]] static void waitEmpty(std::atomic<uint32_t>& readers) {
    uint32_t n = readers.load(std::memory_order_seq_cst);
    for (int spins = 0; (n & ~kSlotSleeper) != 0;) {
      if (spins < RwLock::kSpinBurst) {
        ++spins;
        SpinPause();
        n = readers.load(std::memory_order_seq_cst);
      } else if ((n & kSlotSleeper) == 0) {
        if (readers.compare_exchange_weak(n, n | kSlotSleeper, std::memory_order_seq_cst)) {
          n |= kSlotSleeper;
        }
      } else {
        readers.wait(n, std::memory_order_seq_cst);
        n = readers.load(std::memory_order_seq_cst);
        spins = 0;
      }
    }
  }

  // Holding inner_ exclusively: no reader enters the fast way any more, and
  // those inside have left when this returns.
  void revokeBias() {
    if (!bias_.load(std::memory_order_relaxed)) return;
    const int64_t start = Now();
    bias_.store(false, std::memory_order_seq_cst);
    for (Slot& slot : slots_) waitEmpty(slot.readers);
    const int64_t end = Now();
    restoreAt_.store(end + std::max<int64_t>(kInhibit.count(), 9 * (end - start)),
                     std::memory_order_relaxed);
  }

  // Holding inner_ shared, so no writer is inside: the bias may come back
  // once the period after the last revocation is over.
  // Looks at the clock only every kRestoreCheck-th time on each thread, so
  // that readers pay little for it while writers keep the bias off.
  void maybeRestoreBias() {
    constexpr uint32_t kRestoreCheck = 64;
    if (bias_.load(std::memory_order_relaxed)) return;
    thread_local uint32_t calls = 0;
    if (++calls % kRestoreCheck != 0) return;
    const int64_t now = Now();
    if (now < restoreAt_.load(std::memory_order_relaxed)) return;
    if (writerCame_.load(std::memory_order_relaxed)) {
      // A writer came in the period just over: another period first.
      writerCame_.store(false, std::memory_order_relaxed);
      restoreAt_.store(now + kInhibit.count(), std::memory_order_relaxed);
      return;
    }
    bias_.store(true, std::memory_order_release);
  }

  static thread_local Held held_;

  RwLock inner_;
  alignas(64) std::atomic<bool> bias_{true};
  std::atomic<int64_t> restoreAt_{0};
  std::atomic<bool> writerCame_{false};  // a writer came while the bias was off
  Slot slots_[kShards];
};

inline thread_local BiasedSharedMutex::Held BiasedSharedMutex::held_;

}  // namespace db

#endif  // QUILLON_DB_BIASED_SHARED_MUTEX_H_
