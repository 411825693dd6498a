// Quillon's embedding interface: the only header an embedding program needs.
//
//   #include "db/engine.h"
//
//   auto opened = db::NewEngine("data");
//   if (!opened.ok()) { /* opened.status().message() */ }
//   db::Engine& engine = **opened;
//   db::Status s = engine.Set("user:1", "name=Ann;role=admin", 1);
//   auto rows = engine.Query(R"(key like "user:*" LIMIT 5)");
//   engine.Close();
//
// An Engine keeps every write as one checksummed record in the append-only
// log `<dir>/values.data`, and rebuilds its in-memory indexes (the key index,
// and by default the value token index) by replaying that log at every open.
//
// One engine per directory: NewEngine holds an exclusive lock on
// `<dir>/LOCK` until Close or the engine's destruction (the kernel drops it
// when the process dies), and a second opener, in this process or another,
// is refused.
//
// Thread-safety: every method may be called from any number of threads at
// once, Close included. Close waits for the calls in flight; calls that
// come after it fail with "engine is closed", except KeyCount and
// GetLastCommitIndex, which keep giving the last figures, Locks, and
// DebugClearAuxiliary, which then does nothing. Destroying the engine is
// not a call: it must wait until no thread uses the engine any more.
#ifndef QUILLON_DB_ENGINE_H_
#define QUILLON_DB_ENGINE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/biased_shared_mutex.h"
#include "db/status.h"
#include "db/types.h"

namespace db {

class DirectoryLock;
class Storage;
class SegmentTree;
class FullTextIndex;
struct Statement;
struct QuerySources;

struct EngineConfig {
  // Keep a value token index, so that `value like` conditions narrow the keys
  // a query visits. Without it such conditions give no rows except beside a
  // `key =` condition.
  bool EnableValueIndex = true;
  // Sync the log to the device before every Set or Delete returns. Off by
  // default: a write is then durable once the operating system writes it
  // back, or at Sync.
  bool SyncWrites = false;
};

// Changes the configuration being built; NewEngine applies options in order.
using EngineOption = std::function<void(EngineConfig&)>;

// 1024 reader-writer locks that callers may use to serialise work on keys
// of their own; the engine itself takes none of them.
struct StripedLock {
  std::array<std::shared_mutex, 1024> locks;

  // The stripe of key, chosen by a hash of its bytes; the same key always
  // gets the same lock.
  std::shared_mutex& GetLock(std::string_view key);
};

// A stored value with its index entry, as Get gives it.
struct GetResult {
  std::string Value;
  IndexEntry Entry;
};

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stores value under key with the caller's commit index (which need not
  // rise or be unique). Errors: "key too large" (over 65535 bytes), "value
  // too large" (over 4294967295 bytes), or the platform's write error; on
  // those errors nothing changes. With SyncWrites, a failed sync is also
  // returned; the record is then written and visible but may not be durable.
  Status Set(std::string_view key, std::string_view value, uint64_t commitIndex);

  // Runs a statement of the condition language, e.g.
  //   key = "user:10"
  //   key like "user:*" LIMIT 5 OFFSET 10
  //   value like "*admin*" CommitIndex >= 100
  // The only error is "invalid query" (a statement without conditions); a
  // missing key or an unreadable value gives no rows. Rows are the caller's.
  Result<std::vector<QueryResult>> Query(std::string_view sql);

  // The value and index entry of key; std::nullopt when the key is not
  // stored. Errors: the log's read errors, e.g. "data corruption detected at
  // offset 42", which is also the answer when the record at the key's offset
  // holds another key.
  Result<std::optional<GetResult>> Get(std::string_view key);

  // Removes key by appending a delete record; gives whether it was stored
  // (nothing is written when it was not). Errors as for Set.
  Result<bool> Delete(std::string_view key, uint64_t commitIndex);

  // The number of rows Query would give for sql, reading only the values
  // that a condition needs. The only error is "invalid query".
  Result<int64_t> Count(std::string_view sql);

  // Rewrites the log with one put record per live key (with its commit
  // index) and switches to it atomically: the new file is written beside
  // the log, synced, renamed over it, and the directory synced. A crash at
  // any step leaves either the old or the new log, complete. Writes wait
  // while it runs; queries wait only for the final switch. Errors: the
  // platform's, or a live value that cannot be read (then nothing changes).
  Status Compact();

  // Writes a consistent compacted log of the live records to path, which
  // must not exist yet: a backup, and the input of Restore.
  Status Snapshot(const std::string& path);

  // Replaces the engine's contents with those of a log written by Snapshot
  // (or any intact log). The file must replay without damage; otherwise
  // nothing changes. Switches as atomically as Compact.
  Status Restore(const std::string& path);

  // Empties the value cache, so that reads go to the log again (for
  // cold-read benchmarks and tests).
  void DebugClearAuxiliary();

  // The stripes callers may lock around work on keys of their own.
  StripedLock& Locks() { return KeyLocks; }

  // Number of keys in the key index.
  int64_t KeyCount() const;

  // The highest commit index among the records replayed and written.
  uint64_t GetLastCommitIndex() const;

  // Makes every write so far durable on the device.
  Status Sync();

  // Waits for the calls in flight, closes the log and gives up the
  // directory's lock, so that another engine may open it. A second call
  // fails ("close <dir>/values.data: bad file descriptor"); every other call
  // after it fails with "engine is closed" (see the top of this file).
  Status Close();

 private:
  friend Result<std::unique_ptr<Engine>> NewEngine(std::string_view dataDir,
                                                   std::vector<EngineOption> opts);
  Engine(std::string dataDir, const EngineConfig& config, std::unique_ptr<db::Storage> storage,
         std::unique_ptr<DirectoryLock> dirLock);

  Result<std::vector<QueryResult>> queryInternal(std::string_view sql);
  // What a query reads from; valid while stateMu is held shared.
  QuerySources sources() const;
  void replay();
  // Writes the live records to a new log at path; when index is given, also
  // builds the indexes that point into it. Runs under writeMu.
  Status writeLiveRecords(const std::string& path, std::unique_ptr<db::Storage>* log,
                          std::unique_ptr<db::SegmentTree>* index,
                          std::unique_ptr<db::FullTextIndex>* ftIndex);
  // Renames the new log over values.data, syncs the directory and makes the
  // engine use it and its indexes. Runs under writeMu.
  Status switchTo(const std::string& path, std::unique_ptr<db::Storage> log,
                  std::unique_ptr<db::SegmentTree> index,
                  std::unique_ptr<db::FullTextIndex> ftIndex);
  // Takes the tokens of key's current value out of the value token index.
  void removeValueFromFTIndex(std::string_view key);
  void raiseLastCommitIndex(uint64_t commitIndex);

  // First, so that it is given up only after the log is closed.
  std::unique_ptr<DirectoryLock> dirLock;
  std::unique_ptr<db::SegmentTree> Index;
  std::unique_ptr<db::Storage> Storage;
  std::unique_ptr<db::FullTextIndex> FTIndex;  // present when EnableValueIndex
  StripedLock KeyLocks;
  uint64_t LastCommitIndex = 0;  // guarded by commitMu once the engine is shared
  mutable std::mutex commitMu;   // innermost lock
  std::string dataDir;
  std::mutex writeMu;            // serialises writes and Close; outermost lock
  // Held shared by every reader of Index, Storage and FTIndex and exclusive
  // only while Compact or Restore swaps them or Close closes the log; taken
  // after writeMu.
  mutable BiasedSharedMutex stateMu;
  // Set by Close while it holds writeMu and stateMu, so that a call holding
  // either one reads it without a race and a closed engine touches no file.
  bool closed = false;
  EngineConfig config;
};

// Opens (creating it and its parents when missing) the data directory and
// its log, and replays the log. Damage in the log is reported on standard
// output and ends the replay; it is never an error here. Errors: "lock
// <dir>/LOCK: the data directory is in use by another engine" while another
// engine, in this process or another, has dir open; else the platform's,
// e.g. "mkdir data: not a directory".
Result<std::unique_ptr<Engine>> NewEngine(std::string_view dataDir,
                                          std::vector<EngineOption> opts = {});

}  // namespace db

#endif  // QUILLON_DB_ENGINE_H_
