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
//   bytes 40..47  length of the table that follows
//   bytes 48..51  CRC-32 of the table
//   bytes 52..55  CRC-32 of bytes 0..51
//   the table, from byte 56: the file's length; the chunks of the prefix (a
//         count, then per chunk its end offset, record count and digest);
//         the offset and length of the key section, then of the token
//         section; the block size and the CRC-32 of every block of the
//         sections' region (from the key section's offset to the end of the
//         file, cut in blocks of that size, the last one shorter)
//   the key section, at a multiple of kCheckpointAlign: a FrozenKeys
//         (db/frozen_keys.h), used in place from a mapping of the file
//   the token section, at the next multiple of kCheckpointAlign: when
//         flagged, the value token index as a FrozenTokens
//         (db/frozen_tokens.h), used in place from the mapping as the base
//         of a ValueIndex; empty otherwise
//
// Every checksum is checked with reads of the file, not through the
// mapping, so that an open's memory holds only the pages of the sections
// its lookups, walks and searches reach.
//
// A chunk is a run of whole records of about kChunkBytes; its digest is
// the CRC-32 of its records' stored checksums, in order. An open walks
// each chunk (on several threads), checks every record's checksum and
// compares the counts and digests, which tells that the log still starts
// with the prefix the checkpoint was taken of: then the indexes come from
// the file and only the records after the prefix are replayed.
//
// The functions keep no state and may run on any thread. A CheckpointFile
// is used by one thread at a time, but for Verify beside Build.
#ifndef QUILLON_DB_INDEX_CHECKPOINT_H_
#define QUILLON_DB_INDEX_CHECKPOINT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/status.h"

namespace db {

class SegmentTree;
class KeyIndex;
class ValueIndex;

// The checkpoint is `<dir>/values.data` + kCheckpointSuffix (db/log_files.h).
inline constexpr uint32_t kCheckpointVersion = 2;
inline constexpr std::size_t kCheckpointHeaderSize = 56;
// The sections start at multiples of this, so that each begins a page.
inline constexpr uint64_t kCheckpointAlign = 4096;
// The sections' region is checked in blocks of this size, on several
// threads.
inline constexpr uint64_t kCheckpointBlock = uint64_t{1} << 20;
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

// Writes a checkpoint of index (its keys in walk order) and ftIndex (null:
// none; written in FrozenTokens' layout) covering cover to path: under
// path + kTempSuffix, synced, renamed over path, and the directory synced.
// The two sections are built on two threads at once. Errors: the
// platform's ("write <path>.tmp: ..."). The caller keeps both indexes from
// changing meanwhile. Once *cancel (when given) is set, it writes nothing
// and gives "write <path>.tmp: cancelled" as soon as the sections being
// built are done.
Status WriteCheckpoint(const std::string& path, const CheckpointCover& cover,
                       const SegmentTree& index, const ValueIndex* ftIndex,
                       const std::atomic<bool>* cancel = nullptr);
Status WriteCheckpoint(const std::string& path, const CheckpointCover& cover, const KeyIndex& index,
                       const ValueIndex* ftIndex, const std::atomic<bool>* cancel = nullptr);

// A whole file mapped read-only; unmapped when the last holder lets go.
// A rename over the file leaves the mapping as it is.
class MappedFile {
 public:
  // The mapping of size bytes of fd; null when it cannot be made.
  static std::shared_ptr<const MappedFile> Map(int fd, std::size_t size);
  MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return std::string_view(data_, size_); }
  // Gives back the memory of the whole pages in [from, upto), which must
  // lie in the mapping; a later read maps them again from the file.
  void Release(const char* from, const char* upto) const;

 private:
  const char* data_;
  std::size_t size_;
};

// A checkpoint file: its header and table read and checked, the file
// mapped, ready to check its sections and build its indexes from.
class CheckpointFile {
 public:
  CheckpointFile() = default;
  ~CheckpointFile();
  CheckpointFile(const CheckpointFile&) = delete;
  CheckpointFile& operator=(const CheckpointFile&) = delete;

  // Reads path's header and table and maps the file; false when it is
  // missing, torn or of another format. Touches no page of the mapping.
  bool Open(const std::string& path);

  // Reads the sections' region and checks every block's checksum, on up
  // to `threads` threads; false when one does not match or a read fails.
  // May run while Build does (neither changes the file object).
  bool Verify(int threads) const;

  const CheckpointCover& cover() const { return cover_; }
  bool has_value_index() const { return has_ft_; }

  // Makes the key index, over the key section in place, and, when want_ft
  // (and the file has one), the value token index over the token section
  // in place; false when a section is malformed (FrozenKeys' or
  // FrozenTokens' own checks). Both hold the mapping. Use the result only
  // once Verify succeeded.
  bool Build(bool want_ft, std::unique_ptr<KeyIndex>* index,
             std::unique_ptr<ValueIndex>* ftIndex) const;

  // The mapping (its bytes hold the sections) and where in it the token
  // section lies, for a token index read in place.
  const std::shared_ptr<const MappedFile>& mapping() const { return map_; }
  uint64_t token_section_offset() const { return token_at_; }
  uint64_t token_section_length() const { return token_len_; }

 private:
  int fd_ = -1;
  std::shared_ptr<const MappedFile> map_;
  CheckpointCover cover_;
  bool has_ft_ = false;
  uint64_t file_size_ = 0;
  uint64_t key_at_ = 0, key_len_ = 0;
  uint64_t token_at_ = 0, token_len_ = 0;
  uint64_t block_size_ = 0;
  std::vector<uint32_t> block_crcs_;
};

}  // namespace db

#endif  // QUILLON_DB_INDEX_CHECKPOINT_H_
