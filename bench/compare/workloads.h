// The workloads, as one child process runs them on one store. A store's
// run is three processes, one after another, so that each one's memory and
// caches start empty:
//
//   fill  W1 (one record per write) into <dir>/main, closed, then W7 (bytes
//         on disk); W1b (the batched form) into <dir>/batched, removed after.
//   rss   a fresh process that opens <dir>/main and reads one key: W2m, the
//         peak resident set size (and the size before opening).
//   read  W2 (open until the first read answers), W3, W3g, W4, W5, W5q, W6 on the
//         reopened store; then W7r (bytes after reopen and reads, closed)
//         and, where the store can, a full compaction and W7c.
//
// Every phase writes its figures as "name value" lines to a results file,
// which the parent reads. Times are steady_clock spans around the
// workload's loop only (record generation, key choice and statement-free
// setup happen before the clock starts). There is no warm-up pass: the
// reads start on a just-opened store, whose files are in the operating
// system's page cache because they were just written.
#ifndef QUILLON_BENCH_COMPARE_WORKLOADS_H_
#define QUILLON_BENCH_COMPARE_WORKLOADS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "db/status.h"

namespace db::bench {

struct WorkloadConfig {
  std::string store;        // a name from StoreNames()
  std::string dir;          // the store's own directory, made by the parent
  std::string results;      // the file the phase writes its figures to
  std::size_t records = 1000000;
  std::size_t point_reads = 1000000;
  std::size_t prefix_queries = 100000;
  // A repeated workload (W3, W3g, W4) that runs longer than this stops
  // early, and its time is scaled up to the full count (marked in the table).
  double max_seconds = 30;
};

// The seed of the records, shared with the console's sample data maker.
inline constexpr uint64_t kRecordSeed = 42;
// The seed of W3's choice of keys.
inline constexpr uint64_t kPointReadSeed = 7;

Status RunFillPhase(const WorkloadConfig& config);
Status RunRssPhase(const WorkloadConfig& config);
Status RunReadPhase(const WorkloadConfig& config);

}  // namespace db::bench

#endif  // QUILLON_BENCH_COMPARE_WORKLOADS_H_
