// Hostile inputs at the engine's interface: the longest key made of dots,
// LIMIT and OFFSET at and past the 64-bit edges, a subtree of 100,000 keys,
// bytes that are not UTF-8, and statements of tens of thousands of
// conditions. Each must finish without a crash, with the documented rows,
// in time that grows no faster than the input (two sizes are timed and
// their ratio checked loosely) and with bounded memory.
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "db/engine.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"
#include "util/wait_timer.h"

namespace db {
namespace {

std::unique_ptr<Engine> Open() {
  auto e = NewEngine(test::NewTempDir());
  EXPECT_TRUE(e.ok());
  return e.ok() ? std::move(*e) : nullptr;
}

// The processor time fn takes on this thread, the best of three runs. Wall
// time would count the time other processes hold the core (a loaded test
// machine made the ratio checks fail now and then); queries run on the
// calling thread, so its processor time is their whole cost.
double Seconds(const std::function<void()>& fn) {
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const double start = ThreadCpuMs() / 1e3;
    fn();
    const double took = ThreadCpuMs() / 1e3 - start;
    if (run == 0 || took < best) best = took;
  }
  return best;
}

// Peak resident memory of the process so far, in MiB.
long PeakMiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// The time of the larger input may be at most `factor` times the smaller
// one's scaled by the input ratio; times under a few milliseconds are noise
// and count as that floor.
void ExpectScales(double small, double large, double input_ratio, const std::string& what) {
  constexpr double kFloor = 0.005;
  std::printf("%s: %.4f s, then %.4f s for %.0fx the input\n", what.c_str(), small, large,
              input_ratio);
  EXPECT_LT(std::max(large, kFloor), 3.0 * input_ratio * std::max(small, kFloor)) << what;
}

std::vector<std::string> Keys(Engine& e, const std::string& sql) {
  auto rows = e.Query(sql);
  EXPECT_TRUE(rows.ok()) << sql.substr(0, 80);
  std::vector<std::string> keys;
  if (rows.ok()) {
    for (const QueryResult& r : *rows) keys.push_back(r.Key);
  }
  return keys;
}

TEST(HostileInputTest, KeyOfSixtyFiveThousandDots) {
  auto e = Open();
  const std::string dots(65535, '.');
  ASSERT_TRUE(e->Set(dots, "many empty segments", 1).ok());
  ASSERT_TRUE(e->Set("plain", "x", 2).ok());
  EXPECT_EQ(e->Set(dots + ".", "one more", 3).message(), "key too large");

  auto got = e->Get(dots);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Value, "many empty segments");
  EXPECT_EQ(Keys(*e, "key like \"...*\""), std::vector<std::string>{dots});
  EXPECT_EQ(Keys(*e, "key like \"*\"").size(), 2u);
  EXPECT_EQ(Keys(*e, "key = \"" + dots + "\""), std::vector<std::string>{dots});
  EXPECT_EQ(Keys(*e, "key like \"" + dots + "\""), std::vector<std::string>{dots});
  ASSERT_TRUE(e->Delete(dots, 4).ok());
  EXPECT_EQ(e->KeyCount(), 1);
  ASSERT_TRUE(e->Set(dots, "back", 5).ok());
  e->Close();
}

TEST(HostileInputTest, LimitAndOffsetAtTheSixtyFourBitEdges) {
  auto e = Open();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(e->Set("k" + std::to_string(i), "v", 1).ok());
  struct Case {
    const char* clause;
    std::size_t rows;
  };
  const Case cases[] = {
      {"LIMIT 9223372036854775807", 10},
      {"LIMIT 9223372036854775808", 10},
      {"LIMIT 18446744073709551615", 10},
      {"LIMIT 18446744073709551616", 10},
      {"LIMIT 99999999999999999999999999999", 10},
      {"OFFSET 9223372036854775807", 0},
      {"OFFSET 18446744073709551616", 0},
      // OFFSET plus LIMIT beyond 2^63 - 1 must not wrap around.
      {"OFFSET 1 LIMIT 9223372036854775807", 9},
      {"OFFSET 3 LIMIT 18446744073709551615", 7},
      {"OFFSET 9223372036854775807 LIMIT 9223372036854775807", 0},
      {"LIMIT 0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Keys(*e, std::string("key like \"k*\" ") + c.clause).size(), c.rows) << c.clause;
    EXPECT_EQ(Keys(*e, std::string("value like \"v\" ") + c.clause).size(), c.rows) << c.clause;
  }
  e->Close();
}

// LIMIT queries over one subtree stop after the rows they need; the last
// page costs a walk of the subtree, and a subtree twice as large costs at
// most a few times as much.
TEST(HostileInputTest, HundredThousandKeysInOneSubtree) {
  auto e = Open();
  const long before = PeakMiB();
  double times[2];
  for (int round = 0; round < 2; ++round) {
    const int from = round == 0 ? 0 : 50000;
    for (int i = from; i < from + 50000; ++i) {
      ASSERT_TRUE(e->Set("a.b." + std::to_string(i), "v" + std::to_string(i), 1).ok());
    }
    const int n = from + 50000;
    times[round] = Seconds([&] {
      EXPECT_EQ(Keys(*e, "key like \"a.b.*\" LIMIT 5").size(), 5u);
      EXPECT_EQ(Keys(*e, "key like \"a.b.*\" LIMIT 10 OFFSET " + std::to_string(n - 3)).size(), 3u);
      EXPECT_EQ(Keys(*e, "key like \"a.b.9*\" LIMIT 100000").size(), static_cast<std::size_t>(round == 0 ? 1111 : 11111));
      auto count = e->Count("key like \"a.b.*\"");
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, n);
    });
  }
  ExpectScales(times[0], times[1], 2, "LIMIT queries over 50,000 and 100,000 keys");
  EXPECT_LT(PeakMiB() - before, 512);
  e->Close();
}

TEST(HostileInputTest, BytesThatAreNotUtf8) {
  auto e = Open();
  const std::string key = "\xff\xfe.\xc0\x80.tail\xed\xa0\x80";
  const std::string value = "\x80 value \xf5\xff\xfe token";
  ASSERT_TRUE(e->Set(key, value, 7).ok());
  ASSERT_TRUE(e->Set("ok", "fine", 8).ok());
  auto got = e->Get(key);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Value, value);
  EXPECT_EQ(Keys(*e, "key = \"" + key + "\""), std::vector<std::string>{key});
  // Each stray byte is one replacement character on both sides.
  EXPECT_EQ(Keys(*e, "key like \"??.??.tail???\""), std::vector<std::string>{key});
  EXPECT_EQ(Keys(*e, "value like \"*token\""), std::vector<std::string>{key});
  EXPECT_EQ(Keys(*e, "value like \"*\xf5*\""), std::vector<std::string>{key});
  for (const char* sql : {"\xff\xfe", "key \xff= \"x\"", "key like \"\xc0", "\x80 LIMIT \xff",
                          "value like \"\xed\xa0\x80*\" OFFSET \xf8"}) {
    auto rows = e->Query(sql);
    if (rows.ok()) {
      for (const QueryResult& r : *rows) EXPECT_TRUE(r.Key == key || r.Key == "ok");
    } else {
      EXPECT_EQ(rows.status().message(), "invalid query");
    }
  }
  e->Close();
}

// Statements of 30,000 and 60,000 conditions, of each field: the rows are
// right, and twice the conditions cost at most a few times as much.
TEST(HostileInputTest, StatementsOfSixtyThousandConditions) {
  auto e = Open();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(e->Set("k" + std::to_string(i), "alpha beta " + std::to_string(i), 100 + i).ok());
  }
  const long before = PeakMiB();
  struct Shape {
    const char* condition;
    std::size_t rows;
  };
  const Shape shapes[] = {
      {"key like \"k*\" ", 50},
      {"value like \"*beta*\" ", 50},
      {"CommitIndex >= 120 ", 30},
      {"key = \"k7\" ", 1},
  };
  double slowest = 0;
  for (const Shape& s : shapes) {
    double times[2];
    for (int round = 0; round < 2; ++round) {
      std::string sql;
      for (int i = 0; i < 30000 * (round + 1); ++i) sql += s.condition;
      times[round] = Seconds([&] {
        auto rows = e->Query(sql);
        ASSERT_TRUE(rows.ok());
        EXPECT_EQ(rows->size(), s.rows) << s.condition;
      });
    }
    slowest = std::max(slowest, times[1]);
    ExpectScales(times[0], times[1], 2, std::string("conditions: ") + s.condition);
  }
  EXPECT_LT(PeakMiB() - before, 512);
  std::printf("slowest 60,000-condition statement: %.4f s\n", slowest);
  e->Close();
}

}  // namespace
}  // namespace db
