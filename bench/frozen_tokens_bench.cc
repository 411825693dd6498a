// The value token index in its two forms on the console's sample records:
// the heap FullTextIndex, and a ValueIndex whose base (FrozenTokens) holds
// every record, with nothing beside it. The same searches on each, side by
// side (kind 0 heap, 1 base), and the bytes each takes per record.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "db/frozen_tokens.h"
#include "db/full_text_index.h"
#include "db/token_content.h"
#include "db/value_index.h"

namespace db {
namespace {

using bench::MakeSampleRecords;
using bench::SampleRecord;

// Both forms of the index over the first n sample records.
struct Forms {
  std::unique_ptr<FullTextIndex> heap;
  std::string base_bytes;
  std::unique_ptr<ValueIndex> layered;
  double write_ms = 0;
  double open_ms = 0;
};

const Forms& BuiltForms(std::size_t n) {
  static std::map<std::size_t, Forms> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Forms forms;
  forms.heap = NewFullTextIndex();
  {
    const std::vector<SampleRecord> records = MakeSampleRecords(n);
    FullTextIndex::Loader loader(forms.heap.get());
    for (const SampleRecord& r : records) loader.Add(r.key, r.value);
    loader.Finish();
  }
  // The heap index's trigram lists are brought up to date by the star
  // searches after a bulk load, once their scans of the tokens have paid
  // for it: searched here until they are, so that both forms are measured
  // with their trigram lists.
  std::vector<std::string> none;
  for (int i = 0; i < 80; ++i) forms.heap->Search("*zqzq*", &none);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  FrozenTokens::Write(TokenContent::Of(*forms.heap), &forms.base_bytes);
  const auto written = Clock::now();
  Result<FrozenTokens> base = FrozenTokens::Open(forms.base_bytes);
  const auto opened = Clock::now();
  if (!base.ok()) std::abort();
  forms.layered = std::make_unique<ValueIndex>(*base);
  forms.write_ms = std::chrono::duration<double, std::milli>(written - start).count();
  forms.open_ms = std::chrono::duration<double, std::milli>(opened - written).count();
  return cache.emplace(n, std::move(forms)).first->second;
}

// (Record 12347 is a user: its value holds "User12347".)
const char* const kPatterns[] = {
    "admin",        // one exact token, a sixteenth of the records
    "User12347",    // one exact token, one record
    "*admin*",      // trigram lists, a sixteenth of the records
    "*ERROR*",      // trigram lists, a sixteenth of the records
    "*User12347*",  // trigram lists, a few tokens
    "*dm?n*",       // no run of three: every token is tested
};

// SearchKeys, sorted (range 2: 1) or not, of one pattern on one form.
void BM_SearchKeys(benchmark::State& state) {
  const Forms& forms = BuiltForms(static_cast<std::size_t>(state.range(0)));
  const char* pattern = kPatterns[state.range(1)];
  const bool layered = state.range(2) == 1;
  const bool sorted = state.range(3) == 1;
  FullTextIndex::FoundKeys found;
  for (auto _ : state) {
    if (layered) {
      forms.layered->SearchKeys(pattern, sorted, &found);
    } else {
      forms.heap->SearchKeys(pattern, sorted, &found);
    }
    benchmark::DoNotOptimize(found.keys.data());
  }
  state.SetLabel(std::string(layered ? "base " : "heap ") + pattern + (sorted ? " sorted" : ""));
  state.counters["keys"] = static_cast<double>(found.keys.size());
}
BENCHMARK(BM_SearchKeys)
    ->ArgsProduct({{1000000}, {0, 1, 2, 3, 4, 5}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

// Search into strings, as the engine's callers that keep the keys do.
void BM_Search(benchmark::State& state) {
  const Forms& forms = BuiltForms(static_cast<std::size_t>(state.range(0)));
  const char* pattern = kPatterns[state.range(1)];
  const bool layered = state.range(2) == 1;
  std::vector<std::string> keys;
  for (auto _ : state) {
    if (layered) {
      forms.layered->Search(pattern, &keys);
    } else {
      forms.heap->Search(pattern, &keys);
    }
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetLabel(std::string(layered ? "base " : "heap ") + pattern);
}
BENCHMARK(BM_Search)->ArgsProduct({{1000000}, {0, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

// One write of the engine on a full index: the old value's tokens out, the
// new value's in (on the layered form, the base's pairs go through the
// removed record, so the value written back restores them).
void BM_SetOne(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool layered = state.range(1) == 1;
  const Forms& forms = BuiltForms(n);
  static const std::vector<SampleRecord> records = MakeSampleRecords(n);
  std::size_t i = 0;
  for (auto _ : state) {
    const SampleRecord& r = records[i];
    if (layered) {
      forms.layered->Remove(r.key, r.value);
      forms.layered->Add(r.key, r.value);
    } else {
      forms.heap->Remove(r.key, r.value);
      forms.heap->Add(r.key, r.value);
    }
    i = (i + 7919) % n;
  }
  state.SetLabel(layered ? "base" : "heap");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetOne)->ArgsProduct({{1000000}, {0, 1}})->Unit(benchmark::kMicrosecond);

// Bytes per record of the base against the heap index's own estimate, and
// what writing and opening the base cost.
void BM_BytesPerRecord(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Forms& forms = BuiltForms(n);
  for (auto _ : state) benchmark::DoNotOptimize(forms.base_bytes.size());
  const double records = static_cast<double>(n);
  state.counters["base_B_per_record"] = static_cast<double>(forms.base_bytes.size()) / records;
  const FrozenTokens::Parts parts = forms.layered->base().PartBytes();
  state.counters["keys_B_per_record"] = static_cast<double>(parts.keys) / records;
  state.counters["tokens_B_per_record"] = static_cast<double>(parts.tokens) / records;
  state.counters["postings_B_per_record"] = static_cast<double>(parts.postings) / records;
  state.counters["trigrams_B_per_record"] = static_cast<double>(parts.trigrams) / records;
  state.counters["heap_B_per_record"] =
      static_cast<double>(forms.heap->ApproximateMemoryUsage()) / records;
  state.counters["write_ms"] = forms.write_ms;
  state.counters["open_ms"] = forms.open_ms;
  state.counters["tokens"] = static_cast<double>(forms.layered->base().TokenCount());
}
// (10M records take a minute and a few GiB to build.)
BENCHMARK(BM_BytesPerRecord)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace db

BENCHMARK_MAIN();
