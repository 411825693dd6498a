// Point reads from many threads at once, Quillon beside LMDB in the same
// process: 1,000,000 of the console's sample records, each store reopened
// after the fill so that reads start from a cold cache (as after a
// restart), random keys, a fixed time per point. Every point runs its
// threads for kPointSeconds and reports reads/s (and, beside a writer,
// writes/s), so that the stores' figures come from one run and compare
// directly.
//
//   BM_QuillonQueryKey   Query(`key = "k"`), through the value cache
//   BM_QuillonGet        Engine::Get
//   BM_LmdbGet           one read-only transaction per read
//   BM_*BesideWriter     seven readers and one thread overwriting random
//                        keys with records of the same set
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/compare/store.h"
#include "benchmark/benchmark.h"
#include "db/engine.h"
#include "db/write_batch.h"

namespace db::bench {
namespace {

constexpr std::size_t kRecords = 1000000;
// Seconds per point; QUILLON_POINT_SECONDS overrides it (for profiling).
const double kPointSeconds = [] {
  const char* env = std::getenv("QUILLON_POINT_SECONDS");
  return env != nullptr && std::atof(env) > 0 ? std::atof(env) : 2.0;
}();

struct Stores {
  std::vector<SampleRecord> records;
  std::string quillon_dir, lmdb_dir;
  std::unique_ptr<Engine> quillon;
  std::unique_ptr<Store> lmdb;
};

Stores& Filled() {
  static Stores* stores = [] {
    auto* s = new Stores;
    s->records = MakeSampleRecords(kRecords);
    s->quillon_dir = NewBenchDir();
    s->lmdb_dir = NewBenchDir();
    {
      auto opened = NewEngine(s->quillon_dir);
      if (!opened.ok()) std::abort();
      WriteBatch batch;
      for (std::size_t i = 0; i < s->records.size(); ++i) {
        const SampleRecord& r = s->records[i];
        batch.Set(r.key, r.value, r.commit_index);
        if (batch.Count() == 1000 || i + 1 == s->records.size()) {
          if (!(*opened)->Write(batch).ok()) std::abort();
          batch.Clear();
        }
      }
      if (!(*opened)->Close().ok()) std::abort();
    }
    auto reopened = NewEngine(s->quillon_dir);
    if (!reopened.ok()) std::abort();
    s->quillon = std::move(*reopened);

    s->lmdb = NewLmdbStore();
    if (!s->lmdb->Open(s->lmdb_dir).ok() || !s->lmdb->PutBatched(s->records).ok() ||
        !s->lmdb->Close().ok() || !s->lmdb->Open(s->lmdb_dir).ok()) {
      std::abort();
    }
    return s;
  }();
  return *stores;
}

// Runs op on this thread until kPointSeconds have passed and counts the
// calls; the clock is read every 64 calls, so a point lasts a little
// longer than kPointSeconds by at most 63 calls.
template <typename Op>
double RunFor(const Op& op) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration<double>(kPointSeconds);
  double calls = 0;
  for (;;) {
    for (int i = 0; i < 64; ++i) op();
    calls += 64;
    if (Clock::now() >= end) return calls;
  }
}

// Calls per second of this thread's point; the threads' figures add up.
void Report(benchmark::State& state, const char* name, double calls) {
  state.counters[name] = calls / kPointSeconds;
}

// Reads random keys for the whole point; the reads are checked, so that a
// store that failed would not look fast.
template <typename Read>
void ReadPoint(benchmark::State& state, const Read& read) {
  const Stores& s = Filled();
  std::mt19937_64 rng(1 + static_cast<uint64_t>(state.thread_index()));
  for (auto _ : state) {
    Report(state, "reads", RunFor([&] {
             if (!read(s, s.records[rng() % s.records.size()].key)) std::abort();
           }));
  }
}

bool QueryKey(const Stores& s, const std::string& key) {
  auto rows = s.quillon->Query("key = \"" + key + "\"");
  return rows.ok() && rows->size() == 1;
}

bool QuillonGet(const Stores& s, const std::string& key) {
  auto got = s.quillon->Get(key);
  return got.ok() && got->has_value();
}

bool LmdbGet(const Stores& s, const std::string& key) {
  std::string value;
  bool found = false;
  return s.lmdb->Get(key, &value, &found).ok() && found;
}

void BM_QuillonQueryKey(benchmark::State& state) { ReadPoint(state, QueryKey); }
void BM_QuillonGet(benchmark::State& state) { ReadPoint(state, QuillonGet); }
void BM_LmdbGet(benchmark::State& state) { ReadPoint(state, LmdbGet); }

// Thread 0 overwrites random keys with records of the set (so the stores
// keep their size); the others read as above.
template <typename Read, typename Write>
void BesideWriter(benchmark::State& state, const Read& read, const Write& write) {
  Stores& s = Filled();
  std::mt19937_64 rng(1 + static_cast<uint64_t>(state.thread_index()));
  for (auto _ : state) {
    if (state.thread_index() == 0) {
      Report(state, "writes", RunFor([&] {
               if (!write(s, s.records[rng() % s.records.size()])) std::abort();
             }));
    } else {
      Report(state, "reads", RunFor([&] {
               if (!read(s, s.records[rng() % s.records.size()].key)) std::abort();
             }));
    }
  }
}

void BM_QuillonGetBesideWriter(benchmark::State& state) {
  BesideWriter(state, QuillonGet, [](Stores& s, const SampleRecord& r) {
    return s.quillon->Set(r.key, r.value, r.commit_index).ok();
  });
}
void BM_QuillonQueryKeyBesideWriter(benchmark::State& state) {
  BesideWriter(state, QueryKey, [](Stores& s, const SampleRecord& r) {
    return s.quillon->Set(r.key, r.value, r.commit_index).ok();
  });
}
void BM_LmdbGetBesideWriter(benchmark::State& state) {
  BesideWriter(state, LmdbGet,
               [](Stores& s, const SampleRecord& r) { return s.lmdb->Put(r).ok(); });
}

#define READ_POINTS(bm) \
  BENCHMARK(bm)->ThreadRange(1, 8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond)
READ_POINTS(BM_QuillonQueryKey);
READ_POINTS(BM_QuillonGet);
READ_POINTS(BM_LmdbGet);
#define WRITER_POINT(bm) \
  BENCHMARK(bm)->Threads(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond)
WRITER_POINT(BM_QuillonGetBesideWriter);
WRITER_POINT(BM_QuillonQueryKeyBesideWriter);
WRITER_POINT(BM_LmdbGetBesideWriter);

}  // namespace
}  // namespace db::bench

BENCHMARK_MAIN();
