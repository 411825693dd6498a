// Durable writes from one and from several threads, Quillon against LevelDB
// in the same run: every write returns only once it is on the device
// (EngineConfig::SyncWrites; WriteOptions::sync). Each thread writes
// records of its own from the console's sample data into one shared store.
// The data lives under the temporary directory, which must be on a real
// disk for the figures to mean anything (a memory file system makes every
// sync free).
//
// A shared disk's sync time drifts from second to second, so the figures of
// two stores measured one after the other may differ by the disk alone.
// BM_DurableWritesTakingTurns keeps both stores open and has the writers
// switch between them every 200 ms; its counters are each store's durable
// writes/s over the same stretch of time.
//
//   build-compare/bench/compare/quillon_durable_writes_bench
#include <leveldb/db.h>

#include <atomic>
#include <chrono>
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

// Makes the records and opens g_engine with SyncWrites in a fresh g_dir.
void OpenSyncedEngine() {
  Records();
  g_dir = NewBenchDir();
  auto opened = NewEngine(g_dir, {[](EngineConfig& c) { c.SyncWrites = true; }});
  if (!opened.ok()) std::abort();
  g_engine = std::move(*opened);
}

void BM_QuillonDurableSet(benchmark::State& state) {
  if (state.thread_index() == 0) {
    OpenSyncedEngine();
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

// Store 0 is Quillon, store 1 LevelDB. Thread 0 hands the turn on once
// kTurn has passed; a write counts for the store whose turn it began in.
constexpr auto kTurn = std::chrono::milliseconds(200);
std::atomic<int> g_turn{0};
std::atomic<int64_t> g_writes[2];

void BM_DurableWritesTakingTurns(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  std::string leveldb_dir;
  if (state.thread_index() == 0) {
    OpenSyncedEngine();
    leveldb_dir = NewBenchDir();
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    if (!leveldb::DB::Open(options, leveldb_dir, &db).ok()) std::abort();
    g_leveldb.reset(db);
    g_turn.store(0);
    g_writes[0].store(0);
    g_writes[1].store(0);
  }
  leveldb::WriteOptions sync;
  sync.sync = true;
  Clock::duration turn_time[2] = {};
  Clock::time_point turn_start = Clock::now();
  std::size_t i = 0;
  for (auto _ : state) {
    const SampleRecord& r = RecordFor(state, i++);
    const int turn = g_turn.load(std::memory_order_relaxed);
    if (turn == 0) {
      if (!g_engine->Set(r.key, r.value, r.commit_index).ok()) std::abort();
    } else if (!g_leveldb->Put(sync, r.key, r.value).ok()) {
      std::abort();
    }
    g_writes[turn].fetch_add(1, std::memory_order_relaxed);
    if (state.thread_index() == 0 && Clock::now() - turn_start >= kTurn) {
      const Clock::time_point now = Clock::now();
      turn_time[turn] += now - turn_start;
      turn_start = now;
      g_turn.store(1 - turn, std::memory_order_relaxed);
    }
  }
  if (state.thread_index() == 0) {
    turn_time[g_turn.load()] += Clock::now() - turn_start;
    const char* names[2] = {"quillon_writes/s", "leveldb_writes/s"};
    for (int store = 0; store < 2; ++store) {
      const double seconds = std::chrono::duration<double>(turn_time[store]).count();
      state.counters[names[store]] =
          seconds > 0 ? static_cast<double>(g_writes[store]) / seconds : 0;
    }
    g_engine->Close();
    g_engine.reset();
    g_leveldb.reset();
    RemoveDir(g_dir);
    RemoveDir(leveldb_dir);
  }
}

// Real time: the threads spend it waiting for the device, not on a core.
BENCHMARK(BM_QuillonDurableSet)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LevelDbDurablePut)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DurableWritesTakingTurns)->Threads(1)->Threads(8)->UseRealTime()->MinTime(8.0);

}  // namespace
}  // namespace db::bench

BENCHMARK_MAIN();
