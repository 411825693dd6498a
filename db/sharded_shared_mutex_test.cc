// The sharded reader-writer lock under real contention: a writer excludes
// readers on every slot, readers share, and a writer gets in while readers
// keep coming.
#include "db/sharded_shared_mutex.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace db {
namespace {

TEST(ShardedSharedMutexConcurrencyTest, WritersExcludeReadersOnEverySlot) {
  ShardedSharedMutex mu;
  // Two halves that a writer keeps equal; a reader must never see them
  // differ. More readers than slots, so slots are also shared.
  uint64_t a = 0, b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock<ShardedSharedMutex> lock(mu);
        ++a;
        ++b;
      }
    });
  }
  for (std::size_t r = 0; r < ShardedSharedMutex::kShards + 4; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::shared_lock<ShardedSharedMutex> lock(mu);
        if (a != b) torn = true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 4000u);
  EXPECT_EQ(b, 4000u);
}

TEST(ShardedSharedMutexConcurrencyTest, ReadersShareAndTryLockRespectsHolders) {
  ShardedSharedMutex mu;
  mu.lock_shared();
  // Another thread's reader gets in beside this one; no writer does.
  bool other_reader = false, other_writer = true;
  std::thread([&] {
    other_reader = mu.try_lock_shared();
    if (other_reader) mu.unlock_shared();
    other_writer = mu.try_lock();
  }).join();
  EXPECT_TRUE(other_reader);
  EXPECT_FALSE(other_writer);
  mu.unlock_shared();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

TEST(ShardedSharedMutexConcurrencyTest, WriterGetsInDespiteReaders) {
  ShardedSharedMutex mu;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock<ShardedSharedMutex> lock(mu);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::unique_lock<ShardedSharedMutex> lock(mu);  // must not wait forever
  }
  stop = true;
  for (std::thread& t : readers) t.join();
}

}  // namespace
}  // namespace db
