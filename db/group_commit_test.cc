// Writes under SyncWrites from several threads: each returns only after a
// sync that began once its record was in the file, and writers waiting at
// the same time share one sync. The log's size is read with stat at the
// start of every sync, so a sync is credited only with bytes the file
// really held when it began.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/engine.h"
#include "db/engine_testing.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

int64_t RecordEnd(const IndexEntry& entry, const std::string& key, const std::string& value) {
  return entry.ValueOffset + static_cast<int64_t>(HeaderSize + key.size() + value.size());
}

// Watches the syncs of one log: how many began, and the largest file size
// seen at the start of a sync that has finished, i.e. the bytes known to
// be on the device.
class SyncWatch {
 public:
  explicit SyncWatch(std::string log) : log_(std::move(log)) {
    testing_hooks::log_sync = [this](const char* step, const std::string& path) {
      if (path != log_) return;
      thread_local int64_t begin_size = 0;
      if (std::string_view(step) == "sync-lead") {
        if (before_first_) {
          before_first_();
          before_first_ = nullptr;
        }
      } else if (std::string_view(step) == "sync-begin") {
        begin_size = FileSize(path);
        started_.fetch_add(1);
      } else {
        std::lock_guard<std::mutex> lock(mu_);
        covered_ = std::max(covered_, begin_size);
      }
    };
  }
  ~SyncWatch() { testing_hooks::log_sync = nullptr; }

  // Runs f when the first writer becomes the one that syncs, before the
  // sync's end is taken.
  void BeforeFirstSync(std::function<void()> f) { before_first_ = std::move(f); }

  int Started() const { return started_.load(); }
  int64_t Covered() {
    std::lock_guard<std::mutex> lock(mu_);
    return covered_;
  }

 private:
  const std::string log_;
  std::function<void()> before_first_;  // read by the first leader only
  std::atomic<int> started_{0};
  std::mutex mu_;
  int64_t covered_ = 0;
};

std::unique_ptr<Engine> OpenSyncing(const std::string& dir) {
  auto r = NewEngine(dir, {[](EngineConfig& c) { c.SyncWrites = true; }});
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(*r) : nullptr;
}

TEST(GroupCommitTest, ConcurrentSetsReturnOnlyAfterASyncThatCoversTheirRecord) {
  const std::string dir = test::NewTempDir();
  std::unique_ptr<Engine> engine = OpenSyncing(dir);
  ASSERT_NE(engine, nullptr);
  SyncWatch watch(dir + "/values.data");
  constexpr int kThreads = 8;
  constexpr int kSets = 40;
  std::atomic<int> uncovered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSets; ++i) {
        const std::string key = "t" + std::to_string(t) + ".k" + std::to_string(i);
        const std::string value = std::string(static_cast<std::size_t>(i % 7) * 10, 'v');
        if (!engine->Set(key, value, static_cast<uint64_t>(i)).ok()) std::abort();
        auto got = engine->Get(key);
        if (!got.ok() || !*got) std::abort();
        if (watch.Covered() < RecordEnd((*got)->Entry, key, value)) uncovered.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(uncovered.load(), 0);
  EXPECT_LE(watch.Started(), kThreads * kSets);

  // Deletes wait in the same way; the log's whole size must be covered
  // when each returns, as nothing else writes now.
  for (int i = 0; i < 5; ++i) {
    auto deleted = engine->Delete("t0.k" + std::to_string(i), 100);
    ASSERT_TRUE(deleted.ok() && *deleted);
    EXPECT_EQ(watch.Covered(), FileSize(dir + "/values.data")) << "delete " << i;
  }
  EXPECT_TRUE(engine->Close().ok());
}

TEST(GroupCommitTest, ConcurrentWritersWaitingTogetherShareOneSync) {
  // The first sync waits until every writer's record is in the file, so
  // the one sync covers all of them and nobody needs another.
  const std::string dir = test::NewTempDir();
  std::unique_ptr<Engine> engine = OpenSyncing(dir);
  ASSERT_NE(engine, nullptr);
  const std::string log = dir + "/values.data";
  constexpr int kThreads = 8;
  const int64_t all =
      kThreads * static_cast<int64_t>(HeaderSize + 2 + 1);  // keys "k0".."k7", value "v"
  SyncWatch watch(log);
  watch.BeforeFirstSync([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (FileSize(log) < all && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(
        [&, t] { EXPECT_TRUE(engine->Set("k" + std::to_string(t), "v", 1).ok()); });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(FileSize(log), all);
  EXPECT_EQ(watch.Covered(), all);
  EXPECT_EQ(watch.Started(), 1);
  EXPECT_TRUE(engine->Close().ok());
}

TEST(GroupCommitTest, ConcurrentSyncedSetsAcrossCompactionsKeepEveryWrite) {
  // Compact replaces the log (offsets restart in the new file) while
  // writers wait for syncs of the old one.
  const std::string dir = test::NewTempDir();
  std::unique_ptr<Engine> engine = OpenSyncing(dir);
  ASSERT_NE(engine, nullptr);
  constexpr int kThreads = 4;
  constexpr int kSets = 60;
  std::atomic<bool> writing{true};
  std::thread compactor([&] {
    while (writing.load()) {
      EXPECT_TRUE(engine->Compact().ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSets; ++i) {
        EXPECT_TRUE(engine->Set("w" + std::to_string(t), std::to_string(i), 1).ok());
        EXPECT_TRUE(engine->Set("w" + std::to_string(t) + "." + std::to_string(i), "x", 1).ok());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  writing.store(false);
  compactor.join();
  EXPECT_TRUE(engine->Close().ok());

  engine = OpenSyncing(dir);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->KeyCount(), kThreads * (kSets + 1));
  for (int t = 0; t < kThreads; ++t) {
    auto got = engine->Get("w" + std::to_string(t));
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ((*got)->Value, std::to_string(kSets - 1));
  }
  EXPECT_TRUE(engine->Close().ok());
}

}  // namespace
}  // namespace db
