// Index checkpoints: both indexes as a replay of a prefix of the log builds
// them, kept in a file beside the log so that an open re-indexes only the
// records after that prefix.
//
// The file `<dir>/values.data.index` (little-endian integers):
//
//   bytes 0..7    magic "QLNINDX\n"
//   bytes 8..11   format version (kCheckpointVersion)
//   bytes 12..15  flags: bit 0 set when the value token index is included
//   bytes 16..23  covered bytes: the prefix [0, covered) of the log
//   bytes 24..31  covered records: the intact records in it, of every type
//   bytes 32..39  the highest commit index of its put and delete records
//   bytes 40..47  body length
//   bytes 48..51  CRC-32 of the body
//   bytes 52..55  CRC-32 of bytes 0..51
//   body: the chunks of the prefix (a count, then per chunk its end offset,
//         record count and digest), the key index (a count and the bytes
//         that follow for the keys, then per key in walk order its length,
//         bytes, value offset and commit index), and
//         when flagged the value token index (FullTextIndex::SaveTo).
//
// A chunk is a run of whole records of about kChunkBytes; its digest is
// the CRC-32 of its records' stored checksums, in order. An open walks
// each chunk (on several threads), checks every record's checksum and
// compares the counts and digests, which tells that the log still starts
// with the prefix the checkpoint was taken of: then the indexes come from
// the file and only the records after the prefix are replayed.
//
// Plain functions; they keep no state and may run on any thread.
#ifndef QUILLON_DB_INDEX_CHECKPOINT_H_
#define QUILLON_DB_INDEX_CHECKPOINT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/status.h"

namespace db {

class SegmentTree;
class FullTextIndex;

// The checkpoint is `<dir>/values.data` + kCheckpointSuffix (db/log_files.h).
inline constexpr uint32_t kCheckpointVersion = 1;
inline constexpr std::size_t kCheckpointHeaderSize = 56;
// Chunks are cut at the first record boundary past this many bytes, so a
// large log verifies on several threads.
inline constexpr int64_t kChunkBytes = int64_t{4} << 20;

// A run of whole records of the log: from the previous chunk's end (0 for
// the first) to end.
struct LogChunk {
  int64_t end = 0;
  uint64_t records = 0;
  uint32_t digest = 0;  // CRC-32 of the records' stored checksums, in order
};

// The prefix of the log a checkpoint covers.
struct CheckpointCover {
  int64_t bytes = 0;
  uint64_t records = 0;
  uint64_t last_commit_index = 0;  // of its put and delete records
  std::vector<LogChunk> chunks;
};

// One intact record as WalkLog hands it on; the views last for the call.
struct RecordView {
  uint8_t type = 0;
  std::string_view key;
  std::string_view value;
  int64_t offset = 0;
  uint64_t commit_index = 0;
};

// Walks the intact records of the log fd from `from` (a record boundary)
// up to `to` (-1: the end of the file), stopping early at the first
// damaged or incomplete record, and calls visit (when given) for each.
// Appends to cover's chunks the chunks of the records walked (cut every
// kChunkBytes) and adds them to cover's bytes, records and commit index.
// Gives the offset where the walk stopped; false in *ok when a read failed.
int64_t WalkLog(int fd, int64_t from, int64_t to,
                const std::function<void(const RecordView&)>& visit, CheckpointCover* cover,
                bool* ok);

// Reads the value of the record at offset, which must hold key, checking
// its checksum; false when it cannot be read or does not fit.
bool ReadRecordValue(int fd, int64_t offset, std::string_view key, std::string* value);

// Whether the log fd still starts with the prefix cover describes: every
// chunk's records intact, with the same counts and digests. Runs on up to
// `threads` threads.
bool LogStartsWith(int fd, const CheckpointCover& cover, int threads);

// Writes a checkpoint of index and ftIndex (null: none) covering cover to
// path: under path + kTempSuffix, synced, renamed over path, and the
// directory synced. Errors: the platform's ("write <path>.tmp: ...").
Status WriteCheckpoint(const std::string& path, const CheckpointCover& cover,
                       const SegmentTree& index, const FullTextIndex* ftIndex);

// A checkpoint file, mapped and with its checksums checked, ready to build
// its indexes from.
class CheckpointFile {
 public:
  CheckpointFile() = default;
  ~CheckpointFile();
  CheckpointFile(const CheckpointFile&) = delete;
  CheckpointFile& operator=(const CheckpointFile&) = delete;

  // Maps path and checks magic, version, both checksums and the chunks;
  // false when the file is missing, torn or of another format.
  bool Open(const std::string& path);

  const CheckpointCover& cover() const { return cover_; }
  bool has_value_index() const { return has_ft_; }

  // Builds the key index and, when want_ft (and the file has one), the
  // value token index; false when the body is malformed.
  bool Build(bool want_ft, std::unique_ptr<SegmentTree>* index,
             std::unique_ptr<FullTextIndex>* ftIndex) const;

 private:
  const char* base_ = nullptr;
  std::size_t size_ = 0;
  CheckpointCover cover_;
  bool has_ft_ = false;
  std::string_view rest_;  // the body past the chunks
};

}  // namespace db

#endif  // QUILLON_DB_INDEX_CHECKPOINT_H_
