// Rough figures of replicas on a three-member etcd cluster on loopback:
// write rate through etcd (one client and several), apply rate of a replica
// catching up from nothing, catch-up time after a restart, resync time.
//   quillon_replica_figures [N]    N records for catch-up and resync (default 20000)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "replica/etcd_client.h"
#include "replica/replica.h"
#include "tests/etcd_cluster.h"
#include "tests/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Writes count records from threads threads through the given write.
template <typename Write>
double Rate(int threads, int count, Write write) {
  const auto start = Clock::now();
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < count;) write(i);
    });
  }
  for (auto& w : workers) w.join();
  return count / Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  db::test::EtcdCluster cluster(3);
  if (!cluster.Ok()) {
    std::fprintf(stderr, "%s\n", cluster.Error().c_str());
    return 1;
  }
  db::ReplicaOptions options;
  options.Endpoints = cluster.Endpoints();
  options.Prefix = "fig/";
  const std::string dir = db::test::NewTempDir();
  auto a = std::move(*db::NewReplica(dir, options));
  for (int threads : {1, 8}) {
    const double rate = Rate(threads, 1000, [&](int i) {
      (void)a->Set("set" + std::to_string(threads) + ":" + std::to_string(i), "value");
    });
    std::printf("Replica::Set, %d client(s): %.0f records/s\n", threads, rate);
  }
  a->Close();

  db::replica::EtcdClient client(options.Endpoints, std::chrono::milliseconds(10000));
  const double put_rate = Rate(32, n, [&](int i) {
    (void)client.Put("fig/bulk:" + std::to_string(i), "value number " + std::to_string(i));
  });
  std::printf("etcd puts without waiting for a replica, 32 clients: %.0f records/s\n", put_rate);

  auto start = Clock::now();
  auto fresh = std::move(*db::NewReplica(db::test::NewTempDir(), options));
  (void)fresh->CatchUp();
  std::printf("fresh replica applying %d records: %.2f s (%.0f records/s)\n", n + 2000,
              Seconds(start), (n + 2000) / Seconds(start));

  (void)Rate(32, n / 4, [&](int i) { (void)client.Put("fig/more:" + std::to_string(i), "v"); });
  start = Clock::now();
  auto restarted = std::move(*db::NewReplica(dir, options));
  (void)restarted->CatchUp();
  std::printf("restart after %d records elsewhere: caught up in %.2f s\n", n + n / 4,
              Seconds(start));
  restarted->Close();

  auto last = fresh->CatchUp();
  (void)client.Compact(*last);
  (void)Rate(1, 1, [&](int) { (void)client.Put("fig/after", "v"); });
  start = Clock::now();
  auto resynced = std::move(*db::NewReplica(db::test::NewTempDir(), options));
  (void)resynced->CatchUp();
  std::printf("resync of %lld keys after compaction: %.2f s\n",
              static_cast<long long>(resynced->KeyCount()), Seconds(start));
  return 0;
}
