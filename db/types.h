// Small value types shared by the engine's interface and its parts.
#ifndef QUILLON_DB_TYPES_H_
#define QUILLON_DB_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace db {

// Layout constants of the value log. A record is a 19-byte header (checksum,
// type, key length, value length, commit index), then the key, then the value.
inline constexpr std::size_t HeaderSize = 19;
// Entry limit of the value cache; its byte budget is set per log (see
// StorageOptions in db/value_log.h), by default DefaultMaxCacheBytes.
inline constexpr std::size_t MaxCacheSize = 10000;
inline constexpr std::size_t DefaultMaxCacheBytes = std::size_t{64} << 20;
inline constexpr uint8_t RecordTypePut = 1;
inline constexpr uint8_t RecordTypeDelete = 2;

// What the key index holds for a live key: where its current value's record
// starts in the log, and the commit index that write carried.
struct IndexEntry {
  int64_t ValueOffset = 0;
  uint64_t CommitIndex = 0;

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// One row of a query result. Serialised with the field names "key", "value"
// and "commit_index".
struct QueryResult {
  std::string Key;
  std::string Value;
  uint64_t CommitIndex = 0;

  friend bool operator==(const QueryResult&, const QueryResult&) = default;
};

// One row as Engine::Scan hands it to its visitor: views valid only during
// that call.
struct RowView {
  std::string_view Key;
  std::string_view Value;
  uint64_t CommitIndex = 0;
};

}  // namespace db

#endif  // QUILLON_DB_TYPES_H_
