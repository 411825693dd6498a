#include "db/engine_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <new>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "db/dir_lock.h"
#include "db/engine_errors.h"
#include "db/engine_testing.h"
#include "db/execution.h"
#include "util/file_io.h"
#include "util/hash.h"
#include "util/open_table.h"
#include "db/full_text_index.h"
#include "db/log_files.h"
#include "util/posix_error.h"
#include "db/record_format.h"
#include "db/replay.h"
#include "db/key_index.h"
#include "db/striped_lock.h"
#include "db/value_index.h"
#include "db/value_log.h"

namespace db {

namespace {


// Creates dir and its missing parents with mode 0755 (less the umask),
// from the top down. A directory that exists is fine; anything else in the
// way is reported as "mkdir <that path>: not a directory".
Status MakeDirectories(const std::string& dir) {
  for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string path = dir.substr(0, end);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return PosixError("mkdir", path, ENOTDIR);
    } else if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return PosixError("mkdir", path, errno);
    }
    if (end == std::string::npos) return Status::OK();
  }
}


// Closes a descriptor on every way out of a scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Copies the first size bytes of in (the file `from`) to a new file `to`.
// When the copy ends in an intact snapshot end marker, the marker is cut
// off, so that the copy is a plain log, and handed back in *end. The copy
// is synced before this returns OK.
Status CopyForRestore(int in, const std::string& from, int64_t size, const std::string& to,
                      std::optional<SnapshotEnd>* end) {
  const int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return PosixError("open", to, errno);
  FdCloser closer(out);
  if (Status s = CopyRange(in, from, out, to, 0, size); !s.ok()) return s;
  const uint64_t copied = BytesFrom(out, 0);
  end->reset();
  if (copied >= kSnapshotEndSize) {
    char marker[kSnapshotEndSize];
    const auto at = static_cast<int64_t>(copied - kSnapshotEndSize);
    std::size_t got = 0;
    if (int err = PreadFull(out, marker, sizeof(marker), at, &got); err != 0) {
      return PosixError("read", to, err);
    }
    SnapshotEnd decoded;
    if (got == sizeof(marker) && DecodeSnapshotEnd(marker, &decoded)) {
      if (::ftruncate(out, at) != 0) return PosixError("ftruncate", to, errno);
      *end = decoded;
    }
  }
  if (::fsync(out) != 0) return PosixError("fsync", to, errno);
  return Status::OK();
}

// Large enough that feeding the token index on a second thread pays off.
bool IsLargeLog(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size >= testing_hooks::threaded_replay_threshold;
}

// The offset just past the record of key and value written at offset.
int64_t RecordEnd(int64_t offset, std::string_view key, std::string_view value) {
  return offset + static_cast<int64_t>(HeaderSize + key.size() + value.size());
}

}  // namespace

StorageOptions LogOptions(const EngineConfig& config) {
  StorageOptions options;
  options.MaxCacheBytes = config.MaxCacheBytes;
  options.ReportDamage = config.ReplayReporter;
  return options;
}

void SwitchStep(const char* name) {
  if (testing_hooks::switch_step) testing_hooks::switch_step(name);
}

namespace testing_hooks {
std::function<void(const char* step)> switch_step;
std::function<void(const char* step, const std::string& path)> log_sync;
std::function<void()> catch_up_record;
int64_t threaded_replay_threshold = int64_t{4} << 20;
uint64_t checkpoint_min_records = 65536;
}  // namespace testing_hooks

Result<std::unique_ptr<Engine>> NewEngine(std::string_view dataDir,
                                          std::vector<EngineOption> opts) {
  try {
    return EngineImpl::Open(dataDir, std::move(opts));
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  } catch (const std::system_error& e) {  // a replay helper thread could not start
    return Status::IOError(std::string("open: ") + e.what());
  }
}

Result<std::unique_ptr<Engine>> EngineImpl::Open(std::string_view dataDir,
                                                 std::vector<EngineOption> opts) {
  const std::string dir(dataDir);
  if (Status s = MakeDirectories(dir); !s.ok()) return s;
  Result<DirectoryLock> locked = LockDirectory(dir);
  if (!locked.ok()) return locked.status();
  auto dirLock = std::make_unique<DirectoryLock>(std::move(*locked));
  // Only the holder of the lock may touch the directory's files: every step
  // from here on that reads, writes or removes them runs under it.

  EngineConfig config;
  for (const EngineOption& opt : opts) {
    if (opt) opt(config);
  }

  Result<std::unique_ptr<db::Storage>> storage =
      NewStorage(dir + "/values.data", LogOptions(config));
  if (!storage.ok()) return storage.status();
  // What an interrupted Compact, Restore or tail copy left behind never
  // became part of the database.
  if (Status s = RemoveScratchFiles(dir); !s.ok()) return s;

  auto engine = std::make_unique<EngineImpl>(dir, config, std::move(*storage), std::move(dirLock));
  if (Status s = engine->replay(); !s.ok()) return s;
  return std::unique_ptr<Engine>(std::move(engine));
}

EngineImpl::EngineImpl(std::string dir, const EngineConfig& cfg,
                       std::unique_ptr<db::Storage> storage, std::unique_ptr<DirectoryLock> lock)
    : dirLock(std::move(lock)),
      Index(NewKeyIndex(TreeLocking::kCaller)),
      Storage(std::move(storage)),
      FTIndex(cfg.EnableValueIndex ? std::make_unique<ValueIndex>() : nullptr),
      dataDir(std::move(dir)),
      config(cfg),
      tokenStages_(FTIndex ? ValueIndex::kDefaultShards : 0),
      prepareStage_(FTIndex ? std::make_unique<BackgroundQueue>(kStageBatches, kStageBytes)
                            : nullptr) {
  for (std::unique_ptr<BackgroundQueue>& stage : tokenStages_) {
    stage = std::make_unique<BackgroundQueue>(kStageBatches, kStageBytes / tokenStages_.size());
  }
}

EngineImpl::~EngineImpl() {
  // A checkpoint build of an engine destroyed without Close still reads
  // its directory's files.
  if (checkpointBuild_.joinable()) checkpointBuild_.join();
}

Engine::~Engine() = default;

Status EngineImpl::replay() {
  // Runs before the engine is shared, so LastCommitIndex needs no lock. The
  // scan reports damage on standard output itself and stops there; a failed
  // rewind leaves the log refusing writes rather than overwriting records
  // it never read.
  Result<int64_t> end = int64_t{0};
  if (!config.IndexCheckpoint || !replayFromCheckpoint(&end)) {
    uint64_t records = 0;
    end = ReplayLog(*Storage, *Index, FTIndex.get(), &LastCommitIndex,
                    IsLargeLog(dataDir + "/values.data"), &records);
    uncheckpointed_ = records;
  }
  struct stat st;
  replayStoppedAtDamage_ =
      end.ok() && ::stat((dataDir + "/values.data").c_str(), &st) == 0 && *end < st.st_size;
  // New records land from the stop on: a copy of unreplayed bytes cut above
  // it is no longer ordered against the log by its offset (a damage lower
  // down, or a log that lost its end on a record boundary).
  return end.ok() ? MarkUnreplayedStale(dataDir + "/values.data", *end) : Status::OK();
}

bool EngineImpl::removeValueFromFTIndex(std::string_view key) {
  return RemoveCurrentTokens(*Index, *Storage, FTIndex.get(), key);
}

Status EngineImpl::Set(std::string_view key, std::string_view value, uint64_t commitIndex) {
  std::unique_lock<std::mutex> write_lock(writeMu);
  if (closed) return Closed();
  awaitTokenChangesLocked();
  Result<int64_t> offset = int64_t{0};
  try {
    // The key index takes what the insert needs before the record is
    // written: once it is in the log, the key must point at it.
    if (!reserveIndexInsert(key)) return OutOfMemory();
    offset = Storage->Append(key, value, RecordTypePut, commitIndex);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();  // thrown before the write
  }
  if (!offset.ok()) return offset.status();
  // The old value's tokens leave the token index only once the new record
  // is safely in the log, so a failed write leaves both indexes as they
  // were. The key index still points at the old record here. Each step
  // takes one index lock at a time.
  // A replay keeps the old value's tokens: from here the token index is
  // no longer what a replay of the log gives.
  updateFTIndex([&] { ftIndexAsReplayed_ &= !removeValueFromFTIndex(key); });
  {
    std::unique_lock<BiasedSharedMutex> state_lock(stateMu);
    Index->Insert(key, IndexEntry{*offset, commitIndex});
  }
  updateFTIndex([&] { FTIndex->Add(key, value); });
  raiseLastCommitIndex(commitIndex);
  if (config.IndexCheckpoint) noteRecordsWritten(1);
  if (!config.SyncWrites) return Status::OK();
  return awaitDurable(std::move(write_lock), RecordEnd(*offset, key, value));
}

Status EngineImpl::awaitDurable(std::unique_lock<std::mutex> write_lock, int64_t end) {
  // The write is visible from here on, as before its sync; only the wait
  // for the device is left, and it runs without writeMu so that the next
  // writers append meanwhile and share the next sync. syncMu, held shared,
  // keeps this log from being switched and closed during the wait; it is
  // not stateMu, which the next writers take exclusively to update the key
  // index and must not wait for a sync to get.
  std::shared_lock<std::shared_mutex> sync_lock(syncMu);
  write_lock.unlock();
  try {
    return Storage->SyncThrough(end);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();  // the sync failed and its message could not be made
  }
}

Status EngineImpl::syncWritten() {
  try {
    return Storage->Sync();
  } catch (const std::bad_alloc&) {
    return OutOfMemory();  // the sync failed and its message could not be made
  }
}

template <typename Update>
void EngineImpl::updateFTIndex(const Update& update) {
  if (!FTIndex || !ftIndexComplete.load(std::memory_order_relaxed)) return;
  try {
    update();
  } catch (const std::bad_alloc&) {
    // The record is in the log and the key index has it; only the token
    // index may now lack it. Queries stop narrowing by it until Compact or
    // Restore builds a new one (or the next open does).
    ftIndexComplete.store(false, std::memory_order_relaxed);
  }
}

bool EngineImpl::reserveIndexInsert(std::string_view key) {
  // A key written since the checkpoint the index was opened from (any
  // stored key, without one) only has its entry replaced: nothing to
  // reserve, and the lookup, made on the writer's thread, needs no lock.
  if (Index->InsertAllocatesNothing(key)) return true;
  std::unique_lock<BiasedSharedMutex> state_lock(stateMu);
  return Index->ReserveInsert(key);
}

void EngineImpl::raiseLastCommitIndex(uint64_t commitIndex) {
  std::lock_guard<std::mutex> commit_lock(commitMu);
  if (commitIndex > LastCommitIndex) LastCommitIndex = commitIndex;
}

Result<bool> EngineImpl::Delete(std::string_view key, uint64_t commitIndex) {
  std::unique_lock<std::mutex> write_lock(writeMu);
  if (closed) return Closed();
  IndexEntry entry;
  if (!Index->Get(key, &entry)) return false;
  awaitTokenChangesLocked();
  Result<int64_t> offset = int64_t{0};
  try {
    offset = Storage->Append(key, "", RecordTypeDelete, commitIndex);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();  // thrown before the write
  }
  if (!offset.ok()) return offset.status();
  // The same steps as the replay of a delete record; the key index's
  // delete allocates nothing.
  updateFTIndex([&] { removeValueFromFTIndex(key); });
  {
    std::unique_lock<BiasedSharedMutex> state_lock(stateMu);
    Index->Delete(key);
  }
  raiseLastCommitIndex(commitIndex);
  if (config.IndexCheckpoint) noteRecordsWritten(1);
  if (config.SyncWrites) {
    if (Status s = awaitDurable(std::move(write_lock), RecordEnd(*offset, key, ""));
        !s.ok()) {
      return s;
    }
  }
  return true;
}

Status EngineImpl::Write(const WriteBatch& batch) {
  std::unique_lock<std::mutex> write_lock(writeMu);
  if (closed) return Closed();
  if (!batch.error_.ok()) return batch.error_;
  if (batch.entries_.empty()) return Status::OK();
  int64_t end = 0;
  Status s;
  try {
    s = writeLocked(batch, &end);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();  // thrown before the write
  }
  if (config.IndexCheckpoint && end != 0) noteRecordsWritten(batch.entries_.size());
  // One sync for the whole batch, shared with the writers around it.
  if (!s.ok() || !config.SyncWrites || end == 0) return s;
  return awaitDurable(std::move(write_lock), end);
}

Status EngineImpl::writeLocked(const WriteBatch& batch, int64_t* end) {
  using Entry = WriteBatch::Entry;
  const std::vector<Entry>& entries = batch.entries_;
  const char* const encoded = batch.records_.data();
  auto keyOf = [encoded](const Entry& e) {
    return std::string_view(encoded + e.start + HeaderSize, e.keySize);
  };
  auto valueOf = [encoded](const Entry& e) {
    return std::string_view(encoded + e.start + HeaderSize + e.keySize, e.valueSize);
  };
  auto sizeOf = [](const Entry& e) { return HeaderSize + e.keySize + std::size_t{e.valueSize}; };

  // Puts alone take the batched way into the key index.
  if (std::none_of(entries.begin(), entries.end(),
                   [](const Entry& e) { return e.type == RecordTypeDelete; })) {
    return writePutsLocked(batch, end);
  }
  awaitTokenChangesLocked();

  // A delete of a key not stored at its place in the batch writes nothing,
  // as Engine::Delete would not. Whether a key is stored there follows from
  // the batch's earlier entries for it, else from the key index.
  std::vector<bool> skipped;
  std::string kept;  // the records written, when some delete is skipped
  {
    skipped.assign(entries.size(), false);
    std::unordered_map<std::string_view, bool> stored;
    bool anySkipped = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string_view key = keyOf(entries[i]);
      if (entries[i].type == RecordTypePut) {
        stored[key] = true;
        continue;
      }
      auto [it, fresh] = stored.try_emplace(key, false);
      if (fresh) {
        IndexEntry entry;
        it->second = Index->Get(key, &entry);
      }
      skipped[i] = !it->second;
      anySkipped = anySkipped || skipped[i];
      it->second = false;
    }
    if (anySkipped) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!skipped[i]) kept.append(encoded + entries[i].start, sizeOf(entries[i]));
      }
      if (kept.empty()) return Status::OK();
    }
  }
  const std::string_view records = kept.empty() ? std::string_view(batch.records_) : kept;
  auto written = [&skipped](std::size_t i) { return skipped.empty() || !skipped[i]; };

  // The key index takes what the inserts need before the records are
  // written, as for Set.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].type == RecordTypePut && written(i) && !reserveIndexInsert(keyOf(entries[i]))) {
      return OutOfMemory();
    }
  }
  const Result<int64_t> base = Storage->AppendEncoded(records);
  if (!base.ok()) return base.status();

  // The same steps as Set and Delete, entry by entry. Reservations are made
  // key by key, so an insert may still lack memory (two new keys under one
  // node may each need its child table grown, say); it then reserves once
  // more on its own, and only when that fails too is the rest of the batch
  // taken back.
  uint64_t pos = 0;
  uint64_t maxCommitIndex = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!written(i)) continue;
    const Entry& e = entries[i];
    const std::string_view key = keyOf(e);
    const int64_t offset = *base + static_cast<int64_t>(pos);
    if (e.type == RecordTypePut) {
      const IndexEntry entry{offset, e.commitIndex};
      updateFTIndex([&] { ftIndexAsReplayed_ &= !removeValueFromFTIndex(key); });
      bool inserted = false;
      {
        std::unique_lock<BiasedSharedMutex> state_lock(stateMu);
        try {
          Index->Insert(key, entry);
          inserted = true;
        } catch (const std::bad_alloc&) {
        }
        if (!inserted) {
          try {
            if (Index->ReserveInsert(key)) {
              Index->Insert(key, entry);
              inserted = true;
            }
          } catch (const std::bad_alloc&) {
          }
        }
      }
      if (!inserted) {
        Storage->TakeBack(offset, records.size() - pos);
        // The key's old tokens are gone while it keeps its old value.
        if (FTIndex) ftIndexComplete.store(false, std::memory_order_relaxed);
        raiseLastCommitIndex(maxCommitIndex);
        return OutOfMemory();
      }
      updateFTIndex([&] { FTIndex->Add(key, valueOf(e)); });
    } else {
      updateFTIndex([&] { removeValueFromFTIndex(key); });
      std::unique_lock<BiasedSharedMutex> state_lock(stateMu);
      Index->Delete(key);
    }
    maxCommitIndex = std::max(maxCommitIndex, e.commitIndex);
    pos += sizeOf(e);
  }
  raiseLastCommitIndex(maxCommitIndex);
  *end = *base + static_cast<int64_t>(records.size());
  return Status::OK();
}

// A Write of puts as the token stage sees it: a copy of the batch's
// records, and for each put where its value stands in the copy and which
// value it replaces.
struct TokenChanges {
  struct Put {
    uint64_t start;  // of the record in records
    uint32_t keySize;
    uint32_t valueSize;
    int64_t earlier;   // the key's previous put in the batch, or -1
    int64_t replaced;  // else the offset of the stored value it replaces, or -1
  };
  std::string records;
  std::vector<Put> puts;
  db::Storage* storage;  // the log replaced values are read from
  // Made by prepareTokenChanges: the replaced values read from the log,
  // and the changes they and records make, split by the value index's
  // parts (ValueIndex::PartOf), in batch order within each.
  std::vector<std::string> replaced;
  std::vector<std::vector<FullTextIndex::Change>> parts;
};

namespace {

// What a batch's token changes hold while they wait on a stage, for the
// stages' byte budget: the copy of the records and an entry per put, and
// once prepared, the replaced values read and the changes.
std::size_t HeldBytes(const TokenChanges& changes) {
  std::size_t bytes = changes.records.size() + changes.puts.size() * sizeof(TokenChanges::Put);
  for (const std::vector<FullTextIndex::Change>& part : changes.parts) {
    bytes += part.capacity() * sizeof(FullTextIndex::Change);
  }
  for (const std::string& value : changes.replaced) bytes += value.capacity();
  return bytes;
}

// The index of the latest earlier entry of each key of a batch: an open
// addressing table of entry numbers, sized for the whole batch at once.
class EarlierEntries {
 public:
  explicit EarlierEntries(std::size_t n) {
    std::size_t size = 16;
    while (size < 2 * n) size *= 2;
    slots_.assign(size, 0);
  }

  // The entry of keys seen before under key, or -1; then records i as the
  // latest for key. keys[j] for every j recorded must stay readable.
  int64_t Swap(const std::string_view* keys, std::size_t i) {
    const std::string_view key = keys[i];
    uint32_t& slot = slots_[Probe::Probe(
        slots_.data(), slots_.size(), HashBytes(key) & (slots_.size() - 1),
        [keys, key](uint32_t entry) { return keys[entry - 1] == key; })];
    const int64_t earlier = static_cast<int64_t>(slot) - 1;
    slot = static_cast<uint32_t>(i + 1);
    return earlier;
  }

 private:
  // A slot holds an entry number plus one, 0 when empty. Entries are only
  // ever replaced, so the table neither erases nor grows.
  struct EntrySlots {
    using Slot = uint32_t;
    static constexpr bool kPowerOfTwo = true;
    bool IsEmpty(uint32_t slot) const { return slot == 0; }
  };
  using Probe = OpenTable<EntrySlots>;

  std::vector<uint32_t> slots_;
};

}  // namespace

Status EngineImpl::writePutsLocked(const WriteBatch& batch, int64_t* end) {
  using Entry = WriteBatch::Entry;
  const std::vector<Entry>& entries = batch.entries_;
  const std::size_t n = entries.size();
  const char* const encoded = batch.records_.data();
  // Everything the steps after the log write use is taken before it, so
  // that nothing there allocates but the indexes' own inserts.
  std::vector<std::string_view> keys(n);
  std::vector<IndexEntry> positions(n);
  std::vector<IndexEntry> current(n);  // each key's entry before the batch
  std::vector<int64_t> earlierOf(n);   // the key's previous entry in the batch, or -1
  std::unique_ptr<bool[]> stored(new bool[n]);
  // Each key's node as the reservation found or made it, for the inserts:
  // no key leaves the index in between, since this thread holds writeMu.
  std::vector<InsertPlace> places(n);
  {
    EarlierEntries earlier(n);
    for (std::size_t i = 0; i < n; ++i) {
      keys[i] = std::string_view(encoded + entries[i].start + HeaderSize, entries[i].keySize);
      earlierOf[i] = earlier.Swap(keys.data(), i);
    }
  }

  // The key index takes what the inserts need before the records are
  // written, as for Set, in one pass over the batch's keys.
  {
    std::unique_lock<BiasedSharedMutex> state_lock(stateMu);
    if (!Index->ReserveInserts(keys.data(), n, stored.get(), current.data(), places.data())) {
      return OutOfMemory();
    }
  }
  // The reservation made the new keys' nodes, without entries; a batch
  // given up before its inserts (a failed log write, memory short for the
  // token changes) takes them back.
  struct Reserved {
    EngineImpl* engine;
    const std::vector<std::string_view>* keys;
    ~Reserved() {
      if (engine == nullptr) return;
      std::unique_lock<BiasedSharedMutex> state_lock(engine->stateMu);
      engine->Index->DropReservations(keys->data(), keys->size());
    }
  } reserved{this, &keys};

  // The token index changes, in batch order: for each entry the tokens of
  // the value it replaces go (the batch's own earlier value for a key set
  // twice, else the stored one), then its own come. They are made on the
  // token stage once the key index has every key, and not at all when the
  // batch is taken back; the stage works on a copy of the batch, taken
  // here, before the write, so that a lack of memory for it fails the
  // write instead of the token index.
  std::shared_ptr<TokenChanges> changes;
  BackgroundQueue::Task apply;
  if (FTIndex && ftIndexComplete.load(std::memory_order_relaxed)) {
    changes = std::make_shared<TokenChanges>();
    changes->records = batch.records_;
    changes->puts.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      TokenChanges::Put& put = changes->puts[i];
      put.start = entries[i].start;
      put.keySize = entries[i].keySize;
      put.valueSize = entries[i].valueSize;
      put.earlier = earlierOf[i];
      put.replaced = earlierOf[i] < 0 && stored[i] ? current[i].ValueOffset : -1;
    }
    changes->storage = Storage.get();
    changes->parts.resize(FTIndex->Parts());
    // Every task is made here, so that the stages allocate no task: a
    // part's changes go to a token stage each, in turn if they are fewer.
    std::vector<BackgroundQueue::Task> makes(changes->parts.size());
    for (std::size_t part = 0; part < makes.size(); ++part) {
      makes[part] = [this, changes, part] { applyTokenChanges(*changes, part); };
    }
    apply = [this, changes, makes = std::move(makes)]() mutable {
      prepareTokenChanges(*changes, &makes);
    };
  }

  const Result<int64_t> base = Storage->AppendEncoded(batch.records_);
  if (!base.ok()) return base.status();
  int64_t pos = *base;
  for (std::size_t i = 0; i < n; ++i) {
    positions[i] = IndexEntry{pos, entries[i].commitIndex};
    pos += static_cast<int64_t>(HeaderSize + entries[i].keySize + std::size_t{entries[i].valueSize});
  }

  // The reservation made every key's node, so the inserts from its places
  // only set entries. Should one still lack memory, it reserves once more
  // on its own; only when that fails too is the whole batch taken back:
  // the keys inserted so far get their entries from before the batch again
  // (or leave), which allocates nothing.
  // Readers wait for the whole batch's inserts (stateMu guards the key
  // index), not for the log write or the token changes.
  reserved.engine = nullptr;
  std::unique_lock<BiasedSharedMutex> state_lock(stateMu);
  std::size_t done = Index->InsertBatch(keys.data(), positions.data(), n, places.data());
  while (done < n) {
    bool inserted = false;
    try {
      if (Index->ReserveInsert(keys[done])) {
        Index->Insert(keys[done], positions[done]);
        inserted = true;
      }
    } catch (const std::bad_alloc&) {
    }
    if (!inserted) {
      for (std::size_t i = done; i-- > 0;) {
        if (earlierOf[i] >= 0) continue;  // the key's first entry restores it
        if (stored[i]) {
          Index->Insert(keys[i], current[i]);
        } else {
          Index->Delete(keys[i]);
        }
      }
      Index->DropReservations(keys.data(), n);
      Storage->TakeBack(*base, static_cast<std::size_t>(pos - *base));
      return OutOfMemory();
    }
    ++done;
    done += Index->InsertBatch(keys.data() + done, positions.data() + done, n - done,
                              places.data() + done);
  }
  state_lock.unlock();
  if (apply) prepareStage_->Push(std::move(apply), HeldBytes(*changes));
  uint64_t maxCommitIndex = 0;
  for (const Entry& e : entries) maxCommitIndex = std::max(maxCommitIndex, e.commitIndex);
  raiseLastCommitIndex(maxCommitIndex);
  *end = pos;
  return Status::OK();
}

void EngineImpl::prepareTokenChanges(TokenChanges& batch,
                                     std::vector<BackgroundQueue::Task>* apply) {
  bool prepared = false;
  updateFTIndex([&] {
    const char* const encoded = batch.records.data();
    auto keyOf = [encoded](const TokenChanges::Put& p) {
      return std::string_view(encoded + p.start + HeaderSize, p.keySize);
    };
    auto valueOf = [encoded](const TokenChanges::Put& p) {
      return std::string_view(encoded + p.start + HeaderSize + p.keySize, p.valueSize);
    };
    const std::size_t n = batch.puts.size();
    std::size_t replacedCount = 0;
    for (const TokenChanges::Put& p : batch.puts) replacedCount += p.replaced >= 0 ? 1 : 0;
    std::vector<std::string>& replaced = batch.replaced;  // stored values the batch replaces
    replaced.reserve(replacedCount);
    const std::size_t parts = batch.parts.size();
    // A hash spreads the keys evenly; a little more than a part's share
    // spares most of the regrowth.
    for (std::vector<FullTextIndex::Change>& part : batch.parts) {
      part.reserve((n + replacedCount) / parts + (n + replacedCount) / (4 * parts) + 8);
    }
    for (const TokenChanges::Put& p : batch.puts) {
      const std::string_view key = keyOf(p);
      std::vector<FullTextIndex::Change>& changes = batch.parts[FTIndex->PartOf(key)];
      if (p.earlier >= 0) {
        changes.push_back({false, key, valueOf(batch.puts[static_cast<std::size_t>(p.earlier)])});
      } else if (p.replaced >= 0) {
        Result<std::string> value = batch.storage->ReadValue(p.replaced, key);
        if (value.ok()) {
          replaced.push_back(std::move(*value));
          changes.push_back({false, key, replaced.back()});
        }
      }
      changes.push_back({true, key, valueOf(p)});
    }
    prepared = true;
  });
  // A batch that could not be prepared left the token index incomplete,
  // which every later change then skips.
  if (!prepared) return;
  // A replay keeps a replaced value's tokens: from here the token index is
  // no longer what a replay of the log gives.
  std::size_t changes = 0;
  for (const std::vector<FullTextIndex::Change>& part : batch.parts) changes += part.size();
  if (changes > batch.puts.size()) stageReplacedTokens_.store(true, std::memory_order_relaxed);
  const std::size_t share = HeldBytes(batch) / batch.parts.size();
  for (std::size_t part = 0; part < batch.parts.size(); ++part) {
    if (batch.parts[part].empty()) continue;
    tokenStages_[part % tokenStages_.size()]->Push(std::move((*apply)[part]), share);
  }
}

void EngineImpl::applyTokenChanges(const TokenChanges& batch, std::size_t part) {
  updateFTIndex([&] { FTIndex->ApplyPart(part, batch.parts[part]); });
}

void EngineImpl::awaitTokenChanges() const {
  if (!prepareStage_) return;
  prepareStage_->Drain();  // which hands every batch on to tokenStages_
  for (const std::unique_ptr<BackgroundQueue>& stage : tokenStages_) stage->Drain();
}

void EngineImpl::awaitTokenChangesLocked() {
  awaitTokenChanges();
  if (stageReplacedTokens_.exchange(false, std::memory_order_relaxed)) ftIndexAsReplayed_ = false;
}

Result<std::optional<GetResult>> EngineImpl::Get(std::string_view key) {
  std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
  if (closed) return Closed();
  try {
    IndexEntry entry;
    if (!Index->Get(key, &entry)) return std::optional<GetResult>();
    std::string value;
    if (Status s = Storage->ReadValueUncached(entry.ValueOffset, key, &value); !s.ok()) return s;
    return std::optional<GetResult>(GetResult{std::move(value), entry});
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
}

Result<int64_t> EngineImpl::Count(std::string_view sql) {
  // Before stateMu: a writer waiting for it would hold every new reader
  // back meanwhile.
  awaitTokenChanges();
  std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
  if (closed) return Closed();
  try {
    return CountQuery(sources(), sql);
  } catch (const std::bad_alloc&) {
    queryRanOutOfMemory();
    return OutOfMemory();
  }
}

void EngineImpl::queryRanOutOfMemory() {
  // A star search brings the token index's trigram lists up to date as it
  // goes; one cut short by a failed allocation is not trusted again.
  if (FTIndex) ftIndexComplete.store(false, std::memory_order_relaxed);
}

void EngineImpl::DebugClearAuxiliary() {
  std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
  if (!closed) Storage->ClearCache();
}

Status EngineImpl::writeLiveRecords(const std::string& path, std::unique_ptr<db::Storage>* log,
                                std::unique_ptr<db::KeyIndex>* index,
                                std::unique_ptr<db::ValueIndex>* ftIndex, bool endMarker) {
  std::vector<std::pair<std::string, IndexEntry>> live;
  live.reserve(static_cast<std::size_t>(Index->Size()));
  Index->WalkPrefix("", [&live](std::string_view key, const IndexEntry& entry) {
    live.emplace_back(std::string(key), entry);
    return true;
  });
  Result<std::unique_ptr<db::Storage>> out = NewStorage(path, LogOptions(config));
  if (!out.ok()) return out.status();
  if (index != nullptr) {
    *index = NewKeyIndex(TreeLocking::kCaller);
    (*index)->BeginBulkLoad();
    if (FTIndex) *ftIndex = std::make_unique<ValueIndex>();
  }
  for (const auto& [key, entry] : live) {
    Result<std::string> value = Storage->ReadValue(entry.ValueOffset, key);
    if (!value.ok()) {
      // Never drop a record silently: the caller keeps the old log.
      (*out)->Close();
      return Status::Error(value.status().code(),
                           "read value of key \"" + key + "\": " + value.status().message());
    }
    Result<int64_t> offset = (*out)->Append(key, *value, RecordTypePut, entry.CommitIndex);
    if (!offset.ok()) {
      (*out)->Close();
      return offset.status();
    }
    if (index != nullptr) {
      (*index)->Insert(key, IndexEntry{*offset, entry.CommitIndex});
      if (*ftIndex) (*ftIndex)->Add(key, *value);
    }
  }
  if (index != nullptr) (*index)->EndBulkLoad();
  if (endMarker) {
    char value[kSnapshotEndValueSize];
    EncodeSnapshotEndValue(value, SnapshotEnd{live.size(), static_cast<uint64_t>((*out)->NextOffset())});
    Result<int64_t> offset = (*out)->Append("", std::string_view(value, sizeof(value)),
                                            RecordTypeSnapshotEnd, 0);
    if (!offset.ok()) {
      (*out)->Close();
      return offset.status();
    }
  }
  if (Status s = (*out)->Sync(); !s.ok()) {
    (*out)->Close();
    return s;
  }
  *log = std::move(*out);
  return Status::OK();
}

Status EngineImpl::switchTo(const std::string& path, const std::string& target,
                        std::unique_ptr<db::Storage> log, std::unique_ptr<db::KeyIndex> index,
                        std::unique_ptr<db::ValueIndex> ftIndex) {
  SwitchStep("written");
  if (::rename(path.c_str(), target.c_str()) != 0) {
    const Status s = PosixError("rename", path, errno);
    log->Close();
    RemoveIfPresent(path);  // never became the log
    return s;
  }
  SwitchStep("renamed");
  // From here the new log is the database; a failed directory sync only
  // means the rename may not yet be durable.
  const Status synced = SyncDirectory(ParentDirectory(target));
  SwitchStep("dir-synced");
  awaitTokenChangesLocked();
  std::unique_ptr<db::Storage> old;
  {
    std::unique_lock<std::shared_mutex> sync_lock(syncMu);
    std::unique_lock<BiasedSharedMutex> state_lock(stateMu);
    old = std::move(Storage);
    Storage = std::move(log);
    Index = std::move(index);
    FTIndex = std::move(ftIndex);
    ftIndexComplete.store(true, std::memory_order_relaxed);
  }
  old->Close();
  return synced;
}

Status EngineImpl::Snapshot(const std::string& path) {
  if (IsEngineFile(dataDir, path)) {
    return Status::InvalidArgument("snapshot " + path +
                                   ": a name the engine keeps for its own files");
  }
  std::lock_guard<std::mutex> write_lock(writeMu);
  if (closed) return Closed();
  try {
    return snapshotLocked(path);
  } catch (const std::bad_alloc&) {
    // path is only ever a complete backup (the partial one has a name of
    // its own), so nothing is removed here.
    return OutOfMemory();
  }
}

Status EngineImpl::snapshotLocked(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return PosixError("snapshot", path, EEXIST);
  // Written under a name of its own in the target's directory and moved to
  // path only once complete and synced, so that path never names a partial
  // backup. A process killed meanwhile leaves "<path>.partial-*" behind.
  static std::atomic<uint64_t> serial{0};
  const std::string temp = path + ".partial-" + std::to_string(::getpid()) + "-" +
                           std::to_string(serial.fetch_add(1));
  if (Status s = RemoveIfPresent(temp); !s.ok()) return s;
  std::unique_ptr<db::Storage> log;
  Status s = writeLiveRecords(temp, &log, nullptr, nullptr, true);
  if (s.ok()) s = log->Close();
  if (!s.ok()) {
    RemoveIfPresent(temp);
    return s;
  }
  SwitchStep("snapshot-written");
  if (int err = MoveNoReplace(temp, path); err != 0) {
    RemoveIfPresent(temp);
    return PosixError("snapshot", path, err);
  }
  SwitchStep("snapshot-renamed");
  return SyncDirectory(ParentDirectory(path));
}

Status EngineImpl::Restore(const std::string& path) { return restoreFrom(path, true); }

Status EngineImpl::RestoreLog(const std::string& path) { return restoreFrom(path, false); }

Status EngineImpl::restoreFrom(const std::string& path, bool requireEndMarker) {
  // Opened without blocking and checked before any lock is taken: a FIFO
  // would block the open, and a device may never end.
  const int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return PosixError("open", path, errno);
  FdCloser closer(in);
  struct stat st;
  if (::fstat(in, &st) != 0) return PosixError("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return Status::InvalidArgument("restore " + path + ": not a regular file");

  std::lock_guard<std::mutex> replace_lock(replaceMu);
  std::lock_guard<std::mutex> write_lock(writeMu);
  if (closed) return Closed();
  // A checkpoint being built covers the log being replaced.
  if (std::thread build = pauseCheckpointsLocked(); build.joinable()) build.join();
  const db::Storage* const replaced = Storage.get();
  Status s;
  {
    // Bytes the replay could not read exist only in the log being replaced.
    s = Storage->SetTailAside();
    Result<std::string> target =
        s.ok() ? ResolveLog(dataDir + "/values.data") : Result<std::string>(s);
    if (!target.ok()) {
      s = target.status();
    } else {
      const std::string copy = *target + kRestoreSuffix;
      try {
        s = restoreLocked(in, path, st.st_size, requireEndMarker, copy, *target);
      } catch (const std::bad_alloc&) {
        ::unlink(copy.c_str());
        s = OutOfMemory();
      }
    }
  }
  resumeCheckpointsLocked(Storage.get() != replaced, true);
  return s;
}

Status EngineImpl::restoreLocked(int in, const std::string& path, int64_t size, bool requireEndMarker,
                             const std::string& copy, const std::string& target) {
  if (Status s = RemoveIfPresent(copy); !s.ok()) return s;
  std::optional<SnapshotEnd> marker;
  if (Status s = CopyForRestore(in, path, size, copy, &marker); !s.ok()) {
    RemoveIfPresent(copy);
    return s;
  }
  if (requireEndMarker && !marker) {
    RemoveIfPresent(copy);
    return Status::Corruption("restore " + path + ": not a complete snapshot (no end marker)");
  }
  Result<std::unique_ptr<db::Storage>> log = NewStorage(copy, LogOptions(config));
  if (!log.ok()) {
    RemoveIfPresent(copy);
    return log.status();
  }
  std::unique_ptr<db::KeyIndex> index = NewKeyIndex(TreeLocking::kCaller);
  std::unique_ptr<db::ValueIndex> ftIndex = FTIndex ? std::make_unique<ValueIndex>() : nullptr;
  uint64_t lastCommitIndex = 0;
  uint64_t records = 0;
  Result<int64_t> end =
      ReplayLog(**log, *index, ftIndex.get(), &lastCommitIndex, IsLargeLog(copy), &records);
  struct stat copied;
  Status refused;
  if (!end.ok() || ::stat(copy.c_str(), &copied) != 0 || *end != copied.st_size) {
    refused = Status::Corruption("restore " + path + ": the log is damaged at offset " +
                            std::to_string(end.ok() ? *end : 0));
  } else if (requireEndMarker && (marker->records != records ||
                                  marker->bytes != static_cast<uint64_t>(*end))) {
    refused = Status::Corruption("restore " + path + ": not a complete snapshot (its end marker counts " +
                            std::to_string(marker->records) + " records in " +
                            std::to_string(marker->bytes) + " bytes, the file holds " +
                            std::to_string(records) + " in " + std::to_string(*end) + ")");
  }
  if (!refused.ok()) {
    (*log)->Close();
    RemoveIfPresent(copy);
    return refused;
  }
  if (Status s = MarkUnreplayedStale(dataDir + "/values.data", -1); !s.ok()) {
    (*log)->Close();
    RemoveIfPresent(copy);
    return s;
  }
  if (Status s = switchTo(copy, target, std::move(*log), std::move(index), std::move(ftIndex));
      !s.ok()) {
    return s;
  }
  std::lock_guard<std::mutex> commit_lock(commitMu);
  LastCommitIndex = lastCommitIndex;
  return Status::OK();
}

std::shared_mutex& StripedLock::GetLock(std::string_view key) {
  return locks[HashBytes(key) % locks.size()];
}

Result<std::vector<QueryResult>> EngineImpl::Query(std::string_view sql) { return queryInternal(sql); }

QuerySources EngineImpl::sources() const {
  QuerySources src;
  src.index = Index.get();
  src.storage = Storage.get();
  src.ftIndex = FTIndex.get();
  src.ftIndexComplete = ftIndexComplete.load(std::memory_order_relaxed);
  return src;
}

Result<std::vector<QueryResult>> EngineImpl::queryInternal(std::string_view sql) {
  awaitTokenChanges();  // before stateMu, as in Count
  std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
  if (closed) return Closed();
  try {
    return ExecuteQuery(sources(), sql);
  } catch (const std::bad_alloc&) {
    queryRanOutOfMemory();
    return OutOfMemory();
  }
}

Status EngineImpl::Scan(std::string_view sql, const std::function<bool(const RowView&)>& visit) {
  awaitTokenChanges();  // before stateMu, as in Count
  std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
  if (closed) return Closed();
  try {
    QuerySources src = sources();
    src.releaseBeforeVisit = [&state_lock] { state_lock.unlock(); };
    return ScanQuery(src, sql, visit);
  } catch (const std::bad_alloc&) {
    queryRanOutOfMemory();
    return OutOfMemory();
  }
}

int64_t EngineImpl::KeyCount() const {
  // The key index outlives Close, so the last figure stays readable.
  std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
  return Index->Size();
}

uint64_t EngineImpl::GetLastCommitIndex() const {
  std::lock_guard<std::mutex> commit_lock(commitMu);
  return LastCommitIndex;
}

Status EngineImpl::Sync() {
  // As in awaitDurable: a sync keeps the log in place without holding back
  // the writers' index updates.
  std::shared_lock<std::shared_mutex> sync_lock(syncMu);
  if (closed) return Closed();
  return syncWritten();
}

Status EngineImpl::Close() {
  // replaceMu waits for a Compact or Restore in flight, writeMu for the
  // writes and Snapshot, syncMu for the syncs, stateMu for the readers; all
  // are held while the flag is set, so every later call sees it. The
  // indexes stay, for KeyCount.
  std::lock_guard<std::mutex> replace_lock(replaceMu);
  std::lock_guard<std::mutex> write_lock(writeMu);
  awaitTokenChangesLocked();
  if (config.IndexCheckpoint && !closed) {
    // Readers go on meanwhile; a checkpoint that cannot be written only
    // leaves the next open to replay more.
    if (std::thread build = pauseCheckpointsLocked(); build.joinable()) build.join();
    try {
      (void)checkpointAtClose();
    } catch (const std::bad_alloc&) {
    }
  }
  std::unique_lock<std::shared_mutex> sync_lock(syncMu);
  std::unique_lock<BiasedSharedMutex> state_lock(stateMu);
  closed = true;
  Status s;
  try {
    s = Storage->Close();
  } catch (const std::bad_alloc&) {
    s = OutOfMemory();  // only an error's message is made after the close
  }
  dirLock->Release();
  return s;
}

}  // namespace db
