// The engine's memory under load: the value cache's byte budget measured in
// the process's own resident memory, and calls made while allocations fail.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "db/engine.h"
#include "db/full_text_index.h"
#include "db/write_batch.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

using test::kSanitized;

// Anonymous resident memory of this process in bytes: the heap, without the
// pages of the log's read map, which belong to the file.
std::size_t ResidentAnonymousBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) << 10;
  }
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

// 300 values of 1 MiB, written and read back: without a byte budget the
// cache kept every one of them (300 MiB more resident memory); with a
// budget of 8 MiB the process grows by about that much.
TEST(MemoryTest, LargeValuesKeepTheCacheWithinItsByteBudget) {
  if (kSanitized) GTEST_SKIP() << "sanitizers hold freed memory back";
  constexpr std::size_t kBudget = 8 << 20;
  constexpr int kValues = 300;
  const std::string dir = test::NewTempDir();
  auto opened = NewEngine(dir, {[](EngineConfig& c) {
                            c.MaxCacheBytes = kBudget;
                            c.EnableValueIndex = false;
                          }});
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  Engine& engine = **opened;

  std::string value(1 << 20, 'v');
  const std::size_t before = ResidentAnonymousBytes();
  for (int i = 0; i < kValues; ++i) {
    std::memcpy(value.data(), &i, sizeof(i));
    ASSERT_TRUE(engine.Set("k" + std::to_string(i), value, i).ok());
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kValues; ++i) {
      auto got = engine.Get("k" + std::to_string(i));
      ASSERT_TRUE(got.ok() && got->has_value()) << i;
      int stored;
      std::memcpy(&stored, (*got)->Value.data(), sizeof(stored));
      ASSERT_EQ(stored, i);
    }
  }
  const std::size_t after = ResidentAnonymousBytes();
  const std::size_t growth = after > before ? after - before : 0;
  EXPECT_LT(growth, kBudget + (24 << 20)) << "resident memory grew by " << (growth >> 20)
                                          << " MiB for a cache budget of 8 MiB";
  EXPECT_TRUE(engine.Close().ok());
}

std::string Key(int i) { return "user:" + std::to_string(i); }
std::string ValueOf(int i) { return "name=" + std::to_string(i) + ";role=r" + std::to_string(i % 7); }

// A child process whose address space is capped writes new keys until
// allocations fail, then keeps calling. Every call must come back with a
// value (an uncaught exception would end the child by abort), failures must
// say "out of memory", and both the live indexes and, after a reopen, the
// log hold exactly the keys whose Set was acknowledged: a record written
// and then left out of an index, or an index change without its record,
// shows as a difference.
// An open from an index checkpoint uses the key index in place from the
// file's mapping: the process grows by a small part of what the same open
// without the checkpoint builds on the heap (about 60 bytes a key).
TEST(MemoryTest, OpenFromACheckpointKeepsTheKeyIndexOutOfTheHeap) {
  if (kSanitized) GTEST_SKIP() << "sanitizers hold freed memory back";
  constexpr int kKeys = 800000;
  const std::string dir = test::NewTempDir();
  auto options = [](bool checkpoint) {
    return std::vector<EngineOption>{[checkpoint](EngineConfig& c) {
      c.IndexCheckpoint = checkpoint;
      c.EnableValueIndex = false;
    }};
  };
  {
    auto e = NewEngine(dir, options(true));
    ASSERT_TRUE(e.ok()) << e.status().message();
    for (int i = 0; i < kKeys;) {
      WriteBatch batch;
      for (int n = 0; n < 1000; ++n, ++i) {
        batch.Set("user." + std::to_string(i % 97) + ".k" + std::to_string(i), "v", i);
      }
      ASSERT_TRUE((*e)->Write(batch).ok());
    }
    ASSERT_TRUE((*e)->Close().ok());
  }
  auto grows_by = [&](bool checkpoint) {
    const std::size_t before = ResidentAnonymousBytes();
    auto e = NewEngine(dir, options(checkpoint));
    EXPECT_TRUE(e.ok());
    EXPECT_EQ((*e)->KeyCount(), kKeys);
    auto got = (*e)->Get("user.5.k5");
    EXPECT_TRUE(got.ok() && got->has_value());
    const std::size_t after = ResidentAnonymousBytes();
    EXPECT_TRUE((*e)->Close().ok());
    return after > before ? after - before : 0;
  };
  // The open with the checkpoint first, before the other's freed memory
  // could be reused.
  const std::size_t in_place = grows_by(true);
  const std::size_t rebuilt = grows_by(false);
  EXPECT_GT(rebuilt, std::size_t{kKeys} * 20) << rebuilt;
  EXPECT_LT(in_place, rebuilt / 4) << in_place << " against " << rebuilt;
}

// The value token index is used in place as well: an open with it grows
// by a small part of what a replay builds of both indexes (above a hundred
// bytes a key), and so does a search of its tokens after it.
TEST(MemoryTest, OpenFromACheckpointKeepsTheTokenIndexOutOfTheHeap) {
  if (kSanitized) GTEST_SKIP() << "sanitizers hold freed memory back";
  constexpr int kKeys = 300000;
  const std::string dir = test::NewTempDir();
  auto options = [](bool checkpoint) {
    return std::vector<EngineOption>{
        [checkpoint](EngineConfig& c) { c.IndexCheckpoint = checkpoint; }};
  };
  {
    auto e = NewEngine(dir, options(true));
    ASSERT_TRUE(e.ok()) << e.status().message();
    for (int i = 0; i < kKeys;) {
      WriteBatch batch;
      for (int n = 0; n < 1000; ++n, ++i)
        batch.Set(Key(i), ValueOf(i) + " w" + std::to_string(i % 5000), i);
      ASSERT_TRUE((*e)->Write(batch).ok());
    }
    ASSERT_TRUE((*e)->Close().ok());
  }
  auto grows_by = [&](bool checkpoint) {
    const std::size_t before = ResidentAnonymousBytes();
    auto e = NewEngine(dir, options(checkpoint));
    EXPECT_TRUE(e.ok());
    auto count = (*e)->Count(R"(value like "*w4321")");
    EXPECT_TRUE(count.ok() && *count == kKeys / 5000) << (count.ok() ? *count : -1);
    const std::size_t after = ResidentAnonymousBytes();
    EXPECT_TRUE((*e)->Close().ok());
    return after > before ? after - before : 0;
  };
  const std::size_t in_place = grows_by(true);
  const std::size_t rebuilt = grows_by(false);
  EXPECT_GT(rebuilt, std::size_t{kKeys} * 100) << rebuilt;
  EXPECT_LT(in_place, rebuilt / 8) << in_place << " against " << rebuilt;
}

// The value token index of a million records, each with a token of its own
// (as record numbers in values make them) beside tokens that all share:
// what it holds for a record (the key's bytes, the token's bytes, their
// ends, the token's set and both dictionaries' table slots) stays under 63
// bytes, about 56 here; sets and key entries of 8 bytes with table slots of
// 5 took 68.
TEST(MemoryTest, TokenIndexHoldsARecordInFewBytes) {
  if (kSanitized) GTEST_SKIP() << "sanitizers hold freed memory back";
  constexpr int kRecords = 1000000;
  std::vector<std::string> keys, values;
  keys.reserve(kRecords);
  values.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    keys.push_back(Key(i));
    values.push_back("name=User" + std::to_string(i) + ";role=r" + std::to_string(i % 4) +
                     ";active=true");
  }
  const std::size_t before = ResidentAnonymousBytes();
  FullTextIndex index;
  {
    FullTextIndex::Loader loader(&index);
    for (int i = 0; i < kRecords; ++i) loader.Add(keys[i], values[i]);
    loader.Finish();
  }
  const std::size_t after = ResidentAnonymousBytes();
  ASSERT_EQ(index.TokenCount(), std::size_t{kRecords} + 8);
  const double per_record = static_cast<double>(after > before ? after - before : 0) / kRecords;
  EXPECT_LT(per_record, 63.0) << per_record << " bytes a record";
}

TEST(MemoryTest, CallsOutOfMemoryReturnErrorsAndLeaveLogAndIndexAgreeing) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space beyond any cap";
  constexpr int kMaxKeys = 4000000;
  // Writes of one Set each, and of batches of puts.
  for (const int batch_size : {1, 300}) {
    SCOPED_TRACE(batch_size == 1 ? "Set" : "Write of batches");
    const std::string dir = test::NewTempDir();
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      auto opened = NewEngine(dir);
      if (!opened.ok()) _exit(10);
      Engine& engine = **opened;
      std::vector<char> acked(kMaxKeys, 0);  // taken before the cap
      std::string error;
      error.reserve(64);
      rlimit cap{test::VirtualBytes() + (48 << 20), RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(11);
      int failures = 0, other_errors = 0;
      int first_failure = -1;
      WriteBatch batch;
      for (int i = 0; i + batch_size <= kMaxKeys && failures < 100; i += batch_size) {
        Status s;
        if (batch_size == 1) {
          s = engine.Set(Key(i), ValueOf(i), static_cast<uint64_t>(i) + 1);
        } else {
          batch.Clear();
          for (int k = i; k < i + batch_size; ++k) batch.Set(Key(k), ValueOf(k), static_cast<uint64_t>(k) + 1);
          s = engine.Write(batch);
        }
        if (s.ok()) {
          for (int k = i; k < i + batch_size; ++k) acked[k] = 1;
        } else if (s.message() == "out of memory") {
          if (first_failure < 0) first_failure = i;
          ++failures;
          // Every other call, made while memory is short, must come back too.
          (void)engine.Get(Key(i / 2));
          (void)engine.Query(R"(value like "*r3*" LIMIT 5)");
          (void)engine.Count(R"(key like "user:1*")");
          if (i % 3 == 0) {
            Result<bool> deleted = engine.Delete(Key(i / 3), 0);
            if (deleted.ok() && *deleted) acked[i / 3] = 0;
          }
        } else {
          ++other_errors;
        }
      }
      if (first_failure < 0) _exit(12);  // the cap was never reached
      if (other_errors > 0) _exit(13);
      // With memory back, the live indexes must hold exactly the acknowledged
      // writes: the key index by count, the token index (or the walk that
      // stands in for it after a failed update) by a value search.
      const rlimit uncapped{RLIM_INFINITY, RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &uncapped) != 0) _exit(11);
      int64_t live = 0, with_r3 = 0;
      for (int i = 0; i < kMaxKeys; ++i) {
        live += acked[i];
        with_r3 += acked[i] && i % 7 == 3;
      }
      if (engine.KeyCount() != live) _exit(15);
      Result<int64_t> found = engine.Count(R"(value like "*r3")");
      if (!found.ok() || *found != with_r3) _exit(16);
      if (write(pipe_fds[1], acked.data(), acked.size()) != static_cast<ssize_t>(acked.size())) {
        _exit(14);
      }
      _exit(0);
    }
    close(pipe_fds[1]);
    std::vector<char> acked(kMaxKeys, 0);
    std::size_t got = 0;
    while (got < acked.size()) {
      const ssize_t r = read(pipe_fds[0], acked.data() + got, acked.size() - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    // 12: no allocation failed; 13: a call failed otherwise than "out of
    // memory"; 15, 16: the key index or the value search disagree with the
    // acknowledged writes.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(got, acked.size());

    auto reopened = NewEngine(dir);
    ASSERT_TRUE(reopened.ok()) << reopened.status().message();
    Engine& engine = **reopened;
    int64_t expected = 0;
    for (int i = 0; i < kMaxKeys; ++i) {
      if (!acked[i]) continue;
      ++expected;
      auto found = engine.Get(Key(i));
      ASSERT_TRUE(found.ok() && found->has_value()) << Key(i) << " was acknowledged";
      ASSERT_EQ((*found)->Value, ValueOf(i));
    }
    EXPECT_GT(expected, 0);
    EXPECT_EQ(engine.KeyCount(), expected) << "keys whose Set or Delete failed are in the log";
    EXPECT_TRUE(engine.Close().ok());
  }
}

}  // namespace
}  // namespace db
