// EngineImpl: the state behind db::Engine and the locks that guard it. Not
// part of the embedding interface.
//
// Lock order: replaceMu, then writeMu, then syncMu, then stateMu, then
// commitMu. replaceMu serialises Compact, Restore and Close, the calls that
// replace or close the log, so that a Compact may copy without writeMu while
// the log it reads stays in place. writeMu serialises the writes (Set,
// Delete, Write), Snapshot, Restore, Close and Compact's first and last
// steps. syncMu is held shared by the calls that wait for the device (a
// write's sync after it released writeMu, Sync) and exclusively by those
// that replace or close the log, which it keeps in place meanwhile.
//
// stateMu is the readers' one lock. It is held shared by every reader of
// Index, Storage and FTIndex, and exclusively while Compact or Restore swaps
// them, while Close closes the log, and by a writer around each change of
// the key index (ReserveInsert, Insert, Delete), never around the log write
// or a wait for the device: so a point read (Get, a `key =` Query) takes
// stateMu shared and no other lock of the engine or the key index, which
// is made with TreeLocking::kCaller and takes none of its own; a writer
// holds readers back no longer than its own index update; and a waiting
// writer keeps new readers out, so they cannot starve it. A writer reads
// the key index under writeMu alone, since it alone changes it. Storage and
// FTIndex guard their own contents (the value cache's shard locks, the
// token index's lock). The pointers Index, Storage and FTIndex change only
// under replaceMu, writeMu, syncMu and stateMu together.
#ifndef QUILLON_DB_ENGINE_IMPL_H_
#define QUILLON_DB_ENGINE_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/biased_shared_mutex.h"
#include "db/engine.h"
#include "db/index_checkpoint.h"
#include "db/log_files.h"
#include "db/striped_lock.h"
#include "util/background_queue.h"

namespace db {

class DirectoryLock;
class Storage;
struct StorageOptions;
class KeyIndex;
class ValueIndex;
struct QuerySources;
class LogCursor;
struct RebuiltLog;
struct TokenChanges;

class EngineImpl final : public Engine {
 public:
  EngineImpl(std::string dataDir, const EngineConfig& config, std::unique_ptr<db::Storage> storage,
             std::unique_ptr<DirectoryLock> dirLock);
  ~EngineImpl() override;

  Status Write(const WriteBatch& batch) override;
  Status Scan(std::string_view sql, const std::function<bool(const RowView&)>& visit) override;
  Status Set(std::string_view key, std::string_view value, uint64_t commitIndex) override;
  Result<std::vector<QueryResult>> Query(std::string_view sql) override;
  Result<std::optional<GetResult>> Get(std::string_view key) override;
  Result<bool> Delete(std::string_view key, uint64_t commitIndex) override;
  Result<int64_t> Count(std::string_view sql) override;
  Status Compact() override;
  Status Snapshot(const std::string& path) override;
  Status Restore(const std::string& path) override;
  Status RestoreLog(const std::string& path) override;
  void DebugClearAuxiliary() override;
  StripedLock& Locks() override { return KeyLocks; }
  int64_t KeyCount() const override;
  uint64_t GetLastCommitIndex() const override;
  Result<EngineStats> Stats() const override;
  Status Sync() override;
  bool ReplayStoppedAtDamage() const override { return replayStoppedAtDamage_; }
  Status Close() override;

  // NewEngine's work; NewEngine turns what it throws into errors.
  static Result<std::unique_ptr<Engine>> Open(std::string_view dataDir,
                                              std::vector<EngineOption> opts);

 private:
  friend Result<RepairStats> Repair(std::string_view dataDir, std::vector<EngineOption> opts);

  // The bodies of Compact (under replaceMu), Snapshot and Restore (under
  // writeMu); the public calls turn a failed allocation into an error.
  // Compact copies the live records below start, the log's end when it
  // began, to path without writeMu, then the records written meanwhile.
  Status compactFrom(const std::string& path, const std::string& target, int64_t start);
  // Compact's last steps, entered without writeMu once the live records are
  // in *rebuilt: copies the records from *from on until only a little is
  // left, then takes writeMu, copies the rest and switches to the new log.
  Status catchUpAndSwitch(LogCursor& cursor, int64_t* from, const std::string& path,
                          const std::string& target, RebuiltLog* rebuilt);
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
  // With SyncWrites, after a write whose record ends at end: releases
  // writeMu and returns once the record is durable, sharing the sync with
  // the writers waiting at the same time.
  Status awaitDurable(std::unique_lock<std::mutex> write_lock, int64_t end);
  // Write's body, under writeMu; sets *end past the last record written,
  // for the sync that follows.
  Status writeLocked(const WriteBatch& batch, int64_t* end);
  // writeLocked for a batch of puts alone.
  Status writePutsLocked(const WriteBatch& batch, int64_t* end);

  Result<std::vector<QueryResult>> queryInternal(std::string_view sql);
  // What a query reads from; valid while stateMu is held shared.
  QuerySources sources() const;
  Status replay();
  // Writes the live records to a new log at path; when index is given, also
  // builds the indexes that point into it. Runs under writeMu.
  // With endMarker, the records are followed by a snapshot end marker.
  Status writeLiveRecords(const std::string& path, std::unique_ptr<db::Storage>* log,
                          std::unique_ptr<db::KeyIndex>* index,
                          std::unique_ptr<db::ValueIndex>* ftIndex, bool endMarker);
  // Renames the new log at path over target (the file values.data is),
  // syncs target's directory and makes the engine use the new log and its
  // indexes. Runs under writeMu.
  Status switchTo(const std::string& path, const std::string& target,
                  std::unique_ptr<db::Storage> log, std::unique_ptr<db::KeyIndex> index,
                  std::unique_ptr<db::ValueIndex> ftIndex);
  // Restore and RestoreLog; the marker is required for Restore only.
  Status restoreFrom(const std::string& path, bool requireEndMarker);
  // Takes the tokens of key's current value out of the value token index;
  // gives whether there were such tokens to take.
  bool removeValueFromFTIndex(std::string_view key);
  // The token changes of a Write of puts: prepared (the replaced values
  // read, the changes split by FTIndex's parts) on prepareStage_, which
  // then hands (*apply)[part] on to a token stage (tokenStages_, see
  // there), where applyTokenChanges makes that part's changes.
  void prepareTokenChanges(TokenChanges& changes, std::vector<BackgroundQueue::Task>* apply);
  void applyTokenChanges(const TokenChanges& changes, std::size_t part);
  // Returns once the token changes of every Write that has returned are in
  // FTIndex: every reader of FTIndex calls it first (Query, Count and Scan
  // before they take stateMu). From any thread, holding no lock of the
  // engine or holding writeMu.
  void awaitTokenChanges() const;
  // awaitTokenChanges for a caller holding writeMu, which also learns
  // whether those changes took a replaced value's tokens out (see
  // ftIndexAsReplayed_). Writers call it before they change FTIndex
  // themselves, so that every change lands in write order.
  void awaitTokenChangesLocked();

  // --- Index checkpoints (with IndexCheckpoint; db/index_checkpoint.h) ---
  std::string checkpointPath() const { return dataDir + "/values.data" + kCheckpointSuffix; }
  // The open's replay from the checkpoint, when it fits the log: the
  // indexes come from it and only the records after its prefix are
  // replayed. False, with nothing changed, when it does not fit (it is then
  // removed). Gives the scan's stop in *end.
  bool replayFromCheckpoint(Result<int64_t>* end);
  // After a write of n records, under writeMu: starts a background
  // checkpoint once the records since the last one outnumber its records.
  void noteRecordsWritten(uint64_t n);
  // Under writeMu: starts buildCheckpoint on a thread of its own unless
  // one runs or checkpoints are paused.
  void startCheckpointBuild();
  // Under writeMu: pauses checkpoints and hands over a running build, told
  // to stop early, for the caller to join (the build takes no engine lock
  // but checkpointMu).
  std::thread pauseCheckpointsLocked();
  // Under writeMu, after Compact or Restore: when the log was replaced,
  // the checkpoint no longer fits it and a build for the new log starts
  // (FTIndex is as a replay of it gives when replayExact); otherwise a
  // build the pause stopped starts again. Checkpoints go on either way.
  void resumeCheckpointsLocked(bool replaced, bool replayExact);
  // Builds a checkpoint without touching the live indexes: loads the last
  // one and replays the log from its prefix on (from offset 0 when there
  // is none), as an open would, then writes it. Takes checkpointMu. Once
  // *cancel (when given) is set, it stops at its next step, writing
  // nothing.
  Status buildCheckpoint(const std::atomic<bool>* cancel = nullptr);
  // Close's checkpoint, under writeMu with the build joined: the live
  // indexes are written as they stand when they equal what a replay gives,
  // else buildCheckpoint runs.
  Status checkpointAtClose();
  void raiseLastCommitIndex(uint64_t commitIndex);
  // ReserveInsert of key in the key index, under stateMu held exclusively
  // for it; a stored key needs nothing and takes no lock. Under writeMu.
  bool reserveIndexInsert(std::string_view key);

  // First, so that it is given up only after the log is closed.
  std::unique_ptr<DirectoryLock> dirLock;
  std::unique_ptr<db::KeyIndex> Index;
  std::unique_ptr<db::Storage> Storage;
  std::unique_ptr<db::ValueIndex> FTIndex;  // present when EnableValueIndex
  StripedLock KeyLocks;
  uint64_t LastCommitIndex = 0;  // guarded by commitMu once the engine is shared
  mutable std::mutex commitMu;   // innermost lock
  std::string dataDir;
  // Held by Compact, Restore and Close for their whole run; outermost lock.
  std::mutex replaceMu;
  std::mutex writeMu;  // serialises writes up to their sync, and Close
  // Held shared while a call waits for the device, exclusively while the
  // log is replaced or closed; taken after writeMu.
  std::shared_mutex syncMu;
  // Held shared by every reader of Index, Storage and FTIndex; exclusively
  // while Compact or Restore swaps them, Close closes the log, or a writer
  // changes the key index. Taken after writeMu and syncMu.
  mutable BiasedSharedMutex stateMu;
  // False once an update of FTIndex ran out of memory, so that it may lack
  // keys; queries then decide value conditions by testing every key. Reset
  // when Compact or Restore puts a new token index in place.
  mutable std::atomic<bool> ftIndexComplete{true};
  // Set by Close while it holds writeMu, syncMu and stateMu, so that a call
  // holding any one reads it without a race and a closed engine touches no
  // file.
  bool closed = false;
  EngineConfig config;
  bool replayStoppedAtDamage_ = false;  // set by replay, before the engine is shared

  // Index checkpoints. checkpointMu is held by whoever writes the
  // checkpoint file; taken after writeMu or alone.
  std::mutex checkpointMu;
  // What the checkpoint file covers of the current log; no chunks when
  // there is none. Guarded by checkpointMu.
  CheckpointCover checkpointCover_;
  // Records covered by the checkpoint, for the threshold.
  std::atomic<uint64_t> checkpointRecords_{0};
  // The rest guarded by writeMu: records written or replayed that the
  // checkpoint does not cover; whether FTIndex holds exactly what a replay
  // of the log gives (a Set over a stored key takes its old tokens out, a
  // replay keeps them); whether checkpoints wait for a Compact; the build.
  uint64_t uncheckpointed_ = 0;
  bool ftIndexAsReplayed_ = true;
  bool checkpointsPaused_ = false;
  std::thread checkpointBuild_;
  std::atomic<bool> checkpointBuilt_{true};    // set by the build as it ends
  std::atomic<bool> checkpointCancel_{false};  // set to stop the build early
  bool checkpointBuildStopped_ = false;        // a pause stopped a build in flight

  // Set by a batch on prepareStage_ that takes a replaced value's tokens
  // out; folded into ftIndexAsReplayed_ by awaitTokenChangesLocked, once
  // the stages are drained.
  std::atomic<bool> stageReplacedTokens_{false};
  // The value token index's share of a Write of puts (tokenizing the
  // values, taking replaced values' tokens out, adding the new ones) runs
  // here, while the writer goes on with the next batch's log write and key
  // index inserts: a stage a part of FTIndex (ValueIndex::Parts, a shard of
  // its keys), each taking its part of every batch in write order, so that
  // the parts fill side by side. Whatever reads or changes FTIndex waits
  // for them first (awaitTokenChanges), so no call that starts after a
  // Write returned can tell that the work was deferred; a search that runs
  // beside a Write may see some parts of it and not others, each key's
  // changes whole. One a shard of ValueIndex::kDefaultShards, present with
  // FTIndex; after every other member but prepareStage_, so that they are
  // destroyed first, running what is queued while the indexes and the log
  // still exist.
  std::vector<std::unique_ptr<BackgroundQueue>> tokenStages_;
  // Each stage holds up to this many batches, or batches of up to this
  // many bytes (HeldBytes in engine.cc; the token stages share the bytes,
  // a batch charging each the share of its part), but always one: deep
  // enough that a slow step on one side (a large hash table of an index
  // growing, its new pages faulted in) is taken up by the other side going
  // on, instead of stopping both in turn, while what waits stays bounded.
  static constexpr std::size_t kStageBatches = 1024;
  static constexpr std::size_t kStageBytes = std::size_t{16} << 20;
  // Before tokenStages_, a batch's changes are prepared here, so that the
  // reads of replaced values of one batch overlap the making of the one
  // before. Its tasks hand on to tokenStages_ (this thread is their one
  // producer), so it is destroyed first and drained first.
  std::unique_ptr<BackgroundQueue> prepareStage_;
};

// The options of a log the engine opens, from its configuration.
StorageOptions LogOptions(const EngineConfig& config);

// Tells testing_hooks::switch_step, when set, that a replacement of the log
// reached the step name.
void SwitchStep(const char* name);

}  // namespace db

#endif  // QUILLON_DB_ENGINE_IMPL_H_
