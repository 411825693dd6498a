// The replay of a log large enough that the token index is fed on its own
// thread: value queries after the open must find exactly the live records
// whose values match, through puts, overwrites and deletes in log order.
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/engine.h"
#include "db/wildcard.h"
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

}  // namespace
}  // namespace db
