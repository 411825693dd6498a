// Durable writes from one and from several threads, Quillon against LevelDB
// in the same run: every write returns only once it is on the device
// (EngineConfig::SyncWrites; WriteOptions::sync). Each thread writes
// records of its own from the console's sample data into one shared store.
// The data lives under the temporary directory, which must be on a real
// disk for the figures to mean anything (a memory file system makes every
// sync free).
//
//   build-compare/bench/compare/quillon_durable_writes_bench
#include <leveldb/db.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "benchmark/benchmark.h"
#include "db/engine.h"

namespace db::bench {
namespace {

const std::vector<SampleRecord>& Records() {
  static const std::vector<SampleRecord> records = MakeSampleRecords(200000);
  return records;
}

// The record a thread writes at its i-th iteration: threads take turns
// through the list, so no two write the same key.
const SampleRecord& RecordFor(const benchmark::State& state, std::size_t i) {
  const std::vector<SampleRecord>& records = Records();
  return records[(i * static_cast<std::size_t>(state.threads()) +
                  static_cast<std::size_t>(state.thread_index())) %
                 records.size()];
}

// Thread 0 opens the store before the timed loop and closes it after; the
// benchmark library holds every thread at the start and end of the loop.
std::string g_dir;
std::unique_ptr<Engine> g_engine;
std::unique_ptr<leveldb::DB> g_leveldb;

void BM_QuillonDurableSet(benchmark::State& state) {
  if (state.thread_index() == 0) {
    Records();
    g_dir = NewBenchDir();
    auto opened = NewEngine(g_dir, {[](EngineConfig& c) { c.SyncWrites = true; }});
    if (!opened.ok()) std::abort();
    g_engine = std::move(*opened);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const SampleRecord& r = RecordFor(state, i++);
    if (!g_engine->Set(r.key, r.value, r.commit_index).ok()) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_engine->Close();
    g_engine.reset();
    RemoveDir(g_dir);
  }
}

void BM_LevelDbDurablePut(benchmark::State& state) {
  if (state.thread_index() == 0) {
    Records();
    g_dir = NewBenchDir();
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* opened = nullptr;
    if (!leveldb::DB::Open(options, g_dir, &opened).ok()) std::abort();
    g_leveldb.reset(opened);
  }
  leveldb::WriteOptions sync;
  sync.sync = true;
  std::size_t i = 0;
  for (auto _ : state) {
    const SampleRecord& r = RecordFor(state, i++);
    if (!g_leveldb->Put(sync, r.key, r.value).ok()) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_leveldb.reset();
    RemoveDir(g_dir);
  }
}

// Real time: the threads spend it waiting for the device, not on a core.
BENCHMARK(BM_QuillonDurableSet)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LevelDbDurablePut)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace db::bench

BENCHMARK_MAIN();
