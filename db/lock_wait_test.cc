// Waiting on the reader-writer locks: a waiter that cannot get in within a
// short burst sleeps, using almost no processor while the holder stays
// inside, and every unlock wakes whoever may now enter. Both locks are
// covered: the plain one and the read-biased one built on it, whose writers
// also wait for per-thread reader slots to empty.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "db/biased_shared_mutex.h"
#include "db/rw_lock.h"
#include "gtest/gtest.h"
#include "util/wait_timer.h"

namespace db {
namespace {

// A wake-up lost by an unlock leaves a sleeper asleep for ever: runs body on
// a thread of its own and ends the test program, rather than hang it, when
// body has not returned within a bound far above its normal time.
template <typename Body>
void RunWithinBound(Body body) {
  constexpr auto kBound = std::chrono::seconds(60);
  std::atomic<bool> done{false};
  std::thread runner([&] {
    body();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!done) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The waiting threads cannot be joined.
      std::fprintf(stderr, "lock waiters still asleep after 60 s: a wake-up was lost\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runner.join();
}

template <typename Lock>
class LockWaitConcurrencyTest : public testing::Test {};
using Locks = testing::Types<RwLock, BiasedSharedMutex>;
TYPED_TEST_SUITE(LockWaitConcurrencyTest, Locks);

// A holder stays inside for kHoldMs, as a walk holds the key index; a writer
// and then two readers queue behind it. Each must wait until the holder
// leaves, and use under a tenth of the time it waited (a spinning waiter uses
// all of it). The readers come only once the writer is known to be waiting,
// so they queue behind it rather than share with a reading holder.
TYPED_TEST(LockWaitConcurrencyTest, WaitersSleepUntilTheHolderLeaves) {
  constexpr int kHoldMs = 200;
  for (bool holder_writes : {false, true}) {
    SCOPED_TRACE(holder_writes ? "writer holds" : "reader holds");
    RunWithinBound([&] {
      TypeParam mu;
      std::atomic<bool> held{false};
      std::atomic<bool> released{false};
      std::thread holder([&] {
        if (holder_writes)
          mu.lock();
        else
          mu.lock_shared();
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
        released = true;
        if (holder_writes)
          mu.unlock();
        else
          mu.unlock_shared();
      });
      while (!held) std::this_thread::yield();

      WaitTimes writer_wait, reader_wait[2];
      std::atomic<bool> writer_in{false};
      std::thread writer([&] {
        writer_wait = TimeWait([&] { mu.lock(); });
        writer_in = true;
        EXPECT_TRUE(released.load());
        mu.unlock();
      });
      // Once a writer waits (or holds), new readers cannot get in.
      for (;;) {
        if (writer_in || !mu.try_lock_shared()) break;
        mu.unlock_shared();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      std::thread readers[2];
      for (int r = 0; r < 2; ++r) {
        readers[r] = std::thread([&, r] {
          reader_wait[r] = TimeWait([&] { mu.lock_shared(); });
          EXPECT_TRUE(released.load());
          mu.unlock_shared();
        });
      }
      holder.join();
      writer.join();
      for (std::thread& t : readers) t.join();

      for (const WaitTimes& w : {writer_wait, reader_wait[0], reader_wait[1]}) {
        EXPECT_GT(w.wall_ms, kHoldMs / 4.0);
        EXPECT_LT(w.cpu_ms, w.wall_ms / 10) << "waited " << w.wall_ms << " ms";
      }
    });
  }
}

// Many threads take the lock both ways; some hold it long enough that the
// others run out of their burst and sleep. The run must end within the
// bound, and writers still exclude readers.
TYPED_TEST(LockWaitConcurrencyTest, NoWakeUpIsLostUnderManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 1500;
  TypeParam mu;
  uint64_t a = 0, b = 0;
  std::atomic<bool> torn{false};
  auto hold = [] {
    // Longer than a waiter's burst of spinning.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  RunWithinBound([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          const bool slow = (i + t) % 8 == 0;
          if ((i + t) % 3 == 0) {
            std::unique_lock<TypeParam> lock(mu);
            ++a;
            if (slow) hold();
            ++b;
          } else {
            std::shared_lock<TypeParam> lock(mu);
            if (a != b) torn = true;
            if (slow) hold();
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
  });
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace db
