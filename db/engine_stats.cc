// EngineImpl::Stats: the figures the console's --stats prints, kept apart from
// the engine's read and write paths.
#include <new>
#include <utility>
#include <vector>

#include "db/biased_shared_mutex.h"
#include "db/engine_impl.h"
#include "db/engine_errors.h"
#include "db/key_index.h"
#include "db/value_log.h"

namespace db {

Result<EngineStats> EngineImpl::Stats() const {
  EngineStats stats;
  stats.ValueIndex = config.EnableValueIndex;
  stats.LastCommitIndex = GetLastCommitIndex();
  std::shared_lock<BiasedSharedMutex> state_lock(stateMu);
  if (closed) return Closed();
  try {
    return statsLocked(stats);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
}

Result<EngineStats> EngineImpl::statsLocked(EngineStats stats) const {
  // The offsets are gathered first and read after the walk, so that the key
  // index's lock is not held across file reads. A record a later write
  // supersedes stays in the log, so each offset still names a whole record.
  std::vector<int64_t> offsets;
  offsets.reserve(static_cast<std::size_t>(Index->Size()));
  Index->WalkPrefix("", [&offsets](std::string_view, const IndexEntry& entry) {
    offsets.push_back(entry.ValueOffset);
    return true;
  });
  stats.Keys = static_cast<int64_t>(offsets.size());
  stats.LogBytes = Storage->NextOffset();
  for (const int64_t offset : offsets) {
    const Result<uint64_t> size = Storage->RecordSize(offset);
    if (!size.ok()) return size.status();
    stats.LiveBytes += static_cast<int64_t>(*size);
  }
  return stats;
}

}  // namespace db
