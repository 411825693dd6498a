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
//
// No call throws. Memory that runs out is the error "out of memory": a write
// takes what its indexes need before its record goes to the log, so a write
// that fails for memory leaves no record, and one whose record is written
// cannot fail for memory any more. (Should the value token index then lack
// memory for the new value, the write still succeeds and `value like`
// conditions are decided by testing every key's value, in walk order, until
// Compact, Restore or the next open rebuilds the token index.)
#ifndef QUILLON_DB_ENGINE_H_
#define QUILLON_DB_ENGINE_H_

#include <array>
#include <atomic>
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
#include "db/write_batch.h"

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
  // Byte budget of the value cache (besides its limit of 10,000 values): a
  // value is cached only while the cached values' heap bytes stay within
  // it, so a value larger than the budget is never cached.
  std::size_t MaxCacheBytes = DefaultMaxCacheBytes;  // 64 MiB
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

// What Repair did.
struct RepairStats {
  int64_t Recovered = 0;        // put and delete records appended to values.data again
  int64_t Superseded = 0;       // readable records left out: their key was written since
  int64_t UnreadableBytes = 0;  // bytes skipped because no intact record starts there
};

// Figures of an open engine, as Stats gives them.
struct EngineStats {
  int64_t Keys = 0;              // live keys
  int64_t LogBytes = 0;          // length of the log the engine reads and appends to
  int64_t LiveBytes = 0;         // what Compact would write: one record per live key
  uint64_t LastCommitIndex = 0;  // as GetLastCommitIndex
  bool ValueIndex = false;       // whether EnableValueIndex is on
};

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stores value under key with the caller's commit index (which need not
  // rise or be unique). Errors: "key too large" (over 65535 bytes), "value
  // too large" (over 4294967295 bytes), "out of memory", or the platform's
  // write error; on those errors nothing changes. With SyncWrites, a failed sync is also
  // returned; the record is then written and visible but may not be durable.
  Status Set(std::string_view key, std::string_view value, uint64_t commitIndex);

  // --- Batched writes and streaming reads ---

  // Writes the batch's entries to the log in one write, in batch order,
  // then applies them to the indexes in that order, all under one hold of
  // the lock that orders writes. A delete is written only when its key is
  // stored at its place in the batch (see WriteBatch::Delete); an empty
  // batch, or one of deletes of missing keys only, writes nothing. Errors,
  // with nothing written: the batch's own ("key too large", "value too
  // large", "out of memory" for a batch that could not grow), "out of
  // memory", "engine is closed", the platform's write error (no record of
  // the batch stays in the log, none is indexed). With SyncWrites, one sync
  // follows the batch; a failed sync is returned with the batch written
  // and visible. A crash leaves a prefix of the batch's records, as for a
  // sequence of Sets. Readers running meanwhile may see part of the batch
  // applied, each entry whole and in order: a reader that has seen an
  // entry finds every earlier one in its later reads. Should memory run out
  // while the indexes take the written entries (the reservation made
  // before the write was taken by another thread meanwhile), the entries
  // not yet applied are taken back out of the log and "out of memory" is
  // returned, with the entries before them written and visible.
  Status Write(const WriteBatch& batch);

  // Runs sql as Query does and calls visit once per row, in Query's order
  // (OFFSET and LIMIT applied), until visit returns false. The row's views
  // are valid only during that call. Values are read from the log without
  // going through the value cache, which the scan leaves as it was. Errors
  // as for Query ("invalid query", "engine is closed", "out of memory");
  // rows visited before an error stay visited. visit runs while the engine
  // holds its readers' lock: it may read and write, but must not call
  // Compact, Restore, RestoreLog or Close, which wait for it.
  Status Scan(std::string_view sql, const std::function<bool(const RowView&)>& visit);

  // --- Single writes and reads ---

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
  // holds another key. The value is read from the log with its checksum
  // checked every time, around the value cache, so that readers on many
  // threads share no lock but the indexes' read locks.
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
  // any step leaves either the old or the new log, complete. Bytes that the
  // open's replay could not read are first set aside, as before the first
  // write ("values.data.unreplayed-<offset>"). When values.data is a
  // symbolic link, the new log is written beside the link's target and
  // renamed over the target; the link stays. Writes wait while it runs;
  // queries wait only for the final switch. Errors: the platform's, or a
  // live value that cannot be read (then nothing changes).
  Status Compact();

  // Writes a consistent compacted copy of the live records to path, which
  // must not exist yet, ending in a marker record that says the copy is
  // complete: a backup, and the input of Restore. The copy is written under
  // a temporary name beside path ("<path>.partial-<pid>-<n>"), synced, and
  // moved to path without replacing anything, then the directory is synced:
  // path exists only once the backup is whole. A process killed meanwhile
  // may leave the temporary file behind. Errors: "snapshot <path>: file
  // exists"; "snapshot <path>: a name the engine keeps for its own files"
  // for values.data and every name beginning "values.data." in the data
  // directory (or the link target's name in its directory); the platform's.
  Status Snapshot(const std::string& path);

  // Replaces the engine's contents with those of a backup written by
  // Snapshot. The file must be a regular file ("restore <path>: not a
  // regular file", refused at once, without blocking), end in an intact end
  // marker ("restore <path>: not a complete snapshot (no end marker)")
  // whose counts of records and bytes match what precedes it, and replay
  // without damage ("restore <path>: the log is damaged at offset N");
  // otherwise nothing changes. The marker is not kept: values.data stays a
  // plain log. Sets unreplayed bytes aside and switches as Compact does.
  Status Restore(const std::string& path);

  // Restore for a plain log (values.data of another database, for example)
  // that has no end marker: the file must be a regular file and replay
  // without damage, and nothing shows whether it was cut at a record
  // boundary. A snapshot's end marker, when present, is dropped unchecked.
  Status RestoreLog(const std::string& path);

  // Empties the value cache, so that reads go to the log again (for
  // cold-read benchmarks and tests).
  void DebugClearAuxiliary();

  // The stripes callers may lock around work on keys of their own.
  StripedLock& Locks() { return KeyLocks; }

  // Number of keys in the key index.
  int64_t KeyCount() const;

  // The highest commit index among the records replayed and written.
  uint64_t GetLastCommitIndex() const;

  // The engine's figures. LiveBytes sums the record sizes (HeaderSize + key
  // + value) of the live keys' current records, which Compact would copy;
  // it reads the records' headers, not their values. LogBytes ends at the
  // offset of the next write, so bytes past damage that the open could not
  // replay are not counted. Figures are taken one after another, not as one
  // snapshot, when writes run meanwhile. Errors: the log's read errors
  // (then nothing is given), "engine is closed", "out of memory".
  Result<EngineStats> Stats() const;

  // Makes every write so far durable on the device.
  Status Sync();

  // Whether the replay at open stopped at a damaged or incomplete record
  // before the end of values.data, so that records after it may be hidden
  // (Repair brings back what can still be read). Tells what the open found;
  // later writes, Compact and Restore do not change it.
  bool ReplayStoppedAtDamage() const { return replayStoppedAtDamage_; }

  // Waits for the calls in flight, closes the log and gives up the
  // directory's lock, so that another engine may open it. A second call
  // fails ("close <dir>/values.data: bad file descriptor"); every other call
  // after it fails with "engine is closed" (see the top of this file).
  Status Close();

 private:
  friend Result<std::unique_ptr<Engine>> NewEngine(std::string_view dataDir,
                                                   std::vector<EngineOption> opts);
  friend Result<RepairStats> Repair(std::string_view dataDir);
  Engine(std::string dataDir, const EngineConfig& config, std::unique_ptr<db::Storage> storage,
         std::unique_ptr<DirectoryLock> dirLock);

  // NewEngine's work; NewEngine turns what it throws into errors.
  static Result<std::unique_ptr<Engine>> newEngine(std::string_view dataDir,
                                                   std::vector<EngineOption> opts);
  // The bodies of Compact, Snapshot and Restore, under writeMu; the public
  // calls turn a failed allocation into an error.
  Status compactLocked(const std::string& path, const std::string& target);
  Status snapshotLocked(const std::string& path);
  Status restoreLocked(int in, const std::string& path, int64_t size, bool requireEndMarker,
                       const std::string& copy, const std::string& target);
  // Runs update, a change of FTIndex after a record is in the log; when it
  // runs out of memory, the token index is marked incomplete instead.
  template <typename Update>
  void updateFTIndex(const Update& update);
  void queryRanOutOfMemory();
  // Stats' walk and reads, under stateMu.
  Result<EngineStats> statsLocked(EngineStats stats) const;
  // Storage->Sync(), with a failure whose message cannot be made given as
  // "out of memory".
  Status syncWritten();

  Result<std::vector<QueryResult>> queryInternal(std::string_view sql);
  // Write's body, under writeMu.
  Status writeLocked(const WriteBatch& batch);
  // What a query reads from; valid while stateMu is held shared.
  QuerySources sources() const;
  void replay();
  // Writes the live records to a new log at path; when index is given, also
  // builds the indexes that point into it. Runs under writeMu.
  // With endMarker, the records are followed by a snapshot end marker.
  Status writeLiveRecords(const std::string& path, std::unique_ptr<db::Storage>* log,
                          std::unique_ptr<db::SegmentTree>* index,
                          std::unique_ptr<db::FullTextIndex>* ftIndex, bool endMarker);
  // Renames the new log at path over target (the file values.data is),
  // syncs target's directory and makes the engine use the new log and its
  // indexes. Runs under writeMu.
  Status switchTo(const std::string& path, const std::string& target,
                  std::unique_ptr<db::Storage> log, std::unique_ptr<db::SegmentTree> index,
                  std::unique_ptr<db::FullTextIndex> ftIndex);
  // Restore and RestoreLog; the marker is required for Restore only.
  Status restoreFrom(const std::string& path, bool requireEndMarker);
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
  // False once an update of FTIndex ran out of memory, so that it may lack
  // keys; queries then decide value conditions by testing every key. Reset
  // when Compact or Restore puts a new token index in place.
  mutable std::atomic<bool> ftIndexComplete{true};
  // Set by Close while it holds writeMu and stateMu, so that a call holding
  // either one reads it without a race and a closed engine touches no file.
  bool closed = false;
  EngineConfig config;
  bool replayStoppedAtDamage_ = false;  // set by replay, before the engine is shared
};

// Opens (creating it and its parents when missing) the data directory and
// Opens (creating it and its parents when missing) the data directory and
// its log, removes the scratch files an interrupted Compact, Restore or
// copy of unreplayed bytes left there, and replays the log. Damage in the
// log is reported on standard output and ends the replay; it is never an
// error here. Errors: "lock <dir>/LOCK: the data directory is in use by
// another engine" while another engine, in this process or another, has
// dir open; "out of memory"; else the platform's, e.g. "mkdir data: not a
// directory".
Result<std::unique_ptr<Engine>> NewEngine(std::string_view dataDir,
                                          std::vector<EngineOption> opts = {});

// Brings back the records that a damaged stretch of the log hides. Opens
// dataDir as NewEngine does (the replay's damage report is printed as at
// any open), first sets aside the bytes past the replay's stop as the first
// write after a damaged replay would, then reads every
// values.data.unreplayed-<offset> file (with its ".1", ".2", ... variants;
// names ending in ".tmp" are ignored) in ascending offset order. Within a
// file, damaged bytes are skipped up to the next offset where a whole
// record with a valid checksum starts. Put and delete records are appended
// again in their original order, with their commit indexes, unless the
// same key has a record written after that file was cut (in values.data
// at an offset at or past the file's, or in a file cut later): a key
// written since keeps its newer record. Records of other types are
// skipped. The records are synced before Repair returns, and the engine is
// closed. The unreplayed files are never removed; a second run recovers
// nothing new, since the records appended by the first run supersede
// their originals. Errors: the platform's, from the open, the cut, the
// reads, the appends or the sync; records appended before a failed append
// stay in the log, and a later run skips them as superseded. Must not run
// while another process has the directory open.
Result<RepairStats> Repair(std::string_view dataDir);

}  // namespace db

#endif  // QUILLON_DB_ENGINE_H_
