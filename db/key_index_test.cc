#include "db/key_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/frozen_keys.h"
#include "db/segment_tree.h"

namespace db {
namespace {

using namespace std::string_literals;

// The keys of tree, frozen; the bytes stay alive as long as the index
// made over them.
std::unique_ptr<KeyIndex> IndexOver(const SegmentTree& tree, TreeLocking locking) {
  auto bytes = std::make_shared<std::string>();
  FrozenKeysBuilder builder(bytes.get(), static_cast<std::size_t>(tree.Size()));
  tree.WalkPrefix("", [&](std::string_view key, const IndexEntry& entry) {
    builder.Add(key, entry);
    return true;
  });
  EXPECT_TRUE(builder.Finish());
  FrozenKeys base;
  EXPECT_TRUE(FrozenKeys::Open(*bytes, &base));
  return std::make_unique<KeyIndex>(locking, base, bytes);
}

template <typename Index>
std::vector<std::pair<std::string, IndexEntry>> Walked(const Index& index, std::string_view prefix,
                                                       bool key_prefix, std::size_t stop_after) {
  std::vector<std::pair<std::string, IndexEntry>> out;
  auto visit = [&](std::string_view key, const IndexEntry& entry) {
    out.emplace_back(std::string(key), entry);
    return out.size() < stop_after;
  };
  if (key_prefix) {
    index.WalkKeysWithPrefix(prefix, visit);
  } else {
    index.WalkPrefix(prefix, visit);
  }
  return out;
}

// The walk Walked(index, prefix, key_prefix) gives, cut into at most
// max_pieces pieces (none under min_keys keys) and walked one piece after
// the other; false when the index does not cut it.
bool WalkedInPieces(const KeyIndex& index, std::string_view prefix, bool key_prefix,
                    std::size_t min_keys, std::size_t max_pieces,
                    std::vector<std::pair<std::string, IndexEntry>>* out) {
  KeyIndex::WalkCuts cuts;
  if (!index.CutWalk(prefix, !key_prefix, min_keys, max_pieces, &cuts)) return false;
  EXPECT_LE(cuts.pieces(), max_pieces);
  for (std::size_t piece = 0; piece < cuts.pieces(); ++piece) {
    index.WalkPiece(cuts, piece, [&](std::string_view key, const IndexEntry& entry) {
      out->emplace_back(std::string(key), entry);
      return true;
    });
  }
  return true;
}

// Keys over a small universe, so that histories overwrite and delete:
// dotted, empty, with empty segments, prefixes of one another, bytes
// around ".", and a few long ones.
class Keys {
 public:
  explicit Keys(std::mt19937* rng) : rng_(rng) {
    static const char* const kSegments[] = {"", "a", "b", "ab", "a!", "a-", "z", "\x01"};
    for (int i = 0; i < 160; ++i) {
      std::string key;
      for (uint32_t n = 1 + (*rng)() % 4; n > 0; --n) {
        if (!key.empty() || (*rng)() % 4 == 0) key.push_back('.');
        key += kSegments[(*rng)() % std::size(kSegments)];
      }
      universe_.push_back(key);
    }
    universe_.push_back("");
    universe_.push_back(std::string(300, 'k') + ".tail");
    universe_.push_back(std::string(300, 'k'));
  }
  const std::string& Any() { return universe_[(*rng_)() % universe_.size()]; }
  const std::vector<std::string>& All() const { return universe_; }

 private:
  std::mt19937* rng_;
  std::vector<std::string> universe_;
};

// Checks every read of index against reference.
void ExpectSameReads(const KeyIndex& index, const SegmentTree& reference, const Keys& keys) {
  ASSERT_EQ(index.Size(), reference.Size());
  for (const std::string& key : keys.All()) {
    IndexEntry got, want;
    ASSERT_EQ(index.Get(key, &got), reference.Get(key, &want)) << key;
    EXPECT_EQ(got, want) << key;
  }
  const std::size_t n = keys.All().size();
  std::vector<IndexEntry> entries(n), want_entries(n);
  std::unique_ptr<bool[]> f(new bool[n]), wf(new bool[n]);
  index.GetBatch(keys.All().data(), n, entries.data(), f.get());
  reference.GetBatch(keys.All().data(), n, want_entries.data(), wf.get());
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(f[i], wf[i]) << keys.All()[i];
    if (f[i]) {
      EXPECT_EQ(entries[i], want_entries[i]) << keys.All()[i];
    }
  }
  const std::string prefixes[] = {"",   "a",  "a.", "a.b", ".a",  "..",  ".",
                                  "a!", "a-", "ab", "z.",  "kkk", "a..", "\x01"};
  for (const std::string& prefix : prefixes) {
    for (bool key_prefix : {false, true}) {
      for (std::size_t stop : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 30}) {
        ASSERT_EQ(Walked(index, prefix, key_prefix, stop),
                  Walked(reference, prefix, key_prefix, stop))
            << "prefix \"" << prefix << "\" " << (key_prefix ? "keys" : "subtree") << " stop "
            << stop;
      }
      // Cut into pieces (by the owner of the lock only), however short.
      for (std::size_t pieces : {2, 3, 9}) {
        std::vector<std::pair<std::string, IndexEntry>> in_pieces;
        if (!WalkedInPieces(index, prefix, key_prefix, 0, pieces, &in_pieces)) continue;
        ASSERT_EQ(in_pieces, Walked(reference, prefix, key_prefix, std::size_t{1} << 30))
            << "prefix \"" << prefix << "\" " << (key_prefix ? "keys" : "subtree") << " in "
            << pieces << " pieces";
      }
    }
  }
}

// Applies the same random history to a reference tree and to a KeyIndex
// whose base is the reference as it stood at a random point, and compares
// every read as it goes.
void RunHistory(uint32_t seed, TreeLocking locking) {
  std::mt19937 rng(seed);
  Keys keys(&rng);
  SegmentTree reference;
  const int ops = 1200;
  const int frozen_at = static_cast<int>(rng() % ops);
  std::unique_ptr<KeyIndex> index;
  int64_t next_offset = 1;
  auto next_entry = [&] { return IndexEntry{next_offset++, rng() % 1000}; };
  for (int op = 0; op < ops; ++op) {
    if (op == frozen_at) {
      index = IndexOver(reference, locking);
      ASSERT_EQ(index->BaseSize(), static_cast<std::size_t>(reference.Size()));
      ExpectSameReads(*index, reference, keys);
    }
    auto apply = [&](auto&& change) {
      change(reference);
      if (index) change(*index);
    };
    switch (rng() % 8) {
      case 0:
      case 1: {
        const std::string& key = keys.Any();
        const IndexEntry entry = next_entry();
        apply([&](auto& t) { t.Insert(key, entry); });
        break;
      }
      case 2: {
        const std::string& key = keys.Any();
        bool want = reference.Delete(key);
        if (index) {
          ASSERT_EQ(index->Delete(key), want) << key;
        }
        break;
      }
      case 3: {
        // A reserved insert, as a writer makes it.
        const std::string& key = keys.Any();
        const IndexEntry entry = next_entry();
        if (index && index->InsertAllocatesNothing(key)) {
          IndexEntry stored;
          ASSERT_TRUE(reference.Get(key, &stored)) << key;
        }
        ASSERT_TRUE(reference.ReserveInsert(key));
        if (index) {
          ASSERT_TRUE(index->ReserveInsert(key));
        }
        apply([&](auto& t) { t.Insert(key, entry); });
        break;
      }
      case 4:
      case 5: {
        // A batch of puts, some keys repeated, inserted from the places
        // their reservation found.
        const std::size_t n = 1 + rng() % 12;
        std::vector<std::string_view> batch(n);
        std::vector<IndexEntry> entries(n);
        for (std::size_t i = 0; i < n; ++i) {
          batch[i] = keys.Any();
          entries[i] = next_entry();
        }
        std::unique_ptr<bool[]> stored(new bool[n]), want_stored(new bool[n]);
        std::vector<IndexEntry> current(n), want_current(n);
        std::vector<InsertPlace> places(n), want_places(n);
        if (index && rng() % 8 == 0) {
          // A batch given up after its reservation: unseen meanwhile, and
          // nothing of it left once its nodes are taken back.
          ASSERT_TRUE(
              index->ReserveInserts(batch.data(), n, stored.get(), current.data(), places.data()));
          ExpectSameReads(*index, reference, keys);
          index->DropReservations(batch.data(), n);
          break;
        }
        ASSERT_TRUE(reference.ReserveInserts(batch.data(), n, want_stored.get(),
                                             want_current.data(), want_places.data()));
        if (index) {
          ASSERT_TRUE(
              index->ReserveInserts(batch.data(), n, stored.get(), current.data(), places.data()));
          for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(stored[i], want_stored[i]) << batch[i];
            EXPECT_EQ(current[i], want_current[i]) << batch[i];
          }
          ASSERT_EQ(index->InsertBatch(batch.data(), entries.data(), n, places.data()), n);
        }
        ASSERT_EQ(reference.InsertBatch(batch.data(), entries.data(), n, want_places.data()), n);
        break;
      }
      case 6: {
        // A bulk load of a few inserts and deletes, with lookups in it.
        apply([](auto& t) { t.BeginBulkLoad(); });
        for (int i = 0; i < 40; ++i) {
          const std::string& key = keys.Any();
          if (rng() % 3 == 0) {
            const bool want = reference.Delete(key);
            if (index) {
              ASSERT_EQ(index->Delete(key), want);
            }
          } else {
            const IndexEntry entry = next_entry();
            apply([&](auto& t) { t.Insert(key, entry); });
          }
          IndexEntry got, want;
          if (index) {
            ASSERT_EQ(index->Get(key, &got), reference.Get(key, &want));
            EXPECT_EQ(got, want);
          }
        }
        apply([](auto& t) { t.EndBulkLoad(); });
        break;
      }
      default:
        if (index && rng() % 40 == 0) ExpectSameReads(*index, reference, keys);
    }
  }
  if (!index) index = IndexOver(reference, locking);
  ExpectSameReads(*index, reference, keys);
}

TEST(KeyIndexTest, RandomHistoriesOverABaseReadAsOneTree) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunHistory(seed, seed % 2 ? TreeLocking::kCaller : TreeLocking::kSelf);
    if (HasFatalFailure()) return;
  }
}

TEST(KeyIndexTest, EmptyBaseIsThePlainTree) {
  std::mt19937 rng(7);
  Keys keys(&rng);
  KeyIndex index;
  SegmentTree reference;
  for (int i = 0; i < 500; ++i) {
    const std::string& key = keys.Any();
    if (i % 4 == 3) {
      ASSERT_EQ(index.Delete(key), reference.Delete(key));
    } else {
      index.Insert(key, IndexEntry{i, static_cast<uint64_t>(i)});
      reference.Insert(key, IndexEntry{i, static_cast<uint64_t>(i)});
    }
  }
  ExpectSameReads(index, reference, keys);
}

// Walks cut into pieces over trees whose nodes have many children (kept in
// ordered blocks), with and without a base beneath new, rewritten, deleted
// and dotted keys: the pieces in order are the whole walk, however many
// pieces are asked for; a walk beneath one child, a short one, and any walk
// of an index that takes its own lock are not cut.
TEST(KeyIndexTest, WalksInPiecesVisitTheWholeWalk) {
  char key[32];
  SegmentTree reference(TreeLocking::kCaller);
  KeyIndex flat(TreeLocking::kCaller);  // no base
  uint64_t commit = 0;
  auto put = [&](const std::string& k) {
    const IndexEntry entry{static_cast<int64_t>(++commit), commit};
    reference.Insert(k, entry);
    flat.Insert(k, entry);
  };
  auto erase = [&](const std::string& k) {
    reference.Delete(k);
    flat.Delete(k);
  };
  put("d");
  for (int i = 0; i < 3000; ++i) {
    std::snprintf(key, sizeof(key), "k:%05d", i);
    put(key);
    if (i % 7 == 0) put(std::string(key) + ".sub");
    if (i % 11 == 0) put(std::string(key) + "!");
    if (i < 2000) {
      std::snprintf(key, sizeof(key), "d.%04d", i);
      put(key);
      if (i % 3 == 0) put(std::string(key) + ".x.y");
    }
  }
  for (int i = 0; i < 200; ++i) put("one.only." + std::to_string(i));
  std::unique_ptr<KeyIndex> based = IndexOver(reference, TreeLocking::kCaller);
  // Changes over the base: keys after and between the base's, rewritten
  // and deleted base keys, new keys beneath base keys.
  for (int i = 0; i < 4000; ++i) {
    std::snprintf(key, sizeof(key), "k:%05d", i);
    const std::string k = key;
    std::vector<std::string> puts, erases;
    if (i >= 3000 || i % 5 == 0) puts.push_back(k);
    if (i % 13 == 0) puts.push_back(k + "#");
    if (i % 17 == 0) erases.push_back(k);
    if (i % 19 == 0) puts.push_back(k + ".new");
    if (i < 2000 && i % 23 == 0) {
      std::snprintf(key, sizeof(key), "d.%04d", i);
      erases.push_back(key);
      puts.push_back(std::string(key) + ".x.z");
    }
    for (const std::string& p : puts) {
      put(p);
      const IndexEntry entry{static_cast<int64_t>(commit), commit};
      based->Insert(p, entry);
    }
    for (const std::string& e : erases) {
      erase(e);
      based->Delete(e);
    }
  }
  const struct {
    const char* prefix;
    bool key_prefix;
    bool cut;  // with the default figures
  } cases[] = {
      {"", false, true},     {"k", true, true},       {"k:01", true, true},
      {"d.", true, true},    {"d", false, true},      {"d.1", true, true},
      {"one", false, false}, {"k:0001", true, false}, {"zzz", true, false},
  };
  for (const KeyIndex* index : {&flat, based.get()}) {
    for (const auto& c : cases) {
      const auto whole = Walked(reference, c.prefix, c.key_prefix, std::size_t{1} << 30);
      for (std::size_t pieces : {2, 5, 64}) {
        SCOPED_TRACE(testing::Message() << (index == &flat ? "no base" : "base") << ", prefix \""
                                        << c.prefix << "\" in " << pieces << " pieces");
        std::vector<std::pair<std::string, IndexEntry>> in_pieces;
        ASSERT_EQ(WalkedInPieces(*index, c.prefix, c.key_prefix, 100, pieces, &in_pieces), c.cut);
        if (c.cut) {
          ASSERT_EQ(in_pieces, whole);
        }
      }
    }
  }
  KeyIndex self_locked(TreeLocking::kSelf);
  for (int i = 0; i < 1000; ++i) self_locked.Insert("k" + std::to_string(i), IndexEntry{i, 1});
  KeyIndex::WalkCuts cuts;
  EXPECT_FALSE(self_locked.CutWalk("", true, 0, 64, &cuts));
}

// A thread that walks one prefix over several indexes in turn, as over an
// index replaced by a compaction, and both ways, gets each index's own
// keys: where a base's run starts depends on the base and on the way.
TEST(KeyIndexTest, WalksOfOnePrefixOverDifferentBasesFindEachBasesRun) {
  SegmentTree few, many;
  for (const char* k : {"a", "p1", "p2"}) few.Insert(k, IndexEntry{1, 1});
  for (const char* k : {"a", "b", "c", "p", "p.x", "p3", "q"}) many.Insert(k, IndexEntry{2, 2});
  std::unique_ptr<KeyIndex> indexes[] = {IndexOver(few, TreeLocking::kCaller),
                                         IndexOver(many, TreeLocking::kCaller)};
  const SegmentTree* trees[] = {&few, &many};
  const struct {
    int index;
    bool key_prefix;
  } walks[] = {{0, true}, {1, true}, {1, false}, {0, false}, {0, true}, {1, false}};
  for (const auto& w : walks) {
    ASSERT_EQ(Walked(*indexes[w.index], "p", w.key_prefix, 100),
              Walked(*trees[w.index], "p", w.key_prefix, 100))
        << w.index << (w.key_prefix ? " keys" : " subtree");
  }
}

TEST(KeyIndexTest, WalkHandsBaseEntriesAheadBeforeVisitingThem) {
  SegmentTree tree;
  for (int i = 0; i < 100; ++i) tree.Insert("k" + std::to_string(1000 + i), IndexEntry{i, 0});
  std::unique_ptr<KeyIndex> index = IndexOver(tree, TreeLocking::kCaller);
  index->Delete("k1050");
  std::vector<int64_t> ahead, visited;
  const AheadCallback hint = [&](const IndexEntry& e) { ahead.push_back(e.ValueOffset); };
  index->WalkPrefix(
      "",
      [&](std::string_view, const IndexEntry& e) {
        visited.push_back(e.ValueOffset);
        // Every entry was handed ahead before its visit.
        EXPECT_NE(std::find(ahead.begin(), ahead.end(), e.ValueOffset), ahead.end());
        return true;
      },
      &hint);
  EXPECT_EQ(visited.size(), 99u);
  EXPECT_EQ(std::find(ahead.begin(), ahead.end(), 50), ahead.end());  // the deleted key's
}

TEST(KeyIndexConcurrencyTest, ReadersOverABaseWhileAWriterChangesIt) {
  // kSelf over a base: readers and one writer on the index's own lock.
  SegmentTree tree;
  for (int i = 0; i < 2000; ++i) tree.Insert("k." + std::to_string(i), IndexEntry{i, 1});
  std::unique_ptr<KeyIndex> index = IndexOver(tree, TreeLocking::kSelf);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        int64_t walked = 0;
        index->WalkPrefix("k", [&](std::string_view, const IndexEntry&) {
          ++walked;
          return true;
        });
        // Each key is either in the base or rewritten: never lost.
        EXPECT_EQ(walked, 2000);
        IndexEntry e;
        EXPECT_TRUE(index->Get("k.7", &e));
      }
    });
  }
  for (int round = 0; round < 4; ++round) {
    index->BeginBulkLoad();
    for (int i = 0; i < 2000; i += 3) index->Insert("k." + std::to_string(i), IndexEntry{i, 2});
    index->EndBulkLoad();
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(index->Size(), 2000);
}

}  // namespace
}  // namespace db
