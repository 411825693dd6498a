// Quillon as the driver sees it: the engine with its default configuration
// (value token index on, no sync per write), read only through its public
// query language, as the console reads it, plus Engine::Get as the second
// point-read path. Prefix scans stream through Engine::Scan, and go through
// Query as the second scan path; the batched fill writes batches of 1,000
// records. quillon-checkpoint is the same with EngineConfig::IndexCheckpoint
// on: the fill's Close writes the checkpoint that later opens start from.
#include <string>
#include <vector>

#include "bench/compare/store.h"
#include "db/engine.h"

namespace db::bench {
namespace {

class QuillonStore : public Store {
 public:
  explicit QuillonStore(bool checkpoint) : checkpoint_(checkpoint) {}

  Status Open(const std::string& dir) override {
    std::vector<EngineOption> options;
    if (checkpoint_) options.push_back([](EngineConfig& c) { c.IndexCheckpoint = true; });
    auto opened = NewEngine(dir, std::move(options));
    if (!opened.ok()) return Status::Error("quillon open: " + opened.status().message());
    engine_ = std::move(*opened);
    return Status::OK();
  }

  Status Close() override {
    if (!engine_) return Status::OK();
    Status s = engine_->Close();
    engine_.reset();
    return s.ok() ? s : Status::Error("quillon close: " + s.message());
  }

  Status Put(const SampleRecord& record) override {
    Status s = engine_->Set(record.key, record.value, record.commit_index);
    return s.ok() ? s : Status::Error("quillon set: " + s.message());
  }

  // Batches of 1,000 records, each one Engine::Write.
  bool HasBatch() const override { return true; }
  Status PutBatched(const std::vector<SampleRecord>& records) override {
    constexpr std::size_t kBatch = 1000;
    WriteBatch batch;
    for (std::size_t i = 0; i < records.size(); ++i) {
      batch.Set(records[i].key, records[i].value, records[i].commit_index);
      if (batch.Count() == kBatch || i + 1 == records.size()) {
        if (Status s = engine_->Write(batch); !s.ok()) return Status::Error("quillon write: " + s.message());
        batch.Clear();
      }
    }
    // A Write returns before the value index has taken its batch's tokens
    // (its readers wait for them); the fill counts until it has, as a
    // peer's fill counts all of its work. A query waits for them.
    auto waited = engine_->Count(R"(value like "absent")");
    return waited.ok() ? Status::OK() : Status::Error("quillon count: " + waited.status().message());
  }

  // A key-equality statement, built per call as an embedder would build it.
  Status Get(std::string_view key, std::string* value, bool* found) override {
    statement_.assign("key = \"").append(key).append("\"");
    auto rows = engine_->Query(statement_);
    if (!rows.ok()) return Status::Error("quillon query: " + rows.status().message());
    *found = !rows->empty();
    if (*found) value->swap((*rows)[0].Value);
    return Status::OK();
  }

  bool HasDirectGet() const override { return true; }
  Status DirectGet(std::string_view key, std::string* value, bool* found) override {
    auto got = engine_->Get(key);
    if (!got.ok()) return Status::Error("quillon get: " + got.status().message());
    *found = got->has_value();
    if (*found) value->swap((*got)->Value);
    return Status::OK();
  }

  // The prefix must hold no wildcard characters; the driver's prefixes do
  // not. Rows come in walk order, which is byte order for keys without ".".
  Status ScanPrefix(std::string_view prefix, std::size_t limit, const RowFn& row) override {
    statement_.assign("key like \"").append(prefix).append("*\"");
    if (limit > 0) statement_.append(" LIMIT ").append(std::to_string(limit));
    // Streamed: the rows' views go to row without being gathered first.
    Status s = engine_->Scan(statement_, [&row](const RowView& r) {
      row(r.Key, r.Value);
      return true;
    });
    return s.ok() ? s : Status::Error("quillon scan: " + s.message());
  }

  // The same statement through Query, whose rows are copied out first.
  bool HasQueryScan() const override { return true; }
  Status QueryScanPrefix(std::string_view prefix, std::size_t limit, const RowFn& row) override {
    statement_.assign("key like \"").append(prefix).append("*\"");
    if (limit > 0) statement_.append(" LIMIT ").append(std::to_string(limit));
    return RunAndVisit(row);
  }

  bool HasCount() const override { return true; }
  Status CountValueContains(std::string_view needle, int64_t* n) override {
    statement_.assign("value like \"*").append(needle).append("*\"");
    auto count = engine_->Count(statement_);
    if (!count.ok()) return Status::Error("quillon count: " + count.status().message());
    *n = *count;
    return Status::OK();
  }

  Status ScanValueContains(std::string_view needle, const RowFn& row) override {
    statement_.assign("value like \"*").append(needle).append("*\"");
    return RunAndVisit(row);
  }

 private:
  Status RunAndVisit(const RowFn& row) {
    auto rows = engine_->Query(statement_);
    if (!rows.ok()) return Status::Error("quillon query: " + rows.status().message());
    for (const QueryResult& r : *rows) row(r.Key, r.Value);
    return Status::OK();
  }

  const bool checkpoint_;
  std::unique_ptr<Engine> engine_;
  std::string statement_;
};

}  // namespace

std::unique_ptr<Store> NewQuillonStore(bool checkpoint) {
  return std::make_unique<QuillonStore>(checkpoint);
}

}  // namespace db::bench
