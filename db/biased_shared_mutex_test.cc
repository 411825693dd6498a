// The biased reader-writer lock under real contention: writers exclude
// readers whether those came the fast way (per-thread slots) or through the
// wrapped lock, the bias comes back after writes stop, and a thread may hold
// several such locks at once.
#include "db/biased_shared_mutex.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace db {
namespace {

// Two halves a writer keeps equal; readers must never see them differ.
// Writers pause between their writes so that the bias keeps coming back and
// being revoked, and there are more readers than slots.
TEST(BiasedSharedMutexConcurrencyTest, WritersExcludeReadersOfBothKinds) {
  BiasedSharedMutex mu;
  uint64_t a = 0, b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        {
          std::unique_lock<BiasedSharedMutex> lock(mu);
          ++a;
          ++b;
        }
        if (i % 50 == 0) std::this_thread::sleep_for(BiasedSharedMutex::kInhibit * 2);
      }
    });
  }
  for (std::size_t r = 0; r < BiasedSharedMutex::kShards + 4; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        std::shared_lock<BiasedSharedMutex> lock(mu);
        if (a != b) torn = true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 600u);
  EXPECT_EQ(b, 600u);
}

TEST(BiasedSharedMutexConcurrencyTest, TryLockRespectsHoldersBeforeAndAfterAWrite) {
  BiasedSharedMutex mu;
  auto other_thread_can = [&mu](bool exclusive) {
    bool got = false;
    std::thread([&] {
      got = exclusive ? mu.try_lock() : mu.try_lock_shared();
      if (got) exclusive ? mu.unlock() : mu.unlock_shared();
    }).join();
    return got;
  };
  // First with the bias on (no write yet), then right after a write, when
  // readers go through the wrapped lock.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "biased" : "after a write");
    mu.lock_shared();
    EXPECT_TRUE(other_thread_can(false));
    EXPECT_FALSE(other_thread_can(true));
    mu.unlock_shared();
    ASSERT_TRUE(mu.try_lock());
    EXPECT_FALSE(other_thread_can(false));
    EXPECT_FALSE(other_thread_can(true));
    mu.unlock();
  }
}

// A walk holds the key index's lock while reading values under the cache's
// lock: one thread holds shared locks of several objects, released in any
// order, more of them than are tracked the fast way.
TEST(BiasedSharedMutexConcurrencyTest, OneThreadHoldsSeveralLocks) {
  constexpr std::size_t kLocks = BiasedSharedMutex::kMaxHeldFast + 2;
  std::vector<BiasedSharedMutex> locks(kLocks);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      for (BiasedSharedMutex& mu : locks) {
        std::unique_lock<BiasedSharedMutex> lock(mu);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    for (BiasedSharedMutex& mu : locks) mu.lock_shared();
    for (std::size_t k = 0; k < kLocks; ++k) locks[(k * 7 + i) % kLocks].unlock_shared();
  }
  stop = true;
  writer.join();
  for (BiasedSharedMutex& mu : locks) {
    ASSERT_TRUE(mu.try_lock());  // nothing left held
    mu.unlock();
  }
}

}  // namespace
}  // namespace db
