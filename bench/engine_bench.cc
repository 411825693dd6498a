// Whole-engine costs on the console's sample records: Set against a raw
// positional write of the same bytes, the open (replay) of a filled log, and
// the query shapes the console serves. Sizes are benchmark arguments, so a
// ratio between sizes comes from one run.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "benchmark/benchmark.h"
#include "db/engine.h"
#include "util/wait_timer.h"

namespace db::bench {
namespace {

// Benchmarks with ->Threads() call these from several threads at once.
std::mutex g_setup_mu;

const std::vector<SampleRecord>& Records(std::size_t n) {
  std::lock_guard<std::mutex> lock(g_setup_mu);
  static std::map<std::size_t, std::vector<SampleRecord>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, MakeSampleRecords(n)).first;
  return it->second;
}

// One filled engine per size and configuration, kept for the whole run; its
// directory goes when the program ends.
struct FilledEngine {
  std::string dir;
  std::unique_ptr<Engine> engine;
  ~FilledEngine() {
    engine.reset();
    if (!dir.empty()) RemoveDir(dir);
  }
};

Engine& Filled(std::size_t n, bool value_index = true) {
  const std::vector<SampleRecord>& records = Records(n);
  std::lock_guard<std::mutex> lock(g_setup_mu);
  static std::map<std::pair<std::size_t, bool>, FilledEngine> engines;
  FilledEngine& slot = engines[{n, value_index}];
  if (!slot.engine) {
    std::vector<EngineOption> opts;
    if (!value_index) opts.push_back([](EngineConfig& c) { c.EnableValueIndex = false; });
    slot.dir = NewBenchDir();
    auto r = NewEngine(slot.dir, opts);
    if (!r.ok()) std::abort();
    slot.engine = std::move(*r);
    for (const SampleRecord& rec : records) {
      if (!slot.engine->Set(rec.key, rec.value, rec.commit_index).ok()) std::abort();
    }
  }
  return *slot.engine;
}

std::string EncodeForBaseline(const SampleRecord& r) {
  std::string b(19, '\0');
  b[4] = 1;
  const uint16_t k = static_cast<uint16_t>(r.key.size());
  const uint32_t v = static_cast<uint32_t>(r.value.size());
  std::memcpy(&b[5], &k, 2);
  std::memcpy(&b[7], &v, 4);
  std::memcpy(&b[11], &r.commit_index, 8);
  b += r.key;
  b += r.value;
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(b.data() + 4), static_cast<uInt>(b.size() - 4)));
  std::memcpy(&b[0], &crc, 4);
  return b;
}

// The floor for Set: building, checksumming and writing each record with
// one pwrite, and nothing else.
void BM_RawPwrite(benchmark::State& state) {
  const auto& recs = Records(100000);
  const std::string dir = NewBenchDir();
  const int fd = ::open((dir + "/raw").c_str(), O_RDWR | O_CREAT, 0644);
  off_t off = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string b = EncodeForBaseline(recs[i++ % recs.size()]);
    if (::pwrite(fd, b.data(), b.size(), off) != static_cast<ssize_t>(b.size())) std::abort();
    off += static_cast<off_t>(b.size());
  }
  ::close(fd);
  RemoveDir(dir);
}
BENCHMARK(BM_RawPwrite);

void BM_Set(benchmark::State& state) {
  const auto& recs = Records(100000);
  const std::string dir = NewBenchDir();
  std::vector<EngineOption> opts;
  if (state.range(0) == 0) opts.push_back([](EngineConfig& c) { c.EnableValueIndex = false; });
  auto e = std::move(*NewEngine(dir, opts));
  std::size_t i = 0;
  for (auto _ : state) {
    const SampleRecord& r = recs[i++ % recs.size()];
    if (!e->Set(r.key, r.value, r.commit_index).ok()) std::abort();
  }
  e->Close();
  RemoveDir(dir);
}
BENCHMARK(BM_Set)->Arg(0)->Arg(1)->ArgName("value_index");

// A fill of state.range(0) fresh keys into an empty engine (every write adds
// a key, nothing is overwritten): one Set per record with the value index
// off (1) or on (2), batches of 1,000 records through Write with the index
// on (3, the batch built inside the clock as a caller builds it), or the raw
// positional write of the same records (0) as the floor. Each iteration
// starts from an empty directory, and ns_per_record is the figure to compare:
// wall time, since part of a fill's work may run on the engine's own threads.
void BM_FillFresh(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto& recs = Records(n);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = NewBenchDir();
    state.ResumeTiming();
    if (state.range(1) == 0) {
      const int fd = ::open((dir + "/raw").c_str(), O_RDWR | O_CREAT, 0644);
      off_t off = 0;
      for (const SampleRecord& r : recs) {
        const std::string b = EncodeForBaseline(r);
        if (::pwrite(fd, b.data(), b.size(), off) != static_cast<ssize_t>(b.size())) std::abort();
        off += static_cast<off_t>(b.size());
      }
      ::close(fd);
    } else {
      std::vector<EngineOption> opts;
      if (state.range(1) == 1) opts.push_back([](EngineConfig& c) { c.EnableValueIndex = false; });
      auto e = std::move(*NewEngine(dir, opts));
      if (state.range(1) == 3) {
        WriteBatch batch;
        for (std::size_t i = 0; i < recs.size(); ++i) {
          batch.Set(recs[i].key, recs[i].value, recs[i].commit_index);
          if (batch.Count() == 1000 || i + 1 == recs.size()) {
            if (!e->Write(batch).ok()) std::abort();
            batch.Clear();
          }
        }
        // A Write returns before the value index has taken its tokens (a
        // reader of the index waits for them): the fill is timed until the
        // index holds every batch, which a query makes sure of.
        if (!e->Count(R"(value like "absent")").ok()) std::abort();
      } else {
        for (const SampleRecord& r : recs) {
          if (!e->Set(r.key, r.value, r.commit_index).ok()) std::abort();
        }
      }
      state.PauseTiming();
      e->Close();
      e.reset();
      state.ResumeTiming();
    }
    state.PauseTiming();
    RemoveDir(dir);
    state.ResumeTiming();
  }
  state.counters["ns_per_record"] =
      benchmark::Counter(static_cast<double>(n) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  static const char* const kLabels[] = {"raw pwrite", "index off", "index on",
                                        "batches of 1000, index on"};
  state.SetLabel(kLabels[state.range(1)]);
}
BENCHMARK(BM_FillFresh)->Args({1000000, 0})->Args({1000000, 1})->Args({1000000, 2})
    ->Args({1000000, 3})->ArgNames({"n", "mode"})->Unit(benchmark::kMillisecond)->Iterations(2)
    ->UseRealTime();

// A new directory holding the log of n sample records, for benchmarks that
// open or read it.
std::string WrittenLog(std::size_t n) {
  const std::string dir = NewBenchDir();
  auto e = std::move(*NewEngine(dir));
  for (const SampleRecord& r : Records(n)) e->Set(r.key, r.value, r.commit_index);
  e->Close();
  return dir;
}

// Open of a filled log against reading the same file and checksumming it.
// Without the value token index (value_index:0) the open is the key index
// and the scan alone, the floor that feeding the token index on other
// threads nears.
void BM_Open(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string dir = WrittenLog(n);
  const bool value_index = state.range(1) != 0;
  for (auto _ : state) {
    auto e = NewEngine(dir, {[value_index](EngineConfig& c) { c.EnableValueIndex = value_index; }});
    benchmark::DoNotOptimize(e);
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MB"] = static_cast<double>(PeakRssBytes()) / 1e6;
  RemoveDir(dir);
}
BENCHMARK(BM_Open)->Args({1000000, 1})->Args({1000000, 0})->ArgNames({"n", "value_index"})
    ->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadAndCrc(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string dir = WrittenLog(n);
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    const int fd = ::open((dir + "/values.data").c_str(), O_RDONLY);
    uLong crc = 0;
    ssize_t got;
    while ((got = ::read(fd, buf.data(), buf.size())) > 0) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(got));
    }
    ::close(fd);
    benchmark::DoNotOptimize(crc);
  }
  RemoveDir(dir);
}
BENCHMARK(BM_ReadAndCrc)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QueryKeyEquals(benchmark::State& state) {
  Engine& e = Filled(static_cast<std::size_t>(state.range(0)));
  const std::string sql = "key = \"" + Records(static_cast<std::size_t>(state.range(0)))[500].key +
                          "\"";
  for (auto _ : state) {
    auto rows = e.Query(sql);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_QueryKeyEquals)->Arg(1000000);
// Cached point reads from several threads: only the locks are shared.
BENCHMARK(BM_QueryKeyEquals)->Arg(1000000)->ThreadRange(1, 8)->UseRealTime();

void BM_QueryPrefixLimit10(benchmark::State& state) {
  Engine& e = Filled(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto rows = e.Query("key like \"user:*\" LIMIT 10");
    if (!rows.ok() || rows->size() != 10) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryPrefixLimit10)->Arg(10000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_QueryPrefixLimit10)->Arg(1000000)->ThreadRange(1, 8)->UseRealTime();

void BM_QueryValueLike(benchmark::State& state) {
  Engine& e = Filled(static_cast<std::size_t>(state.range(0)));
  const char* sql = state.range(1) == 0 ? "value like \"*admin*\"" : "value like \"*ERROR*\"";
  std::size_t rows_found = 0;
  for (auto _ : state) {
    auto rows = e.Query(sql);
    rows_found = rows->size();
  }
  state.counters["rows"] = static_cast<double>(rows_found);
}
BENCHMARK(BM_QueryValueLike)
    ->Args({100000, 0})->Args({100000, 1})->Args({1000000, 0})->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);

// Count of the star search: every candidate's value is still tested, but no
// row is built.
void BM_CountValueLike(benchmark::State& state) {
  Engine& e = Filled(static_cast<std::size_t>(state.range(0)));
  int64_t n = 0;
  for (auto _ : state) n = *e.Count("value like \"*admin*\"");
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_CountValueLike)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The same answer found the slow way: a walk of all keys reading every value.
void BM_QueryWalkAllValues(benchmark::State& state) {
  Engine& e = Filled(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto rows = e.Query("key like \"*\" value = \"x\"");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_QueryWalkAllValues)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_Get(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Engine& e = Filled(n);
  const auto& recs = Records(n);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto got = e.Get(recs[rng() % n].key);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Get)->Arg(1000000);

// The same random point reads through the query language, for the ratio.
void BM_QueryKeyEqualsRandom(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Engine& e = Filled(n);
  const auto& recs = Records(n);
  std::mt19937_64 rng(1 + static_cast<uint64_t>(state.thread_index()));
  for (auto _ : state) {
    auto rows = e.Query("key = \"" + recs[rng() % n].key + "\"");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryKeyEqualsRandom)->Arg(10000)->Arg(100000)->Arg(1000000);
// Read scaling: the same point reads and pages from several threads at once.
BENCHMARK(BM_QueryKeyEqualsRandom)->Arg(1000000)->ThreadRange(1, 8)->UseRealTime();

// Random point reads through Get and through a `key = "k"` Query, in
// alternating blocks of 1,000 on one filled engine, so that both meet the
// same machine at nearly the same time: the counters get_ns and query_ns
// are the mean cost of one read of each, and query_extra_ns their
// difference, the query path's own cost. The statement is assembled in one
// reused string, as an embedder (and bench/compare's W3) builds it.
void BM_PointReadGetVsQuery(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Engine& e = Filled(n);
  const auto& recs = Records(n);
  std::mt19937_64 rng(7);
  std::string sql;
  constexpr int kBlock = 1000;
  double get_ns = 0, query_ns = 0;
  for (auto _ : state) {
    for (int mode = 0; mode < 2; ++mode) {
      const auto start = std::chrono::steady_clock::now();
      std::size_t found = 0;
      for (int i = 0; i < kBlock; ++i) {
        const std::string& key = recs[rng() % n].key;
        if (mode == 1) {
          sql.assign("key = \"").append(key).append("\"");
          auto rows = e.Query(sql);
          found += rows.ok() ? rows->size() : 0;
        } else {
          auto got = e.Get(key);
          found += got.ok() && got->has_value() ? 1 : 0;
        }
      }
      if (found != kBlock) std::abort();
      const double ns =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      (mode == 1 ? query_ns : get_ns) += ns;
    }
  }
  const double reads = static_cast<double>(state.iterations()) * kBlock;
  state.counters["get_ns"] = get_ns / reads;
  state.counters["query_ns"] = query_ns / reads;
  state.counters["query_extra_ns"] = (query_ns - get_ns) / reads;
}
BENCHMARK(BM_PointReadGetVsQuery)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Scan (1) against Query (0) over the same statement, reading every row's
// value: all keys under "user:" (0) or a LIMIT 10 page of them (1). Query
// gathers copies of the rows; Scan hands out views of the mapped log and
// leaves the value cache alone. rows/s is the figure to compare.
void BM_ScanVsQuery(benchmark::State& state) {
  Engine& e = Filled(static_cast<std::size_t>(state.range(0)));
  const char* sql = state.range(1) == 0 ? "key like \"user:*\"" : "key like \"user:*\" LIMIT 10";
  const bool scan = state.range(2) != 0;
  std::size_t rows = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    rows = 0;
    if (scan) {
      Status s = e.Scan(sql, [&](const RowView& r) {
        ++rows;
        bytes += r.Value.size();
        return true;
      });
      if (!s.ok()) std::abort();
    } else {
      auto result = e.Query(sql);
      if (!result.ok()) std::abort();
      for (const QueryResult& r : *result) bytes += r.Value.size();
      rows = result->size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(scan ? "Scan" : "Query");
}
BENCHMARK(BM_ScanVsQuery)
    ->Args({1000000, 0, 0})->Args({1000000, 0, 1})->Args({1000000, 1, 0})->Args({1000000, 1, 1})
    ->ArgNames({"n", "page", "scan"});

// Count and Query of the same statement: Count reads no value that no
// condition needs.
void BM_CountVsQuery(benchmark::State& state) {
  Engine& e = Filled(static_cast<std::size_t>(state.range(0)));
  const char* sql = "key like \"user:*\"";
  int64_t n = 0;
  for (auto _ : state) {
    if (state.range(1) == 0) {
      n = *e.Count(sql);
    } else {
      n = static_cast<int64_t>(e.Query(sql)->size());
    }
  }
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_CountVsQuery)->Args({1000000, 0})->Args({1000000, 1})->ArgNames({"n", "query"})
    ->Unit(benchmark::kMillisecond);

// Threads that wait for a walk: a Count that reads every value holds the key
// index for a few hundred milliseconds while a Set, and two Gets behind it,
// wait. Reports each waiter's wall time waited and the processor time it
// used meanwhile; a waiter that sleeps uses a small fraction of its wait.
void BM_WaitersDuringWalk(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Engine& e = Filled(n);
  const SampleRecord& rec = Records(n)[7];
  WaitTimes set_wait, get_wait[2];
  double walk_ms = 0;
  for (auto _ : state) {
    std::thread walker([&] {
      walk_ms = TimeWait([&] {
        if (*e.Count("key like \"*\" value = \"x\"") != 0) std::abort();
      }).wall_ms;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::thread setter([&] {
      // Writes the value the key holds, so the benchmarks after see the same data.
      set_wait = TimeWait([&] {
        if (!e.Set(rec.key, rec.value, rec.commit_index).ok()) std::abort();
      });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread getters[2];
    for (int g = 0; g < 2; ++g) {
      getters[g] = std::thread([&, g] {
        get_wait[g] = TimeWait([&] {
          if (!e.Get(Records(n)[100 + static_cast<std::size_t>(g)].key).ok()) std::abort();
        });
      });
    }
    walker.join();
    setter.join();
    for (std::thread& t : getters) t.join();
  }
  state.counters["walk_ms"] = walk_ms;
  state.counters["set_wait_ms"] = set_wait.wall_ms;
  state.counters["set_cpu_ms"] = set_wait.cpu_ms;
  state.counters["get_wait_ms"] = (get_wait[0].wall_ms + get_wait[1].wall_ms) / 2;
  state.counters["get_cpu_ms"] = (get_wait[0].cpu_ms + get_wait[1].cpu_ms) / 2;
}
BENCHMARK(BM_WaitersDuringWalk)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->UseRealTime();

void BM_SetThenDelete(benchmark::State& state) {
  const std::string dir = NewBenchDir();
  auto e = std::move(*NewEngine(dir));
  uint64_t i = 0;
  for (auto _ : state) {
    const std::string key = "tmp:" + std::to_string(i++ % 1000);
    e->Set(key, "name=x;role=admin;active=true", i);
    if (!e->Delete(key, i).ok()) std::abort();
  }
  e->Close();
  RemoveDir(dir);
}
BENCHMARK(BM_SetThenDelete);

// Compact, Snapshot and Restore of a database whose log holds each of
// state.range(0) keys written twice.
void BM_Maintenance(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string dir = NewBenchDir();
  auto e = std::move(*NewEngine(dir));
  for (int round = 0; round < 2; ++round) {
    for (const SampleRecord& r : Records(n)) e->Set(r.key, r.value, r.commit_index);
  }
  int k = 0;
  for (auto _ : state) {
    const std::string snap = dir + "/snap" + std::to_string(k++);
    Status s;
    switch (state.range(1)) {
      case 0: s = e->Compact(); break;
      case 1: s = e->Snapshot(snap); break;
      default:
        state.PauseTiming();
        e->Snapshot(snap);
        state.ResumeTiming();
        s = e->Restore(snap);
    }
    if (!s.ok()) std::abort();
  }
  state.SetLabel(state.range(1) == 0 ? "Compact" : state.range(1) == 1 ? "Snapshot" : "Restore");
  e->Close();
  RemoveDir(dir);
}
BENCHMARK(BM_Maintenance)->Args({1000000, 0})->Args({1000000, 1})->Args({1000000, 2})
    ->Unit(benchmark::kMillisecond)->Iterations(2);

// The longest wait of a Set, and of a Get, issued back to back by one writer
// and one reader while Compact rewrites a log of state.range(0) keys written
// twice; the time Compact takes is the iteration time.
void BM_WaitDuringCompact(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string dir = NewBenchDir();
  auto e = std::move(*NewEngine(dir));
  for (int round = 0; round < 2; ++round) {
    for (const SampleRecord& r : Records(n)) e->Set(r.key, r.value, r.commit_index);
  }
  using Clock = std::chrono::steady_clock;
  double longest_set_ms = 0;
  double longest_get_ms = 0;
  int64_t sets = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    auto timed = [&](auto call, double* longest) {
      while (!done.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        call();
        *longest = std::max(
            *longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    };
    std::thread writer([&] {
      timed([&] {
              (void)e->Set("during:" + std::to_string(sets % 1000), "x", 1);
              ++sets;
            },
            &longest_set_ms);
    });
    std::thread reader([&] { timed([&] { (void)e->Get("user:1"); }, &longest_get_ms); });
    if (!e->Compact().ok()) std::abort();
    done = true;
    writer.join();
    reader.join();
  }
  state.counters["longest_set_ms"] = longest_set_ms;
  state.counters["longest_get_ms"] = longest_get_ms;
  state.counters["sets"] = static_cast<double>(sets);
  e->Close();
  RemoveDir(dir);
}
BENCHMARK(BM_WaitDuringCompact)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace db::bench

BENCHMARK_MAIN();
