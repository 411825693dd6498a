// The value log against the system calls under it, measured in one run:
//   Append            vs one pwrite of the same, already encoded, record bytes
//   Scan of 1,000,000 records vs a plain sequential read + checksum of the
//                     file, and vs the checksum of each record in memory
//   ReadValue (miss)  vs one pread of the record's bytes, and vs copying the
//                     value out of a map of the file into a new string
//   250,000 ReadValue misses in a row, the shape of a large query result
//   ReadValue (hit)   for scale
// After the table the ratios are printed; the Append/pwrite ratio is the one
// to keep at or below 1.3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "db/value_log.h"

namespace db::bench {
namespace {

constexpr std::size_t kSampleCount = 100000;
constexpr std::size_t kScanRecords = 1000000;

const std::vector<SampleRecord>& Samples() {
  static const auto* samples = new std::vector<SampleRecord>(MakeSampleRecords(kSampleCount));
  return *samples;
}

// The record bytes as the log holds them, encoded here independently.
std::string Encode(const SampleRecord& r) {
  std::string out(HeaderSize, '\0');
  auto put = [&out](std::size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  out[4] = static_cast<char>(RecordTypePut);
  put(5, r.key.size(), 2);
  put(7, r.value.size(), 4);
  put(11, r.commit_index, 8);
  out += r.key;
  out += r.value;
  put(0, crc32(0, reinterpret_cast<const Bytef*>(out.data() + 4), out.size() - 4), 4);
  return out;
}

std::unique_ptr<Storage> OpenScanned(const std::string& path) {
  auto opened = NewStorage(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.status().message().c_str());
    std::abort();
  }
  std::unique_ptr<Storage> storage = std::move(*opened);
  if (!storage->Scan([](const Record&) {}).ok()) std::abort();
  return storage;
}

// A directory holding a log of `count` sample records (cycled), made once
// per process and shared by the read benchmarks.
struct SampleLog {
  std::string dir;
  std::string path;
  std::vector<int64_t> offsets;
  std::vector<std::size_t> lengths;
  std::vector<std::string> keys;  // which reads name, as the engine's do
};

std::map<std::size_t, SampleLog>& Logs() {
  static auto* logs = new std::map<std::size_t, SampleLog>;
  return *logs;
}

const SampleLog& LogOf(std::size_t count) {
  auto [it, fresh] = Logs().try_emplace(count);
  SampleLog& log = it->second;
  if (fresh) {
    log.dir = NewBenchDir();
    log.path = log.dir + "/values.data";
    std::unique_ptr<Storage> storage = OpenScanned(log.path);
    const auto& samples = Samples();
    for (std::size_t i = 0; i < count; ++i) {
      const SampleRecord& r = samples[i % samples.size()];
      log.offsets.push_back(*storage->Append(r.key, r.value, RecordTypePut, i + 1));
      log.lengths.push_back(HeaderSize + r.key.size() + r.value.size());
      log.keys.push_back(r.key);
    }
    storage->Close();
  }
  return log;
}

void BM_Append(benchmark::State& state) {
  const std::string dir = NewBenchDir();
  std::unique_ptr<Storage> storage = OpenScanned(dir + "/values.data");
  const auto& samples = Samples();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const SampleRecord& r = samples[i++ % samples.size()];
    benchmark::DoNotOptimize(storage->Append(r.key, r.value, RecordTypePut, r.commit_index));
    bytes += HeaderSize + r.key.size() + r.value.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  storage->Close();
  RemoveDir(dir);
}
BENCHMARK(BM_Append);

void BM_RawPwrite(benchmark::State& state) {
  std::vector<std::string> encoded;
  for (const SampleRecord& r : Samples()) encoded.push_back(Encode(r));
  const std::string dir = NewBenchDir();
  const std::string path = dir + "/raw.data";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  std::size_t i = 0;
  off_t off = 0;
  for (auto _ : state) {
    const std::string& rec = encoded[i++ % encoded.size()];
    benchmark::DoNotOptimize(::pwrite(fd, rec.data(), rec.size(), off));
    off += static_cast<off_t>(rec.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  state.SetBytesProcessed(static_cast<int64_t>(off));
  ::close(fd);
  RemoveDir(dir);
}
BENCHMARK(BM_RawPwrite);

void BM_Scan(benchmark::State& state) {
  const SampleLog& log = LogOf(kScanRecords);
  std::size_t records = 0;
  for (auto _ : state) {
    auto opened = NewStorage(log.path);
    std::unique_ptr<Storage> storage = std::move(*opened);
    std::size_t seen = 0;
    auto stop = storage->Scan([&seen](const Record& rec) {
      benchmark::DoNotOptimize(rec.Value.data());
      ++seen;
    });
    benchmark::DoNotOptimize(stop);
    if (seen != kScanRecords) state.SkipWithError("scan did not see every record");
    records += seen;
    storage->Close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(records));
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

void BM_RawReadCrc(benchmark::State& state) {
  const SampleLog& log = LogOf(kScanRecords);
  char buf[4096];
  for (auto _ : state) {
    int fd = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
    uint32_t crc = 0;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
      crc = RecordCrc(crc, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    benchmark::DoNotOptimize(crc);
    ::close(fd);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kScanRecords));
}
BENCHMARK(BM_RawReadCrc)->Unit(benchmark::kMillisecond);

// The cost a scan cannot avoid: a checksum per record. The file is read
// into memory first, outside the timing, and each record is checksummed on
// its own, as the scan must.
void BM_RawCrcPerRecord(benchmark::State& state) {
  const SampleLog& log = LogOf(kScanRecords);
  std::string bytes(static_cast<std::size_t>(log.offsets.back()) + log.lengths.back(), '\0');
  int fd = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::pread(fd, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at),
                        static_cast<off_t>(at));
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  for (auto _ : state) {
    uint32_t all = 0;
    for (std::size_t k = 0; k < log.offsets.size(); ++k) {
      const char* rec = bytes.data() + log.offsets[k];
      all ^= RecordCrc(0, std::string_view(rec + 4, log.lengths[k] - 4));
    }
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kScanRecords));
}
BENCHMARK(BM_RawCrcPerRecord)->Unit(benchmark::kMillisecond);

// Reads cycle through a million records, far more than the cache holds,
// so nearly every read goes to the file.
void BM_ReadValueMiss(benchmark::State& state) {
  const SampleLog& log = LogOf(kScanRecords);
  std::unique_ptr<Storage> storage = OpenScanned(log.path);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % log.offsets.size();
    benchmark::DoNotOptimize(storage->ReadValue(log.offsets[k], log.keys[k]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  storage->Close();
}
BENCHMARK(BM_ReadValueMiss);

void BM_RawPread(benchmark::State& state) {
  const SampleLog& log = LogOf(kScanRecords);
  int fd = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[4096];
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % log.offsets.size();
    benchmark::DoNotOptimize(::pread(fd, buf, log.lengths[k], log.offsets[k]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  ::close(fd);
}
BENCHMARK(BM_RawPread);

// What a read cannot avoid: copying the value out of a map of the file into
// a string of its own. The map is made and touched outside the timing.
void BM_RawMapCopy(benchmark::State& state) {
  const SampleLog& log = LogOf(kScanRecords);
  const std::size_t size = static_cast<std::size_t>(log.offsets.back()) + log.lengths.back();
  int fd = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) std::abort();
  const char* base = static_cast<const char*>(map);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % log.offsets.size();
    const std::size_t key_size = static_cast<unsigned char>(base[log.offsets[k] + 5]) |
                                 static_cast<unsigned char>(base[log.offsets[k] + 6]) << 8;
    const std::size_t at = static_cast<std::size_t>(log.offsets[k]) + HeaderSize + key_size;
    std::string value(base + at, log.lengths[k] - HeaderSize - key_size);
    benchmark::DoNotOptimize(value.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  ::munmap(map, size);
}
BENCHMARK(BM_RawMapCopy);

// A query that reads 250,000 values of a log far larger than the cache:
// every read misses. Reported per whole run of 250,000 reads.
void BM_ReadValue250k(benchmark::State& state) {
  constexpr std::size_t kReads = 250000;
  const SampleLog& log = LogOf(kScanRecords);
  std::unique_ptr<Storage> storage = OpenScanned(log.path);
  std::size_t next = 0;
  for (auto _ : state) {
    for (std::size_t r = 0; r < kReads; ++r) {
      benchmark::DoNotOptimize(storage->ReadValue(log.offsets[next], log.keys[next]));
      next = (next + 3) % log.offsets.size();  // no record twice in a run
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReads));
  storage->Close();
}
BENCHMARK(BM_ReadValue250k)->Unit(benchmark::kMillisecond);

// Reads cycle through the first MaxCacheSize records, all of them cached.
void BM_ReadValueHit(benchmark::State& state) {
  const SampleLog& log = LogOf(kScanRecords);
  std::unique_ptr<Storage> storage = OpenScanned(log.path);
  for (std::size_t k = 0; k < MaxCacheSize; ++k) (void)storage->ReadValue(log.offsets[k], log.keys[k]);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % MaxCacheSize;
    benchmark::DoNotOptimize(storage->ReadValue(log.offsets[k], log.keys[k]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  storage->Close();
}
BENCHMARK(BM_ReadValueHit);

// Keeps each benchmark's time per iteration so the ratios can be printed
// after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        ns_[run.benchmark_name()] =
            run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio(const char* what, const std::string& a, const std::string& b) const {
    auto x = ns_.find(a), y = ns_.find(b);
    if (x == ns_.end() || y == ns_.end()) return;
    std::printf("%-34s %8.2fx  (%.1f ns vs %.1f ns)\n", what, x->second / y->second, x->second,
                y->second);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace
}  // namespace db::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  db::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (time per operation, same run):\n");
  reporter.PrintRatio("Append / raw pwrite", "BM_Append", "BM_RawPwrite");
  reporter.PrintRatio("Scan / raw read+crc", "BM_Scan", "BM_RawReadCrc");
  reporter.PrintRatio("Scan / crc per record (in memory)", "BM_Scan", "BM_RawCrcPerRecord");
  reporter.PrintRatio("ReadValue miss / raw pread", "BM_ReadValueMiss", "BM_RawPread");
  reporter.PrintRatio("ReadValue miss / copy from a map", "BM_ReadValueMiss", "BM_RawMapCopy");
  reporter.PrintRatio("ReadValue hit / raw pread", "BM_ReadValueHit", "BM_RawPread");
  for (const auto& [count, log] : db::bench::Logs()) db::bench::RemoveDir(log.dir);
  benchmark::Shutdown();
  return 0;
}
