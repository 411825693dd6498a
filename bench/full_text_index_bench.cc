// The value token index on the console's sample records: the cost of Add
// (the replay of a log), of searches, and of memory per record. Baselines
// in the same run: a map token -> set of key strings as the plainest form of
// the index, and a scan of every value with WildcardMatch, which is what a
// value "like" query does without the index.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "db/full_text_index.h"
#include "util/wildcard.h"

namespace db {
namespace {

using bench::MakeSampleRecords;
using bench::SampleRecord;

const std::vector<SampleRecord>& Records(std::size_t n) {
  static std::map<std::size_t, std::vector<SampleRecord>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, MakeSampleRecords(n)).first;
  return it->second;
}

const FullTextIndex& BuiltIndex(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<FullTextIndex>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    auto index = NewFullTextIndex();
    for (const SampleRecord& r : Records(n)) index->Add(r.key, r.value);
    it = cache.emplace(n, std::move(index)).first;
  }
  return *it->second;
}

// The plainest index: every token's set holds its own copy of every key.
using PlainIndex = std::unordered_map<std::string, std::unordered_set<std::string>>;

void PlainAdd(PlainIndex* index, const std::string& key, const std::string& value) {
  for (std::string_view token : tokenize(value)) (*index)[std::string(token)].insert(key);
}

std::size_t HeapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

// Resident bytes of the process now: the index maps its largest arrays
// itself (for huge pages), which the allocator's count does not see.
std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void BM_Add(benchmark::State& state) {
  const auto& records = Records(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    FullTextIndex index;
    for (const SampleRecord& r : records) index.Add(r.key, r.value);
    benchmark::DoNotOptimize(index.TokenCount());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}
BENCHMARK(BM_Add)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The bulk load of every record through a loader, as the replay of a long
// log feeds the index: the calls' bytes copied into batches on this thread,
// tokenized and applied on the loader's threads.
void BM_Load(benchmark::State& state) {
  const auto& records = Records(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    FullTextIndex index;
    {
      FullTextIndex::Loader loader(&index);
      for (const SampleRecord& r : records) loader.Add(r.key, r.value);
      loader.Finish();
    }
    benchmark::DoNotOptimize(index.TokenCount());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}
BENCHMARK(BM_Load)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Add of every record and then one star search, made while the trigram
// lists are still behind: what an open followed by the first value "like"
// query costs the index.
void BM_AddThenStarSearch(benchmark::State& state) {
  const auto& records = Records(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> keys;
  for (auto _ : state) {
    FullTextIndex index;
    for (const SampleRecord& r : records) index.Add(r.key, r.value);
    index.Search("*admin*", &keys);
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}
BENCHMARK(BM_AddThenStarSearch)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);

// One write of the engine: the old value's tokens out, the new value's in,
// on a full index.
void BM_SetOne(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& records = Records(n);
  auto index = NewFullTextIndex();
  for (const SampleRecord& r : records) index->Add(r.key, r.value);
  std::size_t i = 0;
  for (auto _ : state) {
    const SampleRecord& r = records[i];
    index->Remove(r.key, r.value);
    index->Add(r.key, r.value);
    i = (i + 7919) % n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetOne)->Arg(1000000)->Unit(benchmark::kNanosecond);

void BM_AddPlainBaseline(benchmark::State& state) {
  const auto& records = Records(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    PlainIndex index;
    for (const SampleRecord& r : records) PlainAdd(&index, r.key, r.value);
    benchmark::DoNotOptimize(index.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}
BENCHMARK(BM_AddPlainBaseline)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Heap bytes per record held by the index and by the plain baseline, by
// the allocator's own count, and the index's own estimate.
void BM_MemoryPerRecord(benchmark::State& state) {
  const auto& records = Records(static_cast<std::size_t>(state.range(0)));
  const double n = static_cast<double>(records.size());
  for (auto _ : state) {
    malloc_trim(0);
    const std::size_t before = HeapInUse();
    const std::size_t rss_before = ResidentBytes();
    auto index = NewFullTextIndex();
    for (const SampleRecord& r : records) index->Add(r.key, r.value);
    // A star search, so that the trigram lists are counted too.
    std::vector<std::string> keys;
    index->Search("*User12345*", &keys);
    const std::size_t with_index = HeapInUse();
    state.counters["heap_B_per_record"] = static_cast<double>(with_index - before) / n;
    state.counters["rss_B_per_record"] =
        static_cast<double>(ResidentBytes() - rss_before) / n;
    state.counters["estimate_B_per_record"] =
        static_cast<double>(index->ApproximateMemoryUsage()) / n;
    state.counters["tokens"] = static_cast<double>(index->TokenCount());
    index.reset();

    const std::size_t plain_before = HeapInUse();
    auto plain = std::make_unique<PlainIndex>();
    for (const SampleRecord& r : records) PlainAdd(plain.get(), r.key, r.value);
    state.counters["plain_heap_B_per_record"] =
        static_cast<double>(HeapInUse() - plain_before) / n;
  }
  state.counters["peak_rss_MB"] = static_cast<double>(bench::PeakRssBytes()) / (1 << 20);
}
BENCHMARK(BM_MemoryPerRecord)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

const char* const kPatterns[] = {
    "*admin*",  // trigram path, a quarter of the user records
    "*ERROR*",  // trigram path, a quarter of the log records
    "admin",    // one exact token
    "*dm?n*",   // the same keys as *admin*, but no run of three: every token is tested
    "*User12345*",  // trigram path, one token
};

void BM_Search(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const char* pattern = kPatterns[state.range(1)];
  const FullTextIndex& index = BuiltIndex(n);
  std::vector<std::string> keys;
  for (auto _ : state) {
    index.Search(pattern, &keys);
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetLabel(pattern);
  state.counters["keys"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_Search)
    ->ArgsProduct({{100000, 1000000}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond);

// What the query does without the index: the pattern against every value.
void BM_ScanBaseline(benchmark::State& state) {
  const auto& records = Records(static_cast<std::size_t>(state.range(0)));
  const char* pattern = kPatterns[state.range(1)];
  std::vector<std::string> keys;
  for (auto _ : state) {
    keys.clear();
    for (const SampleRecord& r : records) {
      if (WildcardMatch(r.value, pattern)) keys.push_back(r.key);
    }
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetLabel(pattern);
  state.counters["keys"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_ScanBaseline)
    ->ArgsProduct({{100000, 1000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace db

BENCHMARK_MAIN();
