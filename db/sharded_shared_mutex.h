// ShardedSharedMutex: a reader-writer lock for state that almost every call
// reads and almost nothing writes, such as which log and indexes an engine
// currently uses (swapped only by Compact and Restore).
//
// A plain reader-writer lock keeps its reader count on one cache line, so
// readers on different cores that never wait for each other still bounce
// that line between them on every lock and unlock, and point reads stop
// scaling with threads. Here each reader counts itself in one of kShards
// padded slots, picked per thread, so readers on different cores touch
// different lines. A writer announces itself and then waits until every
// slot is empty; readers that see the announcement step back and wait, so a
// stream of readers cannot starve it. Writing is therefore expensive (it
// reads every slot) and meant for rare calls.
//
// Meets the Lockable and SharedLockable requirements, so std::unique_lock
// and std::shared_lock work with it. Not recursive.
#ifndef QUILLON_DB_SHARDED_SHARED_MUTEX_H_
#define QUILLON_DB_SHARDED_SHARED_MUTEX_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace db {

class ShardedSharedMutex {
 public:
  static constexpr std::size_t kShards = 32;

  ShardedSharedMutex() = default;
  ShardedSharedMutex(const ShardedSharedMutex&) = delete;
  ShardedSharedMutex& operator=(const ShardedSharedMutex&) = delete;

  void lock() {
    writers_.lock();
    // Sequentially consistent on both sides: a reader that counted itself
    // before this store is seen below, and a reader counting itself after
    // it sees the store and steps back.
    writer_.store(true, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      for (int waits = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++waits) Wait(waits);
    }
  }

  bool try_lock() {
    if (!writers_.try_lock()) return false;
    writer_.store(true, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      if (slot.readers.load(std::memory_order_seq_cst) != 0) {
        writer_.store(false, std::memory_order_release);
        writers_.unlock();
        return false;
      }
    }
    return true;
  }

  void unlock() {
    writer_.store(false, std::memory_order_release);
    writers_.unlock();
  }

  void lock_shared() {
    std::atomic<uint32_t>& readers = slots_[ThreadSlot()].readers;
    for (int waits = 0;; ++waits) {
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      readers.fetch_sub(1, std::memory_order_release);
      while (writer_.load(std::memory_order_acquire)) Wait(waits++);
    }
  }

  bool try_lock_shared() {
    std::atomic<uint32_t>& readers = slots_[ThreadSlot()].readers;
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return true;
    readers.fetch_sub(1, std::memory_order_release);
    return false;
  }

  // Must run on the thread that took the shared lock: the count lives in
  // that thread's slot.
  void unlock_shared() { slots_[ThreadSlot()].readers.fetch_sub(1, std::memory_order_release); }

 private:
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};
  };

  // Threads get slots in turn, so up to kShards threads never share one.
  static std::size_t ThreadSlot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return slot;
  }

  // Waits cost a yield at first and a short sleep once they last: a writer
  // may wait for a long query to end.
  static void Wait(int waits) {
    if (waits < 128) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  Slot slots_[kShards];
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex writers_;  // one writer at a time
};

}  // namespace db

#endif  // QUILLON_DB_SHARDED_SHARED_MUTEX_H_
