// Storage's writes: opening the log, appends, the mend of a failed write,
// setting an unreplayed tail aside, sync and close.
#include "db/value_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "db/engine_testing.h"
#include "db/log_files.h"
#include "db/record_format.h"
#include "util/file_io.h"
#include "util/posix_error.h"

namespace db {
namespace {

// Records up to this size are built in a per-thread buffer kept between
// appends; larger ones get a buffer of their own, so that one huge value
// does not pin its memory for the life of the thread.
constexpr std::size_t kMaxReusedBuffer = 1 << 20;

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
      reportDamage_(options.ReportDamage),
      cache_(options.MaxCacheBytes) {}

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

Status Storage::SetTailAside() {
  if (!scanStatus_.ok()) return refusal();
  if (!tailPending_.load(std::memory_order_acquire)) return Status::OK();
  return prepareTail();
}

Status Storage::refusal() const {
  return Status::Error(scanStatus_.code(), "log was not replayed: " + scanStatus_.message() +
                                               "; refusing to overwrite it");
}

int64_t Storage::FileBytes() const {
  struct stat st;
  return ::fstat(file, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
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
    cache_.EraseFrom(stop);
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
  if (recType == RecordTypePut) cache_.AddWritten(off, value);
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
  if (cache_.size() != 0) {
    for (std::size_t at = 0; at + HeaderSize <= len;) {
      cache_.Erase(off + static_cast<int64_t>(at));
      const Header h = DecodeHeader(records.data() + at);
      at += HeaderSize + h.key_size + static_cast<std::size_t>(h.value_size);
    }
  }
  return off;
}

void Storage::TakeBack(int64_t off, std::size_t len) {
  repairFailedWrite(off, len, len);
  cache_.EraseFrom(off);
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

}  // namespace db
