#include "bench/compare/workloads.h"

#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "bench/compare/store.h"

namespace db::bench {
namespace {

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Appends "name value" lines to the phase's results file.
class FigureFile {
 public:
  explicit FigureFile(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {}
  ~FigureFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool ok() const { return file_ != nullptr; }
  void Add(const char* name, double value) { std::fprintf(file_, "%s %.17g\n", name, value); }
  void AddHex(const char* name, uint64_t value) {
    std::fprintf(file_, "%s %016" PRIx64 "\n", name, value);
  }

 private:
  std::FILE* file_;
};

// Bytes the files under dir occupy on the device (allocated blocks, so a
// sparse or preallocated file counts what it really holds).
double DiskBytes(const std::string& dir) {
  double total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0) {
      total += static_cast<double>(st.st_blocks) * 512;
    }
  }
  return total;
}

// Folds bytes into a 64-bit FNV-1a hash, to check that stores give the
// same rows.
void Fold(uint64_t* hash, std::string_view bytes) {
  for (unsigned char c : bytes) *hash = (*hash ^ c) * 1099511628211ULL;
  *hash = (*hash ^ 0xff) * 1099511628211ULL;  // separator
}

struct Repeated {
  double millis = 0;      // for the full count, scaled when stopped early
  std::size_t done = 0;   // operations actually run
};

// Runs op(i) for i in [0, total), stopping after max_seconds; the first
// error ends the run.
template <typename Op>
Status RunRepeated(std::size_t total, double max_seconds, Repeated* out, const Op& op) {
  const double max_millis = max_seconds * 1000;
  const Clock::time_point start = Clock::now();
  std::size_t i = 0;
  for (; i < total; ++i) {
    if (Status s = op(i); !s.ok()) return s;
    if ((i & 63) == 63 && MillisSince(start) > max_millis) {
      ++i;
      break;
    }
  }
  const double millis = MillisSince(start);
  out->done = i;
  out->millis = millis * static_cast<double>(total) / static_cast<double>(i);
  return Status::OK();
}

std::string MainDir(const WorkloadConfig& c) { return c.dir + "/main"; }

Status OpenIn(Store& store, const std::string& dir) {
  std::filesystem::create_directories(dir);
  return store.Open(dir);
}

}  // namespace

Status RunFillPhase(const WorkloadConfig& c) {
  FigureFile figures(c.results);
  if (!figures.ok()) return Status::Error("open " + c.results);
  const std::vector<SampleRecord> records = MakeSampleRecords(c.records, kRecordSeed);

  std::unique_ptr<Store> store = NewStore(c.store);
  if (Status s = OpenIn(*store, MainDir(c)); !s.ok()) return s;
  Clock::time_point start = Clock::now();
  for (const SampleRecord& r : records) {
    if (Status s = store->Put(r); !s.ok()) return s;
  }
  figures.Add("w1_ms", MillisSince(start));
  if (Status s = store->Close(); !s.ok()) return s;
  figures.Add("w7_fill_bytes", DiskBytes(MainDir(c)));

  if (store->HasBatch()) {
    const std::string batched = c.dir + "/batched";
    std::unique_ptr<Store> other = NewStore(c.store);
    if (Status s = OpenIn(*other, batched); !s.ok()) return s;
    start = Clock::now();
    if (Status s = other->PutBatched(records); !s.ok()) return s;
    figures.Add("w1b_ms", MillisSince(start));
    if (Status s = other->Close(); !s.ok()) return s;
    std::filesystem::remove_all(batched);
  }
  return Status::OK();
}

Status RunRssPhase(const WorkloadConfig& c) {
  FigureFile figures(c.results);
  if (!figures.ok()) return Status::Error("open " + c.results);
  // The first record is the same for every count, so one is enough to know
  // a key that is stored.
  const std::string probe = MakeSampleRecords(1, kRecordSeed)[0].key;
  figures.Add("w2_base_rss_bytes", static_cast<double>(PeakRssBytes()));
  std::unique_ptr<Store> store = NewStore(c.store);
  if (Status s = store->Open(MainDir(c)); !s.ok()) return s;
  std::string value;
  bool found = false;
  if (Status s = store->Get(probe, &value, &found); !s.ok()) return s;
  if (!found) return Status::Error(c.store + ": probe key " + probe + " not found");
  figures.Add("w2_rss_bytes", static_cast<double>(PeakRssBytes()));
  return store->Close();
}

Status RunReadPhase(const WorkloadConfig& c) {
  FigureFile figures(c.results);
  if (!figures.ok()) return Status::Error("open " + c.results);
  const std::vector<SampleRecord> records = MakeSampleRecords(c.records, kRecordSeed);
  std::vector<uint32_t> picks(c.point_reads);
  std::mt19937_64 rng(kPointReadSeed);
  std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(c.records - 1));
  for (uint32_t& p : picks) p = pick(rng);

  // W2: open until the store answers a read.
  std::unique_ptr<Store> store = NewStore(c.store);
  Clock::time_point start = Clock::now();
  if (Status s = store->Open(MainDir(c)); !s.ok()) return s;
  std::string value;
  bool found = false;
  if (Status s = store->Get(records[0].key, &value, &found); !s.ok()) return s;
  figures.Add("w2_ms", MillisSince(start));
  if (!found) return Status::Error(c.store + ": " + records[0].key + " not found after reopen");

  // W3 and W3g: point reads of the chosen keys; found rows and their value
  // bytes are counted for the cross-store check.
  auto point_reads = [&](const char* prefix, bool direct) -> Status {
    std::size_t hits = 0, bytes = 0;
    Repeated run;
    Status s = RunRepeated(c.point_reads, c.max_seconds, &run, [&](std::size_t i) {
      bool hit = false;
      Status r = direct ? store->DirectGet(records[picks[i]].key, &value, &hit)
                        : store->Get(records[picks[i]].key, &value, &hit);
      if (hit) {
        ++hits;
        bytes += value.size();
      }
      return r;
    });
    if (!s.ok()) return s;
    const std::string p(prefix);
    figures.Add((p + "_ms").c_str(), run.millis);
    figures.Add((p + "_done").c_str(), static_cast<double>(run.done));
    figures.Add((p + "_found").c_str(), static_cast<double>(hits));
    figures.Add((p + "_bytes").c_str(), static_cast<double>(bytes));
    return Status::OK();
  };
  if (Status s = point_reads("w3", false); !s.ok()) return s;
  if (store->HasDirectGet()) {
    if (Status s = point_reads("w3g", true); !s.ok()) return s;
  }

  // W4: the first ten keys and values under "user:", again and again. The
  // first answer's rows are hashed for the check; every answer is counted.
  {
    uint64_t hash = 14695981039346656037ULL;
    std::size_t rows = 0;
    Repeated run;
    Status s = RunRepeated(c.prefix_queries, c.max_seconds, &run, [&](std::size_t i) {
      return store->ScanPrefix("user:", 10, [&](std::string_view k, std::string_view v) {
        ++rows;
        if (i == 0) {
          Fold(&hash, k);
          Fold(&hash, v);
        }
      });
    });
    if (!s.ok()) return s;
    figures.Add("w4_ms", run.millis);
    figures.Add("w4_done", static_cast<double>(run.done));
    figures.Add("w4_rows", static_cast<double>(rows));
    figures.AddHex("w4_hash", hash);
  }

  // W5 and W6: one scan each, reading (and touching) every value it gives.
  auto scan = [&](const char* prefix, auto&& run_scan) -> Status {
    std::size_t count = 0, bytes = 0;
    const RowFn row = [&](std::string_view, std::string_view v) {
      ++count;
      bytes += v.size();
    };
    const Clock::time_point begin = Clock::now();
    if (Status s = run_scan(row); !s.ok()) return s;
    const std::string p(prefix);
    figures.Add((p + "_ms").c_str(), MillisSince(begin));
    figures.Add((p + "_count").c_str(), static_cast<double>(count));
    figures.Add((p + "_bytes").c_str(), static_cast<double>(bytes));
    return Status::OK();
  };
  if (Status s = scan("w5", [&](const RowFn& row) { return store->ScanPrefix("user:", 0, row); });
      !s.ok()) {
    return s;
  }
  if (store->HasQueryScan()) {
    if (Status s = scan("w5q", [&](const RowFn& row) { return store->QueryScanPrefix("user:", 0, row); });
        !s.ok()) {
      return s;
    }
  }
  if (Status s = scan("w6", [&](const RowFn& row) { return store->ScanValueContains("admin", row); });
      !s.ok()) {
    return s;
  }
  // W6c after W6: the same records counted, on a store that has a count.
  if (store->HasCount()) {
    int64_t n = 0;
    const Clock::time_point begin = Clock::now();
    if (Status s = store->CountValueContains("admin", &n); !s.ok()) return s;
    figures.Add("w6c_ms", MillisSince(begin));
    figures.Add("w6c_count", static_cast<double>(n));
  }

  if (Status s = store->Close(); !s.ok()) return s;
  figures.Add("w7_reopen_bytes", DiskBytes(MainDir(c)));

  if (store->HasCompact()) {
    if (Status s = store->Open(MainDir(c)); !s.ok()) return s;
    start = Clock::now();
    if (Status s = store->Compact(); !s.ok()) return s;
    figures.Add("w7c_ms", MillisSince(start));
    if (Status s = store->Close(); !s.ok()) return s;
    figures.Add("w7c_bytes", DiskBytes(MainDir(c)));
  }
  return Status::OK();
}

}  // namespace db::bench
