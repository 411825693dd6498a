#include "db/segment_tree.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/segment_node.h"
#include "tests/test_util.h"

namespace db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Joins texts; spares "literal" + std::string, which trips a false
// -Wrestrict in g++ 12 at -O3.
std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

IndexEntry Entry(int64_t n) { return IndexEntry{n, static_cast<uint64_t>(n) * 10 + 1}; }

std::vector<std::string> Walk(const SegmentTree& tree, std::string_view prefix) {
  std::vector<std::string> keys;
  tree.WalkPrefix(prefix, [&](std::string_view key, const IndexEntry&) {
    keys.emplace_back(key);
    return true;
  });
  return keys;
}

std::vector<std::string> WalkKeys(const SegmentTree& tree, std::string_view prefix) {
  std::vector<std::string> keys;
  tree.WalkKeysWithPrefix(prefix, [&](std::string_view key, const IndexEntry&) {
    keys.emplace_back(key);
    return true;
  });
  return keys;
}

std::vector<std::string> Split(std::string_view key) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t dot = key.find('.');
    parts.emplace_back(key.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    key.remove_prefix(dot + 1);
  }
}

// Walk order: segment by segment, a key before the keys beneath it.
bool WalkOrderLess(const std::string& a, const std::string& b) { return Split(a) < Split(b); }

TEST(SegmentTreeTest, InnerNodesOfAKeyHoldNoEntry) {
  SegmentTree tree;
  tree.Insert("a.b.c", Entry(7));
  EXPECT_EQ(tree.Size(), 1);
  IndexEntry entry = Entry(99);
  EXPECT_FALSE(tree.Get("a.b", &entry));
  EXPECT_EQ(entry, IndexEntry());
  EXPECT_FALSE(tree.Get("a", &entry));
  EXPECT_FALSE(tree.Get("a.b.c.d", &entry));
  EXPECT_TRUE(tree.Get("a.b.c", &entry));
  EXPECT_EQ(entry, Entry(7));
}

TEST(SegmentTreeTest, InsertingAStoredKeyReplacesItsEntry) {
  SegmentTree tree;
  tree.Insert("k", Entry(1));
  tree.Insert("k", Entry(2));
  EXPECT_EQ(tree.Size(), 1);
  IndexEntry entry;
  ASSERT_TRUE(tree.Get("k", &entry));
  EXPECT_EQ(entry, Entry(2));
}

// Keys that differ only in their dots are distinct, and each can be
// deleted without touching the others.
TEST(SegmentTreeTest, EmptySegmentsMakeDistinctKeys) {
  const std::vector<std::string> keys = {"", "a", "a.", ".a", "a..b", "a.b", ".", ".."};
  for (std::size_t victim = 0; victim < keys.size(); ++victim) {
    SCOPED_TRACE("deleting \"" + keys[victim] + "\"");
    SegmentTree tree;
    for (std::size_t i = 0; i < keys.size(); ++i) tree.Insert(keys[i], Entry(i));
    ASSERT_EQ(tree.Size(), static_cast<int64_t>(keys.size()));
    EXPECT_TRUE(tree.Delete(keys[victim]));
    EXPECT_FALSE(tree.Delete(keys[victim]));
    EXPECT_EQ(tree.Size(), static_cast<int64_t>(keys.size()) - 1);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      IndexEntry entry;
      EXPECT_EQ(tree.Get(keys[i], &entry), i != victim) << "\"" << keys[i] << "\"";
      EXPECT_EQ(entry, i != victim ? Entry(i) : IndexEntry());
    }
  }
}

TEST(SegmentTreeTest, EmptyKeyComesFirstInAFullWalk) {
  SegmentTree tree;
  tree.Insert("a", Entry(1));
  tree.Insert("", Entry(2));
  tree.Insert(".", Entry(3));
  EXPECT_THAT(Walk(tree, ""), ElementsAre("", ".", "a"));
  EXPECT_THAT(WalkKeys(tree, ""), ElementsAre("", ".", "a"));
}

TEST(SegmentTreeTest, DeletingAnAbsentKeyOrAnInnerNodeChangesNothing) {
  SegmentTree tree;
  tree.Insert("a.b.c", Entry(1));
  tree.Insert("x", Entry(2));
  const std::size_t memory = tree.ApproximateMemoryUsage();
  for (const char* key : {"a", "a.b", "a.b.c.d", "b", "", "x.", ".x", "a.b.c."}) {
    EXPECT_FALSE(tree.Delete(key)) << key;
  }
  EXPECT_EQ(tree.Size(), 2);
  EXPECT_EQ(tree.ApproximateMemoryUsage(), memory);
  EXPECT_THAT(Walk(tree, ""), ElementsAre("a.b.c", "x"));
}

TEST(SegmentTreeTest, DeletingTheLastKeyPrunesItsWholePath) {
  const std::size_t empty_memory = SegmentTree().ApproximateMemoryUsage();
  SegmentTree tree;
  tree.Insert("a.b.c", Entry(1));
  EXPECT_GT(tree.ApproximateMemoryUsage(), empty_memory);
  EXPECT_TRUE(tree.Delete("a.b.c"));
  EXPECT_EQ(tree.Size(), 0);
  EXPECT_EQ(tree.ApproximateMemoryUsage(), empty_memory);
  EXPECT_THAT(Walk(tree, ""), IsEmpty());
  IndexEntry entry;
  EXPECT_FALSE(tree.Get("a.b", &entry));
  // The pruned path can be built again.
  tree.Insert("a.b", Entry(2));
  EXPECT_TRUE(tree.Get("a.b", &entry));
}

TEST(SegmentTreeTest, DeletingAKeyKeepsTheKeysBeneathIt) {
  SegmentTree tree;
  tree.Insert("a", Entry(1));
  tree.Insert("a.b", Entry(2));
  const std::size_t both = tree.ApproximateMemoryUsage();
  IndexEntry entry;
  EXPECT_TRUE(tree.Delete("a"));
  EXPECT_FALSE(tree.Get("a", &entry));
  EXPECT_TRUE(tree.Get("a.b", &entry));
  EXPECT_EQ(entry, Entry(2));
  EXPECT_EQ(tree.ApproximateMemoryUsage(), both);  // "a" stays as an inner node.
  EXPECT_TRUE(tree.Delete("a.b"));
  EXPECT_EQ(tree.ApproximateMemoryUsage(), SegmentTree().ApproximateMemoryUsage());
  EXPECT_EQ(tree.Size(), 0);
}

struct WalkCase {
  std::string prefix;
  std::vector<std::string> walk_prefix;  // WalkPrefix: whole segments.
  std::vector<std::string> walk_keys;    // WalkKeysWithPrefix: leading bytes.
};

TEST(SegmentTreeTest, WalksVisitSiblingsInSegmentOrder) {
  SegmentTree tree;
  int n = 0;
  for (const char* key : {"b", "a-c", "a!x", "a.z", "a"}) tree.Insert(key, Entry(++n));
  const std::vector<WalkCase> cases = {
      {"", {"a", "a.z", "a!x", "a-c", "b"}, {"a", "a.z", "a!x", "a-c", "b"}},
      {"a", {"a", "a.z"}, {"a", "a.z", "a!x", "a-c"}},
      {"a.", {"a", "a.z"}, {"a.z"}},
      {".a", {"a", "a.z"}, {}},
      {"a..", {"a", "a.z"}, {}},
      {"a.z", {"a.z"}, {"a.z"}},
      {"a-", {}, {"a-c"}},
      {"x", {}, {}},
      {"a.z.", {"a.z"}, {}},
      {"a.z.q", {}, {}},
  };
  for (const WalkCase& c : cases) {
    EXPECT_THAT(Walk(tree, c.prefix), ElementsAreArray(c.walk_prefix)) << "\"" << c.prefix << "\"";
    EXPECT_THAT(WalkKeys(tree, c.prefix), ElementsAreArray(c.walk_keys))
        << "\"" << c.prefix << "\"";
  }
}

TEST(SegmentTreeTest, WalkPrefixSkipsEmptyPartsButGetDoesNot) {
  SegmentTree tree;
  tree.Insert("a..b", Entry(1));
  IndexEntry entry;
  EXPECT_TRUE(tree.Get("a..b", &entry));
  EXPECT_FALSE(tree.Get("a.b", &entry));
  EXPECT_THAT(Walk(tree, "a..b"), IsEmpty());
  EXPECT_THAT(Walk(tree, "a"), ElementsAre("a..b"));
  EXPECT_THAT(WalkKeys(tree, "a..b"), ElementsAre("a..b"));
  EXPECT_THAT(WalkKeys(tree, "a.b"), IsEmpty());
}

TEST(SegmentTreeTest, CallbackThatStopsIsCalledOnce) {
  SegmentTree tree;
  for (const char* key : {"a", "a.b", "a.b.c", "b", "c.d"}) tree.Insert(key, Entry(1));
  for (const char* prefix : {"", "a"}) {
    int calls = 0;
    auto stop = [&](std::string_view, const IndexEntry&) {
      ++calls;
      return false;
    };
    tree.WalkPrefix(prefix, stop);
    EXPECT_EQ(calls, 1) << prefix;
    calls = 0;
    tree.WalkKeysWithPrefix(prefix, stop);
    EXPECT_EQ(calls, 1) << prefix;
  }
}

TEST(SegmentTreeTest, WalksHandEntriesOutWithTheirKeys) {
  SegmentTree tree;
  tree.Insert("p.q", Entry(5));
  tree.Insert("p", Entry(6));
  std::vector<std::pair<std::string, IndexEntry>> seen;
  tree.WalkPrefix("", [&](std::string_view key, const IndexEntry& entry) {
    seen.emplace_back(std::string(key), entry);
    return true;
  });
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, IndexEntry>("p", Entry(6)),
                                std::pair<std::string, IndexEntry>("p.q", Entry(5))));
}

// A key of 100,000 dots is a chain of 100,001 nodes: every operation, and
// the tree's destruction, must cope without deep recursion.
TEST(SegmentTreeTest, KeyWithAHundredThousandDots) {
  const std::string deep(100000, '.');
  const std::string deep_named = Concat({"x", std::string(50000, '.'), "y", std::string(50000, '.')});
  const std::size_t empty_memory = SegmentTree().ApproximateMemoryUsage();
  {
    SegmentTree tree;
    tree.Insert(deep, Entry(1));
    tree.Insert(deep_named, Entry(2));
    tree.Insert(deep + "z", Entry(3));  // Shares the whole chain of deep.
    IndexEntry entry;
    ASSERT_TRUE(tree.Get(deep, &entry));
    EXPECT_EQ(entry, Entry(1));
    EXPECT_FALSE(tree.Get(deep.substr(1), &entry));
    // Compared as booleans: a failure message would print the keys.
    using Keys = std::vector<std::string>;
    EXPECT_TRUE(Walk(tree, "") == Keys({deep, deep + "z", deep_named}));
    EXPECT_TRUE(WalkKeys(tree, std::string(70000, '.')) == Keys({deep, deep + "z"}));
    EXPECT_TRUE(WalkKeys(tree, Concat({"x", std::string(50000, '.'), "y."})) == Keys({deep_named}));
    EXPECT_TRUE(Walk(tree, "x") == Keys({deep_named}));
    EXPECT_TRUE(Walk(tree, "x.y").empty());  // "y" hangs 50,000 levels below "x".
    EXPECT_TRUE(tree.Delete(deep + "z"));
    EXPECT_TRUE(tree.Delete(deep));
    EXPECT_TRUE(tree.Delete(deep_named));
    EXPECT_EQ(tree.Size(), 0);
    EXPECT_EQ(tree.ApproximateMemoryUsage(), empty_memory);
    tree.Insert(deep, Entry(4));
  }  // Destroyed while holding the deep chain.
}

// Applies the same random operations to the tree and to a plain map, and
// compares every answer. Key alphabets with "." build deep, narrow trees;
// without it, one wide root that passes through every form of child table.
struct RandomCase {
  std::string alphabet;
  int max_length;
  int operations;
  int insert_percent;  // Of the operations before the half; later the rest.
};

class SegmentTreeRandomTest : public ::testing::TestWithParam<RandomCase> {};

TEST_P(SegmentTreeRandomTest, MatchesAReferenceModel) {
  const RandomCase& c = GetParam();
  std::mt19937_64 rng(1234);
  auto random_text = [&](int max_length) {
    std::string text(std::uniform_int_distribution<int>(0, max_length)(rng), ' ');
    for (char& ch : text) {
      ch = c.alphabet[std::uniform_int_distribution<std::size_t>(0, c.alphabet.size() - 1)(rng)];
    }
    return text;
  };
  auto percent = [&]() { return std::uniform_int_distribution<int>(0, 99)(rng); };

  SegmentTree tree;
  const std::size_t empty_memory = tree.ApproximateMemoryUsage();
  std::map<std::string, IndexEntry> model;
  auto check_walks = [&]() {
    std::vector<std::string> order;
    for (const auto& [key, entry] : model) order.push_back(key);
    std::sort(order.begin(), order.end(), WalkOrderLess);
    ASSERT_EQ(Walk(tree, ""), order);
    ASSERT_EQ(tree.Size(), static_cast<int64_t>(model.size()));
    for (int i = 0; i < 20; ++i) {
      const std::string prefix = random_text(4);
      std::vector<std::string> with_bytes;
      for (const std::string& key : order) {
        if (key.starts_with(prefix)) with_bytes.push_back(key);
      }
      ASSERT_EQ(WalkKeys(tree, prefix), with_bytes) << "\"" << prefix << "\"";
      std::vector<std::string> selected;  // Segments begin with the non-empty parts.
      std::vector<std::string> wanted;
      for (std::string& part : Split(prefix)) {
        if (!part.empty()) wanted.push_back(std::move(part));
      }
      for (const std::string& key : order) {
        const std::vector<std::string> parts = Split(key);
        if (parts.size() >= wanted.size() && std::equal(wanted.begin(), wanted.end(), parts.begin())) {
          selected.push_back(key);
        }
      }
      ASSERT_EQ(Walk(tree, prefix), selected) << "\"" << prefix << "\"";
    }
  };

  for (int op = 0; op < c.operations; ++op) {
    const std::string key = random_text(c.max_length);
    const int insert_percent = op < c.operations / 2 ? c.insert_percent : 100 - c.insert_percent;
    const int roll = percent();
    if (roll < insert_percent) {
      const IndexEntry entry = Entry(op);
      tree.Insert(key, entry);
      model[key] = entry;
    } else if (roll < insert_percent + (100 - insert_percent) / 2) {
      ASSERT_EQ(tree.Delete(key), model.erase(key) == 1) << "\"" << key << "\"";
    } else {
      // Delete a stored key, so that deletions keep up with insertions.
      if (model.empty()) continue;
      auto it = model.lower_bound(key);
      if (it == model.end()) it = model.begin();
      ASSERT_TRUE(tree.Delete(it->first)) << "\"" << it->first << "\"";
      model.erase(it);
    }
    IndexEntry entry;
    const auto found = model.find(key);
    ASSERT_EQ(tree.Get(key, &entry), found != model.end()) << "\"" << key << "\"";
    ASSERT_EQ(entry, found != model.end() ? found->second : IndexEntry());
    if (op % (c.operations / 20) == 0) check_walks();
  }
  check_walks();
  for (const auto& [key, entry] : model) ASSERT_TRUE(tree.Delete(key)) << "\"" << key << "\"";
  EXPECT_EQ(tree.Size(), 0);
  EXPECT_EQ(tree.ApproximateMemoryUsage(), empty_memory);
}

// Stable test names (the default would print the case's bytes).
std::string RandomCaseName(const ::testing::TestParamInfo<RandomCase>& info) {
  static const char* const kNames[] = {"DeepWithEmptySegments", "RunsOfDots", "Flat"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Alphabets, SegmentTreeRandomTest,
    ::testing::Values(RandomCase{"ab.-!", 7, 6000, 75},  // Dots: deep trees, empty segments.
                      RandomCase{"ab.", 10, 4000, 70},   // Long runs of dots.
                      RandomCase{"abcd!", 7, 30000, 90}  // Flat: thousands of root children.
                      ),
    RandomCaseName);

// ---- Bulk loads ----

// Checks every answer of tree against model: Get of each key, Size, the
// full walk in walk order, and both walks for the given prefixes.
void ExpectMatches(const SegmentTree& tree, const std::map<std::string, IndexEntry>& model,
                   const std::vector<std::string>& prefixes) {
  std::vector<std::string> order;
  for (const auto& [key, entry] : model) {
    order.push_back(key);
    IndexEntry found;
    ASSERT_TRUE(tree.Get(key, &found)) << "\"" << key << "\"";
    ASSERT_EQ(found, entry);
  }
  std::sort(order.begin(), order.end(), WalkOrderLess);
  ASSERT_EQ(tree.Size(), static_cast<int64_t>(model.size()));
  ASSERT_TRUE(Walk(tree, "") == order);
  for (const std::string& prefix : prefixes) {
    std::vector<std::string> with_bytes;
    for (const std::string& key : order) {
      if (key.starts_with(prefix)) with_bytes.push_back(key);
    }
    ASSERT_EQ(WalkKeys(tree, prefix), with_bytes) << "\"" << prefix << "\"";
  }
}

// Segments of every size class a node stores: short ones, ones around the
// size past which a node keeps the size beside the bytes, and one far past
// it; each as a flat key (under a wide root) and as the middle of a dotted
// key. Long segments that differ only in their last byte must stay apart
// and in byte order.
TEST(SegmentTreeTest, SegmentsOfEverySizeKeepTheirBytes) {
  const std::size_t empty_memory = SegmentTree().ApproximateMemoryUsage();
  SegmentTree tree;
  std::map<std::string, IndexEntry> model;
  int n = 0;
  for (std::size_t size : {0, 1, 15, 16, 17, 8189, 8190, 8191, 8192, 8193, 70000}) {
    for (char last : {'a', 'b'}) {
      std::string segment(size, 's');
      if (size > 0) segment.back() = last;
      for (const std::string& key : {segment, Concat({"d.", segment, ".e"})}) {
        tree.Insert(key, Entry(++n));
        model[key] = Entry(n);
      }
    }
  }
  for (int i = 0; i < 40; ++i) {  // Enough siblings for the hashed form.
    const std::string filler = Concat({"f", std::to_string(i)});
    tree.Insert(filler, Entry(++n));
    model[filler] = Entry(n);
  }
  ExpectMatches(tree, model, {"s", std::string(8191, 's'), "d.", "d.s"});
  for (const auto& [key, entry] : model) ASSERT_TRUE(tree.Delete(key));
  EXPECT_EQ(tree.ApproximateMemoryUsage(), empty_memory);
}

struct BulkCase {
  const char* name;
  std::string alphabet;
  int max_length;
  int operations;
  int delete_percent;
};

// Random inserts and deletes inside a bulk load give the same answers as a
// model, during the load (Get, Delete, Size) and after it (walks too). The
// flat case makes the root wide, then deletes most keys, so a node without
// order also shrinks back to the sorted array and grows again.
TEST(SegmentTreeBulkLoadTest, MatchesAReferenceModel) {
  const std::vector<BulkCase> cases = {
      {"flat", "abcd!", 6, 20000, 20},
      {"dotted", "ab.-!", 7, 8000, 25},
      {"shrinking", "abcdef", 3, 6000, 90},
  };
  for (const BulkCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(99);
    auto random_text = [&](int max_length) {
      std::string text(std::uniform_int_distribution<int>(0, max_length)(rng), ' ');
      for (char& ch : text) {
        ch = c.alphabet[std::uniform_int_distribution<std::size_t>(0, c.alphabet.size() - 1)(rng)];
      }
      return text;
    };
    SegmentTree tree;
    std::map<std::string, IndexEntry> model;
    // A first half grown without a bulk load: the load then also takes over
    // tables that were ordered.
    for (int phase = 0; phase < 2; ++phase) {
      if (phase == 1) tree.BeginBulkLoad();
      for (int op = 0; op < c.operations / 2; ++op) {
        const std::string key = random_text(c.max_length);
        // The shrinking case grows first, then mostly deletes.
        const int delete_percent = phase == 0 && c.delete_percent > 50 ? 10 : c.delete_percent;
        if (std::uniform_int_distribution<int>(0, 99)(rng) >= delete_percent) {
          tree.Insert(key, Entry(op));
          model[key] = Entry(op);
        } else {
          ASSERT_EQ(tree.Delete(key), model.erase(key) == 1) << "\"" << key << "\"";
        }
        IndexEntry entry;
        const auto found = model.find(key);
        ASSERT_EQ(tree.Get(key, &entry), found != model.end()) << "\"" << key << "\"";
        ASSERT_EQ(tree.Size(), static_cast<int64_t>(model.size()));
      }
    }
    tree.EndBulkLoad();
    std::vector<std::string> prefixes;
    for (int i = 0; i < 30; ++i) prefixes.push_back(random_text(3));
    ExpectMatches(tree, model, prefixes);
    // Inserts after the load keep the order again.
    for (int op = 0; op < 500; ++op) {
      const std::string key = random_text(c.max_length);
      tree.Insert(key, Entry(op));
      model[key] = Entry(op);
    }
    ExpectMatches(tree, model, prefixes);
    for (const auto& [key, entry] : model) ASSERT_TRUE(tree.Delete(key));
    EXPECT_EQ(tree.ApproximateMemoryUsage(), SegmentTree().ApproximateMemoryUsage());
  }
}

// Enough children under one node for the sort to run on several threads,
// with segments that the first 16 bytes do not order: equal up to byte 16
// and beyond, and ones that differ only in trailing zero bytes.
TEST(SegmentTreeBulkLoadTest, ManyChildrenSortLikeBytes) {
  std::vector<std::string> keys;
  const std::string long_stem(20, 'p');
  for (int i = 0; i < 70000; ++i) {
    std::string number = std::to_string((i * 7919) % 70000);
    switch (i % 4) {
      case 0:
        keys.push_back(Concat({"user:", number}));
        break;
      case 1:
        keys.push_back(Concat({long_stem, number}));
        break;
      case 2:
        keys.push_back(Concat({"z", std::string(static_cast<std::size_t>(i % 24), '\0'), number}));
        break;
      default:
        keys.push_back(Concat({"q", std::string(static_cast<std::size_t>(i % 40), '\0')}));
        break;
    }
  }
  SegmentTree bulk;
  SegmentTree plain;
  std::map<std::string, IndexEntry> model;
  bulk.BeginBulkLoad();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    bulk.Insert(keys[i], Entry(static_cast<int64_t>(i)));
    plain.Insert(keys[i], Entry(static_cast<int64_t>(i)));
    model[keys[i]] = Entry(static_cast<int64_t>(i));
  }
  bulk.EndBulkLoad();
  ExpectMatches(bulk, model, {"q", "q\0", "user:6", long_stem, "z\0\0", "y"});
  EXPECT_TRUE(Walk(bulk, "") == Walk(plain, ""));
}

// A node with enough children that the sort cuts them into buckets of
// segment ranges, each sorted apart: the buckets must follow one another
// in order, also where their bounds fall among segments that share their
// first 16 bytes or differ only in trailing zero bytes.
TEST(SegmentTreeBulkLoadTest, ChildrenSortedInBucketsWalkLikeBytes) {
  const std::string stem(16, 's');
  std::vector<std::string> keys;
  for (int i = 0; i < 140000; ++i) {
    const std::string number = std::to_string((i * 7919) % 140000);
    switch (i % 3) {
      case 0:
        keys.push_back(Concat({"k", number}));
        break;
      case 1:
        keys.push_back(Concat({stem, number}));
        break;
      default:
        keys.push_back(Concat({"t", number, std::string(static_cast<std::size_t>(i % 5), '\0')}));
        break;
    }
  }
  SegmentTree bulk;
  SegmentTree plain;
  bulk.BeginBulkLoad();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    bulk.Insert(keys[i], Entry(static_cast<int64_t>(i)));
    plain.Insert(keys[i], Entry(static_cast<int64_t>(i)));
  }
  bulk.EndBulkLoad();
  EXPECT_EQ(bulk.Size(), plain.Size());
  EXPECT_TRUE(Walk(bulk, "") == Walk(plain, ""));
}

// A bulk load may hold inserts back to make them in batches; Get must see
// each one at once, the newest entry of a key winning, and Delete, Size and
// the walks after the load must agree. Size is read only now and then, so
// that batches fill up between the reads.
TEST(SegmentTreeBulkLoadTest, GetSeesEveryInsertOfTheLoadAtOnce) {
  SegmentTree tree;
  std::map<std::string, IndexEntry> model;
  std::mt19937_64 rng(5);
  auto random_key = [&]() {
    return Concat({"k", std::to_string(rng() % 300), rng() % 4 == 0 ? ".x" : ""});
  };
  tree.BeginBulkLoad();
  for (int op = 0; op < 6000; ++op) {
    const std::string key = random_key();
    const uint64_t roll = rng() % 100;
    if (roll < 80) {
      tree.Insert(key, Entry(op));
      model[key] = Entry(op);
    } else if (roll < 97) {
      ASSERT_EQ(tree.Delete(key), model.erase(key) == 1) << "\"" << key << "\"";
    } else {
      ASSERT_EQ(tree.Size(), static_cast<int64_t>(model.size()));
    }
    for (const std::string& probe : {key, random_key()}) {
      IndexEntry entry;
      const auto found = model.find(probe);
      ASSERT_EQ(tree.Get(probe, &entry), found != model.end()) << "\"" << probe << "\"";
      ASSERT_EQ(entry, found != model.end() ? found->second : IndexEntry());
    }
  }
  tree.EndBulkLoad();
  ExpectMatches(tree, model, {"k1", "k2.", "k"});
}

// GetBatch must answer each key exactly as Get does: stored and absent
// keys, inner nodes without an entry, empty segments, a wide root (hashed
// children) and, during a bulk load, inserts still held back.
TEST(SegmentTreeTest, GetBatchAnswersAsGetDoes) {
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "during a bulk load" : "outside a bulk load");
    SegmentTree tree;
    if (bulk) tree.BeginBulkLoad();
    std::vector<std::string> probes = {"", ".", "a.", "k7", "k7.x", "k7.y", "missing", "k7.x.z"};
    for (int i = 0; i < 3000; ++i) {
      const std::string key = Concat({"k", std::to_string(i), i % 5 == 0 ? ".x" : ""});
      tree.Insert(key, Entry(i));
      if (i % 97 == 0) probes.push_back(key);
      if (i % 89 == 0) probes.push_back(key + "?");
    }
    tree.Insert("", Entry(9000));
    tree.Insert("a.", Entry(9001));
    // The last inserts of a bulk load may still be held back here.
    std::vector<IndexEntry> entries(probes.size(), Entry(-1));
    std::unique_ptr<bool[]> found(new bool[probes.size()]);
    tree.GetBatch(probes.data(), probes.size(), entries.data(), found.get());
    for (std::size_t i = 0; i < probes.size(); ++i) {
      IndexEntry want;
      const bool stored = tree.Get(probes[i], &want);
      EXPECT_EQ(found[i], stored) << "\"" << probes[i] << "\"";
      EXPECT_EQ(entries[i], want) << "\"" << probes[i] << "\"";
    }
    if (bulk) tree.EndBulkLoad();
  }
}

// A batched write's two passes: ReserveInserts reports what each key held
// before the batch and where its lookup ended, and InsertBatch starts from
// there. Places are taken before any key of the batch is inserted, so they
// go stale in every way a batch allows: a key given twice, keys whose new
// nodes later keys of the batch run through (their places still name a
// node higher up), a node that turns from few children into the hashed
// form, and ordered blocks that split midway. Batches run one after
// another on one tree, with deletes between them, against a map.
TEST(SegmentTreeTest, BatchedInsertsFromTheirReservedPlacesMatchAMap) {
  std::vector<std::vector<std::string>> batches = {
      {"a.b.c", "a.b", "a.b.d", "a", "a.b.c", "a.b.c.e"},
      {"", "a.", "a..b", "a.b.c", "", "a.b.x", "a.b.x.y", "a.b.x"},
  };
  std::vector<std::string> wide;
  for (int i = 39; i >= 0; --i) wide.push_back(Concat({"m.c", std::to_string(i)}));
  wide.push_back("m");
  wide.push_back("m.c7.deep");
  batches.push_back(wide);
  // Hundreds of children in shuffled order: blocks fill and split; some
  // keys come twice, some are stored already.
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> flat;
    for (int i = 0; i < 700; ++i) {
      flat.push_back(Concat({"p", std::to_string(rng() % 1500)}));
      if (i % 100 == 0) flat.push_back(Concat({"p", std::to_string(i), ".q"}));
    }
    batches.push_back(flat);
  }
  const std::vector<std::string> deleted_after_batch[] = {
      {"a.b", "a.b.c.e"}, {"a.b.c", "a.b.d", "a.b.x.y"}, {"m.c5", "m.c7"}, {"p0.q", "p300.q"}, {"p0.q"}, {}};

  SegmentTree tree;
  std::map<std::string, IndexEntry> model;
  int64_t next = 1;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    SCOPED_TRACE(testing::Message() << "batch " << b);
    const std::vector<std::string>& batch = batches[b];
    const std::size_t n = batch.size();
    std::vector<std::string_view> keys(batch.begin(), batch.end());
    std::vector<IndexEntry> entries(n), current(n);
    std::vector<InsertPlace> places(n);
    std::unique_ptr<bool[]> stored(new bool[n]);
    for (IndexEntry& entry : entries) entry = Entry(next++);
    ASSERT_TRUE(tree.ReserveInserts(keys.data(), n, stored.get(), current.data(), places.data()));
    for (std::size_t i = 0; i < n; ++i) {
      const auto it = model.find(batch[i]);
      EXPECT_EQ(stored[i], it != model.end()) << batch[i];
      EXPECT_EQ(current[i], it != model.end() ? it->second : IndexEntry()) << batch[i];
    }
    ASSERT_EQ(tree.InsertBatch(keys.data(), entries.data(), n, places.data()), n);
    for (std::size_t i = 0; i < n; ++i) model[batch[i]] = entries[i];
    for (const std::string& key : deleted_after_batch[b]) {
      EXPECT_TRUE(tree.Delete(key)) << key;
      model.erase(key);
    }

    ASSERT_EQ(tree.Size(), static_cast<int64_t>(model.size()));
    std::vector<std::string> expected;
    for (const auto& [key, entry] : model) {
      expected.push_back(key);
      IndexEntry got;
      EXPECT_TRUE(tree.Get(key, &got)) << key;
      EXPECT_EQ(got, entry) << key;
    }
    std::sort(expected.begin(), expected.end(), WalkOrderLess);
    ASSERT_EQ(Walk(tree, ""), expected);
  }
}

// Inserts among many siblings start their search next to where recent
// inserts went: runs of ascending keys interleaved, a descending run, and
// runs whose deletes empty whole blocks of siblings between inserts (so
// the places remembered name blocks that moved) must all walk in byte
// order and be found.
TEST(SegmentTreeTest, SiblingsInsertedInRunsWalkInOrder) {
  struct Step {
    std::string key;
    bool remove;
  };
  std::vector<Step> interleaved, descending, with_deletes;
  for (int i = 0; i < 3000; ++i) {
    interleaved.push_back({Concat({"run", std::to_string(i % 4), ":", std::to_string(i / 4)}), false});
    descending.push_back({Concat({"d", std::to_string(100000 - i)}), false});
    with_deletes.push_back({Concat({"k", std::to_string(i)}), false});
    if (i % 600 == 599) {
      for (int j = i - 550; j < i - 50; ++j) with_deletes.push_back({Concat({"k", std::to_string(j)}), true});
    }
  }
  const std::pair<const char*, const std::vector<Step>*> cases[] = {
      {"interleaved ascending runs", &interleaved},
      {"a descending run", &descending},
      {"ascending runs with deletes between", &with_deletes},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    SegmentTree tree;
    std::set<std::string> model;
    for (const Step& step : *steps) {
      if (step.remove) {
        EXPECT_TRUE(tree.Delete(step.key)) << step.key;
        model.erase(step.key);
      } else {
        tree.Insert(step.key, Entry(1));
        model.insert(step.key);
      }
    }
    ASSERT_EQ(Walk(tree, ""), std::vector<std::string>(model.begin(), model.end()));
    for (const std::string& key : model) {
      IndexEntry entry;
      EXPECT_TRUE(tree.Get(key, &entry)) << key;
    }
  }
}

// ReserveInserts makes the nodes of a batch's new keys before the batch is
// written, without entries: until InsertBatch gives them theirs, lookups,
// walks and Size answer as before the reservation, and a batch given up in
// between leaves, after DropReservations, no node behind (every node's
// count of children is as before). The inserts then match the same keys
// inserted one by one.
TEST(SegmentTreeTest, ReservedKeysStayUnseenUntilInsertedAndDropWithoutATrace) {
  struct Case {
    const char* name;
    std::vector<std::string> stored;
    std::vector<std::string> batch;
  };
  std::vector<std::string> wide_stored, wide_batch;
  for (int i = 0; i < 40; ++i) {
    wide_stored.push_back(Concat({"w.c", std::to_string(i)}));
    wide_batch.push_back(Concat({"w.d", std::to_string(i)}));
  }
  wide_batch.push_back("w.c3");
  wide_batch.push_back("w.d3");
  const Case cases[] = {
      {"new flat keys, one given twice", {"x"}, {"a", "b", "a"}},
      {"beneath stored keys", {"a", "a.b"}, {"a.b.c.d", "a.x", "a.b"}},
      {"empty and dotted keys", {"q"}, {"", ".", "q..", "q", ".q."}},
      {"many siblings: the hashed form", wide_stored, wide_batch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentTree tree, one_by_one;
    int64_t next = 1;
    for (const std::string& key : c.stored) {
      tree.Insert(key, Entry(next));
      one_by_one.Insert(key, Entry(next++));
    }
    auto entries_of = [](const SegmentTree& t) {
      std::vector<std::pair<std::string, IndexEntry>> out;
      t.WalkPrefix("", [&](std::string_view key, const IndexEntry& entry) {
        out.emplace_back(std::string(key), entry);
        return true;
      });
      return out;
    };
    // How many children each node on the keys' paths has.
    auto children_of = [&](const SegmentTree& t) {
      std::vector<std::size_t> counts;
      std::vector<std::string> picks;
      for (const std::vector<std::string>* keys : {&c.stored, &c.batch}) {
        for (const std::string& key : *keys) {
          for (std::size_t dot = 0; dot != std::string::npos; dot = key.find('.', dot + 1)) {
            counts.push_back(t.SpreadWalk(std::string_view(key).substr(0, dot), true, 0, &picks));
            if (dot == key.size()) break;
          }
        }
      }
      return counts;
    };
    const auto before = entries_of(tree);
    const std::vector<std::size_t> children_before = children_of(tree);
    const std::size_t n = c.batch.size();
    std::vector<std::string_view> keys(c.batch.begin(), c.batch.end());
    std::vector<IndexEntry> current(n), entries(n);
    std::vector<InsertPlace> places(n);
    std::unique_ptr<bool[]> stored(new bool[n]);

    ASSERT_TRUE(tree.ReserveInserts(keys.data(), n, stored.get(), current.data(), places.data()));
    EXPECT_EQ(entries_of(tree), before);
    EXPECT_EQ(tree.Size(), static_cast<int64_t>(c.stored.size()));
    for (std::size_t i = 0; i < n; ++i) {
      IndexEntry want, got;
      const bool held = one_by_one.Get(keys[i], &want);
      EXPECT_EQ(stored[i], held) << keys[i];
      EXPECT_EQ(current[i], want) << keys[i];
      EXPECT_EQ(tree.Get(keys[i], &got), held) << keys[i];
    }
    tree.DropReservations(keys.data(), n);
    EXPECT_EQ(entries_of(tree), before);
    EXPECT_EQ(children_of(tree), children_before);

    ASSERT_TRUE(tree.ReserveInserts(keys.data(), n, stored.get(), current.data(), places.data()));
    for (std::size_t i = 0; i < n; ++i) {
      entries[i] = Entry(next++);
      one_by_one.Insert(keys[i], entries[i]);
    }
    ASSERT_EQ(tree.InsertBatch(keys.data(), entries.data(), n, places.data()), n);
    EXPECT_EQ(entries_of(tree), entries_of(one_by_one));
    EXPECT_EQ(children_of(tree), children_of(one_by_one));
    EXPECT_EQ(tree.Size(), one_by_one.Size());
  }
}

// Also for a tree whose owner holds the lock: its walk and Size, which take
// no lock, end the load or make the held-back inserts on the calling thread.
TEST(SegmentTreeBulkLoadTest, AWalkEndsTheLoad) {
  for (const TreeLocking locking : {TreeLocking::kSelf, TreeLocking::kCaller})
  for (bool keys_walk : {false, true}) {
    SCOPED_TRACE(locking == TreeLocking::kSelf ? "own lock" : "caller's lock");
    SegmentTree tree(locking);
    tree.BeginBulkLoad();
    for (int i = 99; i >= 0; --i) tree.Insert(std::to_string(i), Entry(i));
    // 100 is no multiple of the batch, so some inserts are still held back.
    EXPECT_EQ(tree.Size(), 100);
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) expected.push_back(std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE((keys_walk ? WalkKeys(tree, "") : Walk(tree, "")) == expected);
    // The load is over: later inserts are kept in order at once.
    tree.Insert("5x", Entry(1));
    expected.insert(std::upper_bound(expected.begin(), expected.end(), "5x"), "5x");
    EXPECT_TRUE(Walk(tree, "") == expected);
    tree.EndBulkLoad();  // Nothing left to end.
    EXPECT_TRUE(Walk(tree, "") == expected);
  }
}

// Two segments with the same 32-bit hash must still be told apart by their
// bytes, with order kept and without it.
TEST(SegmentTreeTest, SegmentsWithEqualHashesStayDistinct) {
  std::unordered_map<uint32_t, std::string> seen;
  std::string first;
  std::string second;
  for (int i = 0; first.empty(); ++i) {
    std::string segment = Concat({"c", std::to_string(i)});
    auto [it, inserted] = seen.emplace(HashBytes(segment), segment);
    if (!inserted) {
      first = it->second;
      second = segment;
    }
  }
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "plain");
    SegmentTree tree;
    if (bulk) tree.BeginBulkLoad();
    std::map<std::string, IndexEntry> model;
    for (int i = 0; i < 40; ++i) {  // Enough children for the hashed form.
      const std::string filler = Concat({"f", std::to_string(i)});
      tree.Insert(filler, Entry(i));
      model[filler] = Entry(i);
    }
    tree.Insert(first, Entry(100));
    tree.Insert(second, Entry(200));
    model[first] = Entry(100);
    model[second] = Entry(200);
    tree.EndBulkLoad();
    ExpectMatches(tree, model, {"c"});
    EXPECT_TRUE(tree.Delete(first));
    IndexEntry entry;
    EXPECT_FALSE(tree.Get(first, &entry));
    ASSERT_TRUE(tree.Get(second, &entry));
    EXPECT_EQ(entry, Entry(200));
  }
}

// Walks that start while another thread loads in bulk end the load and see
// ordered, complete rounds.
TEST(SegmentTreeConcurrencyTest, WalksDuringBulkLoadsSeeOrderedSiblings) {
  SegmentTree tree;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 40; ++round) {
      tree.BeginBulkLoad();
      for (int i = 0; i < 100; ++i) tree.Insert(Concat({"r", std::to_string(round * 100 + i)}), Entry(i));
      if (round % 2 == 0) tree.EndBulkLoad();
    }
    tree.EndBulkLoad();
    done.store(true);
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        std::vector<std::string> keys = r == 0 ? Walk(tree, "") : WalkKeys(tree, "r1");
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end()) == keys.end());
      }
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(Walk(tree, "").size(), 4000u);
}

// A tree past a few megabytes of nodes takes each new slab from a thread
// that made it ready ahead. Keys of 100-byte segments fill a slab every
// 13,000 keys or so; every key must keep its bytes and entry through all of
// them (a slab handed out twice, or still being written, would break
// some), and ThreadSanitizer watches the hand-over.
TEST(SegmentTreeConcurrencyTest, NodesOnSlabsMadeReadyAheadKeepTheirBytes) {
  SegmentTree tree;
  constexpr int kKeys = 120000;
  auto key_of = [](int i) {
    std::string key = "n" + std::to_string(i) + ".";
    key.append(100, static_cast<char>('a' + i % 26));
    return key;
  };
  for (int i = 0; i < kKeys; ++i) tree.Insert(key_of(i), Entry(i));
  ASSERT_EQ(tree.Size(), kKeys);
  for (int i = 0; i < kKeys; ++i) {
    IndexEntry entry;
    ASSERT_TRUE(tree.Get(key_of(i), &entry)) << key_of(i);
    ASSERT_EQ(entry, Entry(i)) << key_of(i);
  }
  int walked = 0;
  tree.WalkPrefix("", [&](std::string_view key, const IndexEntry& entry) {
    const int i = std::stoi(std::string(key.substr(1, key.find('.') - 1)));
    EXPECT_EQ(key, key_of(i));
    EXPECT_EQ(entry, Entry(i));
    ++walked;
    return true;
  });
  EXPECT_EQ(walked, kKeys);
}

TEST(SegmentTreeConcurrencyTest, ReadersSeeConsistentTreesWhileWritersChangeIt) {
  SegmentTree tree;
  constexpr int kStable = 200;
  for (int i = 0; i < kStable; ++i) tree.Insert("stable." + std::to_string(i), Entry(i));

  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int round = 0; round < 3000; ++round) {
        const std::string key = Concat({"w", std::to_string(w), ":", std::to_string(rng() % 100),
                                        ".", std::to_string(rng() % 4)});
        if (rng() % 3 == 0) {
          tree.Delete(key);
        } else {
          tree.Insert(key, Entry(round));
        }
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      // Every reader reads at least once, however quickly the writers end.
      do {
        IndexEntry entry;
        const int i = static_cast<int>(reads.load() % kStable);
        EXPECT_TRUE(tree.Get("stable." + std::to_string(i), &entry));
        EXPECT_EQ(entry, Entry(i));
        std::vector<std::string> keys = r == 0 ? Walk(tree, "") : WalkKeys(tree, "w1:");
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), WalkOrderLess));
        EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end()) == keys.end());
        if (r == 0) {
          EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                                  [](const std::string& k) { return k.starts_with("stable."); }),
                    kStable);
        }
        EXPECT_GE(tree.Size(), kStable);
        reads.fetch_add(1);
      } while (!done.load());
    });
  }
  for (int w = 0; w < 2; ++w) threads[w].join();
  done.store(true);
  for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
  EXPECT_GT(reads.load(), 0);
  int64_t walked = 0;
  tree.WalkPrefix("", [&](std::string_view, const IndexEntry&) { return ++walked, true; });
  EXPECT_EQ(walked, tree.Size());
}

// ---- Inserts prepared by ReserveInsert ----

using test::kSanitized;

// Caps the address space at what is mapped now and then takes every byte
// the allocator still has, so that any later allocation fails.
void ExhaustMemory() {
  std::size_t mapped = 0;
  {
    // Gone before the cap, so that its buffers are not freed after the
    // drain.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) << 10;
    }
  }
  const rlimit cap{mapped, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(20);
  // Largest first, so that big free stretches go in few calls; then every
  // small size on its own, since the allocator keeps per-thread caches of
  // freed blocks by exact size that requests of other sizes never see.
  // The blocks are chained through their first word, so that the compiler
  // cannot leave out allocations nobody uses.
  void* chain = nullptr;
  auto drain = [&chain](std::size_t size) {
    while (void* block = std::malloc(std::max(size, sizeof(void*)))) {
      std::memcpy(block, &chain, sizeof(chain));
      chain = block;
    }
  };
  for (std::size_t size = std::size_t{1} << 20; size > 2048; size /= 4) drain(size);
  for (std::size_t size = 2048; size > 0; size -= 8) drain(size);
  __asm__ volatile("" : : "r"(chain) : "memory");
}

// Whether an allocation of bytes succeeds now (the block is kept).
bool CanAllocate(std::size_t bytes) {
  void* block = std::malloc(bytes);
  __asm__ volatile("" : : "r"(block) : "memory");
  return block != nullptr;
}

// The number of flat keys after which the next one grows the root's hash
// table to more than min_capacity slots (the growth rule of
// db/segment_node.h, replayed).
int KeysBeforeGrowthPast(std::size_t min_capacity) {
  std::size_t capacity = 64;
  for (std::size_t count = 33;; ++count) {
    if ((count + 1) * 8 > capacity * 7) {
      capacity += capacity / 2;
      if (capacity > min_capacity) return static_cast<int>(count);
    }
  }
}

struct ReservedInsertCase {
  const char* name;
  std::function<void(SegmentTree&)> fill;
  std::string key;
};

std::vector<ReservedInsertCase> ReservedInsertCases() {
  auto children = [](std::string parent, int n) {
    return [parent, n](SegmentTree& tree) {
      for (int i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "c%04d", i);
        tree.Insert(parent + "." + name, Entry(i + 1));
      }
    };
  };
  return {
      {"SingleBecomesSmall", children("s", 1), "s.b"},
      {"SmallGrows", children("r", 4), "r.c0004"},
      {"SmallBecomesHashed", children("m", 32), "m.c0031x"},
      // 1024 ascending children fill four blocks; one between them splits one.
      {"OrderedBlockSplits", children("p", 1024), "p.c0500x"},
      {"HashTableGrows",
       [](SegmentTree& tree) {
         for (int i = 0; i < KeysBeforeGrowthPast(100000); ++i) tree.Insert("k" + std::to_string(i), Entry(i + 1));
       },
       "k-next"},
      {"ManyNewSegments", children("d", 1), "d" + std::string(200, '.') + "leaf"},
      {"LongSegment", children("l", 1), "l." + std::string(3000, 'x')},
  };
}

void PrintTo(const ReservedInsertCase& c, std::ostream* os) { *os << c.name; }

class ReservedInsertTest : public testing::TestWithParam<ReservedInsertCase> {};

// Runs body in a forked child and expects it to return 0; any other number
// names the failure in outcomes (its index), and a number past them means
// the child could not cap its memory.
void ExpectChildSucceeds(const std::function<int()>& body,
                         std::initializer_list<const char*> outcomes) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(body());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code, 0) << (code > 0 && static_cast<std::size_t>(code) <= outcomes.size()
                             ? outcomes.begin()[code - 1]
                             : "the child failed to cap its memory");
}

// After ReserveInsert, Insert takes no memory: run in a child whose memory
// is exhausted (address space capped, the allocator drained), it must
// neither throw nor lose a key. Without the reservation each of these
// inserts needs a fresh block: a table, an array, a node or a slab.
TEST_P(ReservedInsertTest, InsertNeedsNoMemoryOnceReserved) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space beyond any cap";
  const ReservedInsertCase& c = GetParam();
  ExpectChildSucceeds(
      [&] {
        SegmentTree tree;
        c.fill(tree);
        const int64_t size = tree.Size();
        if (!tree.ReserveInsert(c.key)) return 1;
        ExhaustMemory();
        if (CanAllocate(64)) return 4;
        try {
          tree.Insert(c.key, Entry(77));
        } catch (const std::bad_alloc&) {
          return 2;
        }
        IndexEntry entry;
        if (!tree.Get(c.key, &entry) || !(entry == Entry(77)) || tree.Size() != size + 1) return 3;
        // Memory is still exhausted: the insert took only what was reserved.
        if (CanAllocate(64)) return 5;
        return 0;
      },
      {"ReserveInsert failed with memory to spare", "the reserved Insert ran out of memory",
       "the key is not there after the reserved Insert", "memory was not exhausted",
       "memory appeared during the insert"});
}

// Without a reservation, an Insert that runs out of memory throws and may
// leave the key's node behind without its entry; once memory is back, the
// same Insert must give a key that lookups and walks both see. (A shape
// whose insert still finds memory in a block it holds simply succeeds.)
TEST_P(ReservedInsertTest, InsertThatRanOutOfMemoryLeavesLookupsAndWalksAgreeing) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space beyond any cap";
  const ReservedInsertCase& c = GetParam();
  ExpectChildSucceeds(
      [&] {
        SegmentTree tree;
        c.fill(tree);
        const int64_t size = tree.Size();
        ExhaustMemory();
        bool threw = false;
        try {
          tree.Insert(c.key, Entry(77));
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        const rlimit uncapped{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &uncapped) != 0) return 20;
        if (tree.Size() != size + (threw ? 0 : 1)) return 1;
        tree.Insert(c.key, Entry(78));
        IndexEntry entry;
        if (!tree.Get(c.key, &entry) || !(entry == Entry(78)) || tree.Size() != size + 1) return 2;
        std::vector<std::string> walked = Walk(tree, "");
        if (static_cast<int64_t>(walked.size()) != tree.Size()) return 3;
        if (std::find(walked.begin(), walked.end(), c.key) == walked.end()) return 4;
        if (!std::is_sorted(walked.begin(), walked.end(), WalkOrderLess)) return 5;
        return 0;
      },
      {"the key count is not the inserts made", "the key is not there after the second Insert",
       "the walk does not give every key", "the walk misses the key", "the walk is out of order"});
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReservedInsertTest, testing::ValuesIn(ReservedInsertCases()),
                         [](const testing::TestParamInfo<ReservedInsertCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace db
