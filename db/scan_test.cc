// Engine::Scan: the rows and order of Query for every kind of statement,
// early stops, errors, and values read around the value cache.
#include <fcntl.h>
#include <unistd.h>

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
