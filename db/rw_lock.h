// RwLock: a reader-writer lock for critical sections of a few dozen
// nanoseconds, such as the value cache's lookups and insertions, that also
// serves long ones, such as a walk that holds the engine's state lock while
// its callbacks read values. It is the lock beneath BiasedSharedMutex
// (db/biased_shared_mutex.h), which the cache's shards and the engine's
// state lock use (as does a key index that takes its own lock).
//
// A thread that finds the lock taken spins for a short, bounded burst
// (kSpinBurst pause instructions, a few microseconds at most) and then sleeps
// in the kernel until an unlock wakes it. Every cache miss takes the cache's
// lock exclusively to insert the value it read; the burst covers such waits,
// which are far shorter than a sleep and a wake-up, so point reads keep
// scaling with threads. The sleep keeps a thread that waits for a walk over a
// whole index from burning a core meanwhile.
//
// A thread marks the lock word (kSleepers) before it sleeps; an unlock that
// finds the mark clears it and wakes every sleeper, and those that still
// cannot enter mark it again. An unlock that finds no mark costs one atomic
// instruction, as with a pure spin lock. A waiting writer keeps new readers
// out (kWriterWaiting), so a stream of readers cannot starve it.
//
// Meets the Lockable and SharedLockable requirements, so std::unique_lock
// and std::shared_lock work with it. Not recursive.
#ifndef QUILLON_DB_RW_LOCK_H_
#define QUILLON_DB_RW_LOCK_H_

#include <atomic>
#include <cstdint>

namespace db {

// One pause of a spin-wait loop: tells the processor that the loop only
// polls, so a sibling hardware thread gets the core meanwhile.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class RwLock {
 public:
  // Pauses a waiter spins before it sleeps.
  static constexpr int kSpinBurst = 128;

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() {
    uint32_t s = 0;
    if (!state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      lockSlow(s);
    }
  }

  bool try_lock() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & (kWriter | kReaders)) == 0 &&
           state_.compare_exchange_strong(s, (s & kSleepers) | kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() {
    const uint32_t prev = state_.fetch_and(~(kWriter | kSleepers), std::memory_order_release);
    if (prev & kSleepers) wake();
  }

  void lock_shared() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & (kWriter | kWriterWaiting)) != 0 ||
        !state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      lockSharedSlow(s);
    }
  }

  bool try_lock_shared() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & (kWriter | kWriterWaiting)) == 0 &&
           state_.compare_exchange_strong(s, s + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock_shared() {
    const uint32_t prev = state_.fetch_sub(1, std::memory_order_release);
    // Only a writer waits for readers, so only the last reader out wakes.
    // Sleepers woken when a writer got in meanwhile mark the word again.
    if ((prev & (kReaders | kSleepers)) == (kSleepers | 1)) {
      state_.fetch_and(~kSleepers, std::memory_order_relaxed);
      wake();
    }
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kWriterWaiting = 1u << 30;
  static constexpr uint32_t kSleepers = 1u << 29;
  static constexpr uint32_t kReaders = kSleepers - 1;

  // The waits and the wake-up are kept out of line, so that the paths that
  // find the lock free stay small enough to inline into every caller.
  [[gnu::noinline]] void lockSlow(uint32_t s) {
    for (int spins = 0;;) {
      if ((s & (kWriter | kReaders)) == 0) {
        // Free: take it, clearing the waiting mark (other waiting writers
        // set it again on their next turn) and keeping the sleepers' mark.
        if (state_.compare_exchange_weak(s, (s & kSleepers) | kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
      } else if ((s & kWriterWaiting) == 0) {
        s = state_.fetch_or(kWriterWaiting, std::memory_order_relaxed) | kWriterWaiting;
      } else if (spins < kSpinBurst) {
        ++spins;
        SpinPause();
        s = state_.load(std::memory_order_relaxed);
      } else {
        s = sleep(s);
        spins = 0;
      }
    }
  }

  [[gnu::noinline]] void lockSharedSlow(uint32_t s) {
    for (int spins = 0;;) {
      if ((s & (kWriter | kWriterWaiting)) == 0) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
      } else if (spins < kSpinBurst) {
        ++spins;
        SpinPause();
        s = state_.load(std::memory_order_relaxed);
      } else {
        s = sleep(s);
        spins = 0;
      }
    }
  }

  [[gnu::noinline]] void wake() { state_.notify_all(); }

  // Marks the word and sleeps while it still holds what was seen (s, with
  // the mark); returns the word as it is on waking. Every change that could
  // let a sleeper in clears the mark, so a sleeper cannot miss it: either the
  // change comes before the kernel compares the word, and the sleep does not
  // begin, or after, and the wake-up that follows it finds the sleeper.
  uint32_t sleep(uint32_t s) {
    if ((s & kSleepers) == 0) {
      if (!state_.compare_exchange_weak(s, s | kSleepers, std::memory_order_relaxed,
                                        std::memory_order_relaxed)) {
        return s;  // changed meanwhile: look again before sleeping
      }
      s |= kSleepers;
    }
    state_.wait(s, std::memory_order_relaxed);
    return state_.load(std::memory_order_relaxed);
  }

  std::atomic<uint32_t> state_{0};
};

}  // namespace db

#endif  // QUILLON_DB_RW_LOCK_H_
