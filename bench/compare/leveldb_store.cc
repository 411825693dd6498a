// LevelDB with its default options plus create_if_missing (bytewise key
// order, 4 MiB write buffer, 8 MiB block cache, its default compression),
// and default WriteOptions, whose sync is false: a Put returns once the
// record is in the operating system's buffers. Batched writes group 1000
// records per WriteBatch.
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <memory>
#include <string>

#include "bench/compare/store.h"

namespace db::bench {
namespace {

constexpr std::size_t kBatchRecords = 1000;

Status Failed(const char* op, const leveldb::Status& s) {
  return Status::Error(std::string("leveldb ") + op + ": " + s.ToString());
}

// Holds one open database in db_. Reads, writes and scans dereference it unchecked, so they are
// valid only between a successful Open and Close.
class LevelDbStore : public Store {
 public:
  Status Open(const std::string& dir) override {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* opened = nullptr;
    leveldb::Status s = leveldb::DB::Open(options, dir, &opened);
    if (!s.ok()) return Failed("open", s);
    db_.reset(opened);
    return Status::OK();
  }

  Status Close() override {
    // Deleting the handle is how LevelDB closes a database. A repeated Close finds a null pointer
    // and does nothing.
    db_.reset();
    return Status::OK();
  }

  // Only key and value are stored; the record's commit index is not passed on.
  Status Put(const SampleRecord& record) override {
    leveldb::Status s = db_->Put(leveldb::WriteOptions(), record.key, record.value);
    return s.ok() ? Status::OK() : Failed("put", s);
  }

  bool HasBatch() const override { return true; }
  Status PutBatched(const std::vector<SampleRecord>& records) override {
    leveldb::WriteBatch batch;
    for (std::size_t i = 0; i < records.size(); ++i) {
      batch.Put(records[i].key, records[i].value);
      // Writes at each full batch and at the last record: 2500 records go out at i = 999, 1999 and
      // 2499. An empty list writes nothing.
      if ((i + 1) % kBatchRecords == 0 || i + 1 == records.size()) {
        leveldb::Status s = db_->Write(leveldb::WriteOptions(), &batch);
        if (!s.ok()) return Failed("write", s);
        // Without this the next Write would send the earlier records again.
        batch.Clear();
      }
    }
    return Status::OK();
  }

  Status Get(std::string_view key, std::string* value, bool* found) override {
    leveldb::Status s = db_->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()),
                                 value);
    *found = s.ok();
    // A missing key is a normal outcome, reported as OK with found false; other errors also clear
    // found but return a failure.
    return s.ok() || s.IsNotFound() ? Status::OK() : Failed("get", s);
  }

  Status ScanPrefix(std::string_view prefix, std::size_t limit, const RowFn& row) override {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    std::size_t rows = 0;
    // Seek lands on the first key not less than the prefix. Keys sharing a prefix are adjacent in
    // bytewise order, so the first mismatch ends the scan.
    for (it->Seek(leveldb::Slice(prefix.data(), prefix.size())); it->Valid(); it->Next()) {
      const leveldb::Slice k = it->key();
      if (!k.starts_with(leveldb::Slice(prefix.data(), prefix.size()))) break;
      const leveldb::Slice v = it->value();
      // The views point into memory the iterator owns and may change at Next, so row must copy
      // what it keeps.
      row(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()));
      // A limit of 0 means no limit; with 3 the loop stops right after the third row.
      if (limit > 0 && ++rows == limit) break;
    }
    // Valid turns false both at the end of the data and on an error, and only the status tells
    // them apart.
    return it->status().ok() ? Status::OK() : Failed("iterate", it->status());
  }

  Status ScanValueContains(std::string_view needle, const RowFn& row) override {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    // Walks the whole database, testing every value, and fetches the key only for a match.
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const leveldb::Slice v = it->value();
      const std::string_view value(v.data(), v.size());
      if (ContainsBytes(value, needle)) {
        const leveldb::Slice k = it->key();
        row(std::string_view(k.data(), k.size()), value);
      }
    }
    return it->status().ok() ? Status::OK() : Failed("iterate", it->status());
  }

  bool HasCompact() const override { return true; }
  Status Compact() override {
    // Null bounds stand for the whole key range. CompactRange returns no status, so there is none
    // to pass on.
    db_->CompactRange(nullptr, nullptr);
    return Status::OK();
  }

 private:
  std::unique_ptr<leveldb::DB> db_;
};

}  // namespace

std::unique_ptr<Store> NewLevelDbStore() { return std::make_unique<LevelDbStore>(); }

}  // namespace db::bench
