// EngineImpl::Compact: rewrites the log with its live records only, while
// writers and readers go on.
//
// The log's end when Compact begins, start, splits the work. The records
// below start that the key index still points at are the live ones; they
// are found by walking the log's headers and asking the index about each
// put record, and copied without writeMu, so writers only ever wait for the
// index's lock during one small batch of lookups. Everything written from
// start on is then copied in log order from the old log itself: a put sets
// its key in the new indexes, a delete removes it (and is written to the
// new log only when the key is there). Writes made while a key's record is
// being looked at are therefore always applied again afterwards, in order,
// so the new log ends with every key's current state. The last of these
// copies, the check that no key was missed and the switch run under
// writeMu; the swap of the indexes is the only step readers wait for.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/biased_shared_mutex.h"
#include "db/engine_errors.h"
#include "db/engine_impl.h"
#include "db/engine_testing.h"
#include "db/full_text_index.h"
#include "db/key_index.h"
#include "db/log_cursor.h"
#include "db/log_files.h"
#include "db/replay.h"
#include "db/value_index.h"
#include "db/value_log.h"
#include "util/posix_error.h"

namespace db {

// The new log and the indexes that point into it, while Compact builds them.
struct RebuiltLog {
  std::unique_ptr<db::Storage> log;
  std::unique_ptr<KeyIndex> index;
  std::unique_ptr<ValueIndex> ftIndex;
  // The new log's end at its last sync.
  int64_t synced = 0;

  // Bytes of the new log not yet known to be on the device.
  int64_t Unsynced() const { return log->NextOffset() - synced; }

  Status Sync() {
    if (log->NextOffset() == synced) return Status::OK();
    const int64_t end = log->NextOffset();
    if (Status s = log->Sync(); !s.ok()) return s;
    synced = end;
    return Status::OK();
  }
};

namespace {

// When the writes made since the last copy take less than this, the copy
// of them is made under writeMu: a Set then waits for little more than
// copying this many bytes and syncing them.
constexpr int64_t kLockedCatchUpBytes = 256 << 10;
// Copies without writeMu before the rest is copied under it. Writers as
// fast as the copy keep ahead of it, so past this, or once a round leaves
// no less to copy than the one before, the copy goes on under writeMu in
// slices of kLockedSlice, with writeMu released for kSliceGap in between:
// a Set then waits at most about one slice, and the copy gains on the
// writers at every slice it is not outrun in between.
constexpr int kUnlockedRounds = 8;
constexpr std::chrono::milliseconds kLockedSlice(10);
constexpr std::chrono::milliseconds kSliceGap(1);
// A copy slower than the writers (a loaded machine, slow syncs between the
// slices) can lose in every gap what it gained in the slice before, and
// would never end. Each time this many slices in a row found no less to
// copy than the least found so far, the slices double, so that Sets wait
// only as long as it takes the copy to gain; past kLongestSlice, or once
// the slices have taken kSlicedCatchUpPatience, the rest is copied under
// writeMu in one go: Sets then wait for that copy, but Compact ends.
constexpr int kSlicesWithoutGain = 3;
constexpr std::chrono::milliseconds kLongestSlice(640);
constexpr std::chrono::milliseconds kSlicedCatchUpPatience(5000);
// How long Compact waits for the readers to leave by trying stateMu now and
// then, with writeMu released in between, before it queues for stateMu like
// any writer (which holds new readers back until the readers inside leave).
// A steady stream of short reads could otherwise keep it from ever getting
// in.
constexpr std::chrono::milliseconds kSwitchPatience(2000);
constexpr std::chrono::microseconds kFirstBackoff(100);
constexpr std::chrono::microseconds kLongestBackoff(5000);

// The key index's walk order as a comparison of whole keys: byte order with
// "." below every other byte, since a key's segments compare one by one and
// a shorter segment comes first.
bool WalkOrderLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '.') return true;
    if (b[i] == '.') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The value of key's record at offset, checked, without filling the value
// cache. A value that fails the check on the file but is still in the cache
// (read before the file was damaged) is taken from there.
Status ReadLiveValue(Storage& log, int64_t offset, std::string_view key, std::string* value) {
  if (log.ReadValueUncached(offset, key, value).ok()) return Status::OK();
  Result<std::string> cached = log.ReadValue(offset, key);
  if (!cached.ok()) {
    return Status::Error(cached.status().code(), "read value of key \"" + std::string(key) +
                                                     "\": " + cached.status().message());
  }
  *value = std::move(*cached);
  return Status::OK();
}

// Appends key's current value to the new log and points the new indexes at
// it, taking the tokens of a value it had there out first.
Status CopyPut(RebuiltLog& to, std::string_view key, std::string_view value, uint64_t commitIndex) {
  if (to.ftIndex) RemoveCurrentTokens(*to.index, *to.log, to.ftIndex.get(), key);
  Result<int64_t> offset = to.log->Append(key, value, RecordTypePut, commitIndex);
  if (!offset.ok()) return offset.status();
  to.index->Insert(key, IndexEntry{*offset, commitIndex});
  if (to.ftIndex) to.ftIndex->Add(key, value);
  return Status::OK();
}

// Copies the put and delete records of [*from, to) of the old log into the
// new one, in order, and moves *from past them. When given, stops at the
// first record boundary after deadline, with *from there. Only intact
// records lie below the log's end (a failed write leaves none, a taken-back
// one an ignored record), so a damaged one here was written behind the
// engine's back and ends the compaction.
Status CatchUp(LogCursor& cursor, Storage& old, int64_t* from, int64_t to, RebuiltLog& out,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  cursor.Seek(*from, to);
  RecordHead head;
  std::string value;
  for (uint32_t n = 1;; ++n) {
    if (deadline && n % 256 == 0 && std::chrono::steady_clock::now() > *deadline) break;
    if (!cursor.Next(&head)) break;
    if (testing_hooks::catch_up_record) testing_hooks::catch_up_record();
    if (head.Type == RecordTypePut) {
      if (Status s = ReadLiveValue(old, head.Offset, head.Key, &value); !s.ok()) return s;
      if (Status s = CopyPut(out, head.Key, value, head.CommitIndex); !s.ok()) return s;
    } else if (head.Type == RecordTypeDelete) {
      IndexEntry entry;
      if (!out.index->Get(head.Key, &entry)) continue;  // its put was never copied
      if (out.ftIndex) RemoveCurrentTokens(*out.index, *out.log, out.ftIndex.get(), head.Key);
      Result<int64_t> offset = out.log->Append(head.Key, "", RecordTypeDelete, head.CommitIndex);
      if (!offset.ok()) return offset.status();
      out.index->Delete(head.Key);
    }
  }
  *from = cursor.Position();
  return cursor.status();
}

}  // namespace

Status EngineImpl::Compact() {
  std::lock_guard<std::mutex> replace_lock(replaceMu);
  std::string path;
  std::string target;
  int64_t start = 0;
  {
    std::lock_guard<std::mutex> write_lock(writeMu);
    if (closed) return Closed();
    // Bytes the replay could not read exist only in the log being replaced.
    if (Status s = Storage->SetTailAside(); !s.ok()) return s;
    // The new log is built beside the file the log really is, so that a
    // symbolic link named values.data stays a link to it.
    Result<std::string> resolved = ResolveLog(dataDir + "/values.data");
    if (!resolved.ok()) return resolved.status();
    target = std::move(*resolved);
    path = target + kCompactSuffix;
    start = Storage->NextOffset();
  }
  std::thread build;
  {
    // A checkpoint being built covers the log about to be replaced.
    std::lock_guard<std::mutex> write_lock(writeMu);
    build = pauseCheckpointsLocked();
  }
  if (build.joinable()) build.join();
  const db::Storage* const replaced = Storage.get();
  Status s;
  try {
    s = compactFrom(path, target, start);
  } catch (const std::bad_alloc&) {
    // Thrown before the switch, which allocates nothing: the old log and
    // indexes stay. The scratch file never became the log.
    ::unlink(path.c_str());
    s = OutOfMemory();
  }
  // The copies of records written meanwhile took old tokens out, as Set
  // does, so the new token index is not taken for a replay's.
  std::lock_guard<std::mutex> write_lock(writeMu);
  resumeCheckpointsLocked(Storage.get() != replaced, false);
  return s;
}

Status EngineImpl::compactFrom(const std::string& path, const std::string& target, int64_t start) {
  // The pointers Index and Storage are read here without stateMu: only a
  // holder of replaceMu changes them. Storage guards its own contents; the
  // key index's are read under stateMu, which the writers that change them
  // hold exclusively.
  // A leftover of a compaction that was interrupted never became the log.
  if (Status s = RemoveIfPresent(path); !s.ok()) return s;
  Result<LogCursor> cursor = LogCursor::Open(target);
  if (!cursor.ok()) return cursor.status();

  // The live records below start, found from the log and confirmed by the
  // key index in batches, so that its lock is held only for moments.
  std::vector<std::pair<std::string, IndexEntry>> live;
  {
    constexpr std::size_t kBatch = 64;
    std::string keys[kBatch];
    int64_t offsets[kBatch];
    IndexEntry entries[kBatch];
    bool found[kBatch];
    std::size_t n = 0;
    const auto lookUp = [&] {
      {
        std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
        Index->GetBatch(keys, n, entries, found);
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (found[i] && entries[i].ValueOffset == offsets[i]) {
          live.emplace_back(std::move(keys[i]), entries[i]);
        }
      }
      n = 0;
    };
    cursor->Seek(0, start);
    RecordHead head;
    while (cursor->Next(&head)) {
      if (head.Type != RecordTypePut) continue;
      keys[n].assign(head.Key);
      offsets[n] = head.Offset;
      if (++n == kBatch) lookUp();
    }
    lookUp();
    // A walk cut short by bytes written behind the engine's back misses
    // keys; the count before the switch finds them, so the key index alone
    // decides what is live.
  }
  // In walk order, as a walk would have written them, so that a walk of
  // the new log reads it front to back.
  std::sort(live.begin(), live.end(),
            [](const auto& a, const auto& b) { return WalkOrderLess(a.first, b.first); });

  RebuiltLog rebuilt;
  Result<std::unique_ptr<db::Storage>> out = NewStorage(path, LogOptions(config));
  if (!out.ok()) return out.status();
  rebuilt.log = std::move(*out);
  rebuilt.index = NewKeyIndex(TreeLocking::kCaller);
  if (FTIndex) rebuilt.ftIndex = std::make_unique<ValueIndex>();
  Status s;
  {
    rebuilt.index->BeginBulkLoad();
    std::string value;
    for (const auto& [key, entry] : live) {
      s = ReadLiveValue(*Storage, entry.ValueOffset, key, &value);
      if (s.ok()) s = CopyPut(rebuilt, key, value, entry.CommitIndex);
      if (!s.ok()) break;
    }
    rebuilt.index->EndBulkLoad();
  }
  live = {};
  int64_t from = start;
  if (s.ok()) {
    SwitchStep("copied");
    s = catchUpAndSwitch(*cursor, &from, path, target, &rebuilt);
  }
  if (rebuilt.log) {
    // Still here only when the switch did not happen.
    rebuilt.log->Close();
    RemoveIfPresent(path);
  }
  return s;
}

Status EngineImpl::catchUpAndSwitch(LogCursor& cursor, int64_t* from, const std::string& path,
                                    const std::string& target, RebuiltLog* rebuilt) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point patience_end = Clock::now() + kSwitchPatience;
  std::chrono::microseconds backoff = kFirstBackoff;
  // The replaced indexes, freed on the way out once no lock is held: freeing
  // a large key index takes long enough to be felt by every caller waiting.
  std::unique_ptr<KeyIndex> oldIndex;
  std::unique_ptr<ValueIndex> oldFTIndex;
  int64_t last_gap = std::numeric_limits<int64_t>::max();
  for (int round = 0; round < kUnlockedRounds; ++round) {
    int64_t end;
    {
      // Taken under writeMu, so that no write is under way below end.
      std::lock_guard<std::mutex> write_lock(writeMu);
      end = Storage->NextOffset();
    }
    const int64_t gap = end - *from;
    if (gap <= kLockedCatchUpBytes || gap >= last_gap) break;
    last_gap = gap;
    if (Status s = CatchUp(cursor, *Storage, from, end, *rebuilt); !s.ok()) return s;
    SwitchStep("caught-up");
  }
  const Clock::time_point slices_end = Clock::now() + kSlicedCatchUpPatience;
  int64_t least_gap = std::numeric_limits<int64_t>::max();
  int slices_without_gain = 0;
  std::chrono::milliseconds slice = kLockedSlice;
  bool in_one_go = false;
  for (;;) {
    // The bulk of the new log reaches the device here, without writeMu,
    // whenever more waits for it than a Set should wait to see synced.
    // Not after every slice: writers run on during a sync, and a sync costs
    // about as long for a slice's worth as for this much.
    if (rebuilt->Unsynced() > kLockedCatchUpBytes) {
      if (Status s = rebuilt->Sync(); !s.ok()) return s;
    }

    std::unique_lock<std::mutex> write_lock(writeMu);
    const int64_t end = Storage->NextOffset();
    const int64_t pass_start = *from;
    std::optional<Clock::time_point> deadline;
    // Once in one go, the slices are over (a Compact waiting for readers
    // comes round again, and must not go on doubling them).
    if (!in_one_go) {
      if (end - pass_start < least_gap) {
        least_gap = end - pass_start;
        slices_without_gain = 0;
      } else if (++slices_without_gain == kSlicesWithoutGain) {
        slices_without_gain = 0;
        slice *= 2;
      }
      const Clock::time_point now = Clock::now();
      in_one_go = slice > kLongestSlice || now >= slices_end;
      if (!in_one_go) deadline = now + slice;
    }
    if (Status s = CatchUp(cursor, *Storage, from, end, *rebuilt, deadline); !s.ok()) return s;
    // Only a little may be left to sync under writeMu; more goes to the
    // device without it first, unless the writers have outrun the slices.
    if (*from < end || (!in_one_go && rebuilt->Unsynced() > kLockedCatchUpBytes)) {
      write_lock.unlock();
      std::this_thread::sleep_for(kSliceGap);
      continue;
    }
    // The key index is read under writeMu alone from here on: no writer
    // changes it meanwhile.
    if (rebuilt->index->Size() != Index->Size()) {
      // Some live key's record was not where the walk of the log found
      // records. Its record is looked up through the key index, which
      // gives the error of a damaged one.
      std::vector<std::pair<std::string, IndexEntry>> missing;
      Index->WalkPrefix("", [&](std::string_view key, const IndexEntry& entry) {
        IndexEntry copied;
        if (!rebuilt->index->Get(key, &copied)) missing.emplace_back(std::string(key), entry);
        return true;
      });
      std::string value;
      for (const auto& [key, entry] : missing) {
        if (Status s = ReadLiveValue(*Storage, entry.ValueOffset, key, &value); !s.ok()) return s;
        if (Status s = CopyPut(*rebuilt, key, value, entry.CommitIndex); !s.ok()) return s;
      }
    }
    if (Status s = rebuilt->Sync(); !s.ok()) return s;
    // The new log starts over at offset 0: no copy of unreplayed bytes is
    // ordered by its offset against it any more (db/log_files.h). Marking
    // again on a later round finds nothing left to mark.
    if (Status s = MarkUnreplayedStale(dataDir + "/values.data", -1); !s.ok()) return s;

    // The old token index takes the token changes of the writes made so far
    // before it is replaced, so that none reaches it afterwards.
    awaitTokenChangesLocked();

    // A reader that holds stateMu long (a slow query) would keep the swap
    // waiting, and every reader after it behind the swap: first try, with
    // writeMu released between tries so that writers go on meanwhile.
    // The syncs waiting without writeMu end first (they are short and no
    // new one starts while writeMu is held).
    std::unique_lock<std::shared_mutex> sync_lock(syncMu);
    std::unique_lock<BiasedSharedMutex> state_lock(stateMu, std::defer_lock);
    if (Clock::now() < patience_end) {
      if (!state_lock.try_lock()) {
        sync_lock.unlock();
        write_lock.unlock();
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, kLongestBackoff);
        continue;
      }
    } else {
      state_lock.lock();
    }

    const std::string dir = ParentDirectory(target);  // allocates nothing after the swap
    SwitchStep("written");
    if (::rename(path.c_str(), target.c_str()) != 0) return PosixError("rename", path, errno);
    SwitchStep("renamed");
    std::unique_ptr<db::Storage> old = std::move(Storage);
    Storage = std::move(rebuilt->log);
    oldIndex = std::exchange(Index, std::move(rebuilt->index));
    oldFTIndex = std::exchange(FTIndex, std::move(rebuilt->ftIndex));
    ftIndexComplete.store(true, std::memory_order_relaxed);
    state_lock.unlock();
    sync_lock.unlock();
    // From here the new log is the database; a failed directory sync only
    // means the rename may not yet be durable. Writes wait for it, so that
    // none lands in the new log before its name is.
    const Status synced = SyncDirectory(dir);
    SwitchStep("dir-synced");
    write_lock.unlock();
    old->Close();
    old.reset();
    return synced;
  }
}

}  // namespace db
