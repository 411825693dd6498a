/*
 * Checks FrozenKeys against SegmentTree as the reference: the same keys go into a tree, Freeze
 * writes them out in the tree's walk order, and lookups and selections on the frozen bytes must
 * give what the tree gives. Further tests cover the empty index, headers that contradict the
 * length of the bytes, a builder given the wrong number of keys, and the fixed values of
 * HashBytes.
 */
#include "db/frozen_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "db/segment_tree.h"
#include "util/hash.h"

namespace db {
namespace {

using namespace std::string_literals;

// Keys where byte order and walk order part: "." against bytes below it
// ("!", "-", "\0"), empty segments, a key against the keys it begins, many
// dots.
std::vector<std::string> TrickyKeys() {
  // The s suffix keeps embedded zero bytes: "a\0"s is two bytes long, where a plain literal would
  // become just "a".
  std::vector<std::string> keys = {
      ""s,      "a"s,   "a."s, "a..b"s, "a.z"s,    "a!x"s,           "a-c"s,   "a\0"s,
      "a\0.b"s, "."s,   ".."s, ".a"s,   "ab"s,     "a.b"s,           "a.b."s,  "a.b.c"s,
      "a.b!"s,  "a.!"s, "b"s,  "\xff"s, "a.\xff"s, "a.b.c.d.e.f.g"s, "a...."s, "z.."s};
  keys.push_back(std::string(1000, '.'));
  // This key and the next share their first 1000 bytes, so only the rule that a key comes before
  // the keys it begins orders them.
  keys.push_back("a" + std::string(999, '.') + "b");
  keys.push_back("a" + std::string(999, '.'));
  return keys;
}

// Keys of a few segments over bytes around ".", at random.
std::vector<std::string> RandomKeys(uint32_t seed, int n) {
  // "." is listed twice, so about one byte in five is a dot. The array has no terminating zero, so
  // sizeof counts exactly the ten choices.
  static const char kBytes[] = {'.', '.', 'a', 'b', '!', '-', '\0', '/', '\x7f', '\xfe'};
  std::mt19937 rng(seed);
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    std::string key;
    // The length is drawn once, from 0 to 6, so empty and repeated keys can occur.
    for (uint32_t len = rng() % 7; len > 0; --len) key.push_back(kBytes[rng() % sizeof(kBytes)]);
    keys.push_back(key);
  }
  return keys;
}

// keys points into bytes, so bytes must not be changed or moved once Freeze has filled both.
struct Frozen {
  std::string bytes;
  FrozenKeys keys;
};

// The keys of tree, in its walk order, frozen.
void Freeze(const SegmentTree& tree, Frozen* out) {
  // The count comes from the tree rather than from the list of inserted keys, which may hold
  // duplicates; Finish fails unless it equals the number of Add calls.
  FrozenKeysBuilder builder(&out->bytes, static_cast<std::size_t>(tree.Size()));
  tree.WalkPrefix("", [&](std::string_view key, const IndexEntry& entry) {
    builder.Add(key, entry);
    return true;
  });
  ASSERT_TRUE(builder.Finish());
  // Opened only after Finish, since appending may move the string's buffer.
  ASSERT_TRUE(FrozenKeys::Open(out->bytes, &out->keys));
}

// The keys of the run sel selects, up to the first key it does not.
std::vector<std::string> Selected(const FrozenKeys& keys, const FrozenKeys::Selection& sel) {
  std::vector<std::string> out;
  // Stops at the first key that does not hold instead of filtering them all, so a selection that
  // was not one contiguous run would come out short and fail the comparison.
  for (std::size_t i = sel.first; i < keys.size() && sel.Holds(keys.key(i)); ++i) {
    out.emplace_back(keys.key(i));
  }
  return out;
}

TEST(FrozenKeysTest, WalkOrderIsByteOrderWithDotLowestAndSelectionsMatchTheTreesWalks) {
  std::vector<std::vector<std::string>> sets = {TrickyKeys()};
  for (uint32_t seed = 1; seed <= 20; ++seed) sets.push_back(RandomKeys(seed, 60));
  // SelectSubtree drops empty segments, so ".a.b", "a..b" and "a.b." all become the stem "a.b",
  // while SelectPrefix takes their bytes literally. No set has a key under "q.r".
  const std::vector<std::string> prefixes = {
      ""s,   "a"s, "a."s, "a.b"s,  ".a.b"s, "a..b"s, "a.b."s, "."s,  ".."s,  "a!"s, "a\0"s,
      "a-"s, "b"s, "z"s,  "\xff"s, "a.."s,  "!"s,    "a.!"s,  "ab"s, "q.r"s, "\0"s, "a...."s};
  for (std::size_t s = 0; s < sets.size(); ++s) {
    SCOPED_TRACE("set " + std::to_string(s));
    SegmentTree tree;
    for (std::size_t i = 0; i < sets[s].size(); ++i) {
      tree.Insert(sets[s][i], IndexEntry{static_cast<int64_t>(i), i * 3});
    }
    std::vector<std::string> walked;
    tree.WalkPrefix("", [&](std::string_view key, const IndexEntry&) {
      walked.emplace_back(key);
      return true;
    });
    std::vector<std::string> sorted = walked;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
      return CompareWalkOrder(a, b) < 0;
    });
    // Fatal, because the binary searches behind the selections below rely on this order.
    ASSERT_EQ(sorted, walked);

    Frozen frozen;
    Freeze(tree, &frozen);
    const FrozenKeys& keys = frozen.keys;
    ASSERT_EQ(keys.size(), walked.size());
    for (const std::string& prefix : prefixes) {
      SCOPED_TRACE("prefix \"" + prefix + "\"");
      std::vector<std::string> subtree, with_prefix;
      tree.WalkPrefix(prefix, [&](std::string_view key, const IndexEntry&) {
        subtree.emplace_back(key);
        return true;
      });
      tree.WalkKeysWithPrefix(prefix, [&](std::string_view key, const IndexEntry&) {
        with_prefix.emplace_back(key);
        return true;
      });
      EXPECT_EQ(Selected(keys, keys.SelectSubtree(prefix)), subtree);
      EXPECT_EQ(Selected(keys, keys.SelectPrefix(prefix)), with_prefix);
    }
    // Every stored key is found with its own entry, and no other key is.
    for (std::size_t i = 0; i < sets[s].size(); ++i) {
      std::size_t at = 0;
      ASSERT_TRUE(keys.Find(sets[s][i], &at)) << sets[s][i];
      IndexEntry want;
      // The expected entry is asked of the tree, not computed from i, because a repeated key was
      // inserted with several values of i.
      ASSERT_TRUE(tree.Get(sets[s][i], &want));
      EXPECT_EQ(keys.entry(at), want);
      EXPECT_EQ(keys.key(at), sets[s][i]);
    }
    // The prefixes serve as lookups too, some stored and some not: "a.b" is in the first set,
    // "q.r" in none.
    for (const std::string& prefix : prefixes) {
      std::size_t at = 0;
      IndexEntry entry;
      EXPECT_EQ(keys.Find(prefix, &at), tree.Get(prefix, &entry)) << prefix;
    }
  }
}

TEST(FrozenKeysTest, EmptyIndexFindsAndSelectsNothing) {
  std::string bytes;
  // With no keys there are no slots either, so the bytes are the 32-byte header alone.
  ASSERT_TRUE(FrozenKeysBuilder(&bytes, 0).Finish());
  FrozenKeys keys;
  ASSERT_TRUE(FrozenKeys::Open(bytes, &keys));
  std::size_t at = 0;
  EXPECT_FALSE(keys.Find("", &at));
  EXPECT_TRUE(Selected(keys, keys.SelectSubtree("")).empty());
  EXPECT_TRUE(Selected(keys, keys.SelectPrefix("a")).empty());
}

TEST(FrozenKeysTest, BytesThatDoNotAddUpAreRefused) {
  SegmentTree tree;
  for (const std::string& key : TrickyKeys()) tree.Insert(key, IndexEntry{1, 2});
  Frozen frozen;
  Freeze(tree, &frozen);
  const std::string& good = frozen.bytes;
  // Overwrites one 8-byte little-endian header field: the key count at 0, the length of the key
  // bytes at 8, the slot count at 16.
  auto with_field = [&good](std::size_t at, uint64_t v) {
    std::string bytes = good;
    for (int b = 0; b < 8; ++b) bytes[at + b] = static_cast<char>(v >> (8 * b));
    return bytes;
  };
  const uint64_t n = TrickyKeys().size();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The 27 keys give 27 + 13 + 1 = 41 slots. A count of 28 keys or 81 slots passes the separate
  // bounds and fails only when the sizes are summed, whereas the huge count is refused before it
  // is multiplied by kEntrySize, which would overflow.
  const Case cases[] = {
      {"cut", good.substr(0, good.size() - 8)},
      {"longer", good + std::string(8, '\0')},
      {"shorter than a header", good.substr(0, 16)},
      {"more keys than entries", with_field(0, n + 1)},
      {"huge key count", with_field(0, ~uint64_t{0} / 2)},
      {"key bytes past the end", with_field(8, good.size())},
      {"more slots than the bytes hold", with_field(16, 3 * n)},
      {"no more slots than keys", with_field(16, n)},
  };
  for (const Case& c : cases) {
    FrozenKeys keys;
    EXPECT_FALSE(FrozenKeys::Open(c.bytes, &keys)) << c.name;
  }
}

TEST(FrozenKeysTest, BuilderGivenAnotherCountOfKeysFails) {
  // One key too few leaves the builder's tally at 1. With three, the last Add stores nothing but
  // is still counted, so Finish compares 3 with 2.
  for (std::size_t added : {1, 3}) {
    std::string bytes;
    FrozenKeysBuilder builder(&bytes, 2);
    for (std::size_t i = 0; i < added; ++i) builder.Add("k" + std::to_string(i), IndexEntry{1, 1});
    EXPECT_FALSE(builder.Finish()) << added;
  }
}

TEST(FrozenKeysTest, DirectoryHashIsFixed) {
  // The hash slots of checkpoints written before stay where lookups search
  // them only while HashBytes gives what it gave when they were written.
  const struct {
    const char* key;
    uint32_t hash;
  } kKnown[] = {{"", 2532032023u},
                {"a", 3821524525u},
                {"a.b.c", 2023276126u},
                {"user:000000123456", 2211593135u}};
  // A key's home slot is hash * slots / 2^32: in a table of 41 slots "a" starts at slot 36. A
  // mismatch therefore means the stored format has changed, which new numbers in the table would
  // only hide.
  for (const auto& k : kKnown) EXPECT_EQ(HashBytes(k.key), k.hash) << k.key;
}

}  // namespace
}  // namespace db
