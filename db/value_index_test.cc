#include "db/value_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/frozen_tokens.h"
#include "db/full_text_index.h"
#include "db/token_content.h"

namespace db {
namespace {

using Keys = std::vector<std::string>;

// Patterns of every kind a search takes: exact tokens ("?" literal there),
// stars alone, star patterns with and without a run of three (trigram
// lists or a pass over every token), characters no token holds, and none
// that match.
const char* const kPatterns[] = {
    "abc", "a",     "admin", "?",    "a?c",        "",      "zzz",     "*",
    "**",  "a*",    "*b",    "*ab*", "*?*",        "*dmi*", "*admin*", "A*",
    "*x*", "*zzz*", "*1*3*", "caf*", "*\xc3\xa9*", "*a b*", "?b*",     "*LLLLLLLL*",
};

std::string Layout(const FullTextIndex& index) {
  std::string bytes;
  FrozenTokens::Write(TokenContent::Of(index), &bytes);
  return bytes;
}

Keys Sorted(const FullTextIndex::FoundKeys& found) {
  Keys keys(found.keys.begin(), found.keys.end());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// What a search of each pattern answers, through each call.
template <typename Index>
void ExpectSameAnswers(const FullTextIndex& want, const Index& got, const std::string& where) {
  for (const char* pattern : kPatterns) {
    SCOPED_TRACE(where + " pattern \"" + pattern + "\"");
    Keys want_keys, got_keys;
    const bool want_found = want.Search(pattern, &want_keys);
    EXPECT_EQ(got.Search(pattern, &got_keys), want_found);
    ASSERT_EQ(got_keys, want_keys);
    FullTextIndex::FoundKeys sorted, unsorted;
    EXPECT_EQ(got.SearchKeys(pattern, true, &sorted), want_found);
    EXPECT_EQ(Keys(sorted.keys.begin(), sorted.keys.end()), want_keys);
    EXPECT_EQ(got.SearchKeys(pattern, false, &unsorted), want_found);
    EXPECT_EQ(Sorted(unsorted), want_keys);
  }
  EXPECT_EQ(got.TokenCount(), want.TokenCount()) << where;
}

// The layout WriteTo hands a writer, joined.
std::string WrittenLayout(const ValueIndex& index) {
  FrozenTokensWriter writer;
  index.WriteTo(&writer);
  std::string bytes;
  for (const std::string& piece : writer.Finish()) bytes += piece;
  return bytes;
}

// The content a checkpoint writes: the same keys, tokens and postings, in
// the same order, and the same layout bytes when streamed.
void ExpectSameContent(const FullTextIndex& want, const ValueIndex& got, const std::string& where) {
  const TokenContent w = TokenContent::Of(want);
  const TokenContent g = got.Content();
  EXPECT_EQ(g.keys, w.keys) << where;
  EXPECT_EQ(g.tokens, w.tokens) << where;
  EXPECT_EQ(g.postings, w.postings) << where;
  EXPECT_EQ(g.posting_ends, w.posting_ends) << where;
  EXPECT_TRUE(WrittenLayout(got) == Layout(want)) << where;
}

// A random history of adds and removes over a few keys (the empty one, a
// long one, one with bytes over 0x7f) and values of a small vocabulary
// (long tokens, tokens beside multi-byte and invalid UTF-8, repeats), in
// which removes take out values a key holds, values it held before, and
// values it never held.
class History {
 public:
  explicit History(uint32_t seed) : rng_(seed) {}

  FullTextIndex::Change Next() {
    static const char* const kKeys[] = {"",
                                        "a",
                                        "k1",
                                        "k2",
                                        "user:1",
                                        "user:10",
                                        "\xc3\xa9t\xc3\xa9",
                                        "\xff\x80",
                                        "a long key with spaces and more of them"};
    const std::string key = kKeys[Draw(std::size(kKeys))];
    std::vector<std::string>& held = held_[key];
    if (!held.empty() && Draw(3) == 0) {
      // Remove what the key holds (or held), now and then the wrong value.
      const std::size_t i = Draw(held.size());
      std::string value = Draw(4) == 0 ? Value() : held[i];
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      return Keep(false, key, std::move(value));
    }
    if (Draw(8) == 0) return Keep(false, key, Value());  // absent pairs
    std::string value = Value();
    held.push_back(value);
    return Keep(true, key, std::move(value));
  }

 private:
  FullTextIndex::Change Keep(bool add, const std::string& key, std::string value) {
    texts_.push_back(std::make_unique<std::string>(key));
    const std::string& k = *texts_.back();
    texts_.push_back(std::make_unique<std::string>(std::move(value)));
    return FullTextIndex::Change{add, k, *texts_.back()};
  }

  std::string Value() {
    static const std::string kTokens[] = {"a",
                                          "ab",
                                          "abc",
                                          "b",
                                          "admin",
                                          "xadminy",
                                          "Admin",
                                          "x",
                                          "caf",
                                          "123",
                                          "0",
                                          "1x3",
                                          std::string(300, 'L'),
                                          std::string(40, 'L') + "q",
                                          "User1",
                                          "User12",
                                          "User123"};
    static const char* const kSeparators[] = {" ", ";", "=", "\xc3\xa9", "\xff", "  "};
    std::string value;
    const std::size_t n = Draw(5);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0 || Draw(3) == 0) value += kSeparators[Draw(std::size(kSeparators))];
      value += kTokens[Draw(std::size(kTokens))];
    }
    return value;
  }

  std::size_t Draw(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  std::mt19937 rng_;
  std::map<std::string, std::vector<std::string>> held_;
  std::vector<std::unique_ptr<std::string>> texts_;
};

void ApplyTo(FullTextIndex* index, const FullTextIndex::Change& c) {
  if (c.add) {
    index->Add(c.key, c.value);
  } else {
    index->Remove(c.key, c.value);
  }
}

// The overlay against a FullTextIndex given the same calls, its base frozen
// from the calls up to a random step: after every later call, every pattern
// answers the same keys, and the token count is the same; at the end its
// content is the same and its SaveTo bytes load into an index that answers
// the same again. One history in four has no base at all (an index made
// before any checkpoint, its first calls through a Loader), the second an
// empty layout; the delta has one to eight shards. Runs of calls go through
// Apply, or split by part through ApplyPart, the parts in a shuffled order.
TEST(ValueIndexTest, RandomHistoriesAnswerAsTheFullIndex) {
  constexpr int kSteps = 120;
  constexpr std::size_t kShards[] = {1, 2, 3, 8};
  for (uint32_t seed = 1; seed <= 48; ++seed) {
    const bool no_base = seed % 4 == 1;
    const std::size_t shards = kShards[(seed / 4) % std::size(kShards)];
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(shards) + " shards" +
                 (no_base ? ", no base" : ""));
    History history(seed);
    std::vector<FullTextIndex::Change> changes;
    for (int i = 0; i < kSteps; ++i) changes.push_back(history.Next());
    std::mt19937 rng(seed);
    const std::size_t frozen_at = seed == 2 ? 0 : rng() % (kSteps + 1);

    FullTextIndex want;
    for (std::size_t i = 0; i < frozen_at; ++i) ApplyTo(&want, changes[i]);
    const std::string bytes = Layout(want);
    Result<FrozenTokens> base = FrozenTokens::Open(bytes);
    ASSERT_TRUE(base.ok()) << base.status().message();
    ValueIndex got(no_base ? FrozenTokens() : *base, shards);
    if (no_base) {
      ValueIndex::Loader loader(&got);
      for (std::size_t i = 0; i < frozen_at; ++i) {
        if (changes[i].add) {
          loader.Add(changes[i].key, changes[i].value);
        } else {
          loader.Remove(changes[i].key, changes[i].value);
        }
      }
      loader.Finish();
    }
    // A base that holds nothing is no base: the delta's shards are the parts.
    EXPECT_EQ(got.Parts(), no_base || base->TokenCount() == 0 ? shards : 1u);
    ExpectSameAnswers(want, got, "frozen");
    ExpectSameContent(want, got, "frozen");
    for (std::size_t i = frozen_at; i < changes.size();) {
      // Now and then a run of calls through Apply or ApplyPart.
      const std::size_t n = i % 7 == 3 ? std::min<std::size_t>(9, changes.size() - i) : 1;
      const std::vector<FullTextIndex::Change> run(
          changes.begin() + static_cast<std::ptrdiff_t>(i),
          changes.begin() + static_cast<std::ptrdiff_t>(i + n));
      for (const FullTextIndex::Change& c : run) ApplyTo(&want, c);
      if (n == 1) {
        if (run[0].add) {
          got.Add(run[0].key, run[0].value);
        } else {
          got.Remove(run[0].key, run[0].value);
        }
      } else if (i % 2 == 0) {
        got.Apply(run);
      } else {
        std::vector<std::vector<FullTextIndex::Change>> parts(got.Parts());
        for (const FullTextIndex::Change& c : run) parts[got.PartOf(c.key)].push_back(c);
        std::vector<std::size_t> order(parts.size());
        for (std::size_t p = 0; p < order.size(); ++p) order[p] = p;
        std::shuffle(order.begin(), order.end(), rng);
        for (std::size_t p : order) got.ApplyPart(p, parts[p]);
      }
      i += n;
      ExpectSameAnswers(want, got, "step " + std::to_string(i));
      if (HasFatalFailure()) return;
    }
    ExpectSameContent(want, got, "end");
    std::string saved;
    got.SaveTo(&saved);
    std::unique_ptr<FullTextIndex> loaded = FullTextIndex::LoadFrom(saved);
    ASSERT_NE(loaded, nullptr);
    ExpectSameAnswers(want, *loaded, "loaded");
  }
}

// A base of many keys and tokens, whose lists take both forms and span
// several blocks, is searched as the index it was frozen from; a few
// changes on top of it go through the removed record and the delta.
TEST(ValueIndexTest, LargeBaseAnswersAsTheFullIndex) {
  FullTextIndex want;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "user:" + std::to_string(i);
    std::string value =
        "name=User" + std::to_string(i) + ";role=" + (i % 4 == 0 ? "admin" : "guest");
    if (i % 97 == 0) value += ";rare";
    if (i % 20 == 0) value += ";sparse";  // a list of several blocks
    want.Add(key, value);
  }
  const std::string bytes = Layout(want);
  Result<FrozenTokens> base = FrozenTokens::Open(bytes);
  ASSERT_TRUE(base.ok()) << base.status().message();
  ValueIndex got(*base);
  ExpectSameAnswers(want, got, "frozen");
  const char* const kBig[] = {"admin", "*admin*", "*dmi*",  "User12*", "*User12*",
                              "rare",  "*ar*",    "sparse", "*pars*",  "*"};
  auto expect_big = [&](const std::string& where) {
    for (const char* pattern : kBig) {
      Keys want_keys, got_keys;
      want.Search(pattern, &want_keys);
      got.Search(pattern, &got_keys);
      EXPECT_EQ(got_keys, want_keys) << where << " pattern " << pattern;
    }
    EXPECT_EQ(got.TokenCount(), want.TokenCount()) << where;
  };
  expect_big("frozen");
  // Overwrites: the old value out, a new one in, as the engine does.
  for (int i = 0; i < 3000; i += 7) {
    const std::string key = "user:" + std::to_string(i);
    const std::string old_value = "name=User" + std::to_string(i) +
                                  ";role=" + (i % 4 == 0 ? "admin" : "guest") +
                                  (i % 97 == 0 ? ";rare" : "") + (i % 20 == 0 ? ";sparse" : "");
    const std::string new_value = "name=User" + std::to_string(i) + ";role=editor";
    want.Remove(key, old_value);
    got.Remove(key, old_value);
    want.Add(key, new_value);
    got.Add(key, new_value);
  }
  want.Add("zz:new", "name=Newcomer;role=admin");
  got.Add("zz:new", "name=Newcomer;role=admin");
  expect_big("overwritten");
}

// A delta of thousands of keys split over two and three shards, alone and
// over a base, streams the layout one FullTextIndex given the same calls
// writes. Its tokens span several of the stream's batches; "all" and
// "m<n>" are listed by every shard (their lists merged), the former by
// every key (a list sorted through a bitmap); "id<n>" by one key each, so
// that the shards' token lists interleave; removes empty some keys and
// tokens out.
TEST(ValueIndexTest, ShardedDeltaStreamsTheLayoutOfOneIndex) {
  auto value_of = [](int i) {
    return "all m" + std::to_string(i % 7) + " id" + std::to_string(i) +
           (i % 50 == 0 ? " rare" : "");
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 6000; ++i)
    pairs.emplace_back("k" + std::to_string(i * 7919 % 6000), value_of(i));
  pairs.emplace_back("", "empty key");
  pairs.emplace_back("\xff\x80", "all high");
  struct Case {
    std::size_t shards;
    bool over_base;
  };
  const Case kCases[] = {{2, false}, {3, false}, {2, true}, {3, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.shards) + " shards" + (c.over_base ? ", over a base" : ""));
    // Over a base, the first third is frozen and the rest comes after.
    const std::size_t frozen = c.over_base ? pairs.size() / 3 : 0;
    FullTextIndex want;
    for (std::size_t i = 0; i < frozen; ++i) want.Add(pairs[i].first, pairs[i].second);
    const std::string bytes = Layout(want);
    Result<FrozenTokens> base = FrozenTokens::Open(bytes);
    ASSERT_TRUE(base.ok()) << base.status().message();
    ValueIndex got(c.over_base ? *base : FrozenTokens(), c.shards);
    for (std::size_t i = frozen; i < pairs.size(); ++i) {
      want.Add(pairs[i].first, pairs[i].second);
      got.Add(pairs[i].first, pairs[i].second);
    }
    for (std::size_t i = 0; i < pairs.size(); i += 11) {
      want.Remove(pairs[i].first, pairs[i].second);
      got.Remove(pairs[i].first, pairs[i].second);
    }
    EXPECT_TRUE(WrittenLayout(got) == Layout(want));
  }
}

// Searches on several threads while one thread adds and removes values
// over the base: each search answers a state between whole calls (the base
// token lists 199 or 200 keys, the star pattern at most the two keys the
// writer puts under it), and at the end the base's pairs are all back.
TEST(ValueIndexTest, ConcurrentSearchesSeeWholeCalls) {
  FullTextIndex frozen;
  for (int i = 0; i < 200; ++i)
    frozen.Add("key:" + std::to_string(i), "base word" + std::to_string(i));
  const std::string bytes = Layout(frozen);
  Result<FrozenTokens> base = FrozenTokens::Open(bytes);
  ASSERT_TRUE(base.ok());
  ValueIndex index(*base);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      Keys keys;
      while (!done.load()) {
        // "base" is a base token the writer takes key:7 out of and back.
        index.Search("base", &keys);
        const std::size_t base_keys = keys.size();
        index.Search("*tick*", &keys);
        const std::size_t ticks = keys.size();
        if (base_keys < 199 || base_keys > 200 || ticks > 2) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    index.Add("key:7", "tick tock");
    index.Add("new", "ticket");
    index.Remove("key:7", "base tick tock");
    index.Remove("new", "ticket");
    index.Add("key:7", "base");
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  Keys keys;
  EXPECT_TRUE(index.Search("base", &keys));
  EXPECT_EQ(keys.size(), 200u);
  EXPECT_FALSE(index.Search("*tick*", &keys));
}

// Each part's keys are changed on a thread of their own, through ApplyPart,
// while other threads search: a round takes every key's value of the last
// round out and puts the round's in, in one call a part. A search sees each
// shard between whole calls, so every key stays under "common" and under
// exactly one "gen" token, and the merged lists come back ascending, each
// key once. At the end the index holds what one FullTextIndex given the
// last round holds.
TEST(ValueIndexConcurrencyTest, PartsAppliedOnSeveralThreadsBesideSearches) {
  constexpr std::size_t kShards = 4;
  constexpr int kKeys = 64;
  constexpr int kRounds = 400;
  ValueIndex index(FrozenTokens(), kShards);
  std::vector<std::string> keys;
  for (int k = 0; k < kKeys; ++k) keys.push_back("k" + std::to_string(k));
  auto value = [](int round) { return "gen" + std::to_string(round) + " common"; };
  std::vector<std::vector<std::string>> part_keys(kShards);
  for (const std::string& key : keys) part_keys[index.PartOf(key)].push_back(key);
  for (const std::vector<std::string>& part : part_keys) ASSERT_FALSE(part.empty());
  Keys sorted_keys = keys;
  std::sort(sorted_keys.begin(), sorted_keys.end());
  const std::string first = value(0);
  for (const std::string& key : keys) index.Add(key, first);

  std::atomic<int> writing{static_cast<int>(kShards)};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      Keys found;
      FullTextIndex::FoundKeys unsorted;
      while (writing.load() > 0) {
        index.Search("*gen*", &found);
        const bool ascending =
            std::adjacent_find(found.begin(), found.end(), std::greater_equal<>()) == found.end();
        if (found.size() != kKeys || !ascending) torn.fetch_add(1);
        index.SearchKeys("common", false, &unsorted);
        if (Sorted(unsorted) != sorted_keys) torn.fetch_add(1);
      }
    });
  }
  for (std::size_t p = 0; p < kShards; ++p) {
    threads.emplace_back([&, p] {
      std::vector<std::string> values(kRounds + 1);
      for (int round = 0; round <= kRounds; ++round) values[round] = value(round);
      std::vector<FullTextIndex::Change> changes;
      for (int round = 1; round <= kRounds; ++round) {
        changes.clear();
        for (const std::string& key : part_keys[p]) {
          changes.push_back({false, key, values[round - 1]});
          changes.push_back({true, key, values[round]});
        }
        index.ApplyPart(p, changes);
      }
      writing.fetch_sub(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  FullTextIndex want;
  for (const std::string& key : keys) want.Add(key, value(kRounds));
  ExpectSameAnswers(want, index, "after the rounds");
  ExpectSameContent(want, index, "after the rounds");
}

}  // namespace
}  // namespace db
