// Figures of replicas on a three-member etcd cluster on loopback, each
// beside what etcd itself gives in the same run:
//   - N records loaded into etcd with transactions of many puts;
//   - a fresh replica applying them from the watch, beside the bare watch
//     stream (bytes only, then parsed without applying);
//   - single writes, one client and several: etcd puts beside Replica::Set,
//     which also waits for the local apply;
//   - a restart after N/10 records written elsewhere: replay of the local
//     log, then the catch-up from the watch;
//   - a resync of N keys after a compaction, beside the bare paged range read.
//
//   quillon_replica_figures [N] [--live]
//     N        records (default 20000)
//     --live   the first replica follows the load as it happens, instead of
//              applying it from revision 1 once it is in etcd
//
// etcd's members and the replicas' data go under $QUILLON_TEST_TMP, or else
// a fresh directory in /dev/shm, removed at the end.
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "replica/base64.h"
#include "replica/etcd_client.h"
#include "replica/replica.h"
#include "tests/etcd_cluster.h"
#include "tests/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using db::replica::EtcdClient;
using db::replica::KeyValue;

constexpr int kTxnOps = 1000;  // puts per loading transaction
constexpr char kPrefix[] = "fig/";

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Processor time of this process (its replicas and clients; etcd's members
// are processes of their own), to tell a replica's work from its waiting.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void ReportCpu(double since) {
  std::printf("  processor time of the replica's process: %.2f s\n", CpuSeconds() - since);
  std::fflush(stdout);
}

void Report(const char* what, long long records, double seconds) {
  std::printf("%-58s %9lld  %8.2f s  %9.0f records/s\n", what, records, seconds, records / seconds);
  std::fflush(stdout);
}

// Runs work(i) for i in [0, count) from threads threads; gives the seconds.
template <typename Work>
double Run(int threads, int count, Work work) {
  const auto start = Clock::now();
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < count;) work(i);
    });
  }
  for (auto& w : workers) w.join();
  return Seconds(start);
}

// Loads count records "<name>:<i>" in transactions of kTxnOps puts from 8
// clients; gives the last revision written.
uint64_t Load(EtcdClient& client, const std::string& name, int count) {
  std::atomic<uint64_t> last{0};
  std::atomic<bool> failed{false};
  const int txns = (count + kTxnOps - 1) / kTxnOps;
  (void)Run(8, txns, [&](int t) {
    std::vector<KeyValue> kvs;
    for (int i = t * kTxnOps; i < std::min(count, (t + 1) * kTxnOps); ++i) {
      kvs.push_back({kPrefix + name + ":" + std::to_string(i),
                     "value number " + std::to_string(i) + " role=r" + std::to_string(i % 10), 0});
    }
    auto revision = client.PutAll(kvs);
    if (!revision.ok()) {
      if (!failed.exchange(true)) std::fprintf(stderr, "%s\n", revision.status().message().c_str());
      return;
    }
    for (uint64_t seen = last.load();
         seen < *revision && !last.compare_exchange_weak(seen, *revision);) {
    }
  });
  return failed.load() ? 0 : last.load();
}

// The bare watch stream from revision 1 until the event of revision last:
// bytes as etcd's gateway sends them, with no parsing.
struct RawStream {
  std::string needle;  // "mod_revision":"<last>"
  std::string tail;    // the end of the bytes so far, to find needle across chunks
  long long bytes = 0;
  long long lines = 0;
  long long line_bytes = 0;
  long long longest_line = 0;
  bool seen = false;
};

std::size_t RawBytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<RawStream*>(user);
  const std::size_t n = size * count;
  s.bytes += static_cast<long long>(n);
  for (const char* p = data; p < data + n;) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', data + n - p));
    s.line_bytes += (nl == nullptr ? data + n : nl) - p;
    s.longest_line = std::max(s.longest_line, s.line_bytes);
    if (nl == nullptr) break;
    s.line_bytes = 0;
    ++s.lines;
    p = nl + 1;
  }
  s.tail.append(data, n);
  if (s.tail.find(s.needle) != std::string::npos) s.seen = true;
  if (s.tail.size() > s.needle.size()) s.tail.erase(0, s.tail.size() - s.needle.size());
  return s.seen ? 0 : n;
}

RawStream ReadRawWatch(const std::string& endpoint, uint64_t last) {
  RawStream stream;
  stream.needle = "\"mod_revision\":\"" + std::to_string(last) + "\"";
  const std::string body = nlohmann::json{
      {"create_request",
       {{"key", db::replica::Base64Encode(kPrefix)},
        {"range_end", db::replica::Base64Encode(db::replica::PrefixRangeEnd(kPrefix))},
        {"start_revision",
         1}}}}.dump();
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, (endpoint + "/v3/watch").c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 600000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, RawBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &stream);
  (void)curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return stream;
}

// Reads every key of the prefix at one revision in pages of page keys.
long long ReadRange(EtcdClient& client, int64_t page) {
  const std::string end = db::replica::PrefixRangeEnd(kPrefix);
  std::string from = kPrefix;
  uint64_t revision = 0;
  long long keys = 0;
  for (;;) {
    auto read = client.Range(from, end, revision, page);
    if (!read.ok()) {
      std::fprintf(stderr, "%s\n", read.status().message().c_str());
      return keys;
    }
    revision = read->Revision;
    keys += static_cast<long long>(read->Kvs.size());
    if (!read->More || read->Kvs.empty()) return keys;
    from = read->Kvs.back().Key + '\0';
  }
}

std::unique_ptr<db::Replica> Open(const std::string& dir, const db::ReplicaOptions& options) {
  auto opened = db::NewReplica(dir, options);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.status().message().c_str());
    std::exit(1);
  }
  return std::move(*opened);
}

void CatchUp(db::Replica& replica) {
  auto caught = replica.CatchUp();
  if (!caught.ok()) {
    std::fprintf(stderr, "catch-up: %s (%s)\n", caught.status().message().c_str(),
                 replica.LastWatchError().c_str());
  }
}

int Figures(int n, bool live) {
  db::test::EtcdCluster cluster(
      3, {"--max-txn-ops=" + std::to_string(kTxnOps), "--quota-backend-bytes=8589934592"});
  if (!cluster.Ok()) {
    std::fprintf(stderr, "%s\n", cluster.Error().c_str());
    return 1;
  }
  db::ReplicaOptions options;
  options.Endpoints = cluster.Endpoints();
  options.Prefix = kPrefix;
  options.WaitTimeout = std::chrono::minutes(20);
  EtcdClient client(options.Endpoints, std::chrono::milliseconds(60000));
  std::printf("%-58s %9s  %10s  %17s\n", "measure", "records", "time", "rate");

  const std::string dir_a = db::test::NewTempDir();
  std::unique_ptr<db::Replica> a;
  if (live) a = Open(dir_a, options);
  auto start = Clock::now();
  const uint64_t loaded = Load(client, "bulk", n);
  Report(live ? "etcd: load, txns of 1000 puts, 8 clients, replica following"
              : "etcd: load, txns of 1000 puts, 8 clients",
         n, Seconds(start));
  if (loaded == 0) return 1;
  if (live) {
    CatchUp(*a);
    Report("replica: following the load, caught up at its end after", a->KeyCount(),
           Seconds(start));
  }

  start = Clock::now();
  const RawStream raw = ReadRawWatch(options.Endpoints[0], loaded);
  Report("etcd: watch stream from revision 1, bytes only", n, Seconds(start));
  std::printf("  %lld messages, %.1f MB, longest message %.1f MB\n",
              raw.lines + (raw.line_bytes > 0 ? 1 : 0), raw.bytes / 1e6, raw.longest_line / 1e6);

  start = Clock::now();
  {
    std::atomic<bool> stop{false};
    long long events = 0;
    std::size_t most = 0;
    (void)client.Watch(
        kPrefix, db::replica::PrefixRangeEnd(kPrefix), 1,
        [&](db::replica::WatchMessage&& m) {
          events += static_cast<long long>(m.Events.size());
          most = std::max(most, m.Events.size());
          return m.Events.empty() || m.Fragment || m.Events.back().Revision < loaded;
        },
        stop);
    Report("etcd: watch stream from revision 1, parsed", events, Seconds(start));
    std::printf("  most events in one message: %zu\n", most);
  }

  if (!live) {
    start = Clock::now();
    const double cpu = CpuSeconds();
    a = Open(dir_a, options);
    CatchUp(*a);
    Report("replica: fresh, applies the watch from revision 1", a->KeyCount(), Seconds(start));
    ReportCpu(cpu);
  }

  const int singles = std::max(1000, n / 200);
  for (int threads : {1, 16}) {
    const int count = threads == 1 ? singles / 4 : singles;
    char what[96];
    const double put = Run(threads, count, [&](int i) {
      (void)client.Put(kPrefix + ("put" + std::to_string(threads)) + ":" + std::to_string(i), "v");
    });
    std::snprintf(what, sizeof what, "etcd: single puts, %d client(s)", threads);
    Report(what, count, put);
    const double set = Run(threads, count, [&](int i) {
      (void)a->Set("set" + std::to_string(threads) + ":" + std::to_string(i), "v");
    });
    std::snprintf(what, sizeof what, "replica: Set (through etcd, applied), %d client(s)", threads);
    Report(what, count, set);
  }
  CatchUp(*a);
  (void)a->Close();
  a.reset();

  const int more = n / 10;
  start = Clock::now();
  (void)Load(client, "more", more);
  Report("etcd: load while the replica is down", more, Seconds(start));
  start = Clock::now();
  double cpu = CpuSeconds();
  a = Open(dir_a, options);
  const double replay = Seconds(start);
  CatchUp(*a);
  Report("replica: restart, replay of the local log", a->KeyCount() - more, replay);
  Report("replica: restart, then catch-up from the watch", more, Seconds(start) - replay);
  ReportCpu(cpu);

  auto last = a->CatchUp();
  if (!last.ok()) {
    std::fprintf(stderr, "%s\n", last.status().message().c_str());
    return 1;
  }
  start = Clock::now();
  if (db::Status s = client.Compact(*last); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  std::printf("%-58s %9s  %8.2f s\n", "etcd: compaction of the history", "", Seconds(start));
  std::fflush(stdout);
  for (int64_t page : {1000, 10000, 50000}) {
    start = Clock::now();
    const long long keys = ReadRange(client, page);
    char what[96];
    std::snprintf(what, sizeof what, "etcd: range read of the prefix, pages of %lld keys",
                  static_cast<long long>(page));
    Report(what, keys, Seconds(start));
  }
  start = Clock::now();
  cpu = CpuSeconds();
  auto b = Open(db::test::NewTempDir(), options);
  CatchUp(*b);
  Report("replica: resync after a compaction", b->KeyCount(), Seconds(start));
  ReportCpu(cpu);
  if (b->KeyCount() != a->KeyCount()) {
    std::fprintf(stderr, "the replicas disagree: %lld and %lld keys\n",
                 static_cast<long long>(a->KeyCount()), static_cast<long long>(b->KeyCount()));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 20000;
  bool live = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--live") == 0) {
      live = true;
    } else {
      n = std::atoi(argv[i]);
    }
  }
  std::string root;
  const char* base = std::getenv("QUILLON_TEST_TMP");
  if (base == nullptr || *base == '\0') {
    std::string tmpl = "/dev/shm/quillon-figures-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    root = tmpl;
    ::setenv("QUILLON_TEST_TMP", root.c_str(), 1);
  }
  const int rc = Figures(n, live);
  if (!root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return rc;
}
