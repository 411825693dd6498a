#include "db/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "db/dir_lock.h"
#include "db/engine_testing.h"
#include "db/execution.h"
#include "db/posix_error.h"
#include "db/full_text_index.h"
#include "db/replay.h"
#include "db/segment_tree.h"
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


Status RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PosixError("remove", path, errno);
  return Status::OK();
}

Status CopyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PosixError("open", from, errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return PosixError("open", to, err);
  }
  Status status;
  std::string buf(1 << 16, '\0');
  while (status.ok()) {
    const ssize_t got = ::read(in, buf.data(), buf.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno != EINTR) status = PosixError("read", from, errno);
      continue;
    }
    for (ssize_t done = 0; done < got && status.ok();) {
      const ssize_t put = ::write(out, buf.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno != EINTR) status = PosixError("write", to, errno);
      if (put > 0) done += put;
    }
  }
  if (status.ok() && ::fsync(out) != 0) status = PosixError("fsync", to, errno);
  ::close(in);
  ::close(out);
  return status;
}

// Large enough that feeding the token index on a second thread pays off.
bool IsLargeLog(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size >= (4 << 20);
}

void Step(const char* name) {
  if (testing_hooks::switch_step) testing_hooks::switch_step(name);
}

Status Closed() { return Status::Error("engine is closed"); }

}  // namespace

namespace testing_hooks {
std::function<void(const char* step)> switch_step;
}  // namespace testing_hooks

Result<std::unique_ptr<Engine>> NewEngine(std::string_view dataDir,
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

  Result<std::unique_ptr<db::Storage>> storage = NewStorage(dir + "/values.data");
  if (!storage.ok()) return storage.status();

  std::unique_ptr<Engine> engine(
      new Engine(dir, config, std::move(*storage), std::move(dirLock)));
  engine->replay();
  return engine;
}

Engine::Engine(std::string dir, const EngineConfig& cfg, std::unique_ptr<db::Storage> storage,
               std::unique_ptr<DirectoryLock> lock)
    : dirLock(std::move(lock)),
      Index(NewSegmentTree()),
      Storage(std::move(storage)),
      FTIndex(cfg.EnableValueIndex ? NewFullTextIndex() : nullptr),
      dataDir(std::move(dir)),
      config(cfg) {}

Engine::~Engine() = default;

void Engine::replay() {
  // Runs before the engine is shared, so LastCommitIndex needs no lock. The
  // scan reports damage on standard output itself and stops there; a failed
  // rewind leaves the log refusing writes rather than overwriting records
  // it never read.
  (void)ReplayLog(*Storage, *Index, FTIndex.get(), &LastCommitIndex,
                  IsLargeLog(dataDir + "/values.data"));
}

void Engine::removeValueFromFTIndex(std::string_view key) {
  RemoveCurrentTokens(*Index, *Storage, FTIndex.get(), key);
}

Status Engine::Set(std::string_view key, std::string_view value, uint64_t commitIndex) {
  std::lock_guard<std::mutex> write_lock(writeMu);
  if (closed) return Closed();
  Result<int64_t> offset = Storage->Append(key, value, RecordTypePut, commitIndex);
  if (!offset.ok()) return offset.status();
  // The old value's tokens leave the token index only once the new record
  // is safely in the log, so a failed write leaves both indexes as they
  // were. The key index still points at the old record here. Each step
  // takes one index lock at a time.
  removeValueFromFTIndex(key);
  Index->Insert(key, IndexEntry{*offset, commitIndex});
  if (FTIndex) FTIndex->Add(key, value);
  raiseLastCommitIndex(commitIndex);
  return config.SyncWrites ? Storage->Sync() : Status::OK();
}

void Engine::raiseLastCommitIndex(uint64_t commitIndex) {
  std::lock_guard<std::mutex> commit_lock(commitMu);
  if (commitIndex > LastCommitIndex) LastCommitIndex = commitIndex;
}

Result<bool> Engine::Delete(std::string_view key, uint64_t commitIndex) {
  std::lock_guard<std::mutex> write_lock(writeMu);
  if (closed) return Closed();
  IndexEntry entry;
  if (!Index->Get(key, &entry)) return false;
  Result<int64_t> offset = Storage->Append(key, "", RecordTypeDelete, commitIndex);
  if (!offset.ok()) return offset.status();
  // The same steps as the replay of a delete record.
  removeValueFromFTIndex(key);
  Index->Delete(key);
  raiseLastCommitIndex(commitIndex);
  if (config.SyncWrites) {
    if (Status s = Storage->Sync(); !s.ok()) return s;
  }
  return true;
}

Result<std::optional<GetResult>> Engine::Get(std::string_view key) {
  std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
  if (closed) return Closed();
  IndexEntry entry;
  if (!Index->Get(key, &entry)) return std::optional<GetResult>();
  Result<std::string> value = Storage->ReadValue(entry.ValueOffset, key);
  if (!value.ok()) return value.status();
  return std::optional<GetResult>(GetResult{std::move(*value), entry});
}

Result<int64_t> Engine::Count(std::string_view sql) {
  std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
  if (closed) return Closed();
  return CountQuery(sources(), sql);
}

void Engine::DebugClearAuxiliary() {
  std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
  if (!closed) Storage->ClearCache();
}

Status Engine::writeLiveRecords(const std::string& path, std::unique_ptr<db::Storage>* log,
                                std::unique_ptr<db::SegmentTree>* index,
                                std::unique_ptr<db::FullTextIndex>* ftIndex) {
  std::vector<std::pair<std::string, IndexEntry>> live;
  live.reserve(static_cast<std::size_t>(Index->Size()));
  Index->WalkPrefix("", [&live](std::string_view key, const IndexEntry& entry) {
    live.emplace_back(std::string(key), entry);
    return true;
  });
  Result<std::unique_ptr<db::Storage>> out = NewStorage(path);
  if (!out.ok()) return out.status();
  if (index != nullptr) {
    *index = NewSegmentTree();
    (*index)->BeginBulkLoad();
    if (FTIndex) *ftIndex = NewFullTextIndex();
  }
  for (const auto& [key, entry] : live) {
    Result<std::string> value = Storage->ReadValue(entry.ValueOffset, key);
    if (!value.ok()) {
      // Never drop a record silently: the caller keeps the old log.
      (*out)->Close();
      return Status::Error("read value of key \"" + key + "\": " + value.status().message());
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
  if (Status s = (*out)->Sync(); !s.ok()) {
    (*out)->Close();
    return s;
  }
  *log = std::move(*out);
  return Status::OK();
}

Status Engine::switchTo(const std::string& path, std::unique_ptr<db::Storage> log,
                        std::unique_ptr<db::SegmentTree> index,
                        std::unique_ptr<db::FullTextIndex> ftIndex) {
  Step("written");
  const std::string target = dataDir + "/values.data";
  if (::rename(path.c_str(), target.c_str()) != 0) {
    const Status s = PosixError("rename", path, errno);
    log->Close();
    RemoveIfPresent(path);  // never became the log
    return s;
  }
  Step("renamed");
  // From here the new log is the database; a failed directory sync only
  // means the rename may not yet be durable.
  const Status synced = SyncDirectory(dataDir);
  Step("dir-synced");
  std::unique_ptr<db::Storage> old;
  {
    std::unique_lock<BiasedSharedMutex> state_lock(stateMu);
    old = std::move(Storage);
    Storage = std::move(log);
    Index = std::move(index);
    FTIndex = std::move(ftIndex);
  }
  old->Close();
  return synced;
}

Status Engine::Compact() {
  std::lock_guard<std::mutex> write_lock(writeMu);
  if (closed) return Closed();
  const std::string path = dataDir + "/values.data.compact";
  // A leftover of a compaction that was interrupted never became the log.
  if (Status s = RemoveIfPresent(path); !s.ok()) return s;
  std::unique_ptr<db::Storage> log;
  std::unique_ptr<db::SegmentTree> index;
  std::unique_ptr<db::FullTextIndex> ftIndex;
  if (Status s = writeLiveRecords(path, &log, &index, &ftIndex); !s.ok()) {
    RemoveIfPresent(path);
    return s;
  }
  return switchTo(path, std::move(log), std::move(index), std::move(ftIndex));
}

Status Engine::Snapshot(const std::string& path) {
  std::lock_guard<std::mutex> write_lock(writeMu);
  if (closed) return Closed();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return PosixError("snapshot", path, EEXIST);
  std::unique_ptr<db::Storage> log;
  if (Status s = writeLiveRecords(path, &log, nullptr, nullptr); !s.ok()) {
    RemoveIfPresent(path);
    return s;
  }
  return log->Close();
}

Status Engine::Restore(const std::string& path) {
  std::lock_guard<std::mutex> write_lock(writeMu);
  if (closed) return Closed();
  const std::string copy = dataDir + "/values.data.restore";
  if (Status s = RemoveIfPresent(copy); !s.ok()) return s;
  if (Status s = CopyFile(path, copy); !s.ok()) {
    RemoveIfPresent(copy);
    return s;
  }
  Result<std::unique_ptr<db::Storage>> log = NewStorage(copy);
  if (!log.ok()) {
    RemoveIfPresent(copy);
    return log.status();
  }
  std::unique_ptr<db::SegmentTree> index = NewSegmentTree();
  std::unique_ptr<db::FullTextIndex> ftIndex = FTIndex ? NewFullTextIndex() : nullptr;
  uint64_t lastCommitIndex = 0;
  Result<int64_t> end =
      ReplayLog(**log, *index, ftIndex.get(), &lastCommitIndex, IsLargeLog(copy));
  struct stat st;
  if (!end.ok() || ::stat(copy.c_str(), &st) != 0 || *end != st.st_size) {
    (*log)->Close();
    RemoveIfPresent(copy);
    return Status::Error("restore " + path + ": the log is damaged at offset " +
                         std::to_string(end.ok() ? *end : 0));
  }
  if (Status s = switchTo(copy, std::move(*log), std::move(index), std::move(ftIndex)); !s.ok()) {
    return s;
  }
  std::lock_guard<std::mutex> commit_lock(commitMu);
  LastCommitIndex = lastCommitIndex;
  return Status::OK();
}

std::shared_mutex& StripedLock::GetLock(std::string_view key) {
  return locks[std::hash<std::string_view>{}(key) % locks.size()];
}

Result<std::vector<QueryResult>> Engine::Query(std::string_view sql) { return queryInternal(sql); }

QuerySources Engine::sources() const { return {Index.get(), Storage.get(), FTIndex.get()}; }

Result<std::vector<QueryResult>> Engine::queryInternal(std::string_view sql) {
  std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
  if (closed) return Closed();
  return ExecuteQuery(sources(), sql);
}

int64_t Engine::KeyCount() const {
  // The key index outlives Close, so the last figure stays readable.
  std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
  return Index->Size();
}

uint64_t Engine::GetLastCommitIndex() const {
  std::lock_guard<std::mutex> commit_lock(commitMu);
  return LastCommitIndex;
}

Status Engine::Sync() {
  std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
  if (closed) return Closed();
  return Storage->Sync();
}

Status Engine::Close() {
  // writeMu waits for the writes, Compact, Snapshot and Restore in flight,
  // stateMu for the readers; both are held while the flag is set, so every
  // later call sees it. The indexes stay, for KeyCount.
  std::lock_guard<std::mutex> write_lock(writeMu);
  std::unique_lock<BiasedSharedMutex> state_lock(stateMu);
  closed = true;
  const Status s = Storage->Close();
  dirLock->Release();
  return s;
}

}  // namespace db
