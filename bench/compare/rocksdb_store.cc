// RocksDB with its default options plus create_if_missing (bytewise key
// order, 64 MiB write buffer, its default block cache and compression),
// and default WriteOptions, whose sync is false: a Put returns once the
// record is in the operating system's buffers. Batched writes group 1000
// records per WriteBatch.
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <memory>
#include <string>

#include "bench/compare/store.h"

namespace db::bench {
namespace {

constexpr std::size_t kBatchRecords = 1000;

Status Failed(const char* op, const rocksdb::Status& s) {
  return Status::Error(std::string("rocksdb ") + op + ": " + s.ToString());
}

// Apart from Close, the operations use db_ unchecked, so a successful Open has to come first.
// Close may be repeated, and Open may follow it.
class RocksDbStore : public Store {
 public:
  Status Open(const std::string& dir) override {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* opened = nullptr;
    rocksdb::Status s = rocksdb::DB::Open(options, dir, &opened);
    if (!s.ok()) return Failed("open", s);
    // DB::Open hands over a raw pointer that the caller must delete; db_ takes it only once the
    // open has succeeded.
    db_.reset(opened);
    return Status::OK();
  }

  Status Close() override {
    if (!db_) return Status::OK();
    // Closing explicitly before the reset lets the error be reported, which the destructor could
    // not do. The handle is dropped even when closing fails.
    rocksdb::Status s = db_->Close();
    db_.reset();
    return s.ok() ? Status::OK() : Failed("close", s);
  }

  Status Put(const SampleRecord& record) override {
    rocksdb::Status s = db_->Put(rocksdb::WriteOptions(), record.key, record.value);
    return s.ok() ? Status::OK() : Failed("put", s);
  }

  bool HasBatch() const override { return true; }
  Status PutBatched(const std::vector<SampleRecord>& records) override {
    rocksdb::WriteBatch batch;
    for (std::size_t i = 0; i < records.size(); ++i) {
      batch.Put(records[i].key, records[i].value);
      // Writes at each full group and at the last record: 2500 records give writes of 1000, 1000
      // and 500, and an empty vector gives none. Each group is atomic by itself, so groups written
      // before a failure stay in the store.
      if ((i + 1) % kBatchRecords == 0 || i + 1 == records.size()) {
        rocksdb::Status s = db_->Write(rocksdb::WriteOptions(), &batch);
        if (!s.ok()) return Failed("write", s);
        // Without this the next write would repeat the records already written.
        batch.Clear();
      }
    }
    return Status::OK();
  }

  Status Get(std::string_view key, std::string* value, bool* found) override {
    rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()),
                                 value);
    *found = s.ok();
    return s.ok() || s.IsNotFound() ? Status::OK() : Failed("get", s);
  }

  Status ScanPrefix(std::string_view prefix, std::size_t limit, const RowFn& row) override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    std::size_t rows = 0;
    for (it->Seek(rocksdb::Slice(prefix.data(), prefix.size())); it->Valid(); it->Next()) {
      const rocksdb::Slice k = it->key();
      // Keys come in byte order, so those with the prefix are adjacent and the first other key
      // ends the scan.
      if (!k.starts_with(rocksdb::Slice(prefix.data(), prefix.size()))) break;
      const rocksdb::Slice v = it->value();
      row(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()));
      // With limit 0 the count is never touched; otherwise the loop ends right after the last
      // wanted row, without another Next.
      if (limit > 0 && ++rows == limit) break;
    }
    // Valid also turns false on a read error, so only the status tells a failure from the end of
    // the data.
    return it->status().ok() ? Status::OK() : Failed("iterate", it->status());
  }

  Status ScanValueContains(std::string_view needle, const RowFn& row) override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const rocksdb::Slice v = it->value();
      const std::string_view value(v.data(), v.size());
      if (ContainsBytes(value, needle)) {
        // The key is fetched only for a match; both views point into the iterator's current entry
        // and last until Next.
        const rocksdb::Slice k = it->key();
        row(std::string_view(k.data(), k.size()), value);
      }
    }
    return it->status().ok() ? Status::OK() : Failed("iterate", it->status());
  }

  bool HasCompact() const override { return true; }
  Status Compact() override {
    // Null for both bounds means the whole key range.
    rocksdb::Status s = db_->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
    return s.ok() ? Status::OK() : Failed("compact", s);
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
};

}  // namespace

std::unique_ptr<Store> NewRocksDbStore() { return std::make_unique<RocksDbStore>(); }

}  // namespace db::bench
