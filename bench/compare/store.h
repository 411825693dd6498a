// Store: the one interface the comparison driver runs every workload
// through, with one implementation per store (Quillon and its peers). Each
// implementation uses its store the way an ordinary embedder would, with the
// options stated in its own file, so that the driver's loops and clocks are
// the same for every store and only the store's own work differs.
//
// A Store is used by one thread. Every operation gives OK or an error whose
// message names the store and the operation ("leveldb put: IO error ...").
#ifndef QUILLON_BENCH_COMPARE_STORE_H_
#define QUILLON_BENCH_COMPARE_STORE_H_

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.h"
#include "db/status.h"

namespace db::bench {

// Receives one row of a scan: a key and its value, both valid only during
// the call.
using RowFn = std::function<void(std::string_view key, std::string_view value)>;

// Whether text holds needle, by memmem: the peers' full-scan test for a
// value that contains a word.
inline bool ContainsBytes(std::string_view text, std::string_view needle) {
  return memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

class Store {
 public:
  virtual ~Store() = default;

  // Opens the store in dir, creating it when missing.
  virtual Status Open(const std::string& dir) = 0;
  // Closes the store; everything written so far is in its files afterwards
  // (but not necessarily synced to the device).
  virtual Status Close() = 0;

  // Writes one record as one write of its own: no batching and no sync to
  // the device before it returns.
  virtual Status Put(const SampleRecord& record) = 0;

  // Writes all records with the store's batched form of writing; false from
  // HasBatch when the store has none.
  virtual bool HasBatch() const { return false; }
  virtual Status PutBatched(const std::vector<SampleRecord>& /*records*/) {
    return Status::Error("no batched writes");
  }

  // Point read: sets *found and, when found, *value.
  virtual Status Get(std::string_view key, std::string* value, bool* found) = 0;

  // A second point-read path when the store has one besides Get (Quillon:
  // Engine::Get beside a key-equality Query); false from HasDirectGet
  // otherwise.
  virtual bool HasDirectGet() const { return false; }
  virtual Status DirectGet(std::string_view /*key*/, std::string* /*value*/, bool* /*found*/) {
    return Status::Error("no direct get");
  }

  // Calls row for the keys that begin with prefix, in ascending byte order
  // of the keys, with their values; stops after limit rows (0: no limit).
  virtual Status ScanPrefix(std::string_view prefix, std::size_t limit, const RowFn& row) = 0;

  // A second prefix-scan path when the store has one besides ScanPrefix
  // (Quillon: Query, which gathers the rows before it gives them, beside the
  // streaming Scan); false from HasQueryScan otherwise. Same rows and order
  // as ScanPrefix.
  virtual bool HasQueryScan() const { return false; }
  virtual Status QueryScanPrefix(std::string_view /*prefix*/, std::size_t /*limit*/,
                                 const RowFn& /*row*/) {
    return Status::Error("no second scan");
  }

  // The number of records whose value contains needle, when the store can
  // count them without handing over the rows (Quillon: Count); false from
  // HasCount otherwise.
  virtual bool HasCount() const { return false; }
  virtual Status CountValueContains(std::string_view /*needle*/, int64_t* /*n*/) {
    return Status::Error("no count");
  }

  // Calls row for every record whose value contains needle (case-sensitive),
  // in any order.
  virtual Status ScanValueContains(std::string_view needle, const RowFn& row) = 0;

  // Rewrites the store's files as compactly as the store can, when it has
  // such an operation; false from HasCompact otherwise. Called on an open
  // store.
  virtual bool HasCompact() const { return false; }
  virtual Status Compact() { return Status::Error("no compaction"); }
};

// The stores the driver knows, in the order of the table's columns.
const std::vector<std::string>& StoreNames();

// A new, unopened store by name; nullptr for an unknown name.
std::unique_ptr<Store> NewStore(std::string_view name);

// Each implementation's maker, defined in its own file.
// checkpoint: with EngineConfig::IndexCheckpoint ("quillon-checkpoint").
std::unique_ptr<Store> NewQuillonStore(bool checkpoint);
std::unique_ptr<Store> NewLevelDbStore();
std::unique_ptr<Store> NewRocksDbStore();
std::unique_ptr<Store> NewLmdbStore();
std::unique_ptr<Store> NewSqliteStore(bool with_trigram_index);

}  // namespace db::bench

#endif  // QUILLON_BENCH_COMPARE_STORE_H_
