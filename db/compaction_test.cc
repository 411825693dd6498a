// Compact, Snapshot and Restore on real files, including processes killed at
// each step of the switch to a new log, damaged logs, symbolic links, FIFOs
// and devices; and what the open does with what interrupted runs left.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/engine.h"
#include "db/engine_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/kill_at_step.h"
#include "tests/test_util.h"

namespace db {
namespace {

using ::testing::IsEmpty;

std::unique_ptr<Engine> Open(const std::string& dir) {
  auto r = NewEngine(dir);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(*r) : nullptr;
}

std::vector<QueryResult> All(Engine& e) {
  auto rows = e.Query("CommitIndex >= 0");
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? *rows : std::vector<QueryResult>{};
}

std::vector<std::string> Keys(Engine& e, const std::string& sql) {
  std::vector<std::string> keys;
  auto rows = e.Query(sql);
  for (const QueryResult& r : rows.ok() ? *rows : std::vector<QueryResult>{}) keys.push_back(r.Key);
  return keys;
}

// A database whose log holds many dead records: overwrites and a delete.
void FillWithHistory(Engine& e) {
  for (uint64_t i = 1; i <= 50; ++i) {
    ASSERT_TRUE(e.Set("user:1", "role=guest;n=" + std::to_string(i), i).ok());
  }
  ASSERT_TRUE(e.Set("user:1", "role=admin", 60).ok());
  ASSERT_TRUE(e.Set("app.cfg", "mode=fast", 61).ok());
  ASSERT_TRUE(e.Set("gone", "soon", 62).ok());
  ASSERT_TRUE(*e.Delete("gone", 63));
}

std::uintmax_t LogSize(const std::string& dir) {
  return std::filesystem::file_size(dir + "/values.data");
}

// The figures of a log full of dead records, against sizes worked out by
// hand; Compact then writes exactly the live bytes. A log cut short behind
// the engine's back makes the header reads fail instead of inventing sizes.
TEST(EngineStatsTest, LiveBytesAreWhatCompactWrites) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  FillWithHistory(*e);
  const int64_t live = (19 + 6 + 10) + (19 + 7 + 9);  // user:1=role=admin, app.cfg=mode=fast
  auto before = e->Stats();
  ASSERT_TRUE(before.ok()) << before.status().message();
  EXPECT_EQ(before->Keys, 2);
  EXPECT_EQ(before->LogBytes,
            static_cast<int64_t>(std::filesystem::file_size(dir + "/values.data")));
  EXPECT_GT(before->LogBytes, 50 * 19);
  EXPECT_EQ(before->LiveBytes, live);
  EXPECT_EQ(before->LastCommitIndex, 63u);
  EXPECT_TRUE(before->ValueIndex);

  ASSERT_TRUE(e->Compact().ok());
  auto after = e->Stats();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->LogBytes, live);
  EXPECT_EQ(after->LiveBytes, live);
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(dir + "/values.data")), live);

  ASSERT_EQ(::truncate((dir + "/values.data").c_str(), 19 + 6 + 10 + 5), 0);
  auto cut = e->Stats();
  EXPECT_FALSE(cut.ok());
  EXPECT_THAT(cut.status().message(), ::testing::AnyOf("EOF", "unexpected EOF"));
  e->Close();

  auto plain = NewEngine(test::NewTempDir(), {[](EngineConfig& c) { c.EnableValueIndex = false; }});
  ASSERT_TRUE(plain.ok());
  auto empty = (*plain)->Stats();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Keys, 0);
  EXPECT_EQ(empty->LogBytes, 0);
  EXPECT_EQ(empty->LiveBytes, 0);
  EXPECT_FALSE(empty->ValueIndex);
  (*plain)->Close();
}

TEST(CompactTest, KeepsLiveRecordsOnlyAndEverythingStillAnswers) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  FillWithHistory(*e);
  const auto before = All(*e);
  const auto size_before = LogSize(dir);
  ASSERT_TRUE(e->Compact().ok());
  EXPECT_EQ(All(*e), before);
  EXPECT_EQ(LogSize(dir), test::EncodeRecord(1, "app.cfg", "mode=fast", 61).size() +
                              test::EncodeRecord(1, "user:1", "role=admin", 60).size());
  EXPECT_LT(LogSize(dir), size_before);
  // The token index is rebuilt from live values only.
  EXPECT_EQ(Keys(*e, "value like \"*admin*\""), std::vector<std::string>{"user:1"});
  EXPECT_THAT(Keys(*e, "value like \"*guest*\""), IsEmpty());
  // Writes go on at the new end, and a reopen sees the same database.
  ASSERT_TRUE(e->Set("user:2", "role=admin", 70).ok());
  ASSERT_TRUE(e->Close().ok());
  auto reopened = Open(dir);
  EXPECT_EQ(Keys(*reopened, "value like \"*admin*\""),
            (std::vector<std::string>{"user:1", "user:2"}));
  EXPECT_EQ(reopened->GetLastCommitIndex(), 70u);
  EXPECT_FALSE(test::FileExists(dir + "/values.data.compact"));
}

TEST(SnapshotTest, BackupRestoresIntoAnotherEngine) {
  const std::string src_dir = test::NewTempDir();
  auto src = Open(src_dir);
  FillWithHistory(*src);
  const std::string backup = test::NewTempDir() + ".snapshot";
  ASSERT_TRUE(src->Snapshot(backup).ok());
  Status again = src->Snapshot(backup);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "snapshot " + backup + ": file exists");

  const std::string dst_dir = test::NewTempDir();
  auto dst = Open(dst_dir);
  ASSERT_TRUE(dst->Set("other", "will be replaced", 999).ok());
  ASSERT_TRUE(dst->Restore(backup).ok());
  EXPECT_EQ(All(*dst), All(*src));
  EXPECT_EQ(dst->GetLastCommitIndex(), 61u);  // the highest commit index the backup holds
  ASSERT_TRUE(dst->Close().ok());
  auto reopened = Open(dst_dir);
  EXPECT_EQ(All(*reopened), All(*src));
}

TEST(SnapshotTest, DamagedBackupIsRefusedAndChangesNothing) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  ASSERT_TRUE(e->Set("keep", "me", 1).ok());
  const std::string backup = test::NewTempDir() + ".snapshot";
  test::WriteFile(backup, test::EncodeRecord(1, "a", "1", 1) +
                              test::EncodeRecord(1, "b", "2", 2).substr(0, 10));
  testing::internal::CaptureStdout();
  Status s = e->RestoreLog(backup);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "restore " + backup + ": the log is damaged at offset 21");
  EXPECT_EQ(Keys(*e, "CommitIndex >= 0"), std::vector<std::string>{"keep"});
  EXPECT_EQ(e->Restore(dir + "/missing").message(),
            "open " + dir + "/missing: no such file or directory");
}

// Writes made while Compact copies: an overwrite, a delete of a live key, a
// new key and one value large enough that Compact copies it without
// writeMu, in a round of its own.
void WriteDuringCompact(Engine& e) {
  ASSERT_TRUE(e.Set("user:1", "role=owner", 70).ok());
  ASSERT_TRUE(*e.Delete("app.cfg", 71));
  ASSERT_TRUE(e.Set("late", "arrival", 72).ok());
  ASSERT_TRUE(e.Set("big", std::string(300 << 10, 'b'), 73).ok());
}

// Kills a child process at each step of Compact; the parent then reopens
// and must find the whole database, either in the old log or in the new.
// From "copied" on, the database includes what was written while Compact
// copied.
TEST(CompactTest, KillAtEveryStepLosesNothing) {
  std::vector<QueryResult> before, after;
  {
    auto model = Open(test::NewTempDir());
    FillWithHistory(*model);
    before = All(*model);
    WriteDuringCompact(*model);
    after = All(*model);
  }
  for (const char* step : {"copied", "caught-up", "written", "renamed", "dir-synced", "never"}) {
    SCOPED_TRACE(step);
    const std::string dir = test::NewTempDir();
    {
      auto e = Open(dir);
      FillWithHistory(*e);
      e->Close();
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto e = NewEngine(dir);
      if (!e.ok()) _exit(3);
      Engine* engine = e->get();
      const std::string kill_at = step;
      testing_hooks::switch_step = [&kill_at, engine](const char* at) {
        if (kill_at == at) raise(SIGKILL);
        if (std::string(at) == "copied") WriteDuringCompact(*engine);
      };
      if (!(*e)->Compact().ok() || testing::Test::HasFailure()) _exit(3);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (std::string(step) == "never") {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    const auto& expected = std::string(step) == "copied" ? before : after;
    testing::internal::CaptureStdout();
    auto e = Open(dir);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(All(*e), expected);
    // The open removed the new log that never took over.
    EXPECT_FALSE(test::FileExists(dir + "/values.data.compact"));
    // A later compaction succeeds.
    ASSERT_TRUE(e->Compact().ok());
    EXPECT_EQ(All(*e), expected);
  }
}

// The new log holds the live records in the key index's walk order, which
// is not byte order once keys hold ".": a walk then reads it front to back.
TEST(CompactTest, WritesTheLiveRecordsInWalkOrder) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  const std::vector<std::string> walk_order = {"",    ".a",  "a",   "a.", "a..b",
                                               "a.z", "a!x", "a-c", "b"};
  for (auto it = walk_order.rbegin(); it != walk_order.rend(); ++it) {
    ASSERT_TRUE(e->Set(*it, "v", 1).ok());
    ASSERT_TRUE(e->Set(*it, "w", 2).ok());
  }
  ASSERT_EQ(Keys(*e, "CommitIndex >= 0"), walk_order);
  ASSERT_TRUE(e->Compact().ok());
  std::string expected;
  for (const std::string& key : walk_order) expected += test::EncodeRecord(1, key, "w", 2);
  EXPECT_EQ(test::ReadFile(dir + "/values.data"), expected);
}

// Writers keep their own keys while compactions run one after another: the
// engine, and a reopen of it, then hold exactly what the writers' models say,
// token index included.
TEST(CompactConcurrencyTest, ConcurrentWritesAndDeletesDuringCompactMatchAModel) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(e->Set("t" + std::to_string(i % 3) + ".k" + std::to_string(i), "old", 1).ok());
  }
  constexpr int kWriters = 3;
  std::map<std::string, std::string> models[kWriters];
  for (int i = 0; i < 3000; ++i)
    models[i % 3]["t" + std::to_string(i % 3) + ".k" + std::to_string(i)] = "old";
  std::atomic<int> compactions{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      std::map<std::string, std::string>& model = models[t];
      for (uint64_t n = 0; compactions.load() < 4 || n < 2000; ++n) {
        const std::string key = "t" + std::to_string(t) + ".k" + std::to_string((n * 7919) % 4000);
        if (n % 5 == 3) {
          auto deleted = e->Delete(key, n);
          ASSERT_TRUE(deleted.ok());
          ASSERT_EQ(*deleted, model.erase(key) == 1) << key;
        } else {
          const std::string value = (n % 2 ? "admin " : "guest ") + std::to_string(n);
          ASSERT_TRUE(e->Set(key, value, n).ok());
          model[key] = value;
        }
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(e->Compact().ok());
    compactions.fetch_add(1);
  }
  for (std::thread& w : writers) w.join();

  std::vector<std::string> keys, admins;
  for (const auto& model : models) {
    for (const auto& [key, value] : model) {
      keys.push_back(key);
      if (value.rfind("admin", 0) == 0) admins.push_back(key);
    }
  }
  std::sort(keys.begin(), keys.end());
  std::sort(admins.begin(), admins.end());
  auto check = [&](Engine& engine) {
    std::vector<std::string> got;
    for (const QueryResult& row : All(engine)) {
      got.push_back(row.Key);
      const std::string& want = models[row.Key[1] - '0'][row.Key];
      EXPECT_EQ(row.Value, want) << row.Key;
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, keys);
    EXPECT_EQ(Keys(engine, "value like \"*admin*\""), admins);
  };
  check(*e);
  ASSERT_TRUE(e->Close().ok());
  auto reopened = Open(dir);
  check(*reopened);
}

// A Set issued while Compact copies a large log waits only for the short
// steps Compact takes under writeMu, not for the copy.
TEST(CompactTest, SetsDuringCompactWaitOnlyMoments) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 50000; ++i) {
      ASSERT_TRUE(e->Set("user:" + std::to_string(i), "name=n" + std::to_string(i), 1).ok());
    }
  }
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> done{false};
  double longest_ms = 0;
  int sets = 0;
  std::thread writer([&] {
    while (!done.load()) {
      const auto start = Clock::now();
      ASSERT_TRUE(e->Set("during:" + std::to_string(sets++ % 100), "x", 2).ok());
      longest_ms = std::max(
          longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  });
  const auto start = Clock::now();
  ASSERT_TRUE(e->Compact().ok());
  const double compact_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  done = true;
  writer.join();
  // Before, a Set waited for the whole compaction.
  EXPECT_LT(longest_ms, compact_ms / 4) << sets << " sets";
  EXPECT_LT(longest_ms, 250.0);
  EXPECT_EQ(e->KeyCount(), 50000 + std::min(sets, 100));
}

// Writers that add records faster than Compact copies the ones written
// meanwhile (here the copy is slowed on purpose, as a loaded machine slows
// it) must not keep Compact from ever switching: the rest is copied under
// writeMu once the slices stop gaining, and nothing written is lost.
TEST(CompactTest, EndsWhileWritersOutrunTheCopy) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(e->Set("k" + std::to_string(i), "old", 1).ok());
  testing_hooks::catch_up_record = [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  using Clock = std::chrono::steady_clock;
  // The writers give up after this, so that a Compact that never switches
  // fails the test instead of hanging it.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
  std::atomic<bool> done{false};
  constexpr int kWriters = 4;
  std::vector<std::thread> writers;
  std::atomic<uint64_t> written{0};
  uint64_t counts[kWriters] = {};
  constexpr uint64_t kKeysPerWriter = 5000;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      uint64_t n = 0;
      for (; !done.load() && Clock::now() < give_up; ++n) {
        ASSERT_TRUE(e->Set("w" + std::to_string(t) + "." + std::to_string(n % kKeysPerWriter),
                           "v" + std::to_string(n), n + 2)
                        .ok());
        written.fetch_add(1);
      }
      counts[t] = n;
    });
  }
  // Let the writers get going before Compact starts copying.
  while (written.load() < 1000) std::this_thread::yield();
  const Status compacted = e->Compact();
  const bool in_time = Clock::now() < give_up;
  done = true;
  for (std::thread& w : writers) w.join();
  testing_hooks::catch_up_record = nullptr;
  ASSERT_TRUE(compacted.ok()) << compacted.message();
  EXPECT_TRUE(in_time) << "Compact ran until the writers gave up";

  // Every key holds its writer's last value, before and after a reopen.
  auto check = [&](Engine& engine) {
    uint64_t keys = 2000;
    for (int t = 0; t < kWriters; ++t) {
      keys += std::min(counts[t], kKeysPerWriter);
      for (uint64_t k = 0; k < std::min(counts[t], kKeysPerWriter); ++k) {
        const uint64_t n_last = (counts[t] - 1 - k) / kKeysPerWriter * kKeysPerWriter + k;
        const std::string key = "w" + std::to_string(t) + "." + std::to_string(k);
        auto got = engine.Get(key);
        ASSERT_TRUE(got.ok() && got->has_value()) << key;
        EXPECT_EQ((*got)->Value, "v" + std::to_string(n_last)) << key;
      }
    }
    EXPECT_EQ(engine.KeyCount(), keys);
  };
  check(*e);
  ASSERT_TRUE(e->Close().ok());
  check(*Open(dir));
}

// A slow reader holds stateMu while Compact is ready to switch: Compact
// waits for it without holding other readers back, and switches once it is
// gone. (Writers wait for the slow reader itself, whose lock their index
// updates take.)
TEST(CompactTest, ReadersDoNotQueueBehindACompactWaitingForASlowReader) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(e->Set("k" + std::to_string(i), "v", 1).ok());
    ASSERT_TRUE(e->Set("k" + std::to_string(i), "w", 2).ok());
  }
  using Clock = std::chrono::steady_clock;
  constexpr auto kSlow = std::chrono::milliseconds(800);
  std::promise<void> inside;
  std::atomic<bool> scan_over{false};
  std::thread slow([&] {
    // The visit runs while the scan's walk holds the engine's read lock.
    EXPECT_TRUE(e->Scan("key like \"k1\"", [&](const RowView&) {
                   inside.set_value();
                   std::this_thread::sleep_for(kSlow);
                   scan_over = true;
                   return true;
                 }).ok());
  });
  inside.get_future().wait();
  const auto log_before = LogSize(dir);
  auto compacted = std::async(std::launch::async, [&] { return e->Compact(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // It cannot switch while the scan is inside.
  EXPECT_EQ(compacted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  double longest_ms = 0;
  int calls = 0;
  while (!scan_over.load()) {
    const auto start = Clock::now();
    ASSERT_TRUE(e->Get("k2").ok());
    ++calls;
    longest_ms = std::max(longest_ms,
                          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(e->Set("during", std::to_string(calls - 1), 3).ok());
  slow.join();
  ASSERT_TRUE(compacted.get().ok());
  EXPECT_GT(calls, 10);
  EXPECT_LT(longest_ms, 200.0);
  EXPECT_LT(LogSize(dir), log_before);
  auto during = e->Get("during");
  ASSERT_TRUE(during.ok() && *during);
  EXPECT_EQ((*during)->Value, std::to_string(calls - 1));
}

namespace fs = std::filesystem;

// The names in dir, sorted.
// The files in dir but the directory lock's LOCK, which stays beside the
// log once an engine has opened it and is not the log's concern here.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != "LOCK") names.insert(entry.path().filename());
  }
  return names;
}

std::unique_ptr<Engine> OpenQuietly(const std::string& dir) {
  testing::internal::CaptureStdout();
  auto e = Open(dir);
  testing::internal::GetCapturedStdout();
  return e;
}

// A log of 1000 records of 29 bytes each with one flipped bit in the tenth
// record, which ends the replay at its offset.
struct DamagedLog {
  std::string dir;
  std::string bytes;
  int64_t stop = 0;
  std::string Copy() const { return dir + "/values.data.unreplayed-" + std::to_string(stop); }
};

DamagedLog WriteDamagedLog() {
  DamagedLog log;
  log.dir = test::NewTempDir();
  {
    auto e = Open(log.dir);
    char key[8], value[8];
    for (int i = 0; i < 1000; ++i) {
      std::snprintf(key, sizeof(key), "k%04d", i);
      std::snprintf(value, sizeof(value), "v%04d", i);
      EXPECT_TRUE(e->Set(key, value, static_cast<uint64_t>(i + 1)).ok());
    }
    e->Close();
  }
  log.bytes = test::ReadFile(log.dir + "/values.data");
  EXPECT_EQ(log.bytes.size(), 29000u);
  log.stop = 9 * 29;
  log.bytes[static_cast<std::size_t>(log.stop) + 25] ^= 0x01;
  test::WriteFile(log.dir + "/values.data", log.bytes);
  return log;
}

// A snapshot of keys a, b and c, its file's bytes given back.
std::string WriteSnapshot(const std::string& path) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  EXPECT_TRUE(e->Set("a", "1", 1).ok());
  EXPECT_TRUE(e->Set("b", "2", 2).ok());
  EXPECT_TRUE(e->Set("c", "3", 3).ok());
  EXPECT_TRUE(e->Snapshot(path).ok());
  return test::ReadFile(path);
}

TEST(DamagedLogTest, CompactAndRestoreFirstSetAsideWhatTheReplayCouldNotRead) {
  const std::string backup = test::NewTempDir() + ".snapshot";
  WriteSnapshot(backup);
  const struct {
    const char* name;
    std::function<Status(Engine&)> replace;
    std::vector<std::string> keys_after;
  } cases[] = {
      {"Compact",
       [](Engine& e) { return e.Compact(); },
       {"k0000", "k0001", "k0002", "k0003", "k0004", "k0005", "k0006", "k0007", "k0008"}},
      {"Restore", [&](Engine& e) { return e.Restore(backup); }, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DamagedLog log = WriteDamagedLog();
    testing::internal::CaptureStdout();
    auto e = Open(log.dir);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CRC Mismatch at 261\n");
    ASSERT_TRUE(c.replace(*e).ok());
    // The copy stays, marked stale: the new log no longer orders it by its
    // offset, so Repair never writes its records back over newer ones.
    EXPECT_FALSE(fs::exists(log.Copy()));
    EXPECT_TRUE(test::ReadFile(log.Copy() + ".stale") ==
                log.bytes.substr(static_cast<std::size_t>(log.stop)));
    EXPECT_EQ(Keys(*e, "CommitIndex >= 0"), c.keys_after);
    ASSERT_TRUE(e->Close().ok());
    testing::internal::CaptureStdout();
    auto reopened = Open(log.dir);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Keys(*reopened, "CommitIndex >= 0"), c.keys_after);
  }
}

// Kills Snapshot at its steps, and at moments spread over a whole run: the
// backup's path either does not exist or holds a complete backup.
TEST(SnapshotTest, KilledSnapshotNeverLeavesAPartialBackupAtItsPath) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  const std::string filler(100, 'x');
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(e->Set("key:" + std::to_string(i), filler, static_cast<uint64_t>(i)).ok());
  }
  auto restores_whole = [](const std::string& backup) {
    auto dst = Open(test::NewTempDir());
    Status s = dst->Restore(backup);
    EXPECT_TRUE(s.ok()) << s.message();
    return s.ok() && dst->KeyCount() == 20000;
  };

  for (const char* step : {"snapshot-written", "snapshot-renamed"}) {
    SCOPED_TRACE(step);
    const std::string backup = test::NewTempDir() + ".snapshot";
    EXPECT_TRUE(test::KilledAtStep(step, [&] { (void)e->Snapshot(backup); }));
    if (std::string(step) == "snapshot-written") {
      EXPECT_FALSE(test::FileExists(backup));
    } else {
      EXPECT_TRUE(restores_whole(backup));
    }
  }

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(e->Snapshot(test::NewTempDir() + ".snapshot").ok());
  const auto one_run = std::chrono::steady_clock::now() - started;
  int absent = 0;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::string backup = test::NewTempDir() + ".snapshot";
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(e->Snapshot(backup).ok() ? 0 : 3);
    std::this_thread::sleep_for(one_run * i / 10);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (test::FileExists(backup)) {
      EXPECT_TRUE(restores_whole(backup));
    } else {
      ++absent;
    }
  }
  EXPECT_GT(absent, 0) << "no kill landed inside a snapshot";
}

TEST(RestoreTest, RefusesAnythingButACompleteSnapshotAndChangesNothing) {
  const std::string dir = test::NewTempDir();
  const std::string snapshot = WriteSnapshot(test::NewTempDir() + ".snapshot");
  const std::string a = test::EncodeRecord(1, "a", "1", 1);
  const std::string b = test::EncodeRecord(1, "b", "2", 2);
  const std::string c = test::EncodeRecord(1, "c", "3", 3);
  ASSERT_EQ(snapshot.size(), a.size() + b.size() + c.size() + 35);
  const std::string records = a + b + c;
  const std::string marker = snapshot.substr(records.size());
  std::string damaged = records;
  damaged[a.size() + 20] ^= 0x01;
  const std::string no_marker = "not a complete snapshot (no end marker)";
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty file", "", no_marker},
      {"plain log", records, no_marker},
      {"cut at a record boundary", a + b, no_marker},
      {"cut inside the marker", snapshot.substr(0, snapshot.size() - 10), no_marker},
      {"a record after the marker", snapshot + test::EncodeRecord(1, "d", "4", 4), no_marker},
      {"marker of more records", a + b + marker,
       "not a complete snapshot (its end marker counts 3 records in 63 bytes, the file holds 2 "
       "in 42)"},
      {"damage before the marker", damaged + marker, "the log is damaged at offset 21"},
  };
  auto e = Open(dir);
  ASSERT_TRUE(e->Set("keep", "me", 7).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::NewTempDir() + ".snapshot";
    test::WriteFile(path, c.bytes);
    testing::internal::CaptureStdout();
    Status s = e->Restore(path);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.message(), "restore " + path + ": " + c.error);
    EXPECT_EQ(Keys(*e, "CommitIndex >= 0"), std::vector<std::string>{"keep"});
    EXPECT_EQ(Names(dir), std::set<std::string>{"values.data"});
  }

  // A plain log is restored when the caller says it is one.
  const std::string plain = test::NewTempDir() + ".log";
  test::WriteFile(plain, a + b);
  ASSERT_TRUE(e->RestoreLog(plain).ok());
  EXPECT_EQ(Keys(*e, "CommitIndex >= 0"), (std::vector<std::string>{"a", "b"}));
  // A whole snapshot is restored, and the log it leaves holds no marker.
  const std::string whole = test::NewTempDir() + ".snapshot";
  test::WriteFile(whole, snapshot);
  ASSERT_TRUE(e->Restore(whole).ok());
  EXPECT_EQ(Keys(*e, "CommitIndex >= 0"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(test::ReadFile(dir + "/values.data"), records);
}

TEST(RestoreTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  ASSERT_TRUE(e->Set("keep", "me", 1).ok());
  const std::string fifo = test::NewTempDir() + ".fifo";
  fs::create_directories(fs::path(fifo).parent_path());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string directory = test::NewTempDir();
  fs::create_directories(directory);
  // /dev/zero comes last: should the refusal ever fail, it would copy
  // until the file system is full.
  for (const std::string& path : {fifo, directory, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    if (HasFailure()) return;
    auto restored = std::async(std::launch::async, [&] { return e->Restore(path); });
    if (restored.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "Restore blocked";
      // A writer lets a blocked open of the FIFO return.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(restored.get().message(), "restore " + path + ": not a regular file");
    // Writes were never held up.
    EXPECT_TRUE(e->Set("after", path, 2).ok());
    EXPECT_EQ(Keys(*e, "key = \"keep\""), std::vector<std::string>{"keep"});
  }
}

TEST(SnapshotTest, RefusesTheNamesOfTheEngineOwnFiles) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  ASSERT_TRUE(e->Set("a", "1", 1).ok());
  // The same directory spelled another way.
  const std::string alias = dir + "/../" + fs::path(dir).filename().string();
  for (const std::string& base : {dir, alias}) {
    for (const char* name : {"values.data", "values.data.compact", "values.data.restore",
                             "values.data.unreplayed-0", "values.data.unreplayed-7.tmp", "LOCK"}) {
      const std::string path = base + "/" + name;
      SCOPED_TRACE(path);
      EXPECT_EQ(e->Snapshot(path).message(),
                "snapshot " + path + ": a name the engine keeps for its own files");
    }
  }
  EXPECT_EQ(Names(dir), std::set<std::string>{"values.data"});
  // Other names beside the log are the caller's.
  ASSERT_TRUE(e->Snapshot(dir + "/backup").ok());
  ASSERT_TRUE(e->Compact().ok());
  EXPECT_EQ(Names(dir), (std::set<std::string>{"backup", "values.data"}));
}

TEST(SymlinkTest, CompactAndRestoreWriteThroughALinkedLogAndKeepTheLink) {
  const std::string backup = test::NewTempDir() + ".snapshot";
  WriteSnapshot(backup);
  const struct {
    const char* name;
    std::function<Status(Engine&)> replace;
  } cases[] = {
      {"Compact", [](Engine& e) { return e.Compact(); }},
      {"Restore", [&](Engine& e) { return e.Restore(backup); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = test::NewTempDir();
    const std::string elsewhere = test::NewTempDir();
    fs::create_directories(dir);
    fs::create_directories(elsewhere);
    const std::string target = elsewhere + "/real.log";
    // The open creates the target through the dangling link.
    ASSERT_EQ(symlink(target.c_str(), (dir + "/values.data").c_str()), 0);
    auto e = Open(dir);
    FillWithHistory(*e);
    ASSERT_TRUE(c.replace(*e).ok());
    const auto expected = All(*e);
    EXPECT_TRUE(fs::is_symlink(dir + "/values.data"));
    EXPECT_EQ(fs::read_symlink(dir + "/values.data"), target);
    EXPECT_EQ(Names(dir), std::set<std::string>{"values.data"});
    EXPECT_EQ(Names(elsewhere), std::set<std::string>{"real.log"});
    EXPECT_EQ(e->Snapshot(target + ".compact").message(),
              "snapshot " + target + ".compact: a name the engine keeps for its own files");
    // Writes after the switch land in the target too.
    ASSERT_TRUE(e->Set("later", "x", 99).ok());
    ASSERT_TRUE(e->Close().ok());
    auto reopened = Open(dir);
    EXPECT_EQ(reopened->KeyCount(), static_cast<int64_t>(expected.size()) + 1);
    EXPECT_EQ(Keys(*reopened, "key = \"later\""), std::vector<std::string>{"later"});
  }
}

// A process killed in the middle of Compact, Restore or the copy of
// unreplayed bytes leaves scratch behind; the next open removes it, and
// the next copy is whole under its final name.
TEST(OpenTest, RemovesWhatKilledRunsLeftBehind) {
  const std::string backup = test::NewTempDir() + ".snapshot";
  WriteSnapshot(backup);
  const struct {
    const char* name;
    std::function<void(Engine&)> run;
    const char* leftover;
  } cases[] = {
      {"Compact", [](Engine& e) { (void)e.Compact(); }, "values.data.compact"},
      {"Restore", [&](Engine& e) { (void)e.Restore(backup); }, "values.data.restore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = test::NewTempDir();
    std::vector<QueryResult> expected;
    {
      auto e = Open(dir);
      FillWithHistory(*e);
      expected = All(*e);
      e->Close();
    }
    EXPECT_TRUE(test::KilledAtStep("written", [&] { c.run(*Open(dir)); }));
    ASSERT_TRUE(test::FileExists(dir + "/" + c.leftover));
    auto e = Open(dir);
    EXPECT_EQ(Names(dir), std::set<std::string>{"values.data"});
    EXPECT_EQ(All(*e), expected);
  }

  const DamagedLog log = WriteDamagedLog();
  const std::string tail = log.bytes.substr(static_cast<std::size_t>(log.stop));
  auto first_write = [&] {
    auto e = OpenQuietly(log.dir);
    (void)e->Set("new", "value", 5000);
  };
  EXPECT_TRUE(test::KilledAtStep("tail-copied", first_write));
  EXPECT_EQ(test::ReadFile(log.Copy() + ".tmp"), tail);
  EXPECT_FALSE(test::FileExists(log.Copy()));
  {
    auto e = OpenQuietly(log.dir);
    EXPECT_EQ(Names(log.dir), std::set<std::string>{"values.data"});
    ASSERT_TRUE(e->Set("new", "value", 5000).ok());
  }
  EXPECT_EQ(Names(log.dir), (std::set<std::string>{"values.data", "values.data.unreplayed-261"}));
  EXPECT_EQ(test::ReadFile(log.Copy()), tail);

  // Killed after the copy took its name but before the log was cut: the
  // next write keeps a second copy, and both are whole.
  const DamagedLog again = WriteDamagedLog();
  auto write_again = [&] {
    auto e = OpenQuietly(again.dir);
    (void)e->Set("new", "value", 5000);
  };
  EXPECT_TRUE(test::KilledAtStep("tail-set-aside", write_again));
  {
    auto e = OpenQuietly(again.dir);
    ASSERT_TRUE(e->Set("new", "value", 5000).ok());
  }
  EXPECT_EQ(test::ReadFile(again.Copy()), tail);
  EXPECT_EQ(test::ReadFile(again.Copy() + ".1"), tail);
}

}  // namespace
}  // namespace db
