// The engine's index checkpoints (EngineConfig::IndexCheckpoint): the open
// from a checkpoint, and when and how checkpoints are written. The file and
// its checks are db/index_checkpoint.h's.
//
// A checkpoint holds both indexes exactly as a replay of the prefix of the
// log it covers builds them. The live indexes differ from that in one way:
// a Set over a stored key takes the old value's tokens out of the token
// index, which a replay keeps. So a checkpoint is written from the live
// indexes only while no such Set has happened since they were last as a
// replay gives them (at Close, with every lock held); otherwise, and always
// in the background, it is built apart from them: the last checkpoint is
// mapped (its keys and its tokens the bases of a new key index and value
// index, used in place) and the log from its prefix on replayed into them,
// as an open would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "db/engine_impl.h"
#include "db/engine_testing.h"
#include "db/full_text_index.h"
#include "db/index_checkpoint.h"
#include "db/key_index.h"
#include "db/log_files.h"
#include "db/record_format.h"
#include "db/replay.h"
#include "db/value_index.h"
#include "db/value_log.h"
#include "util/posix_error.h"

namespace db {

namespace {

// Threads that verify a checkpoint's prefix of the log at open.
int VerifyThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 4u));
}

}  // namespace

bool EngineImpl::replayFromCheckpoint(Result<int64_t>* end) {
  const std::string path = checkpointPath();
  const std::string log = dataDir + "/values.data";
  CheckpointFile file;
  if (!file.Open(path)) {
    // Missing, torn or of another format: never used again.
    if (::access(path.c_str(), F_OK) == 0) RemoveIfPresent(path);
    return false;
  }
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The prefix of the log and the file's sections are checked on helper
  // threads while this one builds the indexes; all must succeed.
  bool verified = false;
  auto verify_all = [&](int threads) {
    verified = LogStartsWith(fd, file.cover(), threads) && file.Verify(threads);
  };
  std::thread verify;
  try {
    verify = std::thread(verify_all, VerifyThreads());
  } catch (const std::system_error&) {
    verify_all(1);  // no thread to be had: first this
  }
  std::unique_ptr<KeyIndex> index;
  std::unique_ptr<ValueIndex> ftIndex;
  bool built = false;
  try {
    built = file.Build(FTIndex != nullptr, &index, &ftIndex);
  } catch (const std::bad_alloc&) {
  }
  if (verify.joinable()) verify.join();
  ::close(fd);
  if (!verified || !built) {
    RemoveIfPresent(path);
    return false;
  }
  const CheckpointCover& cover = file.cover();
  Index = std::move(index);
  FTIndex = std::move(ftIndex);
  LastCommitIndex = cover.last_commit_index;
  struct stat st;
  const bool large = ::stat(log.c_str(), &st) == 0 &&
                     st.st_size - cover.bytes >= testing_hooks::threaded_replay_threshold;
  uint64_t records = 0;
  *end = ReplayLog(*Storage, *Index, FTIndex.get(), &LastCommitIndex, large, &records, cover.bytes);
  {
    std::lock_guard<std::mutex> lock(checkpointMu);
    checkpointCover_ = cover;
  }
  checkpointRecords_.store(cover.records, std::memory_order_relaxed);
  uncheckpointed_ = records;
  return true;
}

void EngineImpl::noteRecordsWritten(uint64_t n) {
  uncheckpointed_ += n;
  // Once the records since the last checkpoint reach its record count, so
  // each costs about as much as the records that led to it, and not before
  // checkpoint_min_records (65536), so a small log is not checkpointed
  // every few writes.
  const uint64_t due = std::max(testing_hooks::checkpoint_min_records,
                                checkpointRecords_.load(std::memory_order_relaxed));
  if (uncheckpointed_ >= due) startCheckpointBuild();
}

void EngineImpl::startCheckpointBuild() {
  if (checkpointsPaused_ || closed) return;
  if (checkpointBuild_.joinable()) {
    // One build at a time; a finished one is joined here, a running one
    // lets this write pass (a later one starts the next build).
    if (!checkpointBuilt_.load(std::memory_order_acquire)) return;
    checkpointBuild_.join();
  }
  checkpointBuilt_.store(false, std::memory_order_relaxed);
  checkpointCancel_.store(false, std::memory_order_relaxed);
  try {
    checkpointBuild_ = std::thread([this] {
      try {
        (void)buildCheckpoint(&checkpointCancel_);
      } catch (const std::bad_alloc&) {
        // Left for the next build; the open replays more meanwhile.
      }
      checkpointBuilt_.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return;  // no thread now: a later write tries again
  }
  uncheckpointed_ = 0;
}

std::thread EngineImpl::pauseCheckpointsLocked() {
  checkpointsPaused_ = true;
  // A build in flight stops at its next step: what follows (Close's
  // checkpoint, or a new log) covers its file or makes it stale. Should the
  // log stay, resume starts it again.
  checkpointBuildStopped_ =
      checkpointBuild_.joinable() && !checkpointBuilt_.load(std::memory_order_acquire);
  checkpointCancel_.store(true, std::memory_order_relaxed);
  return std::move(checkpointBuild_);
}

void EngineImpl::resumeCheckpointsLocked(bool replaced, bool replayExact) {
  checkpointsPaused_ = false;
  const bool stopped = std::exchange(checkpointBuildStopped_, false);
  if (!config.IndexCheckpoint) return;
  if (!replaced) {
    if (stopped) startCheckpointBuild();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(checkpointMu);
    checkpointCover_ = CheckpointCover();
  }
  checkpointRecords_.store(0, std::memory_order_relaxed);
  ftIndexAsReplayed_ = replayExact;
  startCheckpointBuild();
}

Status EngineImpl::buildCheckpoint(const std::atomic<bool>* cancel) {
  std::lock_guard<std::mutex> lock(checkpointMu);
  const std::string path = checkpointPath();
  const std::string log = dataDir + "/values.data";
  CheckpointCover cover = checkpointCover_;
  std::unique_ptr<KeyIndex> index;
  std::unique_ptr<ValueIndex> ftIndex;
  const bool withTokens = config.EnableValueIndex;
  if (!cover.chunks.empty()) {
    // The last checkpoint's sections are the bases the log after it is
    // replayed over, used in place: the build holds no second copy of the
    // live indexes.
    CheckpointFile file;
    if (!file.Open(path) || file.cover().bytes != cover.bytes ||
        file.cover().records != cover.records || !file.Verify(VerifyThreads()) ||
        !file.Build(withTokens, &index, &ftIndex)) {
      index.reset();
      ftIndex.reset();
    }
  }
  if (!index) {
    cover = CheckpointCover();
    index = NewKeyIndex(TreeLocking::kCaller);
    if (withTokens) ftIndex = std::make_unique<ValueIndex>();
  }
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError("open", log, errno);
  // The same steps as the open's replay (db/replay.cc), record by record.
  std::string value;
  bool ok = false;
  index->BeginBulkLoad();
  WalkLog(
      fd, cover.bytes, -1,
      [&](const RecordView& rec) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return;
        if (rec.type == RecordTypePut) {
          index->Insert(rec.key, IndexEntry{rec.offset, rec.commit_index});
          if (ftIndex) ftIndex->Add(rec.key, rec.value);
        } else if (rec.type == RecordTypeDelete) {
          IndexEntry entry;
          if (ftIndex && index->Get(rec.key, &entry) &&
              ReadRecordValue(fd, entry.ValueOffset, rec.key, &value)) {
            ftIndex->Remove(rec.key, value);
          }
          index->Delete(rec.key);
        }
      },
      &cover, &ok);
  index->EndBulkLoad();
  const int err = errno != 0 ? errno : EIO;
  ::close(fd);
  if (!ok) return PosixError("read", log, err);
  // (A walk cut short by cancel is never written: WriteCheckpoint looks
  // at cancel again before it writes.)
  Status s = WriteCheckpoint(path, cover, *index, ftIndex.get(), cancel);
  if (s.ok()) {
    checkpointCover_ = cover;
    checkpointRecords_.store(cover.records, std::memory_order_relaxed);
  }
  return s;
}

Status EngineImpl::checkpointAtClose() {
  const int64_t end = Storage->NextOffset();
  {
    std::lock_guard<std::mutex> lock(checkpointMu);
    if (checkpointCover_.bytes == end && (end == 0 || !checkpointCover_.chunks.empty())) {
      return Status::OK();  // the checkpoint covers the whole log already
    }
    if (ftIndexAsReplayed_ && ftIndexComplete.load(std::memory_order_relaxed)) {
      // The live indexes are what a replay gives: only the digests of the
      // records since the last checkpoint are read.
      CheckpointCover cover = checkpointCover_;
      const std::string log = dataDir + "/values.data";
      const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return PosixError("open", log, errno);
      bool ok = false;
      WalkLog(fd, cover.bytes, end, nullptr, &cover, &ok);
      ::close(fd);
      if (ok && cover.bytes == end) {
        Status s = WriteCheckpoint(checkpointPath(), cover, *Index, FTIndex.get());
        if (s.ok()) checkpointCover_ = cover;
        return s;
      }
    }
  }
  return buildCheckpoint();
}

}  // namespace db
