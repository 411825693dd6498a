// Engine::Write: entries applied in batch order, deletes of missing keys,
// refused batches, a write that fails under a file size limit, and readers
// beside batches.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/engine.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

std::unique_ptr<Engine> Open(const std::string& dir) {
  auto r = NewEngine(dir);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(*r) : nullptr;
}

std::vector<std::string> Keys(Engine& e, const std::string& sql) {
  std::vector<std::string> keys;
  EXPECT_TRUE(e.Scan(sql, [&keys](const RowView& row) {
                 keys.emplace_back(row.Key);
                 return true;
               }).ok());
  return keys;
}

uint64_t LogSize(const std::string& dir) { return std::filesystem::file_size(dir + "/values.data"); }

uint64_t RecordBytes(const std::string& key, const std::string& value) {
  return HeaderSize + key.size() + value.size();
}

TEST(WriteBatchTest, EntriesApplyInBatchOrderAndReplaySo) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  ASSERT_TRUE(e->Set("user:1", "role=admin", 1).ok());
  const uint64_t before = LogSize(dir);

  WriteBatch batch;
  batch.Set("user:2", "role=guest", 5);
  batch.Set("user:2", "role=owner", 3);  // later in the batch, lower index: still wins
  batch.Delete("user:1", 4);
  batch.Delete("user:1", 6);  // no longer stored at its place: not written
  batch.Delete("user:9", 7);  // never stored: not written
  batch.Set("user:1", "role=reader", 2);
  batch.Set("user:3", "role=guest", 8);
  batch.Delete("user:3", 9);
  ASSERT_EQ(batch.Count(), 8u);
  ASSERT_TRUE(e->Write(batch).ok());

  EXPECT_EQ(LogSize(dir) - before, RecordBytes("user:2", "role=guest") +
                                       RecordBytes("user:2", "role=owner") +
                                       RecordBytes("user:1", "") + RecordBytes("user:1", "role=reader") +
                                       RecordBytes("user:3", "role=guest") + RecordBytes("user:3", ""));
  EXPECT_EQ(e->GetLastCommitIndex(), 9u);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "written" : "replayed");
    EXPECT_EQ(Keys(*e, R"(key like "*")"), (std::vector<std::string>{"user:1", "user:2"}));
    auto two = e->Get("user:2");
    ASSERT_TRUE(two.ok() && two->has_value());
    EXPECT_EQ((*two)->Value, "role=owner");
    EXPECT_EQ((*two)->Entry.CommitIndex, 3u);
    // The value index follows every step: replaced and deleted values' tokens are gone.
    EXPECT_EQ(Keys(*e, R"(value like "*guest*")"), std::vector<std::string>{});
    EXPECT_EQ(Keys(*e, R"(value like "*admin*")"), std::vector<std::string>{});
    EXPECT_EQ(Keys(*e, R"(value like "*reader*")"), std::vector<std::string>{"user:1"});
    ASSERT_TRUE(e->Close().ok());
    e = Open(dir);
    ASSERT_NE(e, nullptr);
  }
}

// A batch of puts alone against the same puts made by Set on a second
// engine: keys set twice in the batch, keys whose stored value it replaces,
// and new keys must leave both indexes alike, as written and as replayed.
TEST(WriteBatchTest, PutBatchesIndexAsTheSameSetsDo) {
  constexpr int kEntries = 300;
  const char* const statements[] = {
      R"(key like "*")",          R"(value like "*old*")",   R"(value like "*first*")",
      R"(value like "*second*")", R"(value like "*kept*")",  R"(value like "*n1*")",
      R"(value like "*n7*")",     R"(key like "k1*" LIMIT 9)",
  };
  const std::string batched_dir = test::NewTempDir();
  const std::string set_dir = test::NewTempDir();
  auto batched = Open(batched_dir);
  auto sets = Open(set_dir);
  ASSERT_NE(batched, nullptr);
  ASSERT_NE(sets, nullptr);
  // Stored before: every third key, with a value the batch replaces, and
  // one key the batch leaves alone.
  for (auto* e : {batched.get(), sets.get()}) {
    for (int k = 0; k < kEntries; k += 3) {
      ASSERT_TRUE(e->Set("k" + std::to_string(k), "old n" + std::to_string(k), 1).ok());
    }
    ASSERT_TRUE(e->Set("kept", "kept", 1).ok());
  }
  WriteBatch batch;
  uint64_t commit = 2;
  for (int k = 0; k < kEntries; ++k) {
    const std::string key = "k" + std::to_string(k);
    const std::string value = (k % 5 == 0 ? "first n" : "new n") + std::to_string(k);
    batch.Set(key, value, commit);
    ASSERT_TRUE(sets->Set(key, value, commit).ok());
    ++commit;
    if (k % 5 == 0) {  // set twice in the batch; the second value wins
      const std::string again = "second n" + std::to_string(k * 7);
      batch.Set(key, again, commit);
      ASSERT_TRUE(sets->Set(key, again, commit).ok());
      ++commit;
    }
  }
  ASSERT_TRUE(batched->Write(batch).ok());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "written" : "replayed");
    EXPECT_EQ(batched->GetLastCommitIndex(), sets->GetLastCommitIndex());
    EXPECT_EQ(batched->KeyCount(), sets->KeyCount());
    for (const char* sql : statements) {
      SCOPED_TRACE(sql);
      auto got = batched->Query(sql);
      auto want = sets->Query(sql);
      ASSERT_TRUE(got.ok() && want.ok());
      EXPECT_EQ(*got, *want);
    }
    ASSERT_TRUE(batched->Close().ok());
    ASSERT_TRUE(sets->Close().ok());
    batched = Open(batched_dir);
    sets = Open(set_dir);
    ASSERT_NE(batched, nullptr);
    ASSERT_NE(sets, nullptr);
  }
}

TEST(WriteBatchTest, RefusedBatchesWriteNothing) {
  const std::string big_key(65535, 'k');
  // Never read: the size alone refuses it.
  const std::string_view huge_value(big_key.data(), std::size_t{4294967296});
  struct Case {
    const char* name;
    void (*fill)(WriteBatch&, const std::string&, std::string_view);
    const char* error;
  };
  const Case cases[] = {
      {"key too large after a good entry",
       [](WriteBatch& b, const std::string& k, std::string_view) {
         b.Set("user:5", "x", 1);
         b.Set(k + "k", "x", 2);
       },
       "key too large"},
      {"delete of a key too large",
       [](WriteBatch& b, const std::string& k, std::string_view) { b.Delete(k + "k", 2); },
       "key too large"},
      {"value too large",
       [](WriteBatch& b, const std::string&, std::string_view v) {
         b.Set("user:5", "x", 1);
         b.Set("user:6", v, 2);
         b.Set(std::string(70000, 'k'), "x", 3);
       },
       "value too large"},
      {"empty", [](WriteBatch&, const std::string&, std::string_view) {}, nullptr},
      {"deletes of missing keys only",
       [](WriteBatch& b, const std::string&, std::string_view) {
         b.Delete("user:7", 4);
         b.Delete("user:7", 5);
       },
       nullptr},
  };
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  ASSERT_TRUE(e->Set("user:1", "role=admin", 1).ok());
  const std::string log = test::ReadFile(dir + "/values.data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBatch batch;
    c.fill(batch, big_key, huge_value);
    const Status s = e->Write(batch);
    EXPECT_EQ(s.message(), c.error ? c.error : "");
    EXPECT_EQ(test::ReadFile(dir + "/values.data"), log);
    EXPECT_EQ(e->KeyCount(), 1);
    EXPECT_EQ(e->GetLastCommitIndex(), 1u);
  }
  WriteBatch one;
  one.Set("user:2", "x", 2);
  ASSERT_TRUE(e->Close().ok());
  EXPECT_EQ(e->Write(one).message(), "engine is closed");
  EXPECT_EQ(test::ReadFile(dir + "/values.data"), log);
}

// The limit falls inside the batch's records: the one write fails part
// way, and nothing of the batch may stay in the log or the indexes.
// A batch of puts alone and one that ends with a delete take different
// ways into the indexes; both must fail whole.
TEST(WriteBatchTest, FailedWriteLeavesNoRecordAndNothingIndexed) {
  for (bool with_delete : {true, false}) {
    SCOPED_TRACE(with_delete ? "puts and a delete" : "puts alone");
    const std::string dir = test::NewTempDir();
    auto e = Open(dir);
    ASSERT_TRUE(e->Set("user:1", "role=admin", 1).ok());
    const std::string log = test::ReadFile(dir + "/values.data");
    WriteBatch batch;
    const int puts = with_delete ? 100 : 400;
    for (int i = 0; i < puts; ++i) batch.Set("user:" + std::to_string(i), "role=guest", 10 + i);
    if (with_delete) batch.Delete("user:1", 200);

    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = log.size() + 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const Status s = e->Write(batch);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(s.message(), "write " + dir + "/values.data: file too large");
    EXPECT_EQ(test::ReadFile(dir + "/values.data"), log);
    EXPECT_EQ(e->KeyCount(), 1);
    EXPECT_EQ(e->GetLastCommitIndex(), 1u);
    EXPECT_EQ(Keys(*e, R"(value like "*guest*")"), std::vector<std::string>{});
    EXPECT_EQ(Keys(*e, R"(value like "*admin*")"), std::vector<std::string>{"user:1"});

    // Space is back: the same batch lands where the replay finds it.
    ASSERT_TRUE(e->Write(batch).ok());
    ASSERT_TRUE(e->Close().ok());
    testing::internal::CaptureStdout();
    e = Open(dir);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->KeyCount(), with_delete ? 99 : puts);
    EXPECT_EQ(e->GetLastCommitIndex(), with_delete ? 200u : 10u + puts - 1);
  }
}

// In a child whose new threads the kernel refuses, the value index's share
// of each batch runs on the writing thread: value searches see every batch
// and every overwrite, written and replayed.
TEST(WriteBatchTest, ValueIndexTakesBatchesWhenNoThreadCanStart) {
  const std::string dir = test::NewTempDir();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!test::DenyNewThreads()) _exit(2);
    for (int pass = 0; pass < 2; ++pass) {
      auto opened = NewEngine(dir);
      if (!opened.ok()) _exit(3);
      Engine& e = **opened;
      if (pass == 0) {
        WriteBatch batch;
        for (int gen = 0; gen < 5; ++gen) {
          batch.Clear();
          for (int k = 0; k < 100; ++k) {
            batch.Set("k" + std::to_string(k), "g" + std::to_string(gen) + "x", gen);
          }
          if (!e.Write(batch).ok()) _exit(4);
        }
        if (!e.Set("k7", "other", 9).ok()) _exit(4);
      }
      auto last = e.Count(R"(value like "*g4x*")");
      auto earlier = e.Count(R"(value like "*g3x*")");
      auto other = e.Count(R"(value like "*other*")");
      if (!last.ok() || *last != 99 || !earlier.ok() || *earlier != 0 || !other.ok() ||
          *other != 1) {
        _exit(5 + pass);
      }
      if (!e.Close().ok()) _exit(7);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  // 2: no filter; 3, 4, 7: a call failed; 5, 6: a count is off, as written
  // or as replayed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each batch sets every key to its generation, in key order; a reader that
// reads the keys backwards may find later keys older, never newer, than
// earlier ones, since entries are applied in batch order.
TEST(WriteBatchConcurrencyTest, ReadersSeeEntriesApplyInBatchOrder) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  constexpr int kKeys = 50;
  constexpr int kBatches = 200;
  std::atomic<bool> done{false};
  std::atomic<int> disorder{0};
  std::thread reader([&] {
    while (!done.load()) {
      int newer = -1;
      for (int k = kKeys - 1; k >= 0; --k) {
        auto got = e->Get("k" + std::to_string(k));
        if (!got.ok()) {
          ++disorder;
          return;
        }
        const int gen = got->has_value() ? std::stoi((*got)->Value) : -1;
        if (gen < newer) ++disorder;
        newer = gen;
      }
    }
  });
  WriteBatch batch;
  for (int gen = 0; gen < kBatches; ++gen) {
    batch.Clear();
    for (int k = 0; k < kKeys; ++k) batch.Set("k" + std::to_string(k), std::to_string(gen), gen);
    ASSERT_TRUE(e->Write(batch).ok());
  }
  done = true;
  reader.join();
  EXPECT_EQ(disorder.load(), 0);
}

// Each batch gives a fixed set of keys, and as many new keys, a value that
// holds the token "live" and the batch's own. A value search that starts
// after a Write has returned must find all of that batch's new keys, and
// every key with "live": a token index that took the batch only in part,
// or later, or took an overwritten value's tokens out after the new
// value's went in, shows as a short count.
TEST(WriteBatchConcurrencyTest, ValueSearchesAfterWriteSeeTheWholeBatch) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  constexpr int kKeys = 100;
  constexpr int kBatches = 60;
  std::atomic<int> returned{-1};  // the last batch whose Write has returned
  std::atomic<bool> done{false};
  std::atomic<int> short_reads{0};
  std::atomic<int> errors{0};
  enum class Read { kCount, kQuery, kScan };
  auto rows = [&](Read how, const std::string& sql) -> int64_t {
    switch (how) {
      case Read::kCount: {
        auto n = e->Count(sql);
        return n.ok() ? *n : -1;
      }
      case Read::kQuery: {
        auto got = e->Query(sql);
        return got.ok() ? static_cast<int64_t>(got->size()) : -1;
      }
      case Read::kScan: {
        int64_t n = 0;
        return e->Scan(sql, [&n](const RowView&) { return ++n, true; }).ok() ? n : -1;
      }
    }
    return -1;
  };
  std::vector<std::thread> readers;
  for (const Read how : {Read::kCount, Read::kQuery, Read::kScan}) {
    readers.emplace_back([&, how] {
      while (!done.load()) {
        const int gen = returned.load();
        if (gen < 0) continue;
        // Later batches may have come meanwhile: at least these many rows.
        const int64_t own = rows(how, R"(value like "*g)" + std::to_string(gen) + R"(x*")");
        const int64_t live = rows(how, R"(value like "*live*")");
        if (own < 0 || live < 0) ++errors;
        if (own < kKeys || live < int64_t{gen + 2} * kKeys) ++short_reads;
      }
    });
  }
  WriteBatch batch;
  for (int gen = 0; gen < kBatches; ++gen) {
    batch.Clear();
    const std::string value = "live g" + std::to_string(gen) + "x";
    for (int k = 0; k < kKeys; ++k) {
      batch.Set("k" + std::to_string(k), value, gen);
      batch.Set("n" + std::to_string(gen) + ":" + std::to_string(k), value, gen);
    }
    const Status s = e->Write(batch);
    if (!s.ok()) {
      ADD_FAILURE() << s.message();
      break;
    }
    returned.store(gen);
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(short_reads.load(), 0);
}

}  // namespace
}  // namespace db
