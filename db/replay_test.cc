// The replay of a log large enough that the token index is fed on its own
// thread: value queries after the open must find exactly the live records
// whose values match, through puts, overwrites and deletes in log order.
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/engine.h"
#include "db/full_text_index.h"
#include "db/replay.h"
#include "db/segment_tree.h"
#include "db/value_log.h"
#include "util/wildcard.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

TEST(ReplayConcurrencyTest, LargeLogRebuildsTheTokenIndexInStep) {
  const std::string dir = test::NewTempDir();
  std::map<std::string, std::string> live;
  const char* const words[] = {"alpha", "beta", "gamma", "delta", "admin", "guest"};
  {
    auto opened = NewEngine(dir);
    ASSERT_TRUE(opened.ok());
    Engine& e = **opened;
    std::mt19937 rng(7);
    std::string pad(120, 'p');
    for (uint64_t i = 0; i < 40000; ++i) {
      const std::string key = std::string("k").append(std::to_string(rng() % 5000));
      if (rng() % 10 == 0) {
        if (*e.Delete(key, i)) live.erase(key);
        continue;
      }
      std::string value = std::string(words[rng() % 6]).append(" ").append(words[rng() % 6]);
      value.append(" ").append(pad);
      ASSERT_TRUE(e.Set(key, value, i).ok());
      live[key] = value;
    }
    ASSERT_TRUE(e.Close().ok());
  }
  ASSERT_GT(std::filesystem::file_size(dir + "/values.data"), 4u << 20);
  auto reopened = NewEngine(dir);
  ASSERT_TRUE(reopened.ok());
  for (const char* pattern : {"*alpha*", "*admin*", "beta*", "*guest", "gamma*delta*"}) {
    auto rows = (*reopened)->Query(std::string("value like \"").append(pattern).append("\""));
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> got, want;
    for (const QueryResult& r : *rows) got.push_back(r.Key);
    for (const auto& [key, value] : live) {
      if (WildcardMatch(value, pattern)) want.push_back(key);
    }
    EXPECT_EQ(got, want) << pattern;
  }
}


// The replay that feeds the token index on threads of its own against the
// one that makes every call in turn, over the same log of puts, overwrites
// (whose old tokens stay) and deletes (which take out the tokens of the
// value the key index points at): the token indexes must answer alike,
// and their memory figures differ by no more than the threaded one's id
// tables, which it sizes from the log's growth so far.
TEST(ReplayConcurrencyTest, ThreadedTokenIndexLoadMatchesCallsInTurn) {
  const std::string dir = test::NewTempDir();
  std::vector<std::string> words;
  {
    auto opened = NewEngine(dir);
    ASSERT_TRUE(opened.ok());
    Engine& e = **opened;
    std::mt19937 rng(19);
    for (uint64_t i = 0; i < 60000; ++i) {
      const std::string key = std::string("k").append(std::to_string(rng() % 8000));
      if (rng() % 8 == 0) {
        ASSERT_TRUE(e.Delete(key, i).ok());
        continue;
      }
      // A word of its own per write, words shared by many, and padding.
      std::string value = std::string("w").append(std::to_string(i)).append(" shared");
      value.append(rng() % 2 == 0 ? " admin" : " guest").append(" x").append(std::to_string(rng() % 300));
      value.append(" ").append(std::string(rng() % 120, 'p'));
      if (i % 997 == 0) words.push_back(std::string("w").append(std::to_string(i)));
      ASSERT_TRUE(e.Set(key, value, i).ok());
    }
    ASSERT_TRUE(e.Close().ok());
  }
  ASSERT_GT(std::filesystem::file_size(dir + "/values.data"), 4u << 20);
  struct Replayed {
    std::unique_ptr<SegmentTree> index = NewSegmentTree();
    std::unique_ptr<FullTextIndex> tokens = NewFullTextIndex();
    uint64_t last = 0;
  };
  Replayed in_turn, threaded;
  for (auto [into, large] : {std::pair{&in_turn, false}, std::pair{&threaded, true}}) {
    auto log = NewStorage(dir + "/values.data");
    ASSERT_TRUE(log.ok());
    auto end = ReplayLog(**log, *into->index, into->tokens.get(), &into->last, large);
    ASSERT_TRUE(end.ok());
    (*log)->Close();
  }
  EXPECT_EQ(threaded.last, in_turn.last);
  ASSERT_EQ(threaded.tokens->TokenCount(), in_turn.tokens->TokenCount());
  EXPECT_LE(threaded.tokens->ApproximateMemoryUsage(),
            in_turn.tokens->ApproximateMemoryUsage() * 21 / 20);
  std::vector<std::string> patterns = {"*", "shared", "admin", "guest", "x17", "*1*", "w9*", "p*"};
  patterns.insert(patterns.end(), words.begin(), words.end());
  for (const std::string& pattern : patterns) {
    std::vector<std::string> got, want;
    threaded.tokens->Search(pattern, &got);
    in_turn.tokens->Search(pattern, &want);
    ASSERT_EQ(got, want) << pattern;
  }
}

}  // namespace
}  // namespace db
