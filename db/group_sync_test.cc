#include "db/group_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace db {
namespace {

// A log stand-in for the coordinator: writers add bytes, the sync counts
// its calls and can be held or made to fail. The first written_end can be
// held until a number of writers have written, so that one sync is known
// to find all of them written.
class FakeLog {
 public:
  explicit FakeLog(std::chrono::steady_clock::duration max_gather = std::chrono::microseconds(100))
      : group([this] { return WrittenEnd(); }, [this] { return Sync(); }, max_gather) {}

  int64_t Write(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    end_ += bytes;
    ++writers_;
    changed_.notify_all();
    return end_;
  }

  int Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writers_;
  }

  void HoldFirstSyncUntilWriters(int n) { hold_until_writers_ = n; }
  void FailSyncs(int n) { failures_left_ = n; }
  void ThrowInSyncs(int n) { throws_left_ = n; }

  int64_t WrittenEnd() {
    std::unique_lock<std::mutex> lock(mu_);
    if (hold_until_writers_ > 0) {
      changed_.wait(lock, [this] { return writers_ >= hold_until_writers_; });
      hold_until_writers_ = 0;
    }
    return end_;
  }

  // Syncs wait while held.
  void HoldSyncs() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void ReleaseSyncs() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    changed_.notify_all();
  }

  Status Sync() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_syncer_ = std::this_thread::get_id();
    }
    syncs_.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [this] { return !held_; });
    }
    if (throws_left_.load() > 0) {
      throws_left_.fetch_sub(1);
      throw std::bad_alloc();
    }
    if (failures_left_.load() > 0) {
      failures_left_.fetch_sub(1);
      return Status::Error("fdatasync log: input/output error");
    }
    return Status::OK();
  }

  int Syncs() const { return syncs_.load(); }
  std::thread::id LastSyncer() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_syncer_;
  }

  GroupSync group;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int64_t end_ = 0;
  int writers_ = 0;
  int hold_until_writers_ = 0;
  bool held_ = false;
  std::atomic<int> failures_left_{0};
  std::atomic<int> throws_left_{0};
  std::atomic<int> syncs_{0};
  std::thread::id last_syncer_;
};

// Starts a thread that writes bytes and waits for them to be durable,
// keeping the result and the thread's id.
struct Writer {
  Writer(FakeLog& log, int64_t bytes)
      : thread([this, &log, bytes] {
          id = std::this_thread::get_id();
          result = log.group.WaitDurable(log.Write(bytes));
        }) {}
  // Declared before the thread, which writes them.
  std::thread::id id;
  Status result;
  std::thread thread;
};

TEST(GroupSyncTest, ConcurrentWritersShareOneSync) {
  constexpr int kWriters = 8;
  FakeLog log;
  log.HoldFirstSyncUntilWriters(kWriters);
  std::vector<Status> results(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] { results[i] = log.group.WaitDurable(log.Write(100)); });
  }
  for (std::thread& t : threads) t.join();
  for (const Status& s : results) EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(log.Syncs(), 1);
  EXPECT_EQ(log.group.DurableOffset(), 100 * kWriters);
}

TEST(GroupSyncTest, ConcurrentWriterAfterTheSyncBeganWaitsForTheNext) {
  FakeLog log;
  log.HoldSyncs();
  Status first_result;
  Status second_result;
  std::thread first([&] { first_result = log.group.WaitDurable(log.Write(100)); });
  while (log.Syncs() == 0) std::this_thread::yield();
  // Written while the first sync runs, so that sync does not cover it.
  std::thread second([&] { second_result = log.group.WaitDurable(log.Write(100)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  log.ReleaseSyncs();
  first.join();
  second.join();
  EXPECT_TRUE(first_result.ok());
  EXPECT_TRUE(second_result.ok());
  EXPECT_EQ(log.Syncs(), 2);
  EXPECT_EQ(log.group.DurableOffset(), 200);
}

TEST(GroupSyncTest, FailedSyncGoesToEveryWriteItCovered) {
  constexpr int kWriters = 4;
  FakeLog log;
  log.HoldFirstSyncUntilWriters(kWriters);
  log.FailSyncs(1);
  std::vector<Status> results(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] { results[i] = log.group.WaitDurable(log.Write(100)); });
  }
  for (std::thread& t : threads) t.join();
  for (const Status& s : results) EXPECT_EQ(s.message(), "fdatasync log: input/output error");
  EXPECT_EQ(log.Syncs(), 1);
  EXPECT_EQ(log.group.DurableOffset(), 0);

  // A record written after the failure is synced anew; the failed range
  // keeps its error, since a later sync says nothing of bytes the failed
  // one may have dropped, and asking again costs no sync.
  const int64_t after = log.Write(50);
  EXPECT_TRUE(log.group.WaitDurable(after).ok());
  EXPECT_EQ(log.Syncs(), 2);
  EXPECT_EQ(log.group.DurableOffset(), after);
  EXPECT_EQ(log.group.WaitDurable(300).message(), "fdatasync log: input/output error");
  EXPECT_EQ(log.Syncs(), 2);
}

TEST(GroupSyncTest, SyncThatRunsOutOfMemoryFailsItsWriteAndTheNextWriterLeads) {
  FakeLog log;
  log.ThrowInSyncs(1);
  EXPECT_EQ(log.group.WaitDurable(log.Write(100)).message(), "out of memory");
  const int64_t after = log.Write(100);
  EXPECT_TRUE(log.group.WaitDurable(after).ok());
  EXPECT_EQ(log.group.DurableOffset(), after);
  EXPECT_EQ(log.Syncs(), 2);
}

TEST(GroupSyncTest, ConcurrentWritersAfterAFailedSyncShareTheNextOne) {
  // Writers that came during a sync that then fails are not covered by it:
  // one of them is handed the lead, and its single sync settles all of them.
  FakeLog log;
  log.HoldSyncs();
  log.FailSyncs(1);
  Writer first(log, 100);
  while (log.Syncs() == 0) std::this_thread::yield();
  std::vector<std::unique_ptr<Writer>> later;
  for (int i = 0; i < 3; ++i) later.push_back(std::make_unique<Writer>(log, 100));
  while (log.Writes() < 4) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // they wait by now
  log.ReleaseSyncs();
  first.thread.join();
  for (auto& w : later) w->thread.join();
  EXPECT_EQ(first.result.message(), "fdatasync log: input/output error");
  for (auto& w : later) EXPECT_TRUE(w->result.ok()) << w->result.message();
  EXPECT_EQ(log.Syncs(), 2);
  EXPECT_EQ(log.group.DurableOffset(), 400);
}

TEST(GroupSyncTest, ConcurrentLastWriterToJoinSyncsInTheLeadersPlace) {
  // Three writers share a first sync, so the next leader waits for three.
  // The third to come runs that sync itself; when it fails, its error goes
  // to all three, the leader that was waiting included.
  FakeLog log(std::chrono::seconds(30));
  log.HoldFirstSyncUntilWriters(3);
  log.HoldSyncs();
  std::vector<std::unique_ptr<Writer>> round;
  for (int i = 0; i < 3; ++i) round.push_back(std::make_unique<Writer>(log, 100));
  while (log.Syncs() == 0) std::this_thread::yield();
  // The sync's length bounds the next leader's wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  log.ReleaseSyncs();
  for (auto& w : round) w->thread.join();
  for (auto& w : round) ASSERT_TRUE(w->result.ok()) << w->result.message();
  ASSERT_EQ(log.Syncs(), 1);

  log.FailSyncs(1);
  round.clear();
  for (int i = 0; i < 3; ++i) {
    round.push_back(std::make_unique<Writer>(log, 100));
    while (log.Writes() < 4 + i) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // it waits by now
  }
  for (auto& w : round) w->thread.join();
  for (auto& w : round) EXPECT_EQ(w->result.message(), "fdatasync log: input/output error");
  EXPECT_EQ(log.Syncs(), 2);
  EXPECT_EQ(log.LastSyncer(), round.back()->id);
  EXPECT_EQ(log.group.DurableOffset(), 300);
}

}  // namespace
}  // namespace db
