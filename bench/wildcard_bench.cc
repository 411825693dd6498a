// WildcardMatch on the patterns a "like" condition meets, each beside the
// greedy scan alone (GreedyWildcardMatch) on the same input, so that one run
// gives the ratio: short patterns on sample-sized values, where the search
// must not cost more than the scan, and a long pattern against a large value,
// where the scan's time is the product of the two lengths.
#include <benchmark/benchmark.h>

#include <string>

#include "util/wildcard.h"

namespace db {
namespace {

template <bool (*Match)(std::string_view, std::string_view)>
void BM_Short(benchmark::State& state) {
  const std::string value = "name=User42;role=admin;active=true";
  const char* const patterns[] = {"*admin*", "name=*", "*true", "*role=*;active=*", "*ERROR*"};
  const std::string_view pattern = patterns[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(Match(value, pattern));
  state.SetLabel(std::string(pattern));
}
BENCHMARK_TEMPLATE(BM_Short, WildcardMatch)->DenseRange(0, 4);
BENCHMARK_TEMPLATE(BM_Short, GreedyWildcardMatch)->DenseRange(0, 4);

// A 4,000-character pattern whose run matches everywhere but at its end,
// against 1 MiB of the same character: the scan compares about 4,000
// characters at each of the 1 MiB places. Argument 1 puts a "*" at the
// value's end, which takes WildcardMatch's form for texts with stars.
template <bool (*Match)(std::string_view, std::string_view)>
void BM_LongPatternLargeValue(benchmark::State& state) {
  std::string value(1 << 20, 'a');
  if (state.range(0) == 1) value.back() = '*';
  const std::string pattern = "*" + std::string(3998, 'a') + "b*";
  for (auto _ : state) benchmark::DoNotOptimize(Match(value, pattern));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(value.size()));
}
BENCHMARK_TEMPLATE(BM_LongPatternLargeValue, WildcardMatch)
    ->Unit(benchmark::kMillisecond)
    ->DenseRange(0, 1);
BENCHMARK_TEMPLATE(BM_LongPatternLargeValue, GreedyWildcardMatch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->DenseRange(0, 1);

}  // namespace
}  // namespace db

BENCHMARK_MAIN();
