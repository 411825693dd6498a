#include "db/value_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "db/engine_testing.h"
#include "util/file_io.h"
#include "db/log_files.h"
#include "util/hash.h"
#include "util/posix_error.h"
#include "db/record_format.h"
#include "db/sequential_reader.h"

namespace db {
namespace {

// ReadValue fetches this much at once, so that a small record costs a
// single read instead of one for the header and one for the body.
constexpr std::size_t kReadAheadSize = 512;
// Records up to this size are built in a per-thread buffer kept between
// appends; larger ones get a buffer of their own, so that one huge value
// does not pin its memory for the life of the thread.
constexpr std::size_t kMaxReusedBuffer = 1 << 20;
// A reader keeps the buffer of a value it evicted from the cache for its
// next miss only up to this size.
constexpr std::size_t kMaxSpareBuffer = 4096;
// Replay messages go to the caller's reporter, or else to standard output
// at once: they are the only trace of where and why a replay stopped.
void Report(const std::function<void(std::string_view)>& report, const std::string& line) {
  if (report) {
    report(line);
    return;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A record that fails its checksum, or holds another key than the one read.
Status Corruption(int64_t off) {
  return Status::Corruption("data corruption detected at offset " + std::to_string(off));
}

void SyncStep(const char* step, const std::string& path) {
  if (testing_hooks::log_sync) testing_hooks::log_sync(step, path);
}

}  // namespace

uint32_t RecordCrc(uint32_t crc, std::string_view data) {
  return ExtendCrc(crc, data.data(), data.size());
}

Storage::Storage(int fd, std::string path, const StorageOptions& options)
    : file(fd),
      filename(std::move(path)),
      cacheBudget_(options.MaxCacheBytes),
      reportDamage_(options.ReportDamage) {}

Storage::~Storage() {
  map_.UnmapAll();
  if (file >= 0) ::close(file);
}

Result<std::unique_ptr<Storage>> NewStorage(const std::string& filename,
                                            const StorageOptions& options) {
  int fd;
  do {
    fd = ::open(filename.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PosixError("open", filename, errno);
  return std::unique_ptr<Storage>(new Storage(fd, filename, options));
}

Result<int64_t> Storage::Scan(const std::function<void(const Record&)>& callback, int64_t start) {
  if (::lseek(file, start, SEEK_SET) < 0) {
    scanStatus_ = PosixError("seek", filename, errno);
    tailPending_.store(false, std::memory_order_release);
    return scanStatus_;
  }
  scanStatus_ = Status::OK();

  const uint64_t file_size = BytesFrom(file, 0);
  SequentialReader in(file);
  Record record;  // its strings keep their capacity from record to record
  char header[HeaderSize];
  int64_t pos = start;
  bool damaged = false;
  for (;;) {
    std::string_view ahead = in.Peek(HeaderSize);
    if (ahead.size() < HeaderSize) {
      if (ahead.empty() && in.err() == 0) break;  // the log ends between records
      Report(reportDamage_, "Storage Scan Error at " + std::to_string(pos) + ": " +
                                ShortRead(in.err(), ahead.size(), filename).message());
      damaged = true;
      break;
    }
    const Header h = DecodeHeader(ahead.data());
    const uint64_t body_size = uint64_t{h.key_size} + h.value_size;
    uint64_t body_got;
    uint32_t crc = 0;
    if (HeaderSize + body_size <= SequentialReader::kBufferSize) {
      // The common case: the record is checked in one piece and copied
      // straight out of the buffer.
      const std::size_t total = HeaderSize + static_cast<std::size_t>(body_size);
      ahead = in.Peek(total);
      body_got = std::min(ahead.size(), total) - HeaderSize;
      if (body_got == body_size) {
        crc = ExtendCrc(0, ahead.data() + 4, total - 4);
        record.Key.assign(ahead.data() + HeaderSize, h.key_size);
        record.Value.assign(ahead.data() + HeaderSize + h.key_size, h.value_size);
        in.Skip(total);
      }
    } else {
      std::memcpy(header, ahead.data(), HeaderSize);
      in.Skip(HeaderSize);
      const uint64_t body_start = static_cast<uint64_t>(pos) + HeaderSize;
      const uint64_t expected = file_size > body_start ? file_size - body_start : 0;
      record.Key.resize(h.key_size);
      body_got = in.Read(record.Key.data(), h.key_size);
      if (body_got == h.key_size) {
        const uint64_t value_expected = expected > h.key_size ? expected - h.key_size : 0;
        body_got += ReadGrowing(in, &record.Value, h.value_size, value_expected);
      }
      crc = ExtendCrc(0, header + 4, HeaderSize - 4);
      crc = ExtendCrc(crc, record.Key.data(), record.Key.size());
      crc = ExtendCrc(crc, record.Value.data(), record.Value.size());
    }
    if (body_got < body_size) {
      Report(reportDamage_, "Storage Scan Data Error at " + std::to_string(pos) + ": " +
                                ShortRead(in.err(), body_got, filename).message());
      damaged = true;
      break;
    }
    if (crc != h.checksum) {
      Report(reportDamage_, "CRC Mismatch at " + std::to_string(pos));
      damaged = true;
      break;
    }

    record.Type = h.type;
    record.Offset = pos;
    record.CommitIndex = h.commit_index;
    if (callback) callback(record);
    pos += static_cast<int64_t>(HeaderSize + body_size);
  }

  offset.store(pos, std::memory_order_release);
  ::lseek(file, pos, SEEK_SET);  // only tidiness: every later access is positional
  tailPending_.store(damaged, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(map_.mutex());
    refreshMappingLocked();
  }
  return pos;
}

Status Storage::SetTailAside() {
  if (!scanStatus_.ok()) return refusal();
  if (!tailPending_.load(std::memory_order_acquire)) return Status::OK();
  return prepareTail();
}

Status Storage::refusal() const {
  return Status::Error(scanStatus_.code(), "log was not replayed: " + scanStatus_.message() +
                                               "; refusing to overwrite it");
}

Status Storage::prepareTail() {
  std::lock_guard<std::mutex> lock(tailMu_);
  if (!tailPending_.load(std::memory_order_acquire)) return Status::OK();  // done meanwhile

  const int64_t stop = offset.load(std::memory_order_acquire);
  struct stat st;
  if (::fstat(file, &st) != 0) return PosixError("fstat", filename, errno);
  if (st.st_size > stop) {
    // Keep the bytes that the replay could not read before the log is cut.
    // They are written under a temporary name and moved to a name that no
    // earlier copy holds only once synced, so that a copy under its final
    // name is always whole; an open removes an unfinished one.
    const std::string base = filename + ".unreplayed-" + std::to_string(stop);
    const std::string temp = base + kTempSuffix;
    int out;
    do {
      out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (out < 0 && errno == EINTR);
    if (out < 0) return PosixError("open", temp, errno);
    Status s = CopyRange(file, filename, out, temp, stop, st.st_size);
    if (s.ok() && ::fsync(out) != 0) s = PosixError("fsync", temp, errno);
    if (::close(out) != 0 && s.ok()) s = PosixError("close", temp, errno);
    if (s.ok()) {
      if (testing_hooks::switch_step) testing_hooks::switch_step("tail-copied");
      std::string copy_path = base;
      for (int n = 1;; ++n) {
        const int err = MoveNoReplace(temp, copy_path);
        if (err == 0) break;
        if (err != EEXIST) {
          s = PosixError("rename", temp, err);
          break;
        }
        copy_path = base + "." + std::to_string(n);
      }
    }
    if (s.ok()) {
      std::string dir = std::filesystem::path(filename).parent_path().string();
      s = SyncDirectory(dir.empty() ? "." : dir);
    }
    if (!s.ok()) {
      ::unlink(temp.c_str());
      return s;
    }
    if (testing_hooks::switch_step) testing_hooks::switch_step("tail-set-aside");
    {
      std::lock_guard<std::mutex> map_lock(map_.mutex());
      map_.LowerLocked(static_cast<uint64_t>(stop));
      if (::ftruncate(file, stop) != 0) return PosixError("ftruncate", filename, errno);
    }
    // A value read from beyond the replayed records must not stand for a
    // new record that lands at its offset.
    eraseCacheFrom(stop);
  }
  tailPending_.store(false, std::memory_order_release);
  return Status::OK();
}

Result<int64_t> Storage::Append(std::string_view key, std::string_view value, uint8_t recType,
                                uint64_t commitIndex) {
  if (key.size() > kMaxKeySize) return Status::InvalidArgument("key too large");
  if (value.size() > kMaxValueSize) return Status::InvalidArgument("value too large");
  if (Status s = prepareWrite(); !s.ok()) return s;

  const std::size_t len = HeaderSize + key.size() + value.size();
  thread_local std::unique_ptr<char[]> reused;
  thread_local std::size_t reused_size = 0;
  std::unique_ptr<char[]> own;
  char* buf;
  if (len <= kMaxReusedBuffer) {
    if (reused_size < len) {
      const std::size_t grown =
          std::min(kMaxReusedBuffer, std::max<std::size_t>({len, 2 * reused_size, 256}));
      reused.reset(new (std::nothrow) char[grown]);
      reused_size = reused ? grown : 0;
      if (!reused) return Status::IOError("out of memory");
    }
    buf = reused.get();
  } else {
    own.reset(new (std::nothrow) char[len]);
    if (!own)
      return Status::IOError("out of memory for a record of " + std::to_string(len) + " bytes");
    buf = own.get();
  }
  EncodeHeader(buf, recType, key.size(), value.size(), commitIndex);
  if (!key.empty()) std::memcpy(buf + HeaderSize, key.data(), key.size());
  if (!value.empty()) std::memcpy(buf + HeaderSize + key.size(), value.data(), value.size());
  PutFixed(buf, ExtendCrc(0, buf + 4, len - 4), 4);

  int64_t off;
  std::size_t written = 0;
  int err;
  {
    std::shared_lock<std::shared_mutex> gate(writeGate_);
    off = offset.fetch_add(static_cast<int64_t>(len), std::memory_order_acq_rel);
    err = PwriteFull(file, buf, len, off, &written);
  }
  if (err != 0) {
    repairFailedWrite(off, len, written);
    return PosixError("write", filename, err);
  }

  // The record is in the log: nothing from here on may fail.
  map_.Raise(static_cast<uint64_t>(off) + len);
  if (recType == RecordTypePut) {
    // The copy is made before the lock is taken, and only while the cache
    // seems to have room for it; the room is taken under the lock.
    std::string copy;
    const bool room = cacheEntries_.load(std::memory_order_relaxed) < MaxCacheSize &&
                      value.size() <= cacheBudget_;
    if (room) {
      try {
        copy.assign(value);
      } catch (const std::bad_alloc&) {
        // Caching is optional.
      }
    }
    CacheShard& shard = shardOf(off);
    std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu);
    // A value cached under this offset was read from bytes this record
    // has overwritten.
    std::size_t freed = 0;
    if (shard.cache.Erase(off, &freed)) {
      cacheEntries_.fetch_sub(1, std::memory_order_relaxed);
      cacheBytes_.fetch_sub(freed, std::memory_order_relaxed);
    }
    if (room && copy.size() == value.size() && takeCacheEntry()) {
      // No eviction here: a value enters only a cache with room for it.
      if (!chargeCacheBytes(0, copy.capacity())) {
        cacheEntries_.fetch_sub(1, std::memory_order_relaxed);
      } else if (!shard.cache.Insert(off, &copy)) {
        cacheEntries_.fetch_sub(1, std::memory_order_relaxed);
        cacheBytes_.fetch_sub(copy.capacity(), std::memory_order_relaxed);
      }
    }
  }
  return off;
}

Status Storage::prepareWrite() {
  if (!scanStatus_.ok()) return refusal();
  if (tailPending_.load(std::memory_order_acquire)) return prepareTail();
  return Status::OK();
}

Result<int64_t> Storage::AppendEncoded(std::string_view records) {
  if (Status s = prepareWrite(); !s.ok()) return s;
  const std::size_t len = records.size();
  int64_t off;
  std::size_t written = 0;
  int err;
  {
    std::shared_lock<std::shared_mutex> gate(writeGate_);
    off = offset.fetch_add(static_cast<int64_t>(len), std::memory_order_acq_rel);
    err = PwriteFull(file, records.data(), len, off, &written);
  }
  if (err != 0) {
    repairFailedWrite(off, len, written);
    return PosixError("write", filename, err);
  }
  map_.Raise(static_cast<uint64_t>(off) + len);
  // As in Append: nothing cached may stand for bytes these records
  // overwrote. The values themselves stay out of the cache, so that a large
  // batch does not fill it with values nobody read.
  if (cacheEntries_.load(std::memory_order_acquire) != 0) {
    for (std::size_t at = 0; at + HeaderSize <= len;) {
      const int64_t record = off + static_cast<int64_t>(at);
      CacheShard& shard = shardOf(record);
      std::size_t freed = 0;
      std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu);
      if (shard.cache.Erase(record, &freed)) {
        cacheEntries_.fetch_sub(1, std::memory_order_relaxed);
        cacheBytes_.fetch_sub(freed, std::memory_order_relaxed);
      }
      lock.unlock();
      const Header h = DecodeHeader(records.data() + at);
      at += HeaderSize + h.key_size + static_cast<std::size_t>(h.value_size);
    }
  }
  return off;
}

void Storage::TakeBack(int64_t off, std::size_t len) {
  repairFailedWrite(off, len, len);
  eraseCacheFrom(off);
}

void Storage::eraseCacheFrom(int64_t off) {
  for (CacheShard& shard : cacheShards_) {
    std::size_t removed = 0, freed = 0;
    std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu);
    shard.cache.EraseFrom(off, &removed, &freed);
    cacheEntries_.fetch_sub(removed, std::memory_order_relaxed);
    cacheBytes_.fetch_sub(freed, std::memory_order_relaxed);
  }
}

void Storage::repairFailedWrite(int64_t off, std::size_t len, std::size_t written) {
  // Exclusive: no other append is between its reservation and the end of
  // its write while the range is given back and the file shortened.
  std::unique_lock<std::shared_mutex> gate(writeGate_);
  int64_t end = off + static_cast<int64_t>(len);
  if (offset.compare_exchange_strong(end, off, std::memory_order_acq_rel)) {
    // Nothing was reserved after this record, so the next one lands at off,
    // where a replay will look for it. Bytes that the failed write added at
    // the end of the file would sit after the next record if it were
    // shorter, and stop the replay there: cut them. (Bytes that were in
    // the file before, beyond what the write reached, are left alone.)
    struct stat st;
    if (written > 0 && ::fstat(file, &st) == 0 &&
        st.st_size == off + static_cast<int64_t>(written)) {
      std::lock_guard<std::mutex> map_lock(map_.mutex());
      map_.LowerLocked(static_cast<uint64_t>(off));
      ::ftruncate(file, off);
    }
    return;
  }
  // Later records were reserved meanwhile, so the range cannot be given
  // back. Fill it with one record of type 0, which a replay passes on and
  // the engine ignores, so the records after it are still replayed.
  std::unique_ptr<char[]> filler(new (std::nothrow) char[len]());
  if (!filler) return;
  // The body is split between the key and value length fields so that it
  // fits them even for the largest record.
  const std::size_t body = len - HeaderSize;
  const std::size_t filler_key = std::min<std::size_t>(body, kMaxKeySize);
  EncodeHeader(filler.get(), 0, filler_key, body - filler_key, 0);
  PutFixed(filler.get(), ExtendCrc(0, filler.get() + 4, len - 4), 4);
  std::size_t filled = 0;
  PwriteFull(file, filler.get(), len, off, &filled);  // best effort: nothing more to try
}

Result<uint64_t> Storage::RecordSize(int64_t off) const {
  char header[HeaderSize];
  std::size_t got = 0;
  const int err = PreadFull(file, header, sizeof(header), off, &got);
  if (got < sizeof(header)) return ShortRead(err, got, filename);
  const Header h = DecodeHeader(header);
  return HeaderSize + uint64_t{h.key_size} + h.value_size;
}

Result<std::string> Storage::ReadValue(int64_t off, std::string_view key) {
  return readValue(off, &key);
}

Result<std::string> Storage::ReadValue(int64_t off) { return readValue(off, nullptr); }

Result<std::string> Storage::readValue(int64_t off, const std::string_view* key) {
  std::string value;
  {
    const CacheShard& shard = shardOf(off);
    std::shared_lock<BiasedSharedMutex> lock(shard.cacheMu);
    if (const std::string* cached = std::as_const(shard.cache).Find(off)) {
      value = *cached;
      return value;
    }
  }
  if (Status s = readUncached(off, key, &value); !s.ok()) return s;
  cacheReadValue(off, value);
  return value;
}

Status Storage::ReadValueUncached(int64_t off, std::string_view key, std::string* value) {
  return readUncached(off, &key, value);
}

Status Storage::readUncached(int64_t off, const std::string_view* key, std::string* out) {
  std::string& value = *out;
  if (map_.Read(off, key, &value)) return Status::OK();
  {
    // The file may have grown since the map was last sized.
    std::lock_guard<std::mutex> lock(map_.mutex());
    refreshMappingLocked();
  }
  if (map_.Read(off, key, &value)) return Status::OK();

  // Beyond what the file holds (the usual reason), no map, or a record
  // that failed its check: read the bytes that are there and report what
  // is missing or damaged. The map cannot tell a damaged record from one
  // cut short behind this object's back, since past the end of the file
  // the last page reads as zeros.
  char ahead[kReadAheadSize];
  ssize_t r;
  do {
    r = ::pread(file, ahead, sizeof(ahead), off);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return PosixError("read", filename, errno);
  std::size_t got = static_cast<std::size_t>(r);
  if (got < HeaderSize) {
    // Usually the end of the file; a short read elsewhere is finished here.
    std::size_t more = 0;
    int err = got == 0 ? 0
                       : PreadFull(file, ahead + got, HeaderSize - got,
                                   off + static_cast<int64_t>(got), &more);
    got += more;
    if (got < HeaderSize) return ShortRead(err, got, filename);
  }
  const Header h = DecodeHeader(ahead);
  const uint64_t body_size = uint64_t{h.key_size} + h.value_size;
  const uint64_t total = HeaderSize + body_size;

  if (total <= sizeof(ahead)) {
    if (got < total) {
      std::size_t more = 0;
      int err = PreadFull(file, ahead + got, total - got, off + static_cast<int64_t>(got), &more);
      got += more;
      if (got < total) return ShortRead(err, got - HeaderSize, filename);
    }
    if (ExtendCrc(0, ahead + 4, total - 4) != h.checksum ||
        (key != nullptr && std::string_view(ahead + HeaderSize, h.key_size) != *key)) {
      return Corruption(off);
    }
    value.assign(ahead + HeaderSize + h.key_size, h.value_size);
  } else {
    std::string body(ahead + HeaderSize, got - HeaderSize);
    const uint64_t body_start = static_cast<uint64_t>(off) + HeaderSize;
    int err = PreadGrowing(file, &body, body_size, static_cast<int64_t>(body_start),
                           BytesFrom(file, body_start));
    if (body.size() < body_size) return ShortRead(err, body.size(), filename);
    if (ExtendCrc(ExtendCrc(0, ahead + 4, HeaderSize - 4), body.data(), body.size()) !=
            h.checksum ||
        (key != nullptr && std::string_view(body.data(), h.key_size) != *key)) {
      return Corruption(off);
    }
    body.erase(0, h.key_size);
    value = std::move(body);
  }
  return Status::OK();
}

void Storage::refreshMappingLocked() {
  struct stat st;
  if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // The bytes past a damaged stretch go before the next write; they are
  // read with pread until then.
  if (tailPending_.load(std::memory_order_acquire)) {
    size = std::min(size, static_cast<uint64_t>(offset.load(std::memory_order_acquire)));
  }
  map_.CoverLocked(file, size);
}

void Storage::cacheReadValue(int64_t off, const std::string& value) {
  // The cache's copy is made before the lock is taken, into the buffer of
  // the value this thread last evicted, so that a miss on a full cache
  // allocates nothing and the exclusive section only moves a few slots.
  // A value larger than the whole budget is not copied at all.
  if (value.size() > cacheBudget_) return;
  thread_local std::string spare;
  try {
    spare.assign(value);
  } catch (const std::bad_alloc&) {
    return;  // caching is optional
  }
  bool elsewhere = false;
  {
    CacheShard& shard = shardOf(off);
    std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu);
    elsewhere = !cacheLocked(shard, off, &spare);
  }
  if (elsewhere) cacheFromOtherShard(off, &spare);
  // A large evicted value is not kept for the life of the thread.
  if (spare.capacity() > kMaxSpareBuffer) std::string().swap(spare);
}

bool Storage::cacheLocked(CacheShard& shard, int64_t off, std::string* spare) {
  ValueCache& cache = shard.cache;
  if (cache.Find(off) != nullptr) {
    // Stored meanwhile by another reader.
  } else if (takeCacheEntry()) {
    if (!chargeCacheBytes(0, spare->capacity())) {
      cacheEntries_.fetch_sub(1, std::memory_order_relaxed);
    } else if (!cache.Insert(off, spare)) {
      cacheEntries_.fetch_sub(1, std::memory_order_relaxed);
      cacheBytes_.fetch_sub(spare->capacity(), std::memory_order_relaxed);
    }
  } else if (cache.size() != 0) {
    // Full: one of this shard's entries goes, counting its bytes as gone.
    if (chargeCacheBytes(cache.VictimBytes(), spare->capacity())) cache.Replace(off, spare);
  } else {
    return false;
  }
  return true;
}

void Storage::ReadValues(const int64_t* offsets, const std::string_view* keys, std::size_t n,
                         std::string* values, bool* read) {
  // The batch in order of shard, each shard's records in order of i, so
  // that each shard's lock is taken once per pass.
  uint8_t shard_of[kMaxReadBatch];
  uint16_t order[kMaxReadBatch];
  std::size_t begin[kCacheShards + 1] = {};
  for (std::size_t i = 0; i < n; ++i) {
    shard_of[i] = static_cast<uint8_t>(&shardOf(offsets[i]) - cacheShards_);
    ++begin[shard_of[i] + 1];
  }
  for (std::size_t s = 0; s < kCacheShards; ++s) begin[s + 1] += begin[s];
  {
    std::size_t next[kCacheShards];
    std::copy(begin, begin + kCacheShards, next);
    for (std::size_t i = 0; i < n; ++i) order[next[shard_of[i]]++] = static_cast<uint16_t>(i);
  }

  bool cached[kMaxReadBatch];
  for (std::size_t s = 0; s < kCacheShards; ++s) {
    if (begin[s] == begin[s + 1]) continue;
    const CacheShard& shard = cacheShards_[s];
    std::shared_lock<BiasedSharedMutex> lock(shard.cacheMu);
    for (std::size_t j = begin[s]; j < begin[s + 1]; ++j) {
      const std::size_t i = order[j];
      const std::string* hit = std::as_const(shard.cache).Find(offsets[i]);
      cached[i] = hit != nullptr;
      if (hit != nullptr) values[i] = *hit;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    read[i] = cached[i] || readUncached(offsets[i], &keys[i], &values[i]).ok();
  }

  // Insertions as cacheReadValue makes them, the copies made under the
  // shard's lock; those that must evict from another shard come after.
  std::string spare;
  bool elsewhere[kMaxReadBatch];
  std::size_t any_elsewhere = 0;
  for (std::size_t s = 0; s < kCacheShards; ++s) {
    if (begin[s] == begin[s + 1]) continue;
    CacheShard& shard = cacheShards_[s];
    std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu, std::defer_lock);
    for (std::size_t j = begin[s]; j < begin[s + 1]; ++j) {
      const std::size_t i = order[j];
      elsewhere[i] = false;
      if (cached[i] || !read[i] || values[i].size() > cacheBudget_) continue;
      try {
        spare.assign(values[i]);
      } catch (const std::bad_alloc&) {
        continue;  // caching is optional
      }
      if (!lock.owns_lock()) lock.lock();
      elsewhere[i] = !cacheLocked(shard, offsets[i], &spare);
      any_elsewhere += elsewhere[i] ? 1 : 0;
    }
  }
  for (std::size_t i = 0; any_elsewhere > 0 && i < n; ++i) {
    if (!elsewhere[i]) continue;
    --any_elsewhere;
    try {
      spare.assign(values[i]);
    } catch (const std::bad_alloc&) {
      continue;
    }
    cacheFromOtherShard(offsets[i], &spare);
  }
}

bool Storage::cacheFromOtherShard(int64_t off, std::string* value) {
  // The evicted entry's place in the count passes to the new one, so the
  // count never exceeds MaxCacheSize while the two shards are apart.
  const std::size_t own = static_cast<std::size_t>(&shardOf(off) - cacheShards_);
  const std::size_t first = cacheVictimShard_.fetch_add(1, std::memory_order_relaxed);
  bool found = false;
  for (std::size_t i = 0; i < kCacheShards && !found; ++i) {
    const std::size_t at = (first + i) % kCacheShards;
    if (at == own) continue;
    CacheShard& other = cacheShards_[at];
    std::unique_lock<BiasedSharedMutex> lock(other.cacheMu);
    if (other.cache.size() == 0) continue;
    // The bytes are charged before the eviction, so that a value that does
    // not fit leaves the cache as it was.
    if (!chargeCacheBytes(other.cache.VictimBytes(), value->capacity())) return false;
    other.cache.EvictOne();
    found = true;
  }
  if (!found) return false;
  CacheShard& shard = shardOf(off);
  std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu);
  if (shard.cache.Find(off) == nullptr && shard.cache.Insert(off, value)) return true;
  // Stored meanwhile, or no memory for the table: the place and the bytes
  // are given back.
  cacheEntries_.fetch_sub(1, std::memory_order_relaxed);
  cacheBytes_.fetch_sub(value->capacity(), std::memory_order_relaxed);
  return false;
}

Storage::CacheShard& Storage::shardOf(int64_t off) {
  // The high bits of the hash pick the shard; the tables probe with the low
  // ones, so a shard's entries still spread over all its slots.
  return cacheShards_[HashInteger(static_cast<uint64_t>(off)) >> (64 - kCacheShardBits)];
}

bool Storage::takeCacheEntry() {
  std::size_t n = cacheEntries_.load(std::memory_order_relaxed);
  do {
    if (n >= MaxCacheSize) return false;
  } while (!cacheEntries_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

bool Storage::chargeCacheBytes(std::size_t freed, std::size_t charged) {
  // The total is within the budget already; the shared line is not even
  // read, since every miss of a full cache comes here.
  if (freed == charged) return true;
  std::size_t b = cacheBytes_.load(std::memory_order_relaxed);
  do {
    // b never falls below what is charged for the entries in the tables,
    // freed among them.
    if (charged > cacheBudget_ - (b - freed)) return false;
  } while (!cacheBytes_.compare_exchange_weak(b, b - freed + charged, std::memory_order_relaxed));
  return true;
}

uint32_t Storage::ValueCache::Hash(int64_t off) {
  return static_cast<uint32_t>(HashInteger(static_cast<uint64_t>(off)));
}

std::string* Storage::ValueCache::Find(int64_t off) {
  return const_cast<std::string*>(std::as_const(*this).Find(off));
}

const std::string* Storage::ValueCache::Find(int64_t off) const {
  if (!slots_) return nullptr;
  const uint32_t hash = Hash(off);
  for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0) return nullptr;  // some slots are always empty
    if (slot.hash == hash && entries_[slot.entry - 1].off == off) {
      return &entries_[slot.entry - 1].value;
    }
  }
}

bool Storage::ValueCache::reserveOne() {
  const std::size_t n = entries_.size() + 1;
  if (n > entries_.capacity()) {
    try {
      entries_.reserve(std::min<std::size_t>(MaxCacheSize, std::max<std::size_t>(64, 2 * n)));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (slots_ && 3 * n <= 2 * (mask_ + 1)) return true;
  const std::size_t grown = slots_ ? std::min(2 * (mask_ + 1), kMaxSlots) : kMinSlots;
  if (slots_ && grown == mask_ + 1) return true;  // the largest table holds MaxCacheSize
  std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[grown]());
  if (!slots) return false;
  slots_ = std::move(slots);
  mask_ = grown - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    place(Hash(entries_[i].off), static_cast<uint32_t>(i + 1));
  }
  return true;
}

bool Storage::ValueCache::Insert(int64_t off, std::string* value) {
  if (!reserveOne()) return false;
  bytes_ += value->capacity();
  entries_.push_back(Entry{off, std::move(*value)});
  value->clear();
  place(Hash(off), static_cast<uint32_t>(entries_.size()));
  return true;
}

std::size_t Storage::ValueCache::VictimBytes() const {
  const std::size_t victim = victim_ + 1 >= entries_.size() ? 0 : victim_ + 1;
  return entries_[victim].value.capacity();
}

void Storage::ValueCache::EvictOne() {
  std::size_t freed = 0;
  Erase(entries_[victim_ + 1 >= entries_.size() ? 0 : victim_ + 1].off, &freed);
}

void Storage::ValueCache::Replace(int64_t off, std::string* value) {
  // Any entry may go: the cache keeps no order. Taking the entries in
  // turn keeps the victims' memory in sequence.
  const std::size_t victim = victim_ + 1 >= entries_.size() ? 0 : victim_ + 1;
  Entry& entry = entries_[victim];
  victim_ = victim;
  const auto id = static_cast<uint32_t>(victim + 1);
  removeSlot(slotOf(Hash(entry.off), id));
  bytes_ = bytes_ - entry.value.capacity() + value->capacity();
  entry.off = off;
  entry.value.swap(*value);
  place(Hash(off), id);
}

bool Storage::ValueCache::Erase(int64_t off, std::size_t* freed) {
  *freed = 0;
  if (!slots_) return false;
  const uint32_t hash = Hash(off);
  std::size_t i = hash & mask_;
  for (;; i = (i + 1) & mask_) {
    if (slots_[i].entry == 0) return false;
    if (slots_[i].hash == hash && entries_[slots_[i].entry - 1].off == off) break;
  }
  const std::size_t index = slots_[i].entry - 1;
  removeSlot(i);
  *freed = entries_[index].value.capacity();
  bytes_ -= *freed;
  const std::size_t last = entries_.size() - 1;
  if (index != last) {
    // The last entry moves into the gap; its slot follows it.
    const std::size_t moved_slot =
        slotOf(Hash(entries_[last].off), static_cast<uint32_t>(last + 1));
    entries_[index] = std::move(entries_[last]);
    slots_[moved_slot].entry = static_cast<uint32_t>(index + 1);
  }
  entries_.pop_back();
  return true;
}

void Storage::ValueCache::EraseFrom(int64_t off, std::size_t* removed, std::size_t* freed) {
  const std::size_t before_size = entries_.size(), before_bytes = bytes_;
  std::erase_if(entries_, [off](const Entry& e) { return e.off >= off; });
  bytes_ = 0;
  for (const Entry& e : entries_) bytes_ += e.value.capacity();
  *removed = before_size - entries_.size();
  *freed = before_bytes - bytes_;
  if (!slots_ || *removed == 0) return;
  std::fill(slots_.get(), slots_.get() + mask_ + 1, Slot{0, 0});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    place(Hash(entries_[i].off), static_cast<uint32_t>(i + 1));
  }
}

std::size_t Storage::ValueCache::slotOf(uint32_t hash, uint32_t entry) const {
  std::size_t i = hash & mask_;
  while (slots_[i].entry != entry) i = (i + 1) & mask_;
  return i;
}

void Storage::ValueCache::place(uint32_t hash, uint32_t entry) {
  std::size_t i = hash & mask_;
  while (slots_[i].entry != 0) i = (i + 1) & mask_;
  slots_[i] = Slot{entry, hash};
}

void Storage::ValueCache::removeSlot(std::size_t hole) {
  // Backward-shift deletion: a later slot of the run moves into the hole
  // unless its home lies cyclically after the hole, so that every entry
  // stays reachable from its home without tombstones.
  for (std::size_t j = (hole + 1) & mask_; slots_[j].entry != 0; j = (j + 1) & mask_) {
    const std::size_t home = slots_[j].hash & mask_;
    if (((j - home) & mask_) >= ((j - hole) & mask_)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{0, 0};
}

Status Storage::syncFile() {
  int r;
  do {
    r = ::fdatasync(file);
  } while (r != 0 && errno == EINTR);
  const Status s = r != 0 ? PosixError("fdatasync", filename, errno) : Status::OK();
  SyncStep("sync-end", filename);
  return s;
}

Status Storage::Sync() {
  SyncStep("sync-begin", filename);
  return syncFile();
}

int64_t Storage::writtenEnd() {
  SyncStep("sync-lead", filename);
  // Appends hold the gate shared from reservation to the end of their
  // write, so with it held exclusively every reservation below offset has
  // been written (or, after a failed write, given back or filled).
  std::unique_lock<std::shared_mutex> gate(writeGate_);
  SyncStep("sync-begin", filename);
  return offset.load(std::memory_order_acquire);
}

Status Storage::Close() {
  // A second close reports what the platform says of a descriptor that is
  // no longer open; the descriptor itself is never closed twice, since its
  // number may belong to another file by then.
  if (closed_) return PosixError("close", filename, EBADF);
  if (file < 0) return Status::InvalidArgument("invalid argument");
  map_.UnmapAll();
  const int fd = file;
  file = -1;  // the descriptor is released even when close reports an error
  closed_ = true;
  if (::close(fd) != 0) return PosixError("close", filename, errno);
  return Status::OK();
}

void Storage::ClearCache() {
  for (CacheShard& shard : cacheShards_) {
    ValueCache dropped;  // freed after the lock is released
    std::unique_lock<BiasedSharedMutex> lock(shard.cacheMu);
    std::swap(shard.cache, dropped);
    cacheEntries_.fetch_sub(dropped.size(), std::memory_order_relaxed);
    cacheBytes_.fetch_sub(dropped.bytes(), std::memory_order_relaxed);
  }
}

std::size_t Storage::CacheSizeForTesting() const {
  return cacheEntries_.load(std::memory_order_acquire);
}

std::size_t Storage::CacheBytesForTesting() const {
  return cacheBytes_.load(std::memory_order_acquire);
}

}  // namespace db
