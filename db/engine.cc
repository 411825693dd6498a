#include "db/engine.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "db/execution.h"
#include "db/full_text_index.h"
#include "db/segment_tree.h"
#include "db/value_log.h"

namespace db {

namespace {

Status PathError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return Status::Error(std::string(op) + " " + path + ": " + reason);
}

// Creates dir and its missing parents with mode 0755 (less the umask). A
// directory that exists is fine; anything else in the way is "not a
// directory".
Status MakeDirectories(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Status::OK() : PathError("mkdir", dir, ENOTDIR);
  }
  // Create each missing ancestor from the top down.
  for (std::size_t pos = dir.find('/', 1); pos != std::string::npos;
       pos = dir.find('/', pos + 1)) {
    const std::string parent = dir.substr(0, pos);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
      return PathError("mkdir", parent, errno);
    }
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0) {
      return S_ISDIR(st.st_mode) ? Status::OK() : PathError("mkdir", dir, ENOTDIR);
    }
    return PathError("mkdir", dir, err);
  }
  return Status::OK();
}

}  // namespace

Result<std::unique_ptr<Engine>> NewEngine(std::string_view dataDir,
                                          std::vector<EngineOption> opts) {
  const std::string dir(dataDir);
  if (Status s = MakeDirectories(dir); !s.ok()) return s;

  EngineConfig config;
  for (const EngineOption& opt : opts) {
    if (opt) opt(config);
  }

  Result<std::unique_ptr<db::Storage>> storage = NewStorage(dir + "/values.data");
  if (!storage.ok()) return storage.status();

  std::unique_ptr<Engine> engine(new Engine(dir, config, std::move(*storage)));
  engine->replay();
  return engine;
}

Engine::Engine(std::string dir, const EngineConfig& cfg, std::unique_ptr<db::Storage> storage)
    : Index(NewSegmentTree()),
      Storage(std::move(storage)),
      FTIndex(cfg.EnableValueIndex ? NewFullTextIndex() : nullptr),
      dataDir(std::move(dir)),
      config(cfg) {}

Engine::~Engine() = default;

void Engine::replay() {
  // Runs before the engine is shared, so LastCommitIndex needs no lock. The
  // scan reports damage on standard output itself and stops there; a failed
  // rewind leaves the log refusing writes (see Storage::Scan).
  (void)Storage->Scan([this](const Record& rec) {
    if (rec.Type == RecordTypePut) {
      Index->Insert(rec.Key, IndexEntry{rec.Offset, rec.CommitIndex});
      // The tokens of the key's earlier value stay: replay never reads
      // values back, which keeps the open a single sequential pass.
      if (FTIndex) FTIndex->Add(rec.Key, rec.Value);
    } else if (rec.Type == RecordTypeDelete) {
      removeValueFromFTIndex(rec.Key);
      Index->Delete(rec.Key);
    } else {
      return;  // unknown types are carried in the log and otherwise ignored
    }
    if (rec.CommitIndex > LastCommitIndex) LastCommitIndex = rec.CommitIndex;
  });
}

void Engine::removeValueFromFTIndex(std::string_view key) {
  if (!FTIndex) return;
  IndexEntry entry;
  if (!Index->Get(key, &entry)) return;
  Result<std::string> value = Storage->ReadValue(entry.ValueOffset);
  if (!value.ok()) return;
  FTIndex->Remove(key, *value);
}

Status Engine::Set(std::string_view key, std::string_view value, uint64_t commitIndex) {
  std::lock_guard<std::mutex> write_lock(writeMu);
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
  IndexEntry entry;
  if (!Index->Get(key, &entry)) return std::optional<GetResult>();
  Result<std::string> value = Storage->ReadValue(entry.ValueOffset);
  if (!value.ok()) return value.status();
  return std::optional<GetResult>(GetResult{std::move(*value), entry});
}

Result<int64_t> Engine::Count(std::string_view sql) {
  return CountQuery(QuerySources{Index.get(), Storage.get(), FTIndex.get()}, sql);
}

void Engine::DebugClearAuxiliary() { Storage->ClearCache(); }

std::shared_mutex& StripedLock::GetLock(std::string_view key) {
  return locks[std::hash<std::string_view>{}(key) % locks.size()];
}

Result<std::vector<QueryResult>> Engine::Query(std::string_view sql) { return queryInternal(sql); }

Result<std::vector<QueryResult>> Engine::queryInternal(std::string_view sql) {
  return ExecuteQuery(QuerySources{Index.get(), Storage.get(), FTIndex.get()}, sql);
}

int64_t Engine::KeyCount() const { return Index->Size(); }

uint64_t Engine::GetLastCommitIndex() const {
  std::lock_guard<std::mutex> commit_lock(commitMu);
  return LastCommitIndex;
}

Status Engine::Sync() { return Storage->Sync(); }

Status Engine::Close() { return Storage->Close(); }

}  // namespace db
