// SpinSharedMutex: a reader-writer lock for critical sections of a few
// dozen nanoseconds, such as the value cache's lookups and insertions. It is
// the lock beneath BiasedSharedMutex (db/biased_shared_mutex.h), which the
// cache, the key index and the engine use.
//
// Every cache miss takes the cache's lock exclusively to insert the value it
// read. With a sleeping lock (std::shared_mutex) readers that meet such a
// writer go to sleep in the kernel and are woken again, which costs far more
// than the insertion itself and stops point reads from scaling with threads.
// This lock spins briefly instead and yields the processor only when it has
// waited long. A waiting writer keeps new readers out, so a stream of
// readers cannot starve it.
//
// Meets the Lockable and SharedLockable requirements, so std::unique_lock
// and std::shared_lock work with it. Not recursive.
#ifndef QUILLON_DB_SPIN_RW_LOCK_H_
#define QUILLON_DB_SPIN_RW_LOCK_H_

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace db {

class SpinSharedMutex {
 public:
  SpinSharedMutex() = default;
  SpinSharedMutex(const SpinSharedMutex&) = delete;
  SpinSharedMutex& operator=(const SpinSharedMutex&) = delete;

  void lock() {
    for (int spins = 0;; ++spins) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & (kWriter | kReaders)) == 0) {
        // Free: take it, clearing the waiting mark (other waiting writers
        // set it again on their next turn).
        if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      if ((s & kWaiting) == 0) state_.fetch_or(kWaiting, std::memory_order_relaxed);
      Pause(spins);
    }
  }

  bool try_lock() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & (kWriter | kReaders)) == 0 &&
           state_.compare_exchange_strong(s, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() { state_.fetch_and(~kWriter, std::memory_order_release); }

  void lock_shared() {
    for (int spins = 0;; ++spins) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & (kWriter | kWaiting)) == 0 &&
          state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      Pause(spins);
    }
  }

  bool try_lock_shared() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & (kWriter | kWaiting)) == 0 &&
           state_.compare_exchange_strong(s, s + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kWaiting = 1u << 30;
  static constexpr uint32_t kReaders = kWaiting - 1;

  static void Pause(int spins) {
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

  std::atomic<uint32_t> state_{0};
};

}  // namespace db

#endif  // QUILLON_DB_SPIN_RW_LOCK_H_
