// Query answers through Engine::Query: the key-equality lookup, the walks and
// their order, the row test, LIMIT and OFFSET, the value token candidates,
// unreadable values, and queries running beside writes.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/engine.h"
#include "db/parallel_rows.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"
#include "util/wildcard.h"

namespace db {
namespace {

using ::testing::IsEmpty;
using Keys = std::vector<std::string>;

struct Row {
  std::string key, value;
  uint64_t commit;
};

class QueryTest : public ::testing::Test {
 protected:
  void Fill(const std::vector<Row>& rows, bool value_index = true) {
    dir_ = test::NewTempDir();
    std::vector<EngineOption> opts;
    if (!value_index) opts.push_back([](EngineConfig& c) { c.EnableValueIndex = false; });
    auto r = NewEngine(dir_, opts);
    ASSERT_TRUE(r.ok()) << r.status().message();
    engine_ = std::move(*r);
    for (const Row& row : rows) ASSERT_TRUE(engine_->Set(row.key, row.value, row.commit).ok());
  }

  // Reopens the engine on the same directory: the value cache starts empty.
  void Reopen() {
    ASSERT_TRUE(engine_->Close().ok());
    engine_.reset();
    auto r = NewEngine(dir_);
    ASSERT_TRUE(r.ok());
    engine_ = std::move(*r);
  }

  Keys Run(const std::string& sql) {
    auto rows = engine_->Query(sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.status().message();
    Keys keys;
    if (rows.ok()) {
      for (const QueryResult& r : *rows) keys.push_back(r.Key);
    }
    return keys;
  }

  std::string dir_;
  std::unique_ptr<Engine> engine_;
};

const std::vector<Row> kSix = {
    {"config:4", "setting=4;enabled=true", 5},
    {"log:3", "level=ERROR;msg=Something happened at 3", 4},
    {"product:7", "title=Item7;price=120;desc=Great Widget", 8},
    {"user:1", "name=User1;role=admin;active=true", 2},
    {"user:10", "name=User10;role=guest;active=true", 11},
    {"user:2", "name=User2;role=admin;active=true", 3},
};

TEST_F(QueryTest, StatementsWithoutConditionsAreRefused) {
  Fill(kSix);
  for (const char* sql : {"", "   ", "LIMIT 1", "KEY = \"user:10\"", "key LIKE \"user:*\"",
                          "CommitIndex > -1", "select everything"}) {
    auto rows = engine_->Query(sql);
    ASSERT_FALSE(rows.ok()) << sql;
    EXPECT_EQ(rows.status().message(), "invalid query");
  }
}

TEST_F(QueryTest, KeyEqualityLookup) {
  const std::vector<Row> two = {{"user:10", "name=User10;role=guest;active=true", 11},
                                {"user:2", "name=User2;role=admin;active=true", 3}};
  struct Case {
    const char* sql;
    Keys want;
  };
  const std::vector<Case> cases = {
      {"key = \"user:10\"", {"user:10"}},
      {"key = \"user:10\" value like \"*guest*\"", {"user:10"}},
      {"key = \"user:10\" value like \"*admin*\"", {}},
      {"key = \"user:10\" CommitIndex > 20", {}},
      {"key = \"user:10\" CommitIndex = \"11\"", {}},
      {"key = \"user:10\" CommitIndex = 11", {"user:10"}},
      {"key = \"user:10\" OR key = \"user:2\"", {"user:10"}},
      {"key = \"user:10\" key like \"log:*\"", {"user:10"}},
      {"key = \"user:10\" LIMIT 0", {"user:10"}},
      {"key = \"user:10\" OFFSET 5", {"user:10"}},
      {"key = \"user:3\"", {}},
      {"key = 10", {}},
      {"key = \"user:10\" value > \"z\"", {"user:10"}},
  };
  for (bool value_index : {true, false}) {
    Fill(two, value_index);
    for (const Case& c : cases) {
      EXPECT_EQ(Run(c.sql), c.want) << c.sql << " value index " << value_index;
    }
  }
  auto rows = engine_->Query("key = \"user:10\"");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ((*rows)[0], (QueryResult{"user:10", "name=User10;role=guest;active=true", 11}));
}

TEST_F(QueryTest, WalksLimitsAndOffsets) {
  struct Case {
    const char* sql;
    Keys want;
  };
  const Keys all = {"config:4", "log:3", "product:7", "user:1", "user:10", "user:2"};
  const std::vector<Case> cases = {
      {"key like \"user:*\"", {"user:1", "user:10", "user:2"}},
      {"key like \"user:*\" LIMIT 2", {"user:1", "user:10"}},
      {"key like \"user:*\" OFFSET 1 LIMIT 1", {"user:10"}},
      {"key like \"user:*\" OFFSET 3", {}},
      {"key like \"user:*\" LIMIT 0", {}},
      {"key like \"*:1*\"", {"user:1", "user:10"}},
      {"key like \"user:?\"", {"user:1", "user:2"}},
      {"key > \"a\"", all},
      {"CommitIndex >= 5 CommitIndex < 11", {"config:4", "product:7"}},
      {"CommitIndex > 99999999999999999999", {}},
      {"CommitIndex = \"5\"", {}},
      {"value = \"setting=4;enabled=true\"", {"config:4"}},
      {"value like \"*admin*\"", {"user:1", "user:2"}},
      {"key like \"user:*\" value like \"*admin*\"", {"user:1", "user:2"}},
      {"key like \"log:*\" OFFSET 10 LIMIT 5", {}},
      {"key like \"user:*\" LIMIT 99999999999999999999 OFFSET 1", {"user:10", "user:2"}},
      {"key like \"user:*\" LIMIT 99", {"user:1", "user:10", "user:2"}},
      {"key like \"user:*\" OFFSET 99999999999999999999", {}},
      {"key like \"u*\" key like \"*0\"", {"user:10"}},
      {"key like \"*\" LIMIT 2 OFFSET 4", {"user:10", "user:2"}},
  };
  Fill(kSix);
  for (const Case& c : cases) EXPECT_EQ(Run(c.sql), c.want) << c.sql;
}

// The prefix walk offers every key that begins with the prefix; the row
// test still decides those where the matcher pairs a "*" after the prefix
// with the pattern's own star (then "p:*" fails "p:*x" but holds for "p:*").
// The same texts are run again, in another order, to read each anew or not.
TEST_F(QueryTest, PrefixWalkKeepsTheMatchersStarRule) {
  Fill({{"p:", "a", 1}, {"p:*", "b", 2}, {"p:*x", "c", 3}, {"p:**", "d", 4}, {"p:x*", "e", 5},
        {"p:x*y", "f", 6}, {"q:*x", "g", 7}, {"\xC3\xA9:*x", "h", 8}, {"\xC3\xA9:y", "i", 9}});
  struct Case {
    const char* sql;
    Keys want;
  };
  const std::vector<Case> cases = {
      {"key like \"p:*\"", {"p:", "p:*", "p:x*", "p:x*y"}},
      {"key like \"p:*\" LIMIT 2", {"p:", "p:*"}},
      {"key like \"p:x*\"", {"p:x*"}},
      {"key like \"\xC3\xA9:*\"", {"\xC3\xA9:y"}},
      {"key like \"p:*\" key like \"*x*\"", {"p:x*"}},
  };
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[round == 0 ? i : cases.size() - 1 - i];
      EXPECT_EQ(Run(c.sql), c.want) << c.sql;
      EXPECT_EQ(Run(c.sql), c.want) << c.sql << " (again)";
    }
  }
}

TEST_F(QueryTest, ValueLikeWithoutValueIndexGivesNoRows) {
  Fill(kSix, /*value_index=*/false);
  EXPECT_THAT(Run("value like \"*admin*\""), IsEmpty());
  EXPECT_THAT(Run("key like \"user:*\" value like \"*\""), IsEmpty());
  EXPECT_EQ(Run("key like \"user:*\" LIMIT 1"), Keys{"user:1"});
}

TEST_F(QueryTest, DottedKeysWalkTheirSubtreeInSegmentOrder) {
  Fill({{"app.admin", "a", 1}, {"app.user.1", "b", 2}, {"app.user.2", "c", 3}, {"appx", "d", 4},
        {".b.xy", "e", 5}, {"b.z", "f", 6}, {"a-c", "t", 7}, {"a.b", "t", 8}});
  EXPECT_EQ(Run("key like \"app.user.*\""), (Keys{"app.user.1", "app.user.2"}));
  EXPECT_EQ(Run("key like \"app.us*\""), (Keys{"app.user.1", "app.user.2"}));
  EXPECT_EQ(Run("key like \"ap*\""), (Keys{"app.admin", "app.user.1", "app.user.2", "appx"}));
  EXPECT_EQ(Run("key like \".b.x*\""), Keys{".b.xy"});
  // Walk order puts "a.b" (segment "a") before "a-c"; token candidates come
  // in byte order of whole keys, which puts "a-c" first.
  EXPECT_EQ(Run("key like \"a*\" CommitIndex >= 7"), (Keys{"a.b", "a-c"}));
  EXPECT_EQ(Run("value like \"*t*\""), (Keys{"a-c", "a.b"}));
}

TEST_F(QueryTest, ValueTokenCandidates) {
  Fill({{"k1", "alpha beta", 1}, {"k2", "alpha gamma", 2}, {"k3", "beta", 3}, {"k4", "admin", 4},
        {"k5", "role=admin;x", 5}});
  struct Case {
    const char* sql;
    Keys want;
  };
  const std::vector<Case> cases = {
      {"value like \"*alpha*\" value like \"*beta*\"", {"k1"}},
      {"value like \"*gamma*\" value like \"beta\"", {}},
      {"value like \"*nothing*\" key like \"k*\"", {}},
      {"key like \"k1\" value like \"*zzz*\"", {}},
      {"value like \"admin\"", {"k4"}},
      {"value like \"*role=admin*\"", {"k5"}},
      {"value like \"*\"", {"k1", "k2", "k3", "k4", "k5"}},
      {"value like \"a*min\"", {"k4"}},
      {"value like \"ad?in\"", {"k4"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.sql), c.want) << c.sql;
}

// A "*run*" pattern is tested on a value by a search for the run, except
// where a "*" in the value makes the matcher's answer differ from a plain
// glob: every row must still be the matcher's, through Query and Count.
TEST_F(QueryTest, StarRunRowsAreTheMatchersOnStarsAndNonAsciiValues) {
  const std::vector<Row> rows = {
      {"a", "**admin", 1},          // the pattern's "*" meets the text's: no match
      {"b", "*admin", 2},           // ... and here it does
      {"c", "x*admin*y", 3},
      {"d", "h\xC3\xA9" "admin\xFF", 4},  // non-ASCII and invalid bytes around the run
      {"e", "adm\xC3\xA9in", 5},
      {"f", "role=admin", 6},
      {"g", "*ab", 7},
  };
  Fill(rows);
  for (const char* pattern : {"*admin*", "**admin*", "*admin", "*ab*", "*b*", "*dmin**"}) {
    Keys want;
    for (const Row& r : rows) {
      if (WildcardMatch(r.value, pattern)) want.push_back(r.key);
    }
    const std::string sql = std::string("value like \"") + pattern + "\"";
    EXPECT_EQ(Run(sql), want) << sql;
    auto count = engine_->Count(sql);
    ASSERT_TRUE(count.ok()) << sql;
    EXPECT_EQ(*count, static_cast<int64_t>(want.size())) << sql;
  }
}

TEST_F(QueryTest, OverwrittenValuesTokensStayAfterReopenButRowsDoNot) {
  Fill({{"k", "old", 1}, {"k", "new", 2}});
  Reopen();
  EXPECT_THAT(Run("value like \"old\""), IsEmpty());
  EXPECT_EQ(Run("value like \"new\""), Keys{"k"});
}

// Flips one value byte of key's record in the log under the running engine.
void DamageValueOnDisk(const std::string& dir, const std::string& key) {
  const std::string path = dir + "/values.data";
  std::string log = test::ReadFile(path);
  std::size_t at = log.find(key + "name=");
  ASSERT_NE(at, std::string::npos);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at + key.size() + 1));
  f.put('X');
}

TEST_F(QueryTest, UnreadableValues) {
  Fill(kSix);
  Reopen();  // values are not cached after a replay
  DamageValueOnDisk(dir_, "user:10");
  auto rows = engine_->Query("key like \"user:*\"");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1], (QueryResult{"user:10", "", 11}));
  EXPECT_EQ(Run("key like \"user:*\" value > \"a\""), (Keys{"user:1", "user:2"}));
  EXPECT_THAT(Run("key = \"user:10\""), IsEmpty());
  EXPECT_EQ(Run("value like \"*admin*\""), (Keys{"user:1", "user:2"}));
}

TEST_F(QueryTest, EmptyDatabaseGivesNoRows) {
  Fill({});
  for (const char* sql : {"key like \"*\"", "CommitIndex >= 0", "value like \"*a*\"",
                          "key = \"x\"", "key like \"a.b*\""}) {
    EXPECT_THAT(Run(sql), IsEmpty()) << sql;
  }
}

std::string ValueFor(const std::string& key, uint64_t commit) {
  return "v=" + key + ";c=" + std::to_string(commit) + (commit % 2 ? ";odd" : ";even");
}

TEST(QueryConcurrencyTest, QueriesBesideWritesSeeOnlyWrittenRows) {
  auto opened = NewEngine(test::NewTempDir());
  ASSERT_TRUE(opened.ok());
  Engine& e = **opened;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 1; i <= 3000; ++i) {
        const std::string key = (i % 3 ? "a." : "b:") + std::to_string((i * 7 + w) % 200);
        const uint64_t commit = i * 10 + static_cast<uint64_t>(w);
        if (!e.Set(key, ValueFor(key, commit), commit).ok()) bad++;
      }
    });
  }
  const std::vector<std::string> queries = {
      "key like \"a.*\" LIMIT 5", "key like \"b:*\"", "value like \"*odd*\"",
      "value like \"*even*\" key like \"a.*\"", "CommitIndex > 100 LIMIT 20 OFFSET 3",
      "key = \"a.1\"", "value like \"*c=*\""};
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::size_t q = static_cast<std::size_t>(r);
      while (!stop) {
        auto rows = e.Query(queries[q++ % queries.size()]);
        if (!rows.ok()) bad++;
        for (const QueryResult& row : rows.ok() ? *rows : std::vector<QueryResult>{}) {
          if (row.Value != ValueFor(row.Key, row.CommitIndex)) bad++;
        }
      }
    });
  }
  for (int w = 0; w < 3; ++w) threads[static_cast<std::size_t>(w)].join();
  stop = true;
  for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace db

namespace db {
namespace {

TEST_F(QueryTest, CountAgreesWithQuery) {
  Fill(kSix);
  Reopen();
  DamageValueOnDisk(dir_, "user:10");
  for (const char* sql :
       {"key like \"user:*\"", "key like \"user:*\" LIMIT 2", "key like \"user:*\" OFFSET 1 LIMIT 1",
        "key like \"user:*\" OFFSET 3", "key like \"user:*\" LIMIT 0", "key like \"*:1*\"",
        "CommitIndex >= 5 CommitIndex < 11", "value like \"*admin*\"", "key = \"user:10\"",
        "key = \"user:1\"", "key like \"user:*\" value > \"a\"", "value like \"*nothing*\"",
        "key like \"*\" LIMIT 99999999999999999999 OFFSET 2",
        // A count takes its candidates in any order, but for an intersection.
        "value like \"*admin*\" LIMIT 1", "value like \"*admin*\" OFFSET 1 LIMIT 5",
        "value like \"*admin*\" value like \"*true*\"", "value like \"*rue*\" value like \"*ERROR*\""}) {
    auto rows = engine_->Query(sql);
    auto count = engine_->Count(sql);
    ASSERT_TRUE(rows.ok() && count.ok()) << sql;
    EXPECT_EQ(*count, static_cast<int64_t>(rows->size())) << sql;
  }
  auto refused = engine_->Count("LIMIT 5");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "invalid query");
}

}  // namespace
}  // namespace db

namespace db {
namespace {

// Long walks read through the value cache. A value cached before its
// record was damaged on disk is still served from the cache, while a
// record read from disk after the damage is unreadable, so damage tells
// which values the cache holds: once every record is damaged, a `key =`
// query answers exactly for the cached ones. Keys hold no ".", so walk
// order is byte order.
class WalkCacheTest : public QueryTest {
 protected:
  static constexpr std::size_t kRecords = 4 * MaxCacheSize;
  static_assert(kRecords >= ParallelRows::kFromRows + 4 * ParallelRows::kChunkRows,
                "a walk over all records builds some of its rows on workers");

  static std::string KeyOf(std::size_t i) {
    char key[16];
    std::snprintf(key, sizeof(key), "k:%05zu", i);
    return key;
  }
  static std::string ValueOf(std::size_t i) { return "value of " + std::to_string(i) + ";"; }

  void FillRecords() {
    std::vector<Row> rows;
    int64_t off = 0;
    for (std::size_t i = 0; i < kRecords; ++i) {
      rows.push_back(Row{KeyOf(i), ValueOf(i), 1 + i});
      value_at_.push_back(off + static_cast<int64_t>(HeaderSize + rows.back().key.size()));
      off += static_cast<int64_t>(HeaderSize + rows.back().key.size() + rows.back().value.size());
    }
    Fill(rows);
    engine_->DebugClearAuxiliary();
  }

  // Flips the first value byte of records [begin, end) in the log.
  void Damage(std::size_t begin, std::size_t end) {
    const int fd = ::open((dir_ + "/values.data").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (std::size_t i = begin; i < end; ++i) {
      const char c = static_cast<char>(ValueOf(i)[0] ^ 0x20);
      ASSERT_EQ(::pwrite(fd, &c, 1, value_at_[i]), 1);
    }
    ::close(fd);
  }

  // How many of records [begin, end) a `key =` query answers, each with
  // its own value; with every record damaged, the number of them cached.
  std::size_t Answered(std::size_t begin, std::size_t end) {
    std::size_t n = 0;
    for (std::size_t i = begin; i < end; ++i) {
      auto rows = engine_->Query("key = \"" + KeyOf(i) + "\"");
      if (!rows.ok() || rows->size() != 1) continue;
      EXPECT_EQ((*rows)[0].Value, ValueOf(i)) << KeyOf(i);
      ++n;
    }
    return n;
  }

  std::vector<int64_t> value_at_;
};

// The cache is full of values that point reads put there. A walk over
// four times as many records, in each way Query and Count read values
// through the cache (a batch of rows at a time, on the calling thread or
// on worker threads, and a row at a time for a value condition), gives
// every row, the cached ones from the cache, and leaves all the earlier
// entries but one in place.
TEST_F(WalkCacheTest, AWalkOverAFullCacheKeepsItsEntriesButOne) {
  const struct {
    const char* sql;
    bool count;
    int workers;
  } cases[] = {
      {R"(key like "k:*")", false, 0},
      {R"(key like "k:*")", false, 3},
      {R"(key like "k:*" value like "*;")", false, 0},
      {R"(key like "k:*" value like "*;")", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.count ? "Count " : "Query ") << c.sql << ", "
                                    << c.workers << " workers");
    testing_hooks::query_workers = c.workers;
    FillRecords();
    const std::size_t cached_from = kRecords - MaxCacheSize;
    ASSERT_EQ(Answered(cached_from, kRecords), MaxCacheSize);
    Damage(cached_from, kRecords);

    if (c.count) {
      auto count = engine_->Count(c.sql);
      ASSERT_TRUE(count.ok()) << count.status().message();
      EXPECT_EQ(*count, static_cast<int64_t>(kRecords));
    } else {
      auto rows = engine_->Query(c.sql);
      ASSERT_TRUE(rows.ok()) << rows.status().message();
      ASSERT_EQ(rows->size(), kRecords);
      for (std::size_t i = 0; i < kRecords; ++i) {
        const QueryResult& row = (*rows)[i];
        ASSERT_EQ(row.Key, KeyOf(i));
        ASSERT_EQ(row.Value, ValueOf(i)) << row.Key;
        ASSERT_EQ(row.CommitIndex, 1 + i) << row.Key;
      }
    }

    Damage(0, cached_from);
    const std::size_t kept = Answered(cached_from, kRecords);
    EXPECT_GE(kept, MaxCacheSize - 1);
    EXPECT_LE(kept + Answered(0, cached_from), MaxCacheSize);
    ASSERT_TRUE(engine_->Close().ok());
    value_at_.clear();
    testing_hooks::query_workers = -1;
  }
}

// From an empty cache, a walk fills it to its limit and no further, also
// when worker threads insert side by side.
TEST_F(WalkCacheTest, AWalkFillsAnEmptyCacheToItsLimit) {
  for (int workers : {0, 3}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    testing_hooks::query_workers = workers;
    FillRecords();
    auto rows = engine_->Query(R"(key like "k:*")");
    testing_hooks::query_workers = -1;
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), kRecords);
    Damage(0, kRecords);
    EXPECT_EQ(Answered(0, kRecords), MaxCacheSize);
    ASSERT_TRUE(engine_->Close().ok());
    value_at_.clear();
  }
}

}  // namespace
}  // namespace db
