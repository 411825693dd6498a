// Storage's reads: the replay scan at open and the reads by offset.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "db/record_format.h"
#include "db/sequential_reader.h"
#include "db/value_log.h"
#include "util/file_io.h"
#include "util/posix_error.h"

namespace db {
namespace {

// ReadValue fetches this much at once, so that a small record costs a
// single read instead of one for the header and one for the body.
constexpr std::size_t kReadAheadSize = 512;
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

}  // namespace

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

Result<std::string> Storage::ReadValue(int64_t off, std::string_view key,
                                       ValueCache::BatchInsertion* statement) {
  return readValue(off, &key, statement);
}

Result<std::string> Storage::readValue(int64_t off, const std::string_view* key,
                                       ValueCache::BatchInsertion* statement) {
  std::string value;
  if (cache_.Lookup(off, &value)) return value;
  // The record's read then overlaps the first loads of the insertion.
  cache_.PrefetchAdd(off, statement);
  if (Status s = readUncached(off, key, &value); !s.ok()) return s;
  cache_.AddRead(off, value, statement);
  return value;
}

void Storage::ReadValues(const int64_t* offsets, const std::string_view* keys, std::size_t n,
                         std::string* values, bool* read, ValueCache::BatchInsertion* statement) {
  bool cached[kMaxReadBatch];
  cache_.FindBatch(offsets, n, values, cached);
  for (std::size_t i = 0; i < n; ++i) {
    read[i] = cached[i] || readUncached(offsets[i], &keys[i], &values[i]).ok();
  }
  cache_.AddBatch(offsets, n, values, cached, read, statement);
}

Status Storage::ReadValueUncached(int64_t off, std::string_view key, std::string* value) {
  return readUncached(off, &key, value);
}

void Storage::ReadValuesUncached(const int64_t* offsets, const std::string_view* keys,
                                 std::size_t n, std::string* buffer, std::string_view* values,
                                 bool* read) {
  map_.ReadBatch(offsets, keys, n, buffer, values, read);
  if (std::all_of(read, read + n, [](bool r) { return r; })) return;
  // The rest as single reads, which look at the file as well; their values
  // go after the batch's, and every view is placed again once *buffer no
  // longer grows.
  std::size_t at[LogMap::kMaxBatch];
  std::size_t size[LogMap::kMaxBatch];
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!read[i]) continue;
    at[i] = static_cast<std::size_t>(values[i].data() - buffer->data());
    size[i] = values[i].size();
    used = std::max(used, at[i] + size[i]);
  }
  buffer->resize(used);
  std::string value;
  for (std::size_t i = 0; i < n; ++i) {
    if (read[i] || !readUncached(offsets[i], &keys[i], &value).ok()) continue;
    read[i] = true;
    at[i] = buffer->size();
    size[i] = value.size();
    buffer->append(value);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (read[i]) values[i] = std::string_view(buffer->data() + at[i], size[i]);
  }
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

}  // namespace db
