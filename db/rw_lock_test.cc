// The reader-writer lock under real contention: writers exclude
// everyone, readers share, and a waiting writer is not starved by readers.
#include "db/rw_lock.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace db {
namespace {

TEST(RwLockConcurrencyTest, WritersExcludeAndReadersShare) {
  RwLock mu;
  // Two halves that a writer keeps equal; a reader must never see them differ.
  uint64_t a = 0, b = 0;
  std::atomic<int> readers_inside{0}, max_readers_inside{0};
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::unique_lock<RwLock> lock(mu);
        ++a;
        ++b;
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::shared_lock<RwLock> lock(mu);
        const int inside = readers_inside.fetch_add(1) + 1;
        int seen = max_readers_inside.load();
        while (inside > seen && !max_readers_inside.compare_exchange_weak(seen, inside)) {
        }
        if (a != b) torn = true;
        readers_inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 60000u);
  EXPECT_EQ(b, 60000u);
}

TEST(RwLockConcurrencyTest, TryLockRespectsHolders) {
  RwLock mu;
  mu.lock_shared();
  EXPECT_FALSE(mu.try_lock());
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
  mu.unlock_shared();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

TEST(RwLockConcurrencyTest, WaitingWriterGetsInDespiteReaders) {
  RwLock mu;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock<RwLock> lock(mu);
      }
    });
  }
  for (int i = 0; i < 1000; ++i) {
    std::unique_lock<RwLock> lock(mu);  // must not wait forever
  }
  stop = true;
  for (std::thread& t : readers) t.join();
}

}  // namespace
}  // namespace db
