#include "example/cli/console_store.h"

#include <chrono>
#include <utility>

#include "db/write_batch.h"
#include "example/cli/sample_data.h"

namespace cli {

namespace {

class EngineStore final : public ConsoleStore {
 public:
  explicit EngineStore(std::unique_ptr<db::Engine> engine) : engine_(std::move(engine)) {}

  db::Result<uint64_t> Add(std::string_view key, std::string_view value) override {
    const auto commit_index =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    const db::Status s = engine_->Set(key, value, commit_index);
    if (!s.ok()) return s;
    return commit_index;
  }

  SeedOutcome Seed() override {
    SeedOutcome outcome;
    SampleData samples;
    // One batch first. A batch that fails writes nothing (the console never
    // syncs per write, so no failed sync leaves it written), and the records
    // are then written one by one, so that the failures are counted per
    // record as they always were.
    db::WriteBatch batch;
    for (int i = 0; i < kSeedCount; ++i) {
      const SampleRecord record = samples.Record(i);
      batch.Set(record.key, record.value, static_cast<uint64_t>(i) + 1);
    }
    if (engine_->Write(batch).ok()) return outcome;
    for (int i = 0; i < kSeedCount; ++i) {
      const SampleRecord record = samples.Record(i);
      const db::Status s = engine_->Set(record.key, record.value, static_cast<uint64_t>(i) + 1);
      // A failed write does not stop the seeding; the failures are reported
      // once, after the loop, so that one bad disk gives one line.
      if (!s.ok() && outcome.failures++ == 0) outcome.first_error = s.message();
    }
    return outcome;
  }

  db::Result<std::vector<db::QueryResult>> Query(std::string_view sql) override {
    return engine_->Query(sql);
  }
  db::Result<int64_t> Count(std::string_view sql) override { return engine_->Count(sql); }
  int64_t KeyCount() const override { return engine_->KeyCount(); }
  bool ReplayStoppedAtDamage() const override { return engine_->ReplayStoppedAtDamage(); }
  db::Status Close() override { return engine_->Close(); }

 private:
  const std::unique_ptr<db::Engine> engine_;
};

}  // namespace

std::unique_ptr<ConsoleStore> NewEngineStore(std::unique_ptr<db::Engine> engine) {
  return std::make_unique<EngineStore>(std::move(engine));
}

}  // namespace cli
