// Concurrency stress: eight threads share one engine and mix writes,
// deletes and every kind of query for QUILLON_STRESS_SECONDS (default 3).
// Every value spells out its key and the commit index of its write, and
// commit indexes are never reused, so each row a query gives can be
// checked on its own: it must hold the value written for that key with that
// commit index, and it must satisfy the query's conditions.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/engine.h"
#include "util/wildcard.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

std::string ValueFor(const std::string& key, uint64_t ci) {
  return key + "|" + std::to_string(ci) + "| tag" + std::to_string(ci % 7) + " word" +
         std::string(ci % 13, 'z');
}

std::string KeyFor(uint64_t n) {
  if (n % 5 == 0) return "u:" + std::to_string(n % 40);
  return "p" + std::to_string(n % 4) + ".k" + std::to_string(n % 50);
}

double StressSeconds() {
  const char* v = std::getenv("QUILLON_STRESS_SECONDS");
  return v && *v ? std::atof(v) : 3.0;
}

TEST(EngineStressTest, ConcurrentWritesDeletesAndQueries) {
  const std::string dir = test::NewTempDir();
  auto opened = NewEngine(dir);
  ASSERT_TRUE(opened.ok());
  Engine& e = **opened;
  std::atomic<uint64_t> next_ci{1};
  std::atomic<int64_t> queries{0}, writes{0}, rows_checked{0};
  std::mutex problems_mu;
  std::vector<std::string> problems;
  auto problem = [&](std::string what) {
    std::lock_guard<std::mutex> lock(problems_mu);
    if (problems.size() < 20) problems.push_back(std::move(what));
  };

  // Checks one row against the statement's own conditions.
  auto check_rows = [&](const std::string& sql, const Result<std::vector<QueryResult>>& rows,
                        const std::string& key_pattern, const std::string& value_pattern,
                        uint64_t ci_low, uint64_t ci_high, std::size_t limit) {
    if (!rows.ok()) return problem(sql + ": " + rows.status().message());
    if (rows->size() > limit) problem(sql + ": " + std::to_string(rows->size()) + " rows");
    for (const QueryResult& row : *rows) {
      rows_checked.fetch_add(1, std::memory_order_relaxed);
      if (row.Value != ValueFor(row.Key, row.CommitIndex)) {
        problem(sql + ": row " + row.Key + " @" + std::to_string(row.CommitIndex) +
                " holds \"" + row.Value + "\"");
      }
      if (!key_pattern.empty() && !WildcardMatch(row.Key, key_pattern)) problem(sql + ": key " + row.Key);
      if (!value_pattern.empty() && !WildcardMatch(row.Value, value_pattern)) {
        problem(sql + ": value " + row.Value);
      }
      if (row.CommitIndex < ci_low || row.CommitIndex > ci_high) {
        problem(sql + ": commit index " + std::to_string(row.CommitIndex));
      }
    }
  };

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(StressSeconds());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
      while (std::chrono::steady_clock::now() < deadline) {
        const std::string key = KeyFor(rng());
        const uint64_t pick = rng() % 10;
        const uint64_t none = ~uint64_t{0};
        if (pick < 3) {
          const uint64_t ci = next_ci.fetch_add(1);
          if (Status s = e.Set(key, ValueFor(key, ci), ci); !s.ok()) problem("Set: " + s.message());
          writes.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (pick == 3) {
          if (!e.Delete(key, next_ci.fetch_add(1)).ok()) problem("Delete failed");
          writes.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        queries.fetch_add(1, std::memory_order_relaxed);
        const std::string p = "p" + std::to_string(rng() % 4);
        const std::string tag = "tag" + std::to_string(rng() % 7);
        const uint64_t mid = next_ci.load() / 2;
        switch (pick) {
          case 4: {
            const std::string sql = "key = \"" + key + "\"";
            check_rows(sql, e.Query(sql), key, "", 0, none, 1);
            auto got = e.Get(key);
            if (!got.ok()) {
              problem("Get " + key + ": " + got.status().message());
            } else if (got->has_value() &&
                       (*got)->Value != ValueFor(key, (*got)->Entry.CommitIndex)) {
              problem("Get " + key + " gave " + (*got)->Value);
            }
            break;
          }
          case 5: {
            const std::size_t limit = 1 + rng() % 10;
            const std::string sql = "key like \"" + p + ".*\" LIMIT " + std::to_string(limit) +
                                    " OFFSET " + std::to_string(rng() % 20);
            check_rows(sql, e.Query(sql), p + ".*", "", 0, none, limit);
            break;
          }
          case 6: {
            const std::string pattern = "*.k?" + std::to_string(rng() % 10);
            const std::string sql = "key like \"" + pattern + "\"";
            check_rows(sql, e.Query(sql), pattern, "", 0, none, none);
            break;
          }
          case 7: {
            // A narrowing token search, and one that can only be decided
            // value by value.
            const std::string vp = rng() % 2 ? "*" + tag + "*" : "*|*";
            const std::string sql = "key like \"" + p + ".*\" value like \"" + vp + "\" LIMIT 25";
            check_rows(sql, e.Query(sql), p + ".*", vp, 0, none, 25);
            const std::string sql2 = "value like \"*" + tag + " word*\"";
            check_rows(sql2, e.Query(sql2), "", "*" + tag + " word*", 0, none, none);
            break;
          }
          case 8: {
            const std::string sql = "CommitIndex >= " + std::to_string(mid) + " CommitIndex < " +
                                    std::to_string(mid + 500);
            check_rows(sql, e.Query(sql), "", "", mid, mid + 499, none);
            break;
          }
          default: {
            const std::string sql = "key like \"u:*\" CommitIndex > " + std::to_string(mid);
            auto count = e.Count(sql);
            if (!count.ok() || *count < 0 || *count > 40) problem(sql + ": bad count");
            break;
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& p : problems) ADD_FAILURE() << p;
  EXPECT_GT(writes.load(), 100);
  EXPECT_GT(queries.load(), 100);

  // What the threads left behind replays to the same keys.
  auto before = e.Query("key like \"*\"");
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(e.Close().ok());
  testing::internal::CaptureStdout();
  auto reopened = NewEngine(dir);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(reopened.ok());
  auto after = (*reopened)->Query("key like \"*\"");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before);
  std::printf("stress: %lld writes, %lld queries, %lld rows checked\n",
              static_cast<long long>(writes.load()), static_cast<long long>(queries.load()),
              static_cast<long long>(rows_checked.load()));
}

// Point reads that mostly miss the value cache: far more keys than the
// cache holds, read at random by many threads through Query (which caches
// what it reads, so the cache's shards are changed from every thread at
// once) and Get (which reads around it), while one writer overwrites keys
// and now and then the cache is dropped. Every value read must be the one
// written for its key with the commit index it comes with.
TEST(EngineStressTest, ConcurrentReadersDuringCacheMisses) {
  const std::string dir = test::NewTempDir();
  auto opened = NewEngine(dir, {[](EngineConfig& c) { c.EnableValueIndex = false; }});
  ASSERT_TRUE(opened.ok());
  Engine& e = **opened;
  constexpr uint64_t kKeys = 3 * MaxCacheSize;
  auto key_of = [](uint64_t n) { return "r" + std::to_string(n % 97) + "." + std::to_string(n); };
  for (uint64_t n = 0; n < kKeys; ++n) {
    ASSERT_TRUE(e.Set(key_of(n), ValueFor(key_of(n), n + 1), n + 1).ok());
  }
  std::atomic<uint64_t> next_ci{kKeys + 1};
  std::atomic<int64_t> reads{0};
  std::mutex problems_mu;
  std::vector<std::string> problems;
  auto problem = [&](std::string what) {
    std::lock_guard<std::mutex> lock(problems_mu);
    if (problems.size() < 20) problems.push_back(std::move(what));
  };

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(StressSeconds() / 2);
  std::vector<std::thread> threads;
  constexpr int kReaders = 7;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) + 11);
      while (std::chrono::steady_clock::now() < deadline) {
        const std::string key = key_of(rng() % kKeys);
        if (rng() % 2 == 0) {
          auto rows = e.Query("key = \"" + key + "\"");
          if (!rows.ok() || rows->size() != 1) {
            problem("Query " + key + ": " + (rows.ok() ? "no row" : rows.status().message()));
          } else if ((*rows)[0].Value != ValueFor(key, (*rows)[0].CommitIndex)) {
            problem("Query " + key + " gave " + (*rows)[0].Value);
          }
        } else {
          auto got = e.Get(key);
          if (!got.ok() || !got->has_value()) {
            problem("Get " + key + ": " + (got.ok() ? "missing" : got.status().message()));
          } else if ((*got)->Value != ValueFor(key, (*got)->Entry.CommitIndex)) {
            problem("Get " + key + " gave " + (*got)->Value);
          }
        }
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937_64 rng(5);
    for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
      const std::string key = key_of(rng() % kKeys);
      const uint64_t ci = next_ci.fetch_add(1);
      if (Status s = e.Set(key, ValueFor(key, ci), ci); !s.ok()) problem("Set: " + s.message());
      if (n % 4096 == 0) e.DebugClearAuxiliary();
    }
  });
  for (std::thread& th : threads) th.join();
  for (const std::string& p : problems) ADD_FAILURE() << p;
  EXPECT_GT(reads.load(), 1000);
  EXPECT_EQ(e.KeyCount(), static_cast<int64_t>(kKeys));
}

// Long walks through Query on a full value cache, whose insertions replace
// each other while the cache's lookups skip the shards' locks for offsets
// no shard holds, beside point reads that fill and hit the cache, a writer
// that overwrites keys, and drops of the whole cache. Every row must hold
// the value written for its key with its commit index.
TEST(EngineStressTest, ConcurrentWalksBesidePointReadsAndWrites) {
  const std::string dir = test::NewTempDir();
  auto opened = NewEngine(dir, {[](EngineConfig& c) { c.EnableValueIndex = false; }});
  ASSERT_TRUE(opened.ok());
  Engine& e = **opened;
  constexpr uint64_t kKeys = 3 * MaxCacheSize;
  constexpr uint64_t kSubtrees = 7;
  auto key_of = [](uint64_t n) {
    return "w" + std::to_string(n % kSubtrees) + "." + std::to_string(n);
  };
  for (uint64_t n = 0; n < kKeys; ++n) {
    ASSERT_TRUE(e.Set(key_of(n), ValueFor(key_of(n), n + 1), n + 1).ok());
  }
  std::atomic<uint64_t> next_ci{kKeys + 1};
  std::atomic<int64_t> walks{0};
  std::mutex problems_mu;
  std::vector<std::string> problems;
  auto problem = [&](std::string what) {
    std::lock_guard<std::mutex> lock(problems_mu);
    if (problems.size() < 20) problems.push_back(std::move(what));
  };
  auto check = [&](const QueryResult& row) {
    if (row.Value != ValueFor(row.Key, row.CommitIndex)) problem(row.Key + " gave " + row.Value);
  };

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(StressSeconds() / 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) + 23);
      const bool walker = t % 2 == 0;
      while (std::chrono::steady_clock::now() < deadline) {
        const uint64_t n = rng() % kKeys, subtree = n % kSubtrees;
        const std::string sql = walker ? "key like \"w" + std::to_string(subtree) + ".*\""
                                       : "key = \"" + key_of(n) + "\"";
        const uint64_t want = walker ? (kKeys - subtree + kSubtrees - 1) / kSubtrees : 1;
        auto rows = e.Query(sql);
        if (!rows.ok() || rows->size() != want) {
          problem(sql + ": " + (rows.ok() ? std::to_string(rows->size()) + " rows"
                                          : rows.status().message()));
          continue;
        }
        for (const QueryResult& row : *rows) check(row);
        if (walker) walks.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937_64 rng(9);
    for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
      const std::string key = key_of(rng() % kKeys);
      const uint64_t ci = next_ci.fetch_add(1);
      if (Status s = e.Set(key, ValueFor(key, ci), ci); !s.ok()) problem("Set: " + s.message());
      if (n % 8192 == 0) e.DebugClearAuxiliary();
    }
  });
  for (std::thread& th : threads) th.join();
  for (const std::string& p : problems) ADD_FAILURE() << p;
  EXPECT_GT(walks.load(), 3);
}

}  // namespace
}  // namespace db
