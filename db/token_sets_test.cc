#include "db/token_sets.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "gtest/gtest.h"

namespace db {
namespace {

std::vector<uint32_t> IdsOf(const TokenSets& sets, uint32_t t) {
  std::vector<uint32_t> ids;
  sets.Get(t).ForEach([&ids](uint32_t id) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Each case puts its ids into one token's set and takes them out again in
// the order given, beside a token that keeps a single id; after every step
// both hold exactly their ids, and the pool holds a set only while the
// token's ids do not fit its word (two or more, or one of 2^31 or more).
TEST(TokenSetsTest, WordAndPoolHoldExactlyTheIdsPutIn) {
  constexpr uint32_t kHigh = 0x80000000u;
  const struct {
    const char* name;
    std::vector<uint32_t> in;
    std::vector<uint32_t> out;
  } kCases[] = {
      {"one id", {5}, {5}},
      {"id zero", {0}, {0}},
      {"largest word id", {kHigh - 1}, {kHigh - 1}},
      {"one id past the word", {kHigh}, {kHigh}},
      {"two, lower leaves", {9, 4}, {4, 9}},
      {"two, higher leaves", {9, 4}, {9, 4}},
      {"word id with one past the word", {3, kHigh + 7}, {3, kHigh + 7}},
      {"one past the word stays", {3, kHigh + 7}, {kHigh + 7, 3}},
      {"many back to one", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TokenSets sets;
    sets.AddEmpty();
    sets.AddEmpty();
    ASSERT_TRUE(sets.Insert(1, 77));
    std::set<uint32_t> model;
    auto check = [&] {
      ASSERT_EQ(sets.Get(0).size(), model.size());
      ASSERT_EQ(IdsOf(sets, 0), std::vector<uint32_t>(model.begin(), model.end()));
      ASSERT_EQ(sets.empty(0), model.empty());
      const bool fits_word = model.size() == 1 && *model.begin() < kHigh;
      ASSERT_EQ(sets.PooledCount(), model.empty() || fits_word ? 0u : 1u);
      ASSERT_EQ(IdsOf(sets, 1), std::vector<uint32_t>{77});
    };
    check();
    for (uint32_t id : c.in) {
      ASSERT_TRUE(sets.Insert(0, id));
      ASSERT_FALSE(sets.Insert(0, id));
      model.insert(id);
      check();
    }
    ASSERT_FALSE(sets.Erase(0, 12345));
    for (uint32_t id : c.out) {
      ASSERT_TRUE(sets.Erase(0, id));
      ASSERT_FALSE(sets.Erase(0, id));
      model.erase(id);
      check();
    }
  }
}

// Random ids in and out of a few hundred tokens, some of them dense, some
// past the word, with sets built from sorted ids, cleared and dropped on
// the way: every set stays its model's, and the pool holds exactly the sets
// that do not fit a word (a place not given back would count as held).
TEST(TokenSetsTest, ManySetsMatchTheirModelsThroughPoolReuse) {
  constexpr uint32_t kTokens = 300;
  TokenSets sets;
  std::vector<std::set<uint32_t>> models(kTokens);
  for (uint32_t t = 0; t < kTokens; ++t) sets.AddEmpty();
  std::mt19937 rng(11);
  auto draw_id = [&](uint32_t t) -> uint32_t {
    if (t % 50 == 0) return rng() % 400;  // dense: bitmaps
    if (t % 7 == 0) return 0x80000000u + rng() % 5;
    return rng() % 6;
  };
  for (int step = 0; step < 60000; ++step) {
    const uint32_t t = rng() % kTokens;
    const uint32_t id = draw_id(t);
    if (rng() % 2 == 0) {
      ASSERT_EQ(sets.Insert(t, id), models[t].insert(id).second);
    } else {
      ASSERT_EQ(sets.Erase(t, id), models[t].erase(id) == 1);
    }
    if (step % 5000 == 4999) {
      const uint32_t cleared = rng() % kTokens;
      sets.Clear(cleared);
      models[cleared].clear();
      const std::vector<uint32_t> ids = {2, 3, 90};
      const uint32_t built = rng() % kTokens;
      sets.Clear(built);
      sets.AssignSorted(built, ids.data(), ids.size());
      models[built] = std::set<uint32_t>(ids.begin(), ids.end());
    }
  }
  std::size_t pooled = 0;
  for (uint32_t t = 0; t < kTokens; ++t) {
    ASSERT_EQ(IdsOf(sets, t), std::vector<uint32_t>(models[t].begin(), models[t].end())) << t;
    const std::set<uint32_t>& m = models[t];
    pooled += m.size() > 1 || (m.size() == 1 && *m.begin() >= 0x80000000u) ? 1 : 0;
  }
  EXPECT_EQ(sets.PooledCount(), pooled);

  // Dropping the empty sets keeps the others, in order.
  sets.DropEmpty();
  uint32_t at = 0;
  for (uint32_t t = 0; t < kTokens; ++t) {
    if (models[t].empty()) continue;
    ASSERT_EQ(IdsOf(sets, at), std::vector<uint32_t>(models[t].begin(), models[t].end())) << t;
    ++at;
  }
  EXPECT_EQ(sets.size(), at);
}

}  // namespace
}  // namespace db
