#include "example/cli/replica_store.h"

#ifdef QUILLON_CLI_REPLICA

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "example/cli/json_mode.h"
#include "example/cli/sample_data.h"
#include "replica/replica.h"

namespace cli {

namespace {

// Each write through etcd waits for its round trip and for the local apply,
// so one writer manages a few hundred a second; this many in flight make a
// seed take about a second on a local cluster instead of several.
constexpr int kSeedWriters = 8;

class ReplicaStore final : public ConsoleStore {
 public:
  explicit ReplicaStore(std::unique_ptr<db::Replica> replica) : replica_(std::move(replica)) {}

  db::Result<uint64_t> Add(std::string_view key, std::string_view value) override {
    return replica_->Set(key, value);
  }

  SeedOutcome Seed() override {
    // SampleData is not thread-safe: the records are drawn here, in order,
    // and only the writes are shared out.
    SampleData samples;
    std::vector<SampleRecord> records;
    records.reserve(kSeedCount);
    for (int i = 0; i < kSeedCount; ++i) records.push_back(samples.Record(i));

    SeedOutcome outcome;
    std::mutex mu;
    std::atomic<int> next{0};
    auto write = [&] {
      for (int i; (i = next.fetch_add(1)) < kSeedCount;) {
        const db::Result<uint64_t> s = replica_->Set(records[i].key, records[i].value);
        if (s.ok()) continue;
        const std::lock_guard<std::mutex> lock(mu);
        if (outcome.failures++ == 0) outcome.first_error = s.status().message();
      }
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < kSeedWriters; ++t) writers.emplace_back(write);
    for (std::thread& w : writers) w.join();
    return outcome;
  }

  db::Result<std::vector<db::QueryResult>> Query(std::string_view sql) override {
    return replica_->Query(sql);
  }
  db::Result<int64_t> Count(std::string_view sql) override { return replica_->Count(sql); }
  int64_t KeyCount() const override { return replica_->KeyCount(); }
  // The replica does not say; a damaged local log is overtaken by etcd's
  // writes anyway, and the key count decides alone whether to seed.
  bool ReplayStoppedAtDamage() const override { return false; }
  db::Status Close() override { return replica_->Close(); }

 private:
  const std::unique_ptr<db::Replica> replica_;
};

}  // namespace

bool ReplicaSupported() { return true; }

db::Result<std::unique_ptr<ConsoleStore>> OpenReplicaStore(const Options& options,
                                                           std::string* behind) {
  db::ReplicaOptions replica_options;
  replica_options.Endpoints = options.etcd_endpoints;
  replica_options.Prefix = options.etcd_prefix;
  replica_options.EngineOptions = EngineOptionsFor(options);
  if (options.json) replica_options.EngineOptions.push_back(ReportAsWarnings());
  db::Result<std::unique_ptr<db::Replica>> opened =
      db::NewReplica(options.data_dir, std::move(replica_options));
  if (!opened.ok()) return opened.status();
  const db::Result<uint64_t> caught_up = (*opened)->CatchUp();
  if (!caught_up.ok()) *behind = caught_up.status().message();
  return std::unique_ptr<ConsoleStore>(std::make_unique<ReplicaStore>(std::move(*opened)));
}

}  // namespace cli

#else  // !QUILLON_CLI_REPLICA

namespace cli {

bool ReplicaSupported() { return false; }

db::Result<std::unique_ptr<ConsoleStore>> OpenReplicaStore(const Options&, std::string*) {
  return db::Status::InvalidArgument("this console was built without replica support");
}

}  // namespace cli

#endif  // QUILLON_CLI_REPLICA
