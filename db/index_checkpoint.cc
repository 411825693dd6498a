/*
 * Saves the key and value indexes to a checkpoint and loads them back, so that an open need not
 * replay the log they came from. WalkLog checks records and sums them up in a cover of chunks,
 * which WriteCheckpoint stores in front of the sections. On the way back, Open must succeed first:
 * it reads the header and table and maps the file, while Verify checks the sections' bytes and
 * Build makes indexes over the mapping. LogStartsWith tells whether a log still begins with the
 * records a cover describes.
 */
#include "db/index_checkpoint.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "db/engine_impl.h"
#include "db/frozen_keys.h"
#include "db/frozen_tokens.h"
#include "db/key_index.h"
#include "db/log_files.h"
#include "db/record_format.h"
#include "db/segment_tree.h"
#include "db/value_index.h"
#include "util/file_io.h"
#include "util/posix_error.h"

namespace db {

namespace {

constexpr char kMagic[8] = {'Q', 'L', 'N', 'I', 'N', 'D', 'X', '\n'};
constexpr uint32_t kFlagValueIndex = 1;
// A chunk's end offset, record count and digest, 20 bytes in all; writer and reader both go by
// this.
constexpr std::size_t kChunkEntrySize = 8 + 8 + 4;
// The walk reads the log in blocks of this size (a larger record in one
// read of its own).
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

}  // namespace

// Visits the whole records from offset from on and returns the offset past the last one. A record
// cut short or with a wrong checksum ends the walk with ok still true, as a log's tail would; only
// a failed fstat or read clears ok. Chunks and record counts are added to what cover already
// holds, while its bytes are set. The views given to visit point into the block buffer and last
// only for that call.
int64_t WalkLog(int fd, int64_t from, int64_t to,
                const std::function<void(const RecordView&)>& visit, CheckpointCover* cover,
                bool* ok) {
  *ok = true;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *ok = false;
    return from;
  }
  // A negative to means the file's size as of now, so records appended during the walk are left
  // out.
  const int64_t end = to < 0 ? st.st_size : std::min<int64_t>(to, st.st_size);
  std::string block;
  int64_t block_at = from;  // file offset of block[0]
  int64_t pos = from;
  LogChunk chunk;
  int64_t chunk_start = from;
  auto close_chunk = [&] {
    if (chunk.records == 0) return;
    chunk.end = pos;
    cover->chunks.push_back(chunk);
    chunk = LogChunk();
    chunk_start = pos;
  };
  // Makes block hold [pos, pos + n) when the file has it; false otherwise.
  auto have = [&](uint64_t n) {
    // With block_at 0, 1048576 bytes held and pos at 1048570, 6 bytes are left; a request for 20
    // then reads again from 1048570, so that the record lies in one piece.
    const uint64_t in_block =
        static_cast<uint64_t>(block_at + static_cast<int64_t>(block.size()) - pos);
    if (in_block >= n) return true;
    if (static_cast<uint64_t>(end - pos) < n) return false;
    // Reads a full block even for a small request, but never past end; a record larger than a
    // block gets a buffer of its own size.
    const std::size_t want = static_cast<std::size_t>(
        std::min<uint64_t>(std::max<uint64_t>(n, kReadBlock), static_cast<uint64_t>(end - pos)));
    block.resize(want);
    std::size_t got = 0;
    if (PreadFull(fd, block.data(), want, pos, &got) != 0) *ok = false;
    block.resize(got);
    block_at = pos;
    return got >= n;
  };
  RecordView rec;
  while (pos < end && *ok) {
    if (!have(HeaderSize)) break;
    const char* h = block.data() + (pos - block_at);
    const Header header = DecodeHeader(h);
    const uint64_t size = HeaderSize + uint64_t{header.key_size} + header.value_size;
    if (!have(size)) break;
    // The second have may have refilled the block and moved its memory, so the pointer taken for
    // the header can be stale.
    h = block.data() + (pos - block_at);
    // The checksum covers all of the record but its own first 4 bytes, so sizes garbled in the
    // header fail here too.
    if (ExtendCrc(0, h + 4, static_cast<std::size_t>(size - 4)) != header.checksum) break;
    if (visit) {
      rec.type = header.type;
      rec.key = std::string_view(h + HeaderSize, header.key_size);
      rec.value = std::string_view(h + HeaderSize + header.key_size, header.value_size);
      rec.offset = pos;
      rec.commit_index = header.commit_index;
      visit(rec);
    }
    char stored[4];
    PutFixed(stored, header.checksum, 4);
    // The digest runs over the stored checksums, not over the bytes again: each was just matched
    // to its record, so together they stand for the chunk's content and order.
    chunk.digest = ExtendCrc(chunk.digest, stored, 4);
    ++chunk.records;
    ++cover->records;
    // Records of other types count towards the chunk and the total but do not move the last commit
    // index.
    if ((header.type == RecordTypePut || header.type == RecordTypeDelete) &&
        header.commit_index > cover->last_commit_index) {
      cover->last_commit_index = header.commit_index;
    }
    pos += static_cast<int64_t>(size);
    // Chunks end on record boundaries, at the first one at or past kChunkBytes, so a chunk can be
    // longer than that by part of a record.
    if (pos - chunk_start >= kChunkBytes) close_chunk();
  }
  // The last chunk is usually short; close_chunk drops it when it holds no record.
  close_chunk();
  cover->bytes = pos;
  return pos;
}

// Reads one record again by its offset and gives its value only if the sizes, the checksum and the
// key all agree; on false, *value is left as it was.
bool ReadRecordValue(int fd, int64_t offset, std::string_view key, std::string* value) {
  char h[HeaderSize];
  std::size_t got = 0;
  if (PreadFull(fd, h, HeaderSize, offset, &got) != 0 || got != HeaderSize) return false;
  const Header header = DecodeHeader(h);
  if (header.key_size != key.size()) return false;
  std::string body(uint64_t{header.key_size} + header.value_size, '\0');
  if (PreadFull(fd, body.data(), body.size(), offset + static_cast<int64_t>(HeaderSize), &got) !=
          0 ||
      got != body.size()) {
    return false;
  }
  // Carrying the CRC from the header into the body gives the same sum as one run over the whole
  // record, as WalkLog computes it.
  const uint32_t crc = ExtendCrc(ExtendCrc(0, h + 4, HeaderSize - 4), body.data(), body.size());
  if (crc != header.checksum || std::string_view(body).substr(0, key.size()) != key) return false;
  value->assign(body, key.size(), std::string::npos);
  return true;
}

// True when each chunk of cover is found in the log with the same end, count and digest; what
// follows the last chunk is not looked at. The threads draw chunk numbers from one counter, and
// the first misfit stops them all from drawing more.
bool LogStartsWith(int fd, const CheckpointCover& cover, int threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> fits{true};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < cover.chunks.size() && fits.load();
         i = next.fetch_add(1)) {
      const LogChunk& want = cover.chunks[i];
      // Chunks lie end to end from offset 0, so each one's start is its predecessor's end and is
      // not stored.
      const int64_t start = i == 0 ? 0 : cover.chunks[i - 1].end;
      CheckpointCover walked;
      bool ok = false;
      // A chunk is walked as one: cut at kChunkBytes it would end where the
      // writer cut it, but its bound is the stored end either way.
      int64_t stop = 0;
      try {
        stop = WalkLog(fd, start, want.end, nullptr, &walked, &ok);
      } catch (const std::bad_alloc&) {
        ok = false;  // a record too large for the memory left: no fit
      }
      uint64_t records = 0;
      uint32_t digest = 0;
      // An early stop at a bad first record leaves no chunk at all; the zeros then stand for it
      // and the test below fails.
      if (walked.chunks.size() == 1) {
        records = walked.chunks[0].records;
        digest = walked.chunks[0].digest;
      }
      if (!ok || stop != want.end || walked.chunks.size() != 1 || records != want.records ||
          digest != want.digest) {
        fits.store(false);
      }
    }
  };
  // The calling thread works too, so only n - 1 helpers are started: 8 threads for 3 chunks make 2
  // helpers. Even with threads at 0 the caller does the work alone.
  const int n = std::max(1, std::min<int>(threads, static_cast<int>(cover.chunks.size())));
  std::vector<std::thread> helpers;
  for (int i = 1; i < n; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads there are share the chunks
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  return fits.load();
}

namespace {

// The next multiple of to, which must not be 0: AlignUp(10, 8) is 17 / 8 * 8 = 16, and 16 stays
// 16.
uint64_t AlignUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

// A walk of an index's keys in walk order.
using KeyWalk = std::function<void(const VisitCallback&)>;

// The sections' region as the pieces it is written from, each at its
// offset in the region, ascending; what lies between them is zeros.
struct Piece {
  // Counted from the start of the key section, not of the file; the writer adds key_at.
  uint64_t at;
  std::string bytes;
};

// The CRC-32 of bytes [from, from + n) of the region pieces make up.
uint32_t RegionCrc(const std::vector<Piece>& pieces, uint64_t from, uint64_t n) {
  static const char kZeros[kCheckpointAlign] = {};
  uint32_t crc = 0;
  const uint64_t end = from + n;
  // Feeds the gap up to upto in runs of at most kCheckpointAlign zeros, moving from along; it does
  // nothing when from is already there.
  auto zeros_upto = [&](uint64_t upto) {
    for (; from < upto; from = std::min(upto, from + kCheckpointAlign)) {
      crc = ExtendCrc(crc, kZeros,
                      static_cast<std::size_t>(std::min(upto, from + kCheckpointAlign) - from));
    }
  };
  for (const Piece& piece : pieces) {
    const uint64_t piece_end = piece.at + piece.bytes.size();
    // Pieces wholly before the range, and empty ones at its start, add nothing.
    if (piece_end <= from) continue;
    if (piece.at >= end) break;
    zeros_upto(piece.at);
    const uint64_t upto = std::min(end, piece_end);
    crc = ExtendCrc(crc, piece.bytes.data() + (from - piece.at),
                    static_cast<std::size_t>(upto - from));
    from = upto;
  }
  // Whatever the pieces leave uncovered at the end of the range counts as zeros as well.
  zeros_upto(end);
  return crc;
}

// The checkpoint of the count keys walk visits. The key section is built
// on this thread while a helper builds the token section (each index is
// read by one of them only); each section is written from its own buffer,
// and the gap between them, left unwritten, reads as zeros.
Status WriteCheckpointFrom(const std::string& path, const CheckpointCover& cover,
                           const KeyWalk& walk, std::size_t count, const ValueIndex* ftIndex,
                           const std::atomic<bool>* cancel) {
  // Everything is written under a temporary name and renamed at the end, so path holds either the
  // old checkpoint or a whole new one.
  const std::string temp = path + kTempSuffix;
  if (count > FrozenKeys::kMaxKeys) {
    return Status::Error("write " + temp + ": too many keys for a checkpoint (" +
                         std::to_string(count) + ")");
  }
  // A null cancel means the write cannot be cancelled. The flag is read before and after the long
  // building work, not once writing has begun.
  auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  if (cancelled()) return Status::Error("write " + temp + ": cancelled");
  std::vector<std::string> tokens;
  std::exception_ptr token_failure;
  auto build_tokens = [&] {
    // An exception leaving a thread's function would end the process, so it is kept and thrown
    // again on the calling thread after the join.
    try {
      if (ftIndex == nullptr || cancelled()) return;
      FrozenTokensWriter writer;
      ftIndex->WriteTo(&writer);
      tokens = writer.Finish();
    } catch (...) {
      token_failure = std::current_exception();
    }
  };
  std::thread token_builder;
  try {
    token_builder = std::thread(build_tokens);
  } catch (const std::system_error&) {
    build_tokens();  // no thread to be had: one after the other
  }
  // Destroying a thread that is still joinable ends the process, so this joins it when building
  // the keys throws. Being declared after tokens and token_failure, it also runs before they are
  // destroyed, while the helper may still write them.
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{token_builder};
  // The key section is the piece at offset 0. The reference keys points into the vector and must
  // not be used once the token pieces are pushed, as that can move the elements.
  std::vector<Piece> region(1);
  std::string& keys = region[0].bytes;
  // A first walk sizes the section, so that its string is made once
  // rather than grown (each growth holds the old bytes beside the new).
  uint64_t key_bytes = 0;
  // Both walks and count must describe the same keys, so the index has to stay unchanged until the
  // second walk is done.
  walk([&key_bytes](std::string_view key, const IndexEntry&) {
    key_bytes += key.size();
    return true;
  });
  keys.reserve(FrozenKeysBuilder::Bytes(count, key_bytes));
  FrozenKeysBuilder key_builder(&keys, count);
  walk([&key_builder](std::string_view key, const IndexEntry& entry) {
    key_builder.Add(key, entry);
    return true;
  });
  const bool keys_whole = key_builder.Finish();
  // Only after the join may tokens and token_failure be read here, since the helper writes both
  // without a lock.
  if (token_builder.joinable()) token_builder.join();
  if (token_failure) std::rethrow_exception(token_failure);
  if (!keys_whole) {
    return Status::Error("write " + temp + ": the key index changed while it was written");
  }
  if (cancelled()) return Status::Error("write " + temp + ": cancelled");

  const uint64_t key_len = keys.size();
  const uint64_t token_rel = AlignUp(key_len, kCheckpointAlign);
  uint64_t region_size = token_rel;
  for (std::string& piece : tokens) {
    // The size is taken first because the move leaves the string with no dependable length.
    const std::size_t size = piece.size();
    region.push_back(Piece{region_size, std::move(piece)});
    region_size += size;
  }
  std::vector<std::string>().swap(tokens);
  const uint64_t token_len = region_size - token_rel;
  const uint64_t blocks = (region_size + kCheckpointBlock - 1) / kCheckpointBlock;

  std::string table;
  // The length is needed before the table exists, because key_at depends on it and is itself
  // stored in the table. It must match the appends below: with one chunk and two blocks, 8 + 4 +
  // 20 + 32 + 8 + 4 + 8 = 84 bytes.
  const uint64_t table_len =
      8 + 4 + kChunkEntrySize * cover.chunks.size() + 4 * 8 + 8 + 4 + 4 * blocks;
  const uint64_t key_at = AlignUp(kCheckpointHeaderSize + table_len, kCheckpointAlign);
  // The whole file's size comes first, so that Open can compare it with the size it finds.
  AppendFixed(&table, key_at + region_size, 8);
  AppendFixed(&table, cover.chunks.size(), 4);
  for (const LogChunk& c : cover.chunks) {
    AppendFixed(&table, static_cast<uint64_t>(c.end), 8);
    AppendFixed(&table, c.records, 8);
    AppendFixed(&table, c.digest, 4);
  }
  AppendFixed(&table, key_at, 8);
  AppendFixed(&table, key_len, 8);
  AppendFixed(&table, key_at + token_rel, 8);
  AppendFixed(&table, token_len, 8);
  AppendFixed(&table, kCheckpointBlock, 8);
  AppendFixed(&table, blocks, 4);
  // Each block's sum includes the padding between the sections, so Verify can read the file
  // straight through. The last block covers just the bytes that remain.
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t from = b * kCheckpointBlock;
    AppendFixed(&table,
                RegionCrc(region, from, std::min<uint64_t>(kCheckpointBlock, region_size - from)),
                4);
  }

  char header[kCheckpointHeaderSize];
  std::memcpy(header, kMagic, sizeof(kMagic));
  PutFixed(header + 8, kCheckpointVersion, 4);
  PutFixed(header + 12, ftIndex != nullptr ? kFlagValueIndex : 0, 4);
  PutFixed(header + 16, static_cast<uint64_t>(cover.bytes), 8);
  PutFixed(header + 24, cover.records, 8);
  PutFixed(header + 32, cover.last_commit_index, 8);
  PutFixed(header + 40, table.size(), 8);
  // Both the size and this sum are taken before the table is padded, so they cover the entries
  // alone; the sum at 52 then covers all fields before it and has to be put last.
  PutFixed(header + 48, ExtendCrc(0, table.data(), table.size()), 4);
  PutFixed(header + 52, ExtendCrc(0, header, 52), 4);
  table.resize(key_at - kCheckpointHeaderSize, '\0');  // up to the key section

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return PosixError("open", temp, errno);
  std::size_t written = 0;
  int err = PwriteFull(fd, header, sizeof(header), 0, &written);
  if (err == 0) SwitchStep("checkpoint-header");
  if (err == 0) err = PwriteFull(fd, table.data(), table.size(), kCheckpointHeaderSize, &written);
  // Each piece is let go once written.
  for (Piece& piece : region) {
    // After a first error the remaining writes are skipped, but the loop still runs on to free
    // every piece.
    if (err == 0) {
      err = PwriteFull(fd, piece.bytes.data(), piece.bytes.size(),
                       static_cast<int64_t>(key_at + piece.at), &written);
    }
    std::string().swap(piece.bytes);
  }
  // Without a token section the file ends at the key section's padding,
  // which nothing was written over.
  if (err == 0 && ::ftruncate(fd, static_cast<off_t>(key_at + region_size)) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return PosixError("write", temp, err);
  }
  // The data must reach the disk before the rename does; otherwise a crash could leave path naming
  // a file whose content was never stored.
  if (::fsync(fd) != 0) {
    err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return PosixError("fsync", temp, err);
  }
  ::close(fd);
  SwitchStep("checkpoint-synced");
  // The rename replaces an earlier checkpoint in one step, so a reader opening path sees one or
  // the other.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return PosixError("rename", temp, err);
  }
  SwitchStep("checkpoint-renamed");
  // Syncing the directory makes the new name last through a crash. If this fails, the error is
  // returned although the new checkpoint already stands at path.
  return SyncDirectory(ParentDirectory(path));
}

}  // namespace

Status WriteCheckpoint(const std::string& path, const CheckpointCover& cover,
                       const SegmentTree& index, const ValueIndex* ftIndex,
                       const std::atomic<bool>* cancel) {
  // The empty prefix matches every key; the lambda hides the index's type, so both overloads share
  // one writer.
  return WriteCheckpointFrom(
      path, cover, [&index](const VisitCallback& visit) { index.WalkPrefix("", visit); },
      static_cast<std::size_t>(index.Size()), ftIndex, cancel);
}

Status WriteCheckpoint(const std::string& path, const CheckpointCover& cover, const KeyIndex& index,
                       const ValueIndex* ftIndex, const std::atomic<bool>* cancel) {
  return WriteCheckpointFrom(
      path, cover, [&index](const VisitCallback& visit) { index.WalkPrefix("", visit); },
      static_cast<std::size_t>(index.Size()), ftIndex, cancel);
}

// Maps the first size bytes read-only, or returns null. The mapping stays valid after fd is
// closed, and mmap refuses a length of 0, hence the early return.
std::shared_ptr<const MappedFile> MappedFile::Map(int fd, std::size_t size) {
  if (size == 0) return nullptr;
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  try {
    // Until the object exists nobody owns the mapping, so a failed allocation has to unmap it by
    // hand.
    return std::make_shared<const MappedFile>(static_cast<const char*>(mapped), size);
  } catch (const std::bad_alloc&) {
    ::munmap(mapped, size);
    return nullptr;
  }
}

MappedFile::~MappedFile() { ::munmap(const_cast<char*>(data_), size_); }

// Gives back only pages lying wholly inside the range, since those at its edges may hold other
// data. With 4096-byte pages, offsets 5000 to 20000 shrink to 8192 to 16384. The mapping is never
// written, so a later access just reads the file again.
void MappedFile::Release(const char* from, const char* upto) const {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(upto) & ~(page - 1);
  if (end > start && from >= data_ && upto <= data_ + size_) {
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
}

CheckpointFile::~CheckpointFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Checks the header, then the table, then the layout, and maps the file last; the sections' own
// bytes are left to Verify. On false some members may already be filled in and the object is not
// to be used further; the destructor closes the descriptor.
bool CheckpointFile::Open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(kCheckpointHeaderSize)) {
    return false;
  }
  file_size_ = static_cast<uint64_t>(st.st_size);
  char h[kCheckpointHeaderSize];
  std::size_t got = 0;
  if (PreadFull(fd_, h, sizeof(h), 0, &got) != 0 || got != sizeof(h)) return false;
  // The header's sum is checked before any size or offset in it is used.
  if (std::memcmp(h, kMagic, sizeof(kMagic)) != 0 || GetFixed(h + 8, 4) != kCheckpointVersion ||
      GetFixed(h + 52, 4) != ExtendCrc(0, h, 52)) {
    return false;
  }
  const uint64_t table_len = GetFixed(h + 40, 8);
  // Bounds the allocation below by the real file. The subtraction cannot wrap, as a file shorter
  // than the header was turned away above.
  if (table_len > file_size_ - kCheckpointHeaderSize) return false;
  std::string table(static_cast<std::size_t>(table_len), '\0');
  if (PreadFull(fd_, table.data(), table.size(), kCheckpointHeaderSize, &got) != 0 ||
      got != table.size() || GetFixed(h + 48, 4) != ExtendCrc(0, table.data(), table.size())) {
    return false;
  }
  has_ft_ = (GetFixed(h + 12, 4) & kFlagValueIndex) != 0;
  cover_.bytes = static_cast<int64_t>(GetFixed(h + 16, 8));
  cover_.records = GetFixed(h + 24, 8);
  cover_.last_commit_index = GetFixed(h + 32, 8);

  FixedReader in{table};
  if (in.Fixed(8) != file_size_) return false;  // torn, or grown since
  const uint64_t chunks = in.Fixed(4);
  // An entry takes 20 bytes, so a count the table could not hold is refused before the loop.
  if (chunks > table.size() / kChunkEntrySize) return false;
  uint64_t records = 0;
  int64_t last_end = 0;
  for (uint64_t i = 0; i < chunks && in.ok; ++i) {
    LogChunk c;
    c.end = static_cast<int64_t>(in.Fixed(8));
    c.records = in.Fixed(8);
    c.digest = static_cast<uint32_t>(in.Fixed(4));
    // Ends must rise strictly from 0 and no chunk may be empty, which is what WalkLog yields for a
    // log read from its start.
    if (c.end <= last_end || c.records == 0) return false;
    last_end = c.end;
    records += c.records;
    cover_.chunks.push_back(c);
  }
  // The chunks must add up to the byte and record totals that the header gives.
  if (!in.ok || last_end != cover_.bytes || records != cover_.records) return false;
  key_at_ = in.Fixed(8);
  key_len_ = in.Fixed(8);
  token_at_ = in.Fixed(8);
  token_len_ = in.Fixed(8);
  block_size_ = in.Fixed(8);
  const uint64_t blocks = in.Fixed(4);
  // Exactly the block sums must be left over; this also bounds the resize below by the table's
  // size.
  if (!in.ok || in.in.size() - in.at != 4 * blocks) return false;
  // The sections lie in order inside the file, each where it must start.
  if (key_at_ % kCheckpointAlign != 0 || key_at_ < kCheckpointHeaderSize + table_len ||
      key_at_ > file_size_ || key_len_ > file_size_ - key_at_ ||
      token_at_ != AlignUp(key_at_ + key_len_, kCheckpointAlign) || token_at_ > file_size_ ||
      token_len_ != file_size_ - token_at_ || (!has_ft_ && token_len_ != 0) || block_size_ == 0 ||
      block_size_ > (uint64_t{1} << 30) ||
      blocks != (file_size_ - key_at_ + block_size_ - 1) / block_size_) {
    return false;
  }
  block_crcs_.resize(static_cast<std::size_t>(blocks));
  for (uint32_t& crc : block_crcs_) crc = static_cast<uint32_t>(in.Fixed(4));
  // The map starts at offset 0 of the file, so the section offsets index it directly.
  map_ = MappedFile::Map(fd_, static_cast<std::size_t>(file_size_));
  if (!map_) return false;
  return true;
}

// Compares every block of the sections with its stored sum. It reads through the descriptor rather
// than the map, so that checking does not bring the whole file into the mapping.
bool CheckpointFile::Verify(int threads) const {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> intact{true};
  auto work = [&] {
    std::string block;
    try {
      // A quarter of a block at a time: the open's peak memory holds one
      // such buffer per thread.
      block.resize(static_cast<std::size_t>(std::min<uint64_t>(block_size_, kCheckpointBlock / 4)));
    } catch (const std::bad_alloc&) {
      intact.store(false);
      return;
    }
    for (std::size_t i = next.fetch_add(1); i < block_crcs_.size() && intact.load();
         i = next.fetch_add(1)) {
      // Blocks are counted from the key section: with 10-byte blocks, 25 bytes of sections make
      // blocks of 10, 10 and 5.
      const uint64_t from = key_at_ + i * block_size_;
      const uint64_t n = std::min<uint64_t>(block_size_, file_size_ - from);
      uint32_t crc = 0;
      for (uint64_t done = 0; done < n;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<uint64_t>(block.size(), n - done));
        std::size_t got = 0;
        if (PreadFull(fd_, block.data(), want, static_cast<int64_t>(from + done), &got) != 0 ||
            got != want) {
          intact.store(false);
          return;
        }
        // The sum is carried across the partial reads, so the buffer's size does not affect the
        // result.
        crc = ExtendCrc(crc, block.data(), want);
        done += want;
      }
      if (crc != block_crcs_[i]) intact.store(false);
    }
  };
  const int n = std::max(1, std::min<int>(threads, static_cast<int>(block_crcs_.size())));
  std::vector<std::thread> helpers;
  for (int i = 1; i < n; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads there are share the blocks
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  return intact.load();
}

// Sets *index and *ftIndex only once each wanted section has opened, so a false return leaves both
// alone. Without want_ft, *ftIndex becomes null even if the file has a token section.
bool CheckpointFile::Build(bool want_ft, std::unique_ptr<KeyIndex>* index,
                           std::unique_ptr<ValueIndex>* ftIndex) const {
  if (want_ft && !has_ft_) return false;
  const std::string_view bytes = map_->bytes();
  std::unique_ptr<ValueIndex> ft;
  if (want_ft) {
    // Open checks every offset of the section's indexes, a byte or two per
    // key and token; those pages are given back before the key section is
    // read, so that the open's memory holds them and the key section's
    // pages one after the other, not together, and a search later reads
    // only the ones it needs.
    const std::string_view section = bytes.substr(token_at_, token_len_);
    Result<FrozenTokens> tokens = FrozenTokens::Open(section);
    map_->Release(section.data(), section.data() + section.size());
    if (!tokens.ok()) return false;
    // The index gets a share of the map along with the section, whose bytes lie in it.
    ft = std::make_unique<ValueIndex>(*tokens, map_);
  }
  FrozenKeys base;
  if (!FrozenKeys::Open(bytes.substr(key_at_, key_len_), &base)) return false;
  *index = std::make_unique<KeyIndex>(TreeLocking::kCaller, base, map_);
  *ftIndex = std::move(ft);
  return true;
}

}  // namespace db
