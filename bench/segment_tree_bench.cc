// Key index costs on the console's sample keys (flat keys such as
// "user:123", which all hang under the root). Each figure has a baseline from
// the same run: a std::unordered_map from key to entry, which can look keys
// up but cannot walk them in order.
#include <benchmark/benchmark.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "db/segment_tree.h"

namespace db {
namespace {

constexpr std::size_t kMillion = 1000000;

const std::vector<std::string>& SampleKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (bench::SampleRecord& record : bench::MakeSampleRecords(kMillion)) {
      out.push_back(std::move(record.key));
    }
    return out;
  }();
  return keys;
}

// The first n sample keys; past 1M, keys of the same form ("<prefix>:<i>"
// with a uniformly drawn prefix) from a source of their own, made once.
const std::vector<std::string>& KeysOf(std::size_t n) {
  if (n <= kMillion) return SampleKeys();
  static std::map<std::size_t, std::vector<std::string>> more;
  std::vector<std::string>& keys = more[n];
  if (keys.empty()) {
    static const char* const kPrefixes[] = {"user", "product", "log", "config"};
    std::mt19937_64 rng(42);
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      keys.push_back(std::string(kPrefixes[rng() % 4]) + ":" + std::to_string(i));
    }
  }
  return keys;
}

IndexEntry EntryFor(std::size_t i) {
  return IndexEntry{static_cast<int64_t>(i) * 100, static_cast<uint64_t>(i) + 1};
}

// A tree of the first n sample keys, built once per n.
const SegmentTree& TreeOf(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<SegmentTree>> trees;
  std::unique_ptr<SegmentTree>& tree = trees[n];
  if (tree == nullptr) {
    tree = NewSegmentTree();
    for (std::size_t i = 0; i < n; ++i) tree->Insert(KeysOf(n)[i], EntryFor(i));
  }
  return *tree;
}

const std::unordered_map<std::string, IndexEntry>& MapOf(std::size_t n) {
  static std::map<std::size_t, std::unordered_map<std::string, IndexEntry>> maps;
  auto& map = maps[n];
  if (map.empty()) {
    for (std::size_t i = 0; i < n; ++i) map.emplace(KeysOf(n)[i], EntryFor(i));
  }
  return map;
}

// Key positions in random order, so that lookups do not walk memory in
// insertion order.
std::vector<std::size_t> ShuffledPositions(std::size_t n) {
  std::vector<std::size_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = i;
  std::shuffle(positions.begin(), positions.end(), std::mt19937_64(7));
  return positions;
}

// Resident memory that a structure of the 1M sample keys adds: the growth
// of the current RSS while it is built, after handing freed heap pages back
// to the system so that it cannot hide in memory freed earlier. The process
// peak RSS is reported beside it.
std::size_t CurrentRssBytes() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  long pages_total = 0;
  long pages_resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(statm);
  }
  return static_cast<std::size_t>(pages_resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void BM_ResidentBytesPerKey(benchmark::State& state) {
  const std::vector<std::string>& keys = SampleKeys();
  double tree_per_key = 0;
  double map_per_key = 0;
  for (auto _ : state) {
    const std::size_t before_tree = CurrentRssBytes();
    {
      auto tree = NewSegmentTree();
      for (std::size_t i = 0; i < keys.size(); ++i) tree->Insert(keys[i], EntryFor(i));
      tree_per_key = static_cast<double>(CurrentRssBytes() - before_tree) / keys.size();
    }
    const std::size_t before_map = CurrentRssBytes();
    {
      std::unordered_map<std::string, IndexEntry> map;
      for (std::size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], EntryFor(i));
      map_per_key = static_cast<double>(CurrentRssBytes() - before_map) / keys.size();
    }
  }
  state.counters["tree_rss_per_key"] = tree_per_key;
  state.counters["map_rss_per_key"] = map_per_key;
  state.counters["peak_rss_mb"] = static_cast<double>(bench::PeakRssBytes()) / (1 << 20);
}
// Registered first, so that it runs before the other benchmarks fill the heap.
BENCHMARK(BM_ResidentBytesPerKey)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TreeInsert(benchmark::State& state) {
  const std::vector<std::string>& keys = SampleKeys();
  std::size_t key_bytes = 0;
  for (const std::string& key : keys) key_bytes += key.size();
  double memory_per_key = 0;
  for (auto _ : state) {
    auto tree = NewSegmentTree();
    for (std::size_t i = 0; i < keys.size(); ++i) tree->Insert(keys[i], EntryFor(i));
    state.PauseTiming();
    memory_per_key = static_cast<double>(tree->ApproximateMemoryUsage()) / keys.size();
    tree.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
  state.counters["bytes_per_key"] = memory_per_key;
  state.counters["key_bytes_per_key"] = static_cast<double>(key_bytes) / keys.size();
  state.counters["overhead_per_key"] =
      memory_per_key - static_cast<double>(key_bytes) / keys.size();
}
BENCHMARK(BM_TreeInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same inserts as a batched write makes them: ReserveInserts, then
// InsertBatch, 1000 keys at a time; with places:1 the inserts start where
// the reservation's lookups ended, with places:0 they look every key up
// again. With shuffled:1 the keys come in a random order, not in the
// sample's ascending runs of numbers.
void BM_TreeInsertBatches(benchmark::State& state) {
  std::vector<std::string> keys = SampleKeys();
  if (state.range(1) != 0) std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
  const bool with_places = state.range(0) != 0;
  constexpr std::size_t kBatch = 1000;
  std::vector<std::string_view> views(keys.begin(), keys.end());
  std::vector<IndexEntry> entries(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) entries[i] = EntryFor(i);
  std::vector<InsertPlace> places(kBatch);
  std::vector<IndexEntry> current(kBatch);
  std::unique_ptr<bool[]> stored(new bool[kBatch]);
  for (auto _ : state) {
    auto tree = NewSegmentTree();
    for (std::size_t at = 0; at < views.size(); at += kBatch) {
      const std::size_t n = std::min(kBatch, views.size() - at);
      if (!tree->ReserveInserts(views.data() + at, n, stored.get(), current.data(),
                                with_places ? places.data() : nullptr) ||
          tree->InsertBatch(views.data() + at, entries.data() + at, n,
                            with_places ? places.data() : nullptr) != n) {
        std::abort();
      }
    }
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_TreeInsertBatches)->Args({0, 0})->Args({1, 0})->Args({1, 1})
    ->ArgNames({"places", "shuffled"})
    ->Unit(benchmark::kMillisecond)->Iterations(3);

// The same inserts as a bulk load: timed from BeginBulkLoad to the end of
// EndBulkLoad; the inserts' share (insert_ms) and EndBulkLoad's (end_ms)
// are reported on their own.
void BM_TreeInsertBulk(benchmark::State& state) {
  const std::vector<std::string>& keys = SampleKeys();
  std::size_t key_bytes = 0;
  for (const std::string& key : keys) key_bytes += key.size();
  double memory_per_key = 0;
  double end_seconds = 0;
  double insert_seconds = 0;
  for (auto _ : state) {
    auto tree = NewSegmentTree();
    const auto insert_start = std::chrono::steady_clock::now();
    tree->BeginBulkLoad();
    for (std::size_t i = 0; i < keys.size(); ++i) tree->Insert(keys[i], EntryFor(i));
    const auto end_start = std::chrono::steady_clock::now();
    tree->EndBulkLoad();
    end_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - end_start).count();
    insert_seconds += std::chrono::duration<double>(end_start - insert_start).count();
    state.PauseTiming();
    memory_per_key = static_cast<double>(tree->ApproximateMemoryUsage()) / keys.size();
    tree.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
  state.counters["end_ms"] = end_seconds * 1000 / static_cast<double>(state.iterations());
  state.counters["insert_ms"] = insert_seconds * 1000 / static_cast<double>(state.iterations());
  state.counters["overhead_per_key"] =
      memory_per_key - static_cast<double>(key_bytes) / keys.size();
}
BENCHMARK(BM_TreeInsertBulk)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MapInsert(benchmark::State& state) {
  const std::vector<std::string>& keys = SampleKeys();
  for (auto _ : state) {
    std::unordered_map<std::string, IndexEntry> map;
    for (std::size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], EntryFor(i));
    state.PauseTiming();
    map = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_MapInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor for any structure that orders the keys: one comparison sort of
// views of the 1M sample keys (the copy of the views is not timed).
void BM_SortStringViews(benchmark::State& state) {
  const std::vector<std::string>& keys = SampleKeys();
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string_view> sorted = views;
    state.ResumeTiming();
    std::sort(sorted.begin(), sorted.end());
    benchmark::DoNotOptimize(sorted.data());
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_SortStringViews)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TreeGet(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const SegmentTree& tree = TreeOf(n);
  const std::vector<std::string>& keys = KeysOf(n);
  const std::vector<std::size_t> positions = ShuffledPositions(n);
  std::size_t i = 0;
  IndexEntry entry;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tree.Get(keys[positions[i]], &entry));
    if (++i == n) i = 0;
  }
}
BENCHMARK(BM_TreeGet)->Arg(10000)->Arg(100000)->Arg(kMillion)->Arg(10 * kMillion);

void BM_MapGet(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto& map = MapOf(n);
  const std::vector<std::string>& keys = KeysOf(n);
  const std::vector<std::size_t> positions = ShuffledPositions(n);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[positions[i]]));
    if (++i == n) i = 0;
  }
}
BENCHMARK(BM_MapGet)->Arg(10000)->Arg(100000)->Arg(kMillion)->Arg(10 * kMillion);

// Deletes 100,000 random keys of the 1M-key tree; they are put back, untimed,
// before the next round.
void BM_TreeDelete(benchmark::State& state) {
  auto tree = NewSegmentTree();
  const std::vector<std::string>& keys = SampleKeys();
  for (std::size_t i = 0; i < keys.size(); ++i) tree->Insert(keys[i], EntryFor(i));
  std::vector<std::size_t> victims = ShuffledPositions(keys.size());
  victims.resize(100000);
  for (auto _ : state) {
    for (std::size_t i : victims) benchmark::DoNotOptimize(tree->Delete(keys[i]));
    state.PauseTiming();
    for (std::size_t i : victims) tree->Insert(keys[i], EntryFor(i));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * victims.size());
}
BENCHMARK(BM_TreeDelete)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MapDelete(benchmark::State& state) {
  std::unordered_map<std::string, IndexEntry> map = MapOf(kMillion);
  const std::vector<std::string>& keys = SampleKeys();
  std::vector<std::size_t> victims = ShuffledPositions(keys.size());
  victims.resize(100000);
  for (auto _ : state) {
    for (std::size_t i : victims) benchmark::DoNotOptimize(map.erase(keys[i]));
    state.PauseTiming();
    for (std::size_t i : victims) map.emplace(keys[i], EntryFor(i));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * victims.size());
}
BENCHMARK(BM_MapDelete)->Unit(benchmark::kMillisecond)->Iterations(3);

// A walk of every key, against iterating the map (which gives no order).
void BM_WalkAll(benchmark::State& state) {
  const SegmentTree& tree = TreeOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::size_t bytes = 0;
    tree.WalkPrefix("", [&](std::string_view key, const IndexEntry&) {
      bytes += key.size();
      return true;
    });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WalkAll)->Arg(kMillion)->Unit(benchmark::kMillisecond);

void BM_MapIterateAll(benchmark::State& state) {
  const auto& map = MapOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& [key, entry] : map) bytes += key.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapIterateAll)->Arg(kMillion)->Unit(benchmark::kMillisecond);

// The walks that a query with LIMIT 10 makes: all keys, and the keys that
// begin with "user:", each stopped after the tenth key.
void BM_WalkAllFirst10(benchmark::State& state) {
  const SegmentTree& tree = TreeOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    int seen = 0;
    tree.WalkPrefix("", [&](std::string_view key, const IndexEntry&) {
      benchmark::DoNotOptimize(key.data());
      return ++seen < 10;
    });
  }
}
BENCHMARK(BM_WalkAllFirst10)->Arg(10000)->Arg(kMillion);

void BM_WalkKeysWithPrefixFirst10(benchmark::State& state) {
  const SegmentTree& tree = TreeOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    int seen = 0;
    tree.WalkKeysWithPrefix("user:", [&](std::string_view key, const IndexEntry&) {
      benchmark::DoNotOptimize(key.data());
      return ++seen < 10;
    });
  }
}
BENCHMARK(BM_WalkKeysWithPrefixFirst10)->Arg(10000)->Arg(kMillion);

// Every key under "user:" (about a quarter of the keys), as a query without
// LIMIT walks them.
void BM_WalkKeysWithPrefixAll(benchmark::State& state) {
  const SegmentTree& tree = TreeOf(static_cast<std::size_t>(state.range(0)));
  std::size_t seen = 0;
  for (auto _ : state) {
    seen = 0;
    tree.WalkKeysWithPrefix("user:", [&](std::string_view key, const IndexEntry&) {
      benchmark::DoNotOptimize(key.data());
      ++seen;
      return true;
    });
  }
  state.SetItemsProcessed(state.iterations() * seen);
}
BENCHMARK(BM_WalkKeysWithPrefixAll)->Arg(kMillion)->Unit(benchmark::kMillisecond);

// Fresh keys added to a tree that holds the 1M sample keys already: 100,000
// keys of the same form past the sample's numbers, in random order, so that
// neither the hash probe nor the ordered insert finds its place in cache.
// They are taken out again, untimed, before the next round.
void BM_TreeInsertFreshRandom(benchmark::State& state) {
  auto tree = NewSegmentTree();
  const std::vector<std::string>& keys = SampleKeys();
  for (std::size_t i = 0; i < keys.size(); ++i) tree->Insert(keys[i], EntryFor(i));
  std::vector<std::string> fresh;
  for (std::size_t i : ShuffledPositions(100000)) {
    fresh.push_back(keys[i].substr(0, keys[i].find(':')) + ":" + std::to_string(i + 2 * kMillion));
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < fresh.size(); ++i) tree->Insert(fresh[i], EntryFor(i));
    state.PauseTiming();
    for (const std::string& key : fresh) tree->Delete(key);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * fresh.size());
}
BENCHMARK(BM_TreeInsertFreshRandom)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace db

BENCHMARK_MAIN();
