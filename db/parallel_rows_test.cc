// Long queries whose rows are built on worker threads: the same rows in the
// same order as on one thread, LIMIT, OFFSET and unreadable values
// included, and whole rows while writers change the values beneath them.
#include "db/parallel_rows.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "db/engine.h"
#include "db/piece_rows.h"
#include "db/write_batch.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

// Sets the number of query workers for one test.
class QueryWorkers {
 public:
  explicit QueryWorkers(int n) { testing_hooks::query_workers = n; }
  ~QueryWorkers() { testing_hooks::query_workers = -1; }
  void Set(int n) { testing_hooks::query_workers = n; }
};

std::string ValueFor(const std::string& key, uint64_t commit) {
  return "v=" + key + ";c=" + std::to_string(commit);
}

// Walk order: keys compared segment by segment (cut at "."), a key before
// the keys beneath it.
bool WalkOrder(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (true) {
    const std::size_t ea = std::min(a.find('.', i), a.size());
    const std::size_t eb = std::min(b.find('.', j), b.size());
    const int c = a.compare(i, ea - i, b, j, eb - j);
    if (c != 0) return c < 0;
    if (ea == a.size() || eb == b.size()) return ea == a.size() && eb != b.size();
    i = ea + 1;
    j = eb + 1;
  }
}

struct Stored {
  std::string key;
  uint64_t commit;
  bool damaged;
};

class ParallelQueryTest : public ::testing::Test {
 protected:
  // Several chunks of rows past the point where a query goes parallel.
  static constexpr std::size_t kBase = ParallelRows::kFromRows + 5 * ParallelRows::kChunkRows + 123;

  void SetUp() override {
    dir_ = test::NewTempDir();
    auto opened = NewEngine(dir_);
    ASSERT_TRUE(opened.ok());
    // Every seventh key has a child and a sibling that sorts before the
    // child byte-wise but after it in walk order.
    char key[32];
    for (std::size_t i = 0; i < kBase; ++i) {
      std::snprintf(key, sizeof(key), "k:%05zu", i);
      add(key);
      if (i % 7 == 0) {
        add(std::string(key) + ".sub");
        add(std::string(key) + "!");
      }
    }
    for (const Stored& s : stored_) {
      ASSERT_TRUE((*opened)->Set(s.key, ValueFor(s.key, s.commit), s.commit).ok());
    }
    engine_ = std::move(*opened);
    engine_->DebugClearAuxiliary();
    std::sort(stored_.begin(), stored_.end(),
              [](const Stored& a, const Stored& b) { return WalkOrder(a.key, b.key); });
    // Values of rows built on the calling thread and in several chunks are
    // damaged on disk beneath the open engine (a replay would stop at the
    // first), so that their rows show empty values.
    const std::string log = test::ReadFile(dir_ + "/values.data");
    const int fd = ::open((dir_ + "/values.data").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (std::size_t at :
         {std::size_t{17}, ParallelRows::kFromRows + 100,
          ParallelRows::kFromRows + 2 * ParallelRows::kChunkRows + 5, stored_.size() - 3}) {
      Stored& s = stored_[at];
      s.damaged = true;
      const std::size_t pos = log.find(s.key + ValueFor(s.key, s.commit));
      ASSERT_NE(pos, std::string::npos);
      ASSERT_EQ(::pwrite(fd, "X", 1, static_cast<off_t>(pos + s.key.size())), 1);
    }
    ::close(fd);
  }

  void add(const std::string& key) { stored_.push_back(Stored{key, 1 + stored_.size(), false}); }

  std::string dir_;
  std::unique_ptr<Engine> engine_;
  std::vector<Stored> stored_;  // in walk order once set up
};

TEST_F(ParallelQueryTest, RowsAndTheirOrderDoNotDependOnTheWorkers) {
  const std::size_t n = stored_.size();
  const std::size_t from = ParallelRows::kFromRows, chunk = ParallelRows::kChunkRows;
  const std::string limit_past_chunks = std::to_string(from + 3 * chunk + 1);
  const std::string limit_short_of_a_chunk = std::to_string(from + chunk - 1);
  const struct {
    std::string sql;
    bool (*holds)(const Stored&);
    std::size_t offset, limit;
  } cases[] = {
      {R"(key like "k:*")", nullptr, 0, n},
      // OFFSET ends before the rows built by workers, and among them.
      {R"(key like "k:*" LIMIT )" + std::to_string(from) + " OFFSET " + std::to_string(from / 2),
       nullptr, from / 2, from},
      {R"(key like "k:*" OFFSET )" + std::to_string(from + 2 * chunk + 7), nullptr,
       from + 2 * chunk + 7, n},
      // The walk stops just past a chunk, and (too soon for workers) short
      // of the first.
      {R"(key like "k:*" LIMIT )" + limit_past_chunks, nullptr, 0, from + 3 * chunk + 1},
      {R"(key like "k:*" LIMIT )" + limit_short_of_a_chunk, nullptr, 0, from + chunk - 1},
      {"CommitIndex >= 3000", [](const Stored& s) { return s.commit >= 3000; }, 0, n},
      {R"(key like "*0*")", [](const Stored& s) { return s.key.find('0') != std::string::npos; }, 0,
       n},
  };
  QueryWorkers workers(0);
  for (int w : {0, 1, 3}) {
    workers.Set(w);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << w << " workers: " << c.sql);
      std::vector<QueryResult> expected;
      std::size_t passed = 0;
      for (const Stored& s : stored_) {
        if (c.holds != nullptr && !c.holds(s)) continue;
        if (passed++ < c.offset) continue;
        if (expected.size() == c.limit) break;
        expected.push_back(
            QueryResult{s.key, s.damaged ? "" : ValueFor(s.key, s.commit), s.commit});
      }
      auto rows = engine_->Query(c.sql);
      ASSERT_TRUE(rows.ok()) << rows.status().message();
      ASSERT_EQ(rows->size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ((*rows)[i], expected[i]) << i;
    }
  }
}

// Keys of an index checkpoint (the base) and keys written after it (the
// delta), walked in pieces: new keys after and between the base's,
// rewritten and deleted base keys, keys beneath base keys, dotted keys
// whose walk starts below the root, and many keys beneath one child, whose
// walk is not cut.
class PieceWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::NewTempDir();
    char key[32];
    {
      auto opened = NewEngine(dir_, {Options});
      ASSERT_TRUE(opened.ok());
      WriteBatch batch;
      auto put = [&](const std::string& k) { set(&batch, k); };
      put("d");
      for (int i = 0; i < 30000; ++i) {
        std::snprintf(key, sizeof(key), "k:%05d", i);
        put(key);
        if (i % 7 == 0) put(std::string(key) + ".sub");
        if (i % 11 == 0) put(std::string(key) + "!");
        if (i < 26000) {
          std::snprintf(key, sizeof(key), "d.%05d", i);
          put(key);
          if (i % 3 == 0) put(std::string(key) + ".x.y");
        }
      }
      for (std::size_t i = 0; i < ParallelRows::kFromRows + 2 * ParallelRows::kChunkRows; ++i) {
        put("one.only." + std::to_string(i));
      }
      ASSERT_TRUE((*opened)->Write(batch).ok());
      ASSERT_TRUE((*opened)->Close().ok());  // writes the checkpoint
    }
    auto opened = NewEngine(dir_, {Options});
    ASSERT_TRUE(opened.ok());
    engine_ = std::move(*opened);
    WriteBatch batch;
    for (int i = 0; i < 36000; ++i) {
      std::snprintf(key, sizeof(key), "k:%05d", i);
      const std::string k = key;
      if (i >= 30000 || i % 5 == 0) set(&batch, k);
      if (i % 13 == 0) set(&batch, k + "#");
      if (i % 17 == 0) erase(&batch, k);
      if (i % 19 == 0) set(&batch, k + ".new");
      if (i < 26000 && i % 23 == 0) {
        std::snprintf(key, sizeof(key), "d.%05d", i);
        erase(&batch, key);
        set(&batch, std::string(key) + ".x.z");
      }
    }
    ASSERT_TRUE(engine_->Write(batch).ok());
    for (const auto& [k, commit] : live_) walked_.push_back(Stored{k, commit, false});
    std::sort(walked_.begin(), walked_.end(),
              [](const Stored& a, const Stored& b) { return WalkOrder(a.key, b.key); });
  }

  static void Options(EngineConfig& c) {
    c.IndexCheckpoint = true;
    c.EnableValueIndex = false;
  }

  void set(WriteBatch* batch, const std::string& key) {
    ++commit_;
    batch->Set(key, ValueFor(key, commit_), commit_);
    live_[key] = commit_;
  }
  void erase(WriteBatch* batch, const std::string& key) {
    batch->Delete(key, ++commit_);
    live_.erase(key);
  }

  std::string dir_;
  std::unique_ptr<Engine> engine_;
  uint64_t commit_ = 0;
  std::map<std::string, uint64_t> live_;
  std::vector<Stored> walked_;  // the live keys in walk order
};

TEST_F(PieceWalkTest, RowsInPiecesAreTheWalksRows) {
  const std::size_t from = ParallelRows::kFromRows;
  auto count = [this](const char* prefix) {
    return static_cast<std::size_t>(
        std::count_if(walked_.begin(), walked_.end(),
                      [&](const Stored& s) { return s.key.starts_with(prefix); }));
  };
  const std::size_t k = count("k:");
  const struct {
    std::string sql;
    const char* prefix;  // the rows' keys begin with it
    bool (*holds)(const Stored&);
    std::size_t offset, limit;
    bool pieces;  // walked in pieces when there are workers
  } cases[] = {
      {R"(key like "k:*")", "k:", nullptr, 0, k, true},
      // OFFSET and LIMIT end inside pieces, far apart.
      {R"(key like "k:*" LIMIT )" + std::to_string(k / 3) + " OFFSET " + std::to_string(k / 2 + 7),
       "k:", nullptr, k / 2 + 7, k / 3, true},
      {R"(key like "k:*" OFFSET )" + std::to_string(k - 5), "k:", nullptr, k - 5, k, true},
      {R"(key like "k:*" OFFSET )" + std::to_string(k + 10), "k:", nullptr, k + 10, k, true},
      // The shortest LIMIT that cuts the walk, and one row less.
      {R"(key like "k:*" LIMIT )" + std::to_string(from), "k:", nullptr, 0, from, true},
      {R"(key like "k:*" LIMIT )" + std::to_string(from - 1), "k:", nullptr, 0, from - 1, false},
      // The walk starts at the node "d" and is cut among its children.
      {R"(key like "d.*")", "d.", nullptr, 0, count("d."), true},
      // Every key walked, rows chosen by other conditions.
      {"CommitIndex >= 1000", "", [](const Stored& s) { return s.commit >= 1000; }, 0,
       walked_.size(), true},
      {R"(key like "*5*" CommitIndex < 90000)", "",
       [](const Stored& s) { return s.commit < 90000 && s.key.find('5') != std::string::npos; }, 0,
       walked_.size(), true},
      // All beneath one child: built by ParallelRows, walked on one thread.
      {R"(key like "one.*")", "one.", nullptr, 0, count("one."), false},
  };
  ASSERT_GE(count("d."), from);
  QueryWorkers workers(0);
  for (int w : {0, 1, 3}) {
    workers.Set(w);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << w << " workers: " << c.sql);
      std::vector<QueryResult> expected;
      std::size_t passed = 0;
      for (const Stored& s : walked_) {
        if (!s.key.starts_with(c.prefix) || (c.holds != nullptr && !c.holds(s))) continue;
        if (passed++ < c.offset) continue;
        if (expected.size() == c.limit) break;
        expected.push_back(QueryResult{s.key, ValueFor(s.key, s.commit), s.commit});
      }
      const int before = testing_hooks::walks_in_pieces.load();
      auto rows = engine_->Query(c.sql);
      ASSERT_TRUE(rows.ok()) << rows.status().message();
      EXPECT_EQ(testing_hooks::walks_in_pieces.load() - before, w > 0 && c.pieces ? 1 : 0);
      ASSERT_EQ(rows->size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ((*rows)[i], expected[i]) << i;
    }
  }
}

// In a child process whose address space is capped below a thread's stack,
// no worker can be started: a long query then builds all of its rows on
// the calling thread, the same rows as with workers.
TEST_F(ParallelQueryTest, AQueryWithoutThreadsToBeHadBuildsItsRowsItself) {
  if (test::kSanitized) GTEST_SKIP() << "sanitizers reserve address space beyond any cap";
  QueryWorkers workers(static_cast<int>(ParallelRows::kMaxWorkers));
  std::vector<QueryResult> expected;
  for (const Stored& s : stored_) {
    expected.push_back(QueryResult{s.key, s.damaged ? "" : ValueFor(s.key, s.commit), s.commit});
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the rows, but not for a thread's stack, which is made larger
    // than the stacks of finished threads that the C library keeps for
    // reuse.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 ||
        pthread_attr_setstacksize(&attr, std::size_t{256} << 20) != 0 ||
        pthread_setattr_default_np(&attr) != 0) {
      _exit(10);
    }
    const rlimit cap{test::VirtualBytes() + (32 << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(10);
    try {
      std::thread([] {}).join();
      _exit(11);
    } catch (const std::system_error&) {
    }
    auto rows = engine_->Query(R"(key like "k:*")");
    if (!rows.ok()) _exit(rows.status().message() == "out of memory" ? 12 : 13);
    _exit(*rows == expected ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  // 11: a thread could be started under the cap; 12: the rows did not fit
  // it; 13, 14: the query failed otherwise, or gave other rows.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In a child process whose address space is capped just above what it
// uses, a long query cannot hold its result, on one thread or walked in
// pieces on several: it says "out of memory", and once the cap is lifted
// the same query gives every row.
TEST_F(ParallelQueryTest, ALongQueryOutOfMemorySaysSoAndTheNextOneAnswers) {
  if (test::kSanitized) GTEST_SKIP() << "sanitizers reserve address space beyond any cap";
  std::vector<QueryResult> expected;
  for (const Stored& s : stored_) {
    expected.push_back(QueryResult{s.key, s.damaged ? "" : ValueFor(s.key, s.commit), s.commit});
  }
  // Caps that the rows' keys and entries, the result, or their values
  // run into first.
  for (const auto& [w, headroom_mb] : {std::pair{0, 2}, {0, 5}, {0, 8}, {3, 2}, {3, 5}, {3, 8}}) {
    SCOPED_TRACE(testing::Message() << w << " workers, " << headroom_mb << " MiB");
    QueryWorkers workers(w);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Small thread stacks, so that the workers start under the cap and
      // the result is what does not fit.
      pthread_attr_t attr;
      if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 256 << 10) != 0 ||
          pthread_setattr_default_np(&attr) != 0) {
        _exit(10);
      }
      const int before = testing_hooks::walks_in_pieces.load();
      const rlimit cap{test::VirtualBytes() + (static_cast<rlim_t>(headroom_mb) << 20),
                       RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(10);
      auto failed = engine_->Query(R"(key like "k:*")");
      const rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &lifted) != 0) _exit(10);
      if (failed.ok()) _exit(11);
      if (failed.status().message() != "out of memory") _exit(12);
      if ((testing_hooks::walks_in_pieces.load() > before) != (w > 0)) _exit(13);
      auto rows = engine_->Query(R"(key like "k:*")");
      if (!rows.ok()) _exit(14);
      _exit(*rows == expected ? 0 : 15);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    // 11: the query fitted under the cap; 12: it failed otherwise; 13: it
    // took the other path; 14, 15: the query after it failed or gave other
    // rows.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Writers overwrite the keys of a long query, and add others, while the
// query's rows are built on worker threads (and its walk is cut into
// pieces walked on them), over keys of the tree alone and over keys of an
// index checkpoint that the writes replace: every row holds the value
// written with its commit index, and the query gives each of its keys
// once, in order.
TEST(ParallelQueryConcurrencyTest, LargeQueriesBesideWritersGiveWholeRows) {
  QueryWorkers workers(2);
  constexpr int kKeys = static_cast<int>(ParallelRows::kFromRows + 3 * ParallelRows::kChunkRows);
  auto key_of = [](int i) {
    char key[16];
    std::snprintf(key, sizeof(key), "big:%05d", i);
    return std::string(key);
  };
  for (bool checkpoint : {false, true}) {
    SCOPED_TRACE(checkpoint ? "over a checkpoint" : "tree only");
    const std::string dir = test::NewTempDir();
    auto options = [checkpoint](EngineConfig& c) {
      c.IndexCheckpoint = checkpoint;
      c.EnableValueIndex = false;
    };
    {
      auto opened = NewEngine(dir, {options});
      ASSERT_TRUE(opened.ok());
      WriteBatch batch;
      for (int i = 0; i < kKeys; ++i) batch.Set(key_of(i), ValueFor(key_of(i), 1), 1);
      ASSERT_TRUE((*opened)->Write(batch).ok());
      ASSERT_TRUE((*opened)->Close().ok());
    }
    auto opened = NewEngine(dir, {options});
    ASSERT_TRUE(opened.ok());
    Engine& e = **opened;
    // The readers run a fixed number of queries; the writers write until
    // they are done, so that every query meets writes waiting for it.
    constexpr int kQueries = 4;
    std::atomic<int> readers_left{2};
    std::atomic<int> bad{0};
    const int pieces_before = testing_hooks::walks_in_pieces.load();
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        for (uint64_t i = 0; readers_left > 0; ++i) {
          const std::string key = i % 4 == 0 ? "other:" + std::to_string(i)
                                             : key_of(static_cast<int>((i * 131 + w) % kKeys));
          const uint64_t commit = 2 + i * 2 + static_cast<uint64_t>(w);
          if (!e.Set(key, ValueFor(key, commit), commit).ok()) bad++;
        }
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        for (int q = 0; q < kQueries; ++q) {
          auto rows = e.Query(R"(key like "big:*")");
          if (!rows.ok() || rows->size() != static_cast<std::size_t>(kKeys)) {
            bad++;
            continue;
          }
          for (int i = 0; i < kKeys; ++i) {
            const QueryResult& row = (*rows)[static_cast<std::size_t>(i)];
            if (row.Key != key_of(i) || row.Value != ValueFor(row.Key, row.CommitIndex)) bad++;
          }
        }
        readers_left--;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(testing_hooks::walks_in_pieces.load() - pieces_before, 2 * kQueries);
    ASSERT_TRUE(e.Close().ok());
  }
}

}  // namespace
}  // namespace db
