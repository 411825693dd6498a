// Engine::Scan: the rows and order of Query for every kind of statement,
// early stops, errors, and values read around the value cache.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/engine.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

struct Row {
  std::string key, value;
  uint64_t commit;
};

const std::vector<Row> kRows = {
    {"config:4", "setting=4;enabled=true", 5},
    {"log:3", "level=ERROR;msg=Something happened at 3", 4},
    {"user:1", "name=User1;role=admin;active=true", 2},
    {"user:10", "name=User10;role=guest;active=true", 11},
    {"user:2", "name=User2;role=admin;active=true", 3},
    {"user:3", "name=User3;role=admin;active=false", 7},
    {"a.b.c", "role=admin", 1},
    {"a.b.d", "role=guest", 9},
    {"a.bx", "role=admin", 6},
};

// Offset of the record of kRows[i] in a log written in order.
int64_t OffsetOf(std::size_t i) {
  int64_t off = 0;
  for (std::size_t j = 0; j < i; ++j) off += HeaderSize + kRows[j].key.size() + kRows[j].value.size();
  return off;
}

// Flips one byte of the value of kRows[i]'s record on disk.
void Damage(const std::string& dir, std::size_t i) {
  const int fd = ::open((dir + "/values.data").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const int64_t at = OffsetOf(i) + static_cast<int64_t>(HeaderSize + kRows[i].key.size());
  char c;
  ASSERT_EQ(::pread(fd, &c, 1, at), 1);
  c ^= 0x20;
  ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
  ::close(fd);
}

std::unique_ptr<Engine> Filled(const std::string& dir, bool value_index) {
  std::vector<EngineOption> opts;
  if (!value_index) opts.push_back([](EngineConfig& c) { c.EnableValueIndex = false; });
  auto r = NewEngine(dir, opts);
  EXPECT_TRUE(r.ok()) << r.status().message();
  if (!r.ok()) return nullptr;
  for (const Row& row : kRows) EXPECT_TRUE((*r)->Set(row.key, row.value, row.commit).ok());
  return std::move(*r);
}

std::vector<QueryResult> Scanned(Engine& e, const std::string& sql, Status* status) {
  std::vector<QueryResult> rows;
  *status = e.Scan(sql, [&rows](const RowView& row) {
    rows.push_back(QueryResult{std::string(row.Key), std::string(row.Value), row.CommitIndex});
    return true;
  });
  return rows;
}

// One record is damaged on disk and the cache is empty, so that unreadable
// values take the same course in both calls.
TEST(ScanTest, GivesQueryRowsInQueryOrderForEveryKindOfStatement) {
  const char* const statements[] = {
      R"(key like "user:*")",
      R"(key like "user:*" LIMIT 2)",
      R"(key like "user:*" OFFSET 1 LIMIT 2)",
      R"(key like "user:*" OFFSET 10)",
      R"(key like "*")",
      R"(key like "a.b*")",
      R"(key like "a.b.*" LIMIT 1)",
      R"(key like "*1*" CommitIndex > 2)",
      R"(value like "*admin*")",
      R"(value like "*admin*" OFFSET 1 LIMIT 2)",
      R"(value like "*role=a*" key like "user:*")",
      R"(value like "*true*" value like "*guest*")",
      R"(value like "*nothing-like-it*")",
      R"(CommitIndex >= 3 CommitIndex < 9)",
      R"(key = "user:10")",
      R"(key = "user:10" value like "*admin*")",
      R"(key = "user:2")",  // its record is damaged
      R"(key = "missing")",
      R"(key = "user:1" LIMIT 0 OFFSET 5)",
  };
  for (bool value_index : {true, false}) {
    const std::string dir = test::NewTempDir();
    auto e = Filled(dir, value_index);
    ASSERT_NE(e, nullptr);
    Damage(dir, 4);  // user:2
    e->DebugClearAuxiliary();
    for (const char* sql : statements) {
      SCOPED_TRACE(std::string(sql) + (value_index ? "" : " without a value index"));
      Status scanned;
      const std::vector<QueryResult> rows = Scanned(*e, sql, &scanned);
      auto queried = e->Query(sql);
      ASSERT_TRUE(queried.ok()) << queried.status().message();
      ASSERT_TRUE(scanned.ok()) << scanned.message();
      EXPECT_EQ(rows, *queried);
    }
  }
}

// Rows whose statement needs no value have their values read many rows at
// a time: OFFSET, LIMIT and a visitor's stop that fall inside such a
// stretch, or at its edges, must cut exactly where a row at a time would.
// Keys hold no ".", so walk order is byte order; one record is damaged and
// shows an empty value, in Query and Scan alike.
TEST(ScanTest, LongWalksCutWhereOffsetLimitAndTheVisitorSay) {
  const std::string dir = test::NewTempDir();
  auto e = NewEngine(dir);
  ASSERT_TRUE(e.ok()) << e.status().message();
  constexpr int kKeys = 300;
  std::vector<QueryResult> all;  // in walk order
  int64_t damaged_at = 0;
  for (int i = 0; i < kKeys; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "user:%03d", i);
    const std::string value = "role=" + std::to_string(i * 7);
    if (i == 100) damaged_at = static_cast<int64_t>(std::filesystem::file_size(dir + "/values.data"));
    ASSERT_TRUE((*e)->Set(key, value, 1 + i % 5).ok());
    all.push_back(QueryResult{key, i == 100 ? "" : value, 1 + static_cast<uint64_t>(i % 5)});
  }
  {
    const int fd = ::open((dir + "/values.data").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const int64_t at = damaged_at + static_cast<int64_t>(HeaderSize + 8);
    char c;
    ASSERT_EQ(::pread(fd, &c, 1, at), 1);
    c ^= 0x20;
    ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
    ::close(fd);
  }
  (*e)->DebugClearAuxiliary();
  auto slice = [&all](std::size_t offset, std::size_t limit, uint64_t min_commit) {
    std::vector<QueryResult> rows;
    std::size_t passed = 0;
    for (const QueryResult& r : all) {
      if (r.CommitIndex < min_commit || passed++ < offset) continue;
      if (rows.size() == limit) break;
      rows.push_back(r);
    }
    return rows;
  };
  struct Case {
    const char* sql;
    std::vector<QueryResult> want;
  };
  const Case cases[] = {
      {R"(key like "user:*")", all},
      {R"(key like "user:*" LIMIT 64)", slice(0, 64, 0)},
      {R"(key like "user:*" LIMIT 65)", slice(0, 65, 0)},
      {R"(key like "user:*" OFFSET 60 LIMIT 10)", slice(60, 10, 0)},
      {R"(key like "user:*" OFFSET 130)", slice(130, kKeys, 0)},
      {R"(key like "user:*" OFFSET 250 LIMIT 10)", slice(250, 10, 0)},
      {R"(key like "user:*" LIMIT 257)", slice(0, 257, 0)},
      {R"(key like "user:*" OFFSET 299 LIMIT 5)", slice(299, 5, 0)},
      {R"(key like "user:*" OFFSET 300)", {}},
      {R"(key like "user:*" CommitIndex >= 4 OFFSET 20 LIMIT 70)", slice(20, 70, 4)},
      {R"(key like "*" LIMIT 200)", slice(0, 200, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto queried = (*e)->Query(c.sql);
    ASSERT_TRUE(queried.ok()) << queried.status().message();
    EXPECT_EQ(*queried, c.want);
    Status scanned;
    EXPECT_EQ(Scanned(**e, c.sql, &scanned), c.want);
    EXPECT_TRUE(scanned.ok()) << scanned.message();
  }
  for (std::size_t stop : {1u, 63u, 64u, 65u, 150u}) {
    SCOPED_TRACE("stop after " + std::to_string(stop));
    std::vector<std::string> keys;
    ASSERT_TRUE((*e)->Scan(R"(key like "user:*")", [&](const RowView& row) {
                      keys.emplace_back(row.Key);
                      return keys.size() < stop;
                    }).ok());
    ASSERT_EQ(keys.size(), stop);
    EXPECT_EQ(keys.back(), all[stop - 1].Key);
  }
}

// Keys are held back for a batch in a buffer of a few KiB: keys that fill
// it before the batch is full, and a key longer than all of it, must still
// come in order with their own values.
TEST(ScanTest, LongKeysComeInOrderWithTheirValues) {
  const std::string dir = test::NewTempDir();
  auto e = NewEngine(dir);
  ASSERT_TRUE(e.ok()) << e.status().message();
  std::vector<QueryResult> want;
  for (int i = 0; i < 40; ++i) {
    const std::size_t size = i == 17 ? 3000 : 100 + static_cast<std::size_t>(i);
    std::string key = "k" + std::to_string(100 + i);
    key.resize(size, static_cast<char>('a' + i % 26));
    const std::string value = "v" + std::to_string(i);
    ASSERT_TRUE((*e)->Set(key, value, 1).ok());
    want.push_back(QueryResult{key, value, 1});
  }
  Status scanned;
  EXPECT_EQ(Scanned(**e, R"(key like "k*")", &scanned), want);
  EXPECT_TRUE(scanned.ok()) << scanned.message();
  auto queried = (*e)->Query(R"(key like "k*")");
  ASSERT_TRUE(queried.ok());
  EXPECT_EQ(*queried, want);
}

TEST(ScanTest, VisitorStopsTheScanAndMayRunOtherStatements) {
  const std::string dir = test::NewTempDir();
  auto e = Filled(dir, true);
  ASSERT_NE(e, nullptr);
  for (const char* sql : {R"(key like "*")", R"(value like "*admin*")", R"(key like "user:*" LIMIT 3)"}) {
    SCOPED_TRACE(sql);
    std::vector<std::string> keys;
    ASSERT_TRUE(e->Scan(sql, [&](const RowView& row) {
                   keys.emplace_back(row.Key);
                   // A statement run inside the visit must not change the
                   // one being scanned.
                   EXPECT_TRUE(e->Query(R"(key = "log:3")").ok());
                   return keys.size() < 2;
                 }).ok());
    auto all = e->Query(sql);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], (*all)[0].Key);
    EXPECT_EQ(keys[1], (*all)[1].Key);
  }
}

// The row of a `key =` statement is visited after the scan gave up the
// engine's read lock, so its visitor may write (a write's index update
// waits for that lock) and even close the engine.
TEST(ScanTest, VisitorOfAKeyRowMayWriteAndClose) {
  const std::string dir = test::NewTempDir();
  auto e = Filled(dir, true);
  ASSERT_NE(e, nullptr);
  int visits = 0;
  ASSERT_TRUE(e->Scan(R"(key = "log:3")", [&](const RowView& row) {
                 ++visits;
                 EXPECT_TRUE(e->Set(std::string(row.Key), "rewritten", 99).ok());
                 EXPECT_TRUE(e->Set("new:1", "added", 100).ok());
                 EXPECT_TRUE(e->Close().ok());
                 return true;
               }).ok());
  EXPECT_EQ(visits, 1);
  e.reset();
  auto reopened = NewEngine(dir);
  ASSERT_TRUE(reopened.ok());
  auto got = (*reopened)->Get("log:3");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Value, "rewritten");
  got = (*reopened)->Get("new:1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Value, "added");
}

TEST(ScanTest, ErrorsAreThoseOfQuery) {
  const std::string dir = test::NewTempDir();
  auto e = Filled(dir, true);
  ASSERT_NE(e, nullptr);
  int visits = 0;
  auto count = [&visits](const RowView&) { return ++visits, true; };
  EXPECT_EQ(e->Scan("LIMIT 1", count).message(), "invalid query");
  ASSERT_TRUE(e->Close().ok());
  EXPECT_EQ(e->Scan(R"(key like "*")", count).message(), "engine is closed");
  EXPECT_EQ(visits, 0);
}

// A value in the cache is trusted without a check, so a record damaged on
// disk after it was cached still reads well through the cache (a key
// query reads through it; Get never does): that tells which values a Scan
// left there.
TEST(ScanTest, LeavesTheValueCacheAsItWas) {
  const std::string dir = test::NewTempDir();
  auto e = Filled(dir, true);
  ASSERT_NE(e, nullptr);
  e->DebugClearAuxiliary();
  ASSERT_EQ(e->Query(R"(key = "user:1")")->size(), 1u);  // cached
  int visits = 0;
  ASSERT_TRUE(e->Scan(R"(key like "user:*")", [&](const RowView&) { return ++visits, true; }).ok());
  EXPECT_EQ(visits, 4);
  Damage(dir, 2);  // user:1
  Damage(dir, 3);  // user:10
  auto kept = e->Query(R"(key = "user:1")");
  ASSERT_TRUE(kept.ok()) << kept.status().message();
  ASSERT_EQ(kept->size(), 1u) << "the scan evicted a cached value";
  EXPECT_EQ((*kept)[0].Value, kRows[2].value);
  EXPECT_EQ(e->Query(R"(key = "user:10")")->size(), 0u) << "the scan cached a value";
  // Get reads around the cache, so it finds the damage under a cached value.
  auto read = e->Get("user:1");
  ASSERT_FALSE(read.ok()) << "Get read the cache";
  EXPECT_EQ(read.status().message(), "data corruption detected at offset " + std::to_string(OffsetOf(2)));
}

}  // namespace
}  // namespace db
