#include "db/replay.h"

#include <cstdint>
#include <optional>
#include <string>

#include "db/full_text_index.h"
#include "db/key_index.h"
#include "db/segment_tree.h"
#include "db/value_index.h"
#include "db/value_log.h"

namespace db {

namespace {

// Calls remove(value) with key's current value, when the key is stored and
// its value can be read; otherwise does nothing.
template <typename Index, typename Remove>
bool ForCurrentValue(const Index& index, Storage& log, std::string_view key, const Remove& remove) {
  IndexEntry entry;
  if (!index.Get(key, &entry)) return false;
  Result<std::string> value = log.ReadValue(entry.ValueOffset, key);
  if (!value.ok()) return false;
  remove(*value);
  return true;
}

template <typename Index, typename Tokens>
bool RemoveCurrentTokensOf(const Index& index, Storage& log, Tokens* ftIndex,
                           std::string_view key) {
  if (ftIndex == nullptr) return false;
  return ForCurrentValue(index, log, key,
                         [&](std::string_view value) { ftIndex->Remove(key, value); });
}

template <typename Index, typename Tokens>
Result<int64_t> ReplayInto(Storage& log, Index& index, Tokens* ftIndex, uint64_t* lastCommitIndex,
                           bool large_log, uint64_t* records, int64_t start) {
  // The key index sorts each wide node once at the end instead of keeping
  // siblings ordered through a million inserts.
  index.BeginBulkLoad();
  // A long log feeds the token index on threads of its own, in log order.
  std::optional<typename Tokens::Loader> feeder;
  if (ftIndex != nullptr && large_log) feeder.emplace(ftIndex);
  // The feeder is told how far through the log the scan is at an eighth, a
  // quarter and a half of it, so that it can size its tables for the end.
  const int64_t bytes = feeder ? log.FileBytes() - start : -1;
  int64_t next_share = bytes >= 16 ? start + bytes / 8 : INT64_MAX;
  uint64_t scanned = 0;
  Result<int64_t> end = log.Scan([&](const Record& rec) {
    ++scanned;
    if (rec.Offset >= next_share) {
      feeder->Expect(static_cast<double>(rec.Offset - start) / static_cast<double>(bytes));
      next_share = rec.Offset - start < bytes / 2 ? start + 2 * (next_share - start) : INT64_MAX;
    }
    if (rec.Type == RecordTypePut) {
      index.Insert(rec.Key, IndexEntry{rec.Offset, rec.CommitIndex});
      if (feeder) {
        feeder->Add(rec.Key, rec.Value);
      } else if (ftIndex != nullptr) {
        ftIndex->Add(rec.Key, rec.Value);
      }
    } else if (rec.Type == RecordTypeDelete) {
      if (feeder) {
        // The value to take out is the one the key index points at now, in
        // log order; it is read here, before later records move the key.
        ForCurrentValue(index, log, rec.Key,
                        [&](std::string_view value) { feeder->Remove(rec.Key, value); });
      } else {
        RemoveCurrentTokensOf(index, log, ftIndex, rec.Key);
      }
      index.Delete(rec.Key);
    } else {
      return;  // unknown types are carried in the log and otherwise ignored
    }
    if (rec.CommitIndex > *lastCommitIndex) *lastCommitIndex = rec.CommitIndex;
  }, start);
  // The key index's final sort runs while the feeder works through what is
  // left of the token index calls: they touch different indexes.
  index.EndBulkLoad();
  if (feeder) feeder->Finish();
  if (records != nullptr) *records = scanned;
  return end;
}

}  // namespace

bool RemoveCurrentTokens(const SegmentTree& index, Storage& log, FullTextIndex* ftIndex,
                         std::string_view key) {
  return RemoveCurrentTokensOf(index, log, ftIndex, key);
}

bool RemoveCurrentTokens(const KeyIndex& index, Storage& log, ValueIndex* ftIndex,
                         std::string_view key) {
  return RemoveCurrentTokensOf(index, log, ftIndex, key);
}

Result<int64_t> ReplayLog(Storage& log, SegmentTree& index, FullTextIndex* ftIndex,
                          uint64_t* lastCommitIndex, bool large_log, uint64_t* records,
                          int64_t start) {
  return ReplayInto(log, index, ftIndex, lastCommitIndex, large_log, records, start);
}

Result<int64_t> ReplayLog(Storage& log, KeyIndex& index, ValueIndex* ftIndex,
                          uint64_t* lastCommitIndex, bool large_log, uint64_t* records,
                          int64_t start) {
  return ReplayInto(log, index, ftIndex, lastCommitIndex, large_log, records, start);
}

}  // namespace db
