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
// and by default the value token index) by replaying that log at every open
// (with IndexCheckpoint, only the records after the prefix that a checkpoint
// of the indexes covers).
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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/status.h"
#include "db/types.h"
#include "db/write_batch.h"

namespace db {

struct StripedLock;  // db/striped_lock.h

struct EngineConfig {
  // Keep a value token index, so that `value like` conditions narrow the keys
  // a query visits. Without it such conditions give no rows except beside a
  // `key =` condition.
  bool EnableValueIndex = true;
  // Sync the log to the device before every Set, Delete or Write returns.
  // Writers on several threads share syncs: each returns once a sync that
  // began after its record was written has finished, and one thread syncs
  // for all that wait at the same time. Off by default: a write is then
  // durable once the operating system writes it back, or at Sync.
  bool SyncWrites = false;
  // Byte budget of the value cache (besides its limit of 10,000 values): a
  // value is cached only while the cached values' heap bytes stay within
  // it, so a value larger than the budget is never cached.
  std::size_t MaxCacheBytes = DefaultMaxCacheBytes;  // 64 MiB
  // Takes each line that reports damage met while replaying a log (at open,
  // in Restore and RestoreLog, in Repair), such as "CRC Mismatch at 42",
  // without a line end, on the replaying thread; it must not throw. Empty,
  // the default: each line goes to standard output at once, with a line end.
  std::function<void(std::string_view line)> ReplayReporter = nullptr;
  // Keep a checkpoint of both indexes beside the log (`<dir>/values.data.index`),
  // so that an open re-indexes only the records written after the prefix of
  // the log it covers. It is written (under a temporary name, synced and
  // renamed into place, the directory synced) at Close, which first waits
  // for one being built; and in the background after Compact and Restore,
  // and once the records written since the last one outnumber the records
  // it covers (and at least 65,536). A background build holds no lock that
  // calls wait for: it maps the last checkpoint and replays the log from
  // its prefix on into indexes of its own over the checkpoint's keys and
  // tokens, so it needs memory for the changes since the last checkpoint
  // and, while it writes, the merged token content. An open from a
  // checkpoint uses both indexes in place from a read-only mapping of the
  // file (the page cache's to reclaim), with the changes since kept in
  // memory beside them. An open still reads the whole log and verifies
  // every record's checksum, so damage is reported exactly as without a
  // checkpoint; a checkpoint that does not fit the log (a shorter or
  // different log, damage inside the prefix it covers, a torn file,
  // another format, no token index when one is wanted) is ignored and
  // removed, and the indexes are rebuilt from the log. Answers are the
  // same either way. A checkpoint that cannot be written is no error anywhere:
  // the next open replays more. Off by default: then no checkpoint is read
  // or written, and one left by an earlier run is left alone.
  bool IndexCheckpoint = false;
};

// Changes the configuration being built; NewEngine applies options in order.
using EngineOption = std::function<void(EngineConfig&)>;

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

// The engine's interface; NewEngine makes one. Its state lives in the
// implementation behind it (db/engine_impl.h), so this header carries no
// lock, index or log.
class Engine {
 public:
  Engine() = default;
  virtual ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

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
  // covers the batch; a failed sync is returned with the batch written
  // and visible. A crash leaves a prefix of the batch's records, as for a
  // sequence of Sets. Readers running meanwhile may see part of the batch
  // applied, each entry whole and in order: a reader that has seen an
  // entry finds every earlier one in its later reads. Should memory run out
  // while the indexes take the written entries (the reservation made
  // before the write was taken by another thread meanwhile, or several new
  // keys under one node needed more than it), "out of memory" is returned:
  // for a batch of puts alone the whole batch is taken back out of the log
  // and the keys it had applied get their earlier entries again (a reader
  // may have seen them meanwhile); for a batch with deletes the entries not
  // yet applied are taken back, with the entries before them written and
  // visible.
  virtual Status Write(const WriteBatch& batch) = 0;

  // Runs sql as Query does and calls visit once per row, in Query's order
  // (OFFSET and LIMIT applied), until visit returns false. The row's views
  // are valid only during that call. Values are read from the log without
  // going through the value cache, which the scan leaves as it was. Errors
  // as for Query ("invalid query", "engine is closed", "out of memory");
  // rows visited before an error stay visited. visit runs while the engine
  // holds its readers' lock, which a write's index update waits for: it
  // may read, but must not write or call Compact, Restore, RestoreLog or
  // Close, which wait for it. The one row of a `key =` statement is a copy
  // and is visited after that lock is released, so its visitor may do all
  // of these.
  virtual Status Scan(std::string_view sql, const std::function<bool(const RowView&)>& visit) = 0;

  // --- Single writes and reads ---

  // Stores value under key with the caller's commit index (which need not
  // rise or be unique). Errors: "key too large" (over 65535 bytes), "value
  // too large" (over 4294967295 bytes), "out of memory", or the platform's
  // write error; on those errors nothing changes. With SyncWrites, a failed sync is also
  // returned; the record is then written and visible but may not be durable.
  virtual Status Set(std::string_view key, std::string_view value, uint64_t commitIndex) = 0;

  // Runs a statement of the condition language, e.g.
  //   key = "user:10"
  //   key like "user:*" LIMIT 5 OFFSET 10
  //   value like "*admin*" CommitIndex >= 100
  // The only error is "invalid query" (a statement without conditions); a
  // missing key or an unreadable value gives no rows. Rows are the caller's.
  // The rows of a long result are built on up to four helper threads,
  // which end before the call returns.
  virtual Result<std::vector<QueryResult>> Query(std::string_view sql) = 0;

  // The value and index entry of key; std::nullopt when the key is not
  // stored. Errors: the log's read errors, e.g. "data corruption detected at
  // offset 42", which is also the answer when the record at the key's offset
  // holds another key. The value is read from the log with its checksum
  // checked every time, around the value cache, so that readers on many
  // threads share no lock but the engine's read lock.
  virtual Result<std::optional<GetResult>> Get(std::string_view key) = 0;

  // Removes key by appending a delete record; gives whether it was stored
  // (nothing is written when it was not). Errors as for Set.
  virtual Result<bool> Delete(std::string_view key, uint64_t commitIndex) = 0;

  // The number of rows Query would give for sql, reading only the values
  // that a condition needs. The only error is "invalid query".
  virtual Result<int64_t> Count(std::string_view sql) = 0;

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
  virtual Status Compact() = 0;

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
  virtual Status Snapshot(const std::string& path) = 0;

  // Replaces the engine's contents with those of a backup written by
  // Snapshot. The file must be a regular file ("restore <path>: not a
  // regular file", refused at once, without blocking), end in an intact end
  // marker ("restore <path>: not a complete snapshot (no end marker)")
  // whose counts of records and bytes match what precedes it, and replay
  // without damage ("restore <path>: the log is damaged at offset N");
  // otherwise nothing changes. The marker is not kept: values.data stays a
  // plain log. Sets unreplayed bytes aside and switches as Compact does.
  virtual Status Restore(const std::string& path) = 0;

  // Restore for a plain log (values.data of another database, for example)
  // that has no end marker: the file must be a regular file and replay
  // without damage, and nothing shows whether it was cut at a record
  // boundary. A snapshot's end marker, when present, is dropped unchecked.
  virtual Status RestoreLog(const std::string& path) = 0;

  // Empties the value cache, so that reads go to the log again (for
  // cold-read benchmarks and tests).
  virtual void DebugClearAuxiliary() = 0;

  // The stripes callers may lock around work on keys of their own
  // (db/striped_lock.h declares them).
  virtual StripedLock& Locks() = 0;

  // Number of keys in the key index.
  virtual int64_t KeyCount() const = 0;

  // The highest commit index among the records replayed and written.
  virtual uint64_t GetLastCommitIndex() const = 0;

  // The engine's figures. LiveBytes sums the record sizes (HeaderSize + key
  // + value) of the live keys' current records, which Compact would copy;
  // it reads the records' headers, not their values. LogBytes ends at the
  // offset of the next write, so bytes past damage that the open could not
  // replay are not counted. Figures are taken one after another, not as one
  // snapshot, when writes run meanwhile. Errors: the log's read errors
  // (then nothing is given), "engine is closed", "out of memory".
  virtual Result<EngineStats> Stats() const = 0;

  // Makes every write so far durable on the device.
  virtual Status Sync() = 0;

  // Whether the replay at open stopped at a damaged or incomplete record
  // before the end of values.data, so that records after it may be hidden
  // (Repair brings back what can still be read). Tells what the open found;
  // later writes, Compact and Restore do not change it.
  virtual bool ReplayStoppedAtDamage() const = 0;

  // Waits for the calls in flight, closes the log and gives up the
  // directory's lock, so that another engine may open it. A second call
  // fails ("close <dir>/values.data: bad file descriptor"); every other call
  // after it fails with "engine is closed" (see the top of this file).
  virtual Status Close() = 0;
};

// Opens (creating it and its parents when missing) the data directory and
// its log, removes the scratch files an interrupted Compact, Restore, index
// checkpoint or copy of unreplayed bytes left there, and replays the log. Damage in the
// log is reported to the ReplayReporter (by default on standard output) and
// ends the replay; it is never an error here. Errors: "lock <dir>/LOCK: the
// data directory is in use by another engine" while another engine, in this
// process or another, has dir open; "out of memory"; else the platform's,
// e.g. "mkdir data: not a directory".
Result<std::unique_ptr<Engine>> NewEngine(std::string_view dataDir,
                                          std::vector<EngineOption> opts = {});

// Brings back the records that a damaged stretch of the log hides. Opens
// dataDir as NewEngine does with opts (the replay's damage is reported as at
// any open; the value token index is never built), first sets aside the
// bytes past the replay's stop as the first write after a damaged replay
// would, then reads every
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
Result<RepairStats> Repair(std::string_view dataDir, std::vector<EngineOption> opts = {});

}  // namespace db

#endif  // QUILLON_DB_ENGINE_H_
