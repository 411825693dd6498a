// Records for the benchmarks, made like the console's sample data: for each
// i a uniformly drawn prefix (user, product, log, config), the key
// "<prefix>:<i>", the console's value format for that prefix, and commit
// index i + 1. The source is seeded with a fixed number, so every run and
// every store sees the same records in the same order.
#ifndef QUILLON_BENCH_BENCH_UTIL_H_
#define QUILLON_BENCH_BENCH_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace db::bench {

struct SampleRecord {
  std::string key;
  std::string value;
  uint64_t commit_index;
};

std::vector<SampleRecord> MakeSampleRecords(std::size_t n, uint64_t seed = 42);

// A new empty directory for one benchmark's data, removed by the caller.
std::string NewBenchDir();
void RemoveDir(const std::string& dir);

// Peak resident set size of this process, in bytes.
std::size_t PeakRssBytes();

}  // namespace db::bench

#endif  // QUILLON_BENCH_BENCH_UTIL_H_
